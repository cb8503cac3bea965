/*
 * Replaces a launcher's program folder with an unpacked release and puts the old one back when the
 * release did not start. swap_in_release writes a state record beside the folder before it moves
 * anything; recover_update later reads that record, compares folder identities and decides whether
 * the new folder stays or the old one returns. Both build on the same checked rename and one-step
 * exchange, with a path of plain renames where the file system has no exchange. Two byte locks on
 * one lock file keep updaters apart from each other and from running launchers.
 */
#include "update/record.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "update/package.hpp"
#include "update/status.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of UpdateState: write_update_state casts the state to an index and
// read_update_state casts the index back, so the order here must match the enum.
constexpr const char* kStateNames[] = {"swapping", "trial", "kept", "failed"};

// A hidden sibling of the folder: "/opt/velmora" with ".update-state" gives
// "/opt/.velmora.update-state". Being outside the folder, it stays put when the folder itself is
// renamed or exchanged.
fs::path beside(const fs::path& folder, std::string_view suffix) {
  return folder.parent_path() / ("." + folder.filename().string() + std::string(suffix));
}

void say(const std::string& line) {
  std::fprintf(stderr, "velmora: %s\n", line.c_str());
  std::fflush(stderr);
}

// ---- locks -----------------------------------------------------------------------------

constexpr off_t kLaunchersByte = 0;
// Byte 0 is shared by running launchers and taken exclusively for a swap; byte 1 belongs to one
// updater at a time. Separate bytes let a launcher keep its shared hold while it or another
// launcher updates.
constexpr off_t kUpdaterByte = 1;

// 0, or the errno.
int lock_byte(int fd, off_t byte, short type, bool wait) {
  // The empty braces also zero l_pid, which the F_OFD commands require. These locks belong to the
  // open file description, not the process, so two separate opens conflict even within one
  // launcher.
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = byte;
  request.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// O_NOFOLLOW refuses a symbolic link under the lock's name, and O_CLOEXEC keeps the descriptor,
// and with it the lock, from passing through an exec unless that flag is cleared.
int open_lock_file(const fs::path& folder) {
  return ::open(update_lock_path(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

std::string lock_error(const char* what, const fs::path& folder, int error) {
  return std::string(what) + update_lock_path(folder).string() + ": " + util::io_error_text(error);
}

// Guards the two variables below, which belong together: the descriptor is the open lock file of
// exactly that folder.
std::mutex g_folder_lock_mutex;
fs::path g_locked_folder;
int g_folder_lock_fd = -1;

// The descriptor through which this launcher holds byte 0 of `folder`'s lock
// file (opened on first use); -1 with errno set when it cannot be opened.
int folder_lock_fd(const fs::path& folder) {
  if (g_folder_lock_fd >= 0 && g_locked_folder == folder) return g_folder_lock_fd;
  const int fd = open_lock_file(folder);
  if (fd < 0) return -1;
  // The former descriptor is closed only after the new open succeeded, so a failed open leaves the
  // earlier hold in place. Closing it gives up the hold on the former folder.
  if (g_folder_lock_fd >= 0) ::close(g_folder_lock_fd);
  g_folder_lock_fd = fd;
  g_locked_folder = folder;
  return fd;
}

// ---- the swap --------------------------------------------------------------------------

std::mutex g_faults_mutex;
std::optional<SwapFaults> g_faults;
// Counts calls of rename_checked while faults are set, starting at 1; the plain rename in
// recover_update is not counted.
int g_renames = 0;

// One rename, checked: the error text with both names.
std::expected<void, std::string> rename_checked(const fs::path& from, const fs::path& to) {
  bool fail = false;
  {
    std::lock_guard lock(g_faults_mutex);
    if (g_faults) {
      ++g_renames;
      fail = g_renames == g_faults->failing_rename || g_renames == g_faults->second_failing_rename;
    }
  }
  if (fail) {
    // The simulated failure sets errno itself because the shared error return below builds its
    // text from it.
    errno = EIO;
  } else if (::rename(from.c_str(), to.c_str()) == 0) {
    return {};
  }
  return std::unexpected("could not rename " + from.filename().string() + " to " +
                         to.filename().string() + ": " + util::io_error_text(errno));
}

// Swaps two folders in one step; false (and nothing changed) where the file
// system cannot, an error for any other failure.
std::expected<bool, std::string> exchange_in_one_step(const fs::path& a, const fs::path& b) {
  {
    std::lock_guard lock(g_faults_mutex);
    if (g_faults && g_faults->no_exchange) return false;
  }
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // These errors mean that the kernel or file system does not offer the exchange, so callers turn
  // to plain renames; anything else, such as a permission error, is reported.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
  return std::unexpected("could not swap " + a.filename().string() + " and " +
                         b.filename().string() + ": " + util::io_error_text(errno));
}

// Needs "<folder>.old" to be gone, since a rename cannot replace a filled folder. Without the
// exchange the renames run in this order: staging to old, old to staging, folder to old, staging
// to folder. A test that fails rename 4 therefore reaches the put-back, which is rename 5.
std::expected<void, std::string> swap_in_program_folder(const fs::path& folder,
                                                        const fs::path& staging) {
  const fs::path old = previous_program_folder(folder);
  // The new folder takes the name "<folder>.old" first, then the two swap in
  // one step: a crash leaves the old version under the program folder's
  // name or under "<folder>.old", never only in a hidden folder.
  if (auto moved = rename_checked(staging, old); !moved) return moved;
  auto exchanged = exchange_in_one_step(folder, old);
  // After the exchange the previous version carries the ".old" name, where restore_program_folder
  // looks for it.
  if (exchanged && *exchanged) return {};
  // Undone: the new folder back under its hidden name.
  if (auto back = rename_checked(old, staging); !back) {
    const std::string first = exchanged ? std::string() : exchanged.error() + "; ";
    return std::unexpected(first + back.error());
  }
  if (!exchanged) return std::unexpected(exchanged.error());
  // No one-step swap on this file system: two renames, the program folder
  // missing between them (a start from "<folder>.old" puts it back).
  if (auto aside = rename_checked(folder, old); !aside) return aside;
  if (auto in = rename_checked(staging, folder); !in) {
    if (auto back = rename_checked(old, folder); !back) {
      return std::unexpected(in.error() + "; the old folder was not put back: " + back.error());
    }
    return in;
  }
  return {};
}

// ---- the recovery ----------------------------------------------------------------------

// The program folder a launcher started from "<folder>.old" or a staging
// folder ".<folder>.staging-XXXXXX" belongs to.
std::optional<fs::path> owning_program_folder(const fs::path& running) {
  const std::string name = running.filename().string();
  if (name.size() > 4 && name.ends_with(".old")) {
    return running.parent_path() / name.substr(0, name.size() - 4);
  }
  // For ".velmora.staging-a1B2c3", `at` is 8 and the length is 8 + 9 + 6 = 23, so the result is
  // "velmora". The six are the characters mkdtemp fills in; `at > 1` rules out an empty folder
  // name.
  if (auto at = name.rfind(".staging-");
      name.starts_with(".") && at != std::string::npos && at > 1 && name.size() == at + 9 + 6) {
    return running.parent_path() / name.substr(1, at - 1);
  }
  return std::nullopt;
}

// Finds leftovers by name prefix alone, so it also matches the staging folder or download of an
// update still under way. Delete what it returns only while holding the update lock. A folder that
// cannot be listed yields what was found so far.
std::vector<fs::path> stale_update_files(const fs::path& folder) {
  const std::string staging = "." + folder.filename().string() + ".staging-";
  const std::string download = "." + folder.filename().string() + ".download-";
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(staging) || name.starts_with(download)) found.push_back(it->path());
  }
  return found;
}

// Looks at the name itself without following links, so a dangling symbolic link counts as present.
bool missing(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

fs::path update_state_path(const fs::path& folder) { return beside(folder, ".update-state"); }
fs::path update_lock_path(const fs::path& folder) { return beside(folder, ".update-lock"); }
fs::path previous_program_folder(const fs::path& folder) { return folder.string() + ".old"; }

// None means that the file could not be read. Damaged JSON still gives a record, with each field
// that is absent or of another type left empty.
std::optional<StateRecord> read_update_state(const fs::path& folder) {
  auto text = util::read_file(update_state_path(folder));
  if (!text) return std::nullopt;
  StateRecord record;
  auto doc = json::parse(*text);
  auto text_of = [&](std::string_view key) {
    const json::Value* v = doc && doc->is_object() ? doc->find(key) : nullptr;
    return v != nullptr && v->kind == json::Kind::String ? v->s : std::string();
  };
  // A record cut short still says that an update was under way.
  const std::string state = text_of("state");
  // An unknown or absent name matches nothing and leaves the default state of StateRecord.
  for (int i = 0; i < 4; ++i) {
    if (state == kStateNames[i]) record.state = static_cast<UpdateState>(i);
  }
  record.version = text_of("version");
  record.previous_version = text_of("previous_version");
  record.old_folder = text_of("old_folder");
  record.error = text_of("error");
  const json::Value* said = doc && doc->is_object() ? doc->find("said") : nullptr;
  record.said = said != nullptr && said->kind == json::Kind::Bool && said->b;
  if (record.version.empty()) record.version = "a new version";
  if (record.previous_version.empty()) record.previous_version = "the previous version";
  return record;
}

// Empty or false optional fields are left out; read_update_state reads their absence as the same
// empty or false value.
std::expected<void, std::string> write_update_state(const fs::path& folder,
                                                    const StateRecord& record) {
  json::Writer w;
  w.begin_object();
  w.field("state", kStateNames[static_cast<int>(record.state)]);
  w.field("version", record.version);
  w.field("previous_version", record.previous_version);
  if (!record.old_folder.empty()) w.field("old_folder", record.old_folder);
  if (!record.error.empty()) w.field("error", record.error);
  if (record.said) w.field("said", true);
  w.end_object();
  return util::write_file_atomic(update_state_path(folder), w.take() + "\n");
}

// Used when a swap failed. The Swapping record must not outlive it, so the file is removed when
// there was no earlier record or the earlier one cannot be written.
void put_back_update_state(const fs::path& folder, const std::optional<StateRecord>& before) {
  std::error_code ec;
  if (!before || !write_update_state(folder, *before)) fs::remove(update_state_path(folder), ec);
}

// Device and inode, such as "2049:131". A rename keeps both, so the identity tells which folder
// now stands under a name. A missing path, a link or a plain file gives an empty string.
std::string folder_identity(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string update_did_not_start_text(std::string_view version, std::string_view reason,
                                      std::string_view previous_version) {
  return "The update to " + std::string(version) + " did not start (" + std::string(reason) +
         "); the launcher went back to " + std::string(previous_version) + ".";
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes the lock held so far before taking the other one; assigning an empty lock is thus a way
// to release early.
UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing releases the lock unless another process or a duplicate still holds the same open file
// description, as when the descriptor is handed on across a restart.
UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Does not wait: a lock held elsewhere answers at once with EAGAIN or EACCES, both of which mean
// that another updater has it. On each failure the local `lock` closes the file.
std::expected<UpdateLock, std::string> acquire_update_lock(const fs::path& folder) {
  UpdateLock lock(open_lock_file(folder));
  if (lock.fd() < 0)
    return std::unexpected(lock_error("Could not open the update lock ", folder, errno));
  const int error = lock_byte(lock.fd(), kUpdaterByte, F_WRLCK, false);
  if (error == EAGAIN || error == EACCES)
    return std::unexpected(std::string(kUpdateAlreadyInstalling));
  if (error != 0) return std::unexpected(lock_error("Could not lock ", folder, error));
  return lock;
}

// Best effort: with no program set, a folder that may not be updated or a lock file that does not
// open, the launcher runs on without the hold.
void hold_program_folder_lock() {
  const UpdateTarget target = current_update_target();
  if (target.program.empty()) return;
  const fs::path folder = target.program.parent_path();
  if (!check_update_folder(folder)) return;
  std::lock_guard lock(g_folder_lock_mutex);
  const int fd = folder_lock_fd(folder);
  if (fd < 0 || lock_byte(fd, kLaunchersByte, F_RDLCK, false) != EAGAIN) return;
  // An update is swapping the folder right now: the start goes on, and the
  // lock is taken once the swap is done (the updater's process ends then).
  std::thread([fd] { lock_byte(fd, kLaunchersByte, F_RDLCK, true); }).detach();
}

// Turns this launcher's shared hold into an exclusive one on the same descriptor. With one
// launcher running this answers true; with a second one holding byte 0 it answers false.
std::expected<bool, std::string> lock_program_folder_exclusively(const fs::path& folder) {
  std::lock_guard lock(g_folder_lock_mutex);
  const int fd = folder_lock_fd(folder);
  if (fd < 0) return std::unexpected(lock_error("Could not open the update lock ", folder, errno));
  // A refused change keeps the shared hold this launcher had.
  const int error = lock_byte(fd, kLaunchersByte, F_WRLCK, false);
  if (error == 0) return true;
  if (error == EAGAIN || error == EACCES) return false;
  return std::unexpected(lock_error("Could not lock ", folder, error));
}

// Turns the exclusive hold back into a shared one so that other launchers can take theirs. It does
// nothing for a folder whose lock is not the one held.
void share_program_folder_lock(const fs::path& folder) {
  std::lock_guard lock(g_folder_lock_mutex);
  if (g_folder_lock_fd >= 0 && g_locked_folder == folder) {
    lock_byte(g_folder_lock_fd, kLaunchersByte, F_RDLCK, false);
  }
}

std::expected<void, std::string> swap_in_release(const fs::path& folder, const fs::path& staging,
                                                 const std::string& version,
                                                 const std::optional<StateRecord>& before) {
  const fs::path old = previous_program_folder(folder);
  std::error_code ec;
  // A leftover from an earlier update would block the first rename of the swap. Failing here
  // leaves both the state record and the program folder unchanged.
  fs::remove_all(old, ec);
  if (ec) {
    return std::unexpected("could not remove " + old.filename().string() + ": " +
                           util::io_error_text(ec));
  }
  // Whoever acts next (the guard, or a start after a crash) reads this first.
  const StateRecord record{.state = UpdateState::Swapping,
                           .version = version,
                           .previous_version = std::string(kLauncherVersion),
                           .old_folder = folder_identity(folder)};
  // The record must be on file before the first rename: its old_folder was taken while the old
  // version still had the folder's name, and a start after a crash compares against it.
  if (auto written = write_update_state(folder, record); !written) return written;
  auto swapped = swap_in_program_folder(folder, staging);
  if (!swapped) put_back_update_state(folder, before);
  return swapped;
}

// Goes one of three ways: a plain rename when the program folder is missing, the exchange, or
// moving the new folder aside first. The caller must have made sure that "<folder>.old" holds the
// version to return to.
std::expected<void, std::string> restore_program_folder(const fs::path& folder) {
  const fs::path old = previous_program_folder(folder);
  std::error_code ec;
  if (missing(folder)) {
    if (auto back = rename_checked(old, folder); !back) {
      return std::unexpected("Could not put the previous launcher back: " + back.error());
    }
    return {};
  }
  auto exchanged = exchange_in_one_step(folder, old);
  if (!exchanged) {
    return std::unexpected("Could not put the previous launcher back: " + exchanged.error());
  }
  if (*exchanged) {
    fs::remove_all(old, ec);  // now the new, failed folder
    return {};
  }
  // mkdtemp writes the chosen name into this string and makes an empty folder, which a rename may
  // replace. The staging prefix lets a later recover_update clear it away if the process ends
  // before the removal below.
  std::string aside = beside(folder, ".staging-XXXXXX").string();
  if (::mkdtemp(aside.data()) == nullptr) {
    return std::unexpected(
        "Could not put the previous launcher back: could not make a folder "
        "beside " +
        folder.filename().string() + ": " + util::io_error_text(errno));
  }
  if (auto moved = rename_checked(folder, aside); !moved) {
    fs::remove(aside, ec);
    return std::unexpected("Could not put the previous launcher back: " + moved.error());
  }
  if (auto back = rename_checked(old, folder); !back) {
    std::string text = "Could not put the previous launcher back: " + back.error();
    if (auto undo = rename_checked(aside, folder); !undo) {
      text += "; the new folder was not put back either: " + undo.error();
    }
    return std::unexpected(text);
  }
  fs::remove_all(aside, ec);
  return {};
}

void set_swap_faults_for_tests(std::optional<SwapFaults> faults) {
  std::lock_guard lock(g_faults_mutex);
  g_faults = faults;
  g_renames = 0;
}

// Runs at a launcher's start from the folder it was started from. It finishes or undoes an
// interrupted update and, if the old version was put back and argv is given, starts that version
// in place of this process.
void recover_update(const fs::path& running, char** argv) {
  fs::path folder = running;
  // A start from "<folder>.old" or a staging folder acts for the program folder only when that one
  // is missing; otherwise the running folder is treated as a program folder of its own.
  if (auto owner = owning_program_folder(running); owner && missing(*owner)) folder = *owner;
  auto record = read_update_state(folder);
  const bool unfinished = record && record->state != UpdateState::Failed;
  // The ordinary start ends here without opening the lock file. A Failed record is a finished
  // matter and does not count as unfinished.
  if (folder == running && !unfinished && stale_update_files(folder).empty()) return;
  // Not while an updater or a guard is at work: this may be its new program.
  auto lock = acquire_update_lock(folder);
  if (!lock) return;
  std::error_code ec;
  if (folder != running && missing(folder)) {
    if (::rename(running.c_str(), folder.c_str()) != 0) {
      say("could not put the launcher's folder back from " + running.string() + ": " +
          util::io_error_text(errno));
      return;
    }
    say("put the launcher's folder back: " + running.string() + " -> " + folder.string());
  }
  for (const auto& path : stale_update_files(folder)) fs::remove_all(path, ec);
  // Read again because an updater may have changed the record between the first read and taking
  // the lock.
  record = read_update_state(folder);
  if (!record || record->state == UpdateState::Failed) return;
  const fs::path old = previous_program_folder(folder);
  // Going back needs all three: the release was not kept, ".old" is the very folder recorded
  // before the swap, and it holds a complete program. With "2049:131" recorded, an ".old" of
  // "2049:200" fails the second test and is removed below.
  const bool old_aside = record->state != UpdateState::Kept &&
                         folder_identity(old) == record->old_folder &&
                         check_unpacked_program(old).has_value();
  if (!old_aside) fs::remove_all(old, ec);
  // If the folder still has the recorded identity, the swap never happened or was undone, so the
  // update is reported as failed without any folder being moved.
  if (!old_aside && folder_identity(folder) != record->old_folder) {
    // The release started (or nothing whole is left to go back to): it stays.
    fs::remove(update_state_path(folder), ec);
    return;
  }
  std::string text = update_did_not_start_text(
      record->version, "the launcher ended before it reported that it started",
      record->previous_version);
  auto restored = old_aside ? restore_program_folder(folder) : std::expected<void, std::string>{};
  // The record becomes Failed even when restoring did not work, with the reason in its text, so
  // the next start does not try the same recovery again.
  if (!restored) text += " " + restored.error();
  (void)write_update_state(folder, StateRecord{.state = UpdateState::Failed,
                                               .version = record->version,
                                               .previous_version = record->previous_version,
                                               .error = text});
  say(text);
  // Without a folder put back there is no other program to change to, and this process carries on.
  if (!old_aside || !restored || argv == nullptr) return;
  // The new program may be the one running: the old one takes over.
  lock = {};
  // The program is started from the restored folder with the same arguments. execv returns only on
  // failure, and then the launcher already running continues.
  const fs::path program = folder / kProgramFileName;
  ::execv(program.c_str(), argv);
  say("could not start the launcher again: " + util::io_error_text(errno));
}

}  // namespace velmora::update
