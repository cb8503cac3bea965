/*
 * Keeps a log and a JSON record for each launch, and lists, reads, recovers and deletes them.
 * create_launch_log_session opens the session's log and the latest-launch mirror, marks the
 * session open and stores it as "launching"; marking it running and finishing it rewrite the
 * record. Output goes through LaunchLogWriter, which replaces registered secrets before writing to
 * both files. Readers load a record with read_launch_log_session, which checks its paths, and pass
 * it to recover_launch_log_session, which settles sessions left unfinished. Open sessions,
 * unwritten final records and mirror owners are process-wide, each group behind its own mutex.
 */
#include "launch/launch_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideText =
    "Launch log session names a file outside the launch logs folder: ";

// Sessions created by this process and not finished yet. A listing or read
// in the short time before the launch's first status carries its log id must
// not take such a session for one a closed launcher left behind.
std::mutex open_sessions_mutex;
// Holds session_key values and is guarded by open_sessions_mutex. create_launch_log_session adds
// an entry and finish_launch_log_session removes it.
std::set<std::string> open_sessions;

// Normalised so that two spellings of one path, such as "a/./b.json" and "a/b.json", meet in the
// same entry. The file system is not consulted.
std::string session_key(const fs::path& json_path) { return json_path.lexically_normal().string(); }

void mark_open(const fs::path& json_path) {
  std::lock_guard lock(open_sessions_mutex);
  open_sessions.insert(session_key(json_path));
}

void mark_closed(const fs::path& json_path) {
  std::lock_guard lock(open_sessions_mutex);
  open_sessions.erase(session_key(json_path));
}

bool is_open_here(const fs::path& json_path) {
  std::lock_guard lock(open_sessions_mutex);
  return open_sessions.count(session_key(json_path)) > 0;
}

// Final records of finished sessions whose json could not be written (a full
// disk at the game's end), by json path: the session ended as recorded here,
// not as the stale file says.
std::mutex unwritten_mutex;
// An entry stays until recover_launch_log_session manages to write it or the session is deleted.
// It lives in memory only and is gone when the process ends.
std::map<std::string, LaunchLogSession> unwritten_finals;

void keep_unwritten(const fs::path& json_path, LaunchLogSession session) {
  std::lock_guard lock(unwritten_mutex);
  unwritten_finals.insert_or_assign(session_key(json_path), std::move(session));
}

// Returns a copy, because the entry may be replaced or erased by another thread once the lock is
// released.
std::optional<LaunchLogSession> unwritten_final(const fs::path& json_path) {
  std::lock_guard lock(unwritten_mutex);
  const auto found = unwritten_finals.find(session_key(json_path));
  if (found == unwritten_finals.end()) return std::nullopt;
  return found->second;
}

void forget_unwritten(const fs::path& json_path) {
  std::lock_guard lock(unwritten_mutex);
  unwritten_finals.erase(session_key(json_path));
}

// The length of a file itself (a link is not followed); none when unreadable.
std::optional<std::uint64_t> own_file_size(const fs::path& path) {
  // Directories, links and other special files count as unreadable, and callers then keep the size
  // they already have.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the rest is offered again; a call interrupted by a
  // signal is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::io_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string not_found_text() { return util::io_error_text(ENOENT); }

}  // namespace

// ---- record --------------------------------------------------------------------------

json::Result decode(const json::Value& v, LaunchLogSession& out) {
  json::StructReader r("LaunchLogSession");
  r.required("id", out.id)
      .optional("profile_id", out.profile_id)
      .optional("display_name", out.display_name)
      .optional("game_version", out.game_version)
      .optional("loader_id", out.loader_id)
      .required("started_at_ms", out.started_at_ms)
      .optional("finished_at_ms", out.finished_at_ms)
      .required("status", out.status)
      .optional("exit_code", out.exit_code)
      .required("log_path", out.log_path)
      .required("size_bytes", out.size_bytes);
  return r.read(v);
}

void write_json(json::Writer& w, const LaunchLogSession& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("profile_id", s.profile_id);
  w.field("display_name", s.display_name);
  w.field("game_version", s.game_version);
  w.field("loader_id", s.loader_id);
  w.field("started_at_ms", s.started_at_ms);
  w.field("finished_at_ms", s.finished_at_ms);
  w.field("status", s.status);
  w.field("exit_code", s.exit_code);
  w.field("log_path", s.log_path);
  w.field("size_bytes", s.size_bytes);
  w.end_object();
}

std::string launch_log_session_file_text(const LaunchLogSession& session) {
  json::Writer w(true);
  write_json(w, session);
  return w.take();
}

// Makes the part of a session id that comes from the display name: ASCII letters are lowered,
// digits kept, and each other character becomes "-". Runs of "-" then shrink to one and the ends
// are trimmed, so "My Pack (1.20)!" gives "my-pack-1-20". The result holds no path separator or
// dot, which the ids built from it rely on.
std::string launch_profile_slug(std::string_view display_name) {
  std::string slug;
  slug.reserve(display_name.size());
  for (unsigned char c : display_name) {
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (c < 0x80 || c >= 0xC0) {
      // One "-" per character: UTF-8 continuation bytes add nothing.
      slug.push_back('-');
    }
  }
  std::string collapsed;
  for (char c : slug) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed.push_back(c);
  }
  const auto first = collapsed.find_first_not_of('-');
  // A name without a single ASCII letter or digit, or an empty one, still needs a usable file
  // name.
  if (first == std::string::npos) return "launch";
  const auto last = collapsed.find_last_not_of('-');
  return collapsed.substr(first, last - first + 1);
}

std::string make_launch_session_id(std::uint64_t now_ms, std::string_view display_name) {
  return std::to_string(now_ms) + "-" + launch_profile_slug(display_name);
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when made
  // unsigned.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// ---- paths ---------------------------------------------------------------------------

bool is_valid_launch_session_id(std::string_view id) {
  // The id becomes a file name, so it must be one plain path component.
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is given explicitly because the set ends in a NUL byte, which a view made from
  // the bare literal would leave out.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> launch_log_session_path(const fs::path& data_dir, std::string_view id) {
  if (!is_valid_launch_session_id(id)) return std::nullopt;
  return storage::launch_logs_dir(data_dir) / (std::string(id) + ".json");
}

// Does not check the id, unlike launch_log_session_path. create_launch_log_session passes an id it
// has just built from digits, "-" and a slug.
fs::path launch_log_file_path(const fs::path& data_dir, std::string_view id) {
  return storage::launch_logs_dir(data_dir) / (std::string(id) + ".log");
}

fs::path latest_launch_log_path(const fs::path& data_dir) {
  return data_dir / "logs" / "latest-launch.log";
}

// Accepts only an absolute path to a ".log" file directly in the launch logs folder, not in a
// subfolder. The test works on the text of the path alone and does not look at the disk, so links
// are dealt with where the file is opened.
bool is_inside_launch_logs(const fs::path& data_dir, const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return false;
  for (const auto& part : path) {
    // Checked before normalising, which would fold ".." away and hide it.
    if (part == "..") return false;
  }
  if (path.string().find('\0') != std::string::npos) return false;
  const fs::path normal = path.lexically_normal();
  if (normal.parent_path() != storage::launch_logs_dir(data_dir).lexically_normal()) return false;
  const std::string name = normal.filename().string();
  // More than four characters means there is a name in front of ".log".
  return name.size() > 4 && normal.extension() == ".log";
}

std::expected<void, std::string> ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent to create, which counts as success.
  if (parent.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return {};
  return util::create_dir_all(parent);
}

// ---- writer ----------------------------------------------------------------------------

// One open log file that goes on after a failed write: the bytes it could not
// take are counted, and the next write that succeeds first puts a launcher
// line where they are missing.
class LaunchLogFile {
 public:
  LaunchLogFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~LaunchLogFile() { ::close(fd_); }
  LaunchLogFile(const LaunchLogFile&) = delete;
  LaunchLogFile& operator=(const LaunchLogFile&) = delete;

  // After an earlier failure the gap note has to go in before the new bytes. If 60 of 100 bytes
  // were written, 40 are lost; should the note then fail while 25 more bytes arrive, those are not
  // tried and the count becomes 65.
  std::expected<void, std::string> append(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (lost_bytes_ > 0) {
      // A failed write can stop in the middle of a line, and the note must not be glued to that
      // half.
      std::string note = at_line_start_ ? "" : "\n";
      note += "[Launcher] Lines were lost here: " + std::to_string(lost_bytes_) +
              " bytes of output could not be written to this log. " +
              util::write_error_text(path_, lost_errno_) + "\n";
      if (auto noted = put(note, false); !noted) {
        lost_bytes_ += bytes.size();
        return noted;
      }
      // Reset only once the whole note is written, so a note that fails is tried again with the
      // next append.
      lost_bytes_ = 0;
    }
    return put(bytes, true);
  }

 private:
  // Writes the bytes; what a failure leaves unwritten counts as lost when
  // `count_lost` (a gap note is written again, not counted).
  std::expected<void, std::string> put(std::string_view bytes, bool count_lost) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        // The note names the error that opened the gap. While bytes are already counted as lost,
        // later errors do not replace it.
        if (lost_bytes_ == 0) lost_errno_ = err;
        if (count_lost) lost_bytes_ += bytes.size();
        return std::unexpected(util::write_error_text(path_, err));
      }
      // Follows what really reached the file, so it stays right after a partial write.
      if (n > 0) at_line_start_ = bytes[static_cast<std::size_t>(n) - 1] == '\n';
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  fs::path path_;
  std::uint64_t lost_bytes_ = 0;
  int lost_errno_ = 0;
  bool at_line_start_ = true;
};

namespace {

// The writer each mirror path belongs to, with the mirror's one open file.
// Taking a mirror over and writing to it happen under one lock, so an older
// session's write can never land after the newer session truncated the file.
struct MirrorOwner {
  // Used only to compare identities and not dereferenced, so it may belong to a writer on another
  // thread.
  const LaunchLogWriter* writer = nullptr;
  std::unique_ptr<LaunchLogFile> file;
};
struct Mirrors {
  std::mutex mutex;
  std::map<std::string, MirrorOwner> owners;
};
// Never destroyed: a game's readers may still write while the process exits.
Mirrors& mirrors() {
  // Built on first use; initialising a function's static is thread-safe in C++.
  static auto* all = new Mirrors();
  return *all;
}

}  // namespace

// Creates both files or reports an error. The session log is opened first, so a failure there
// leaves the mirror with its previous owner and content.
std::expected<std::shared_ptr<LaunchLogWriter>, std::string> LaunchLogWriter::open(
    const fs::path& session_log, const fs::path& mirror) {
  std::shared_ptr<LaunchLogWriter> writer(new LaunchLogWriter());
  // Empties a file already there. O_CLOEXEC keeps the descriptor from being inherited by programs
  // the launcher starts.
  const int log_fd = ::open(session_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return std::unexpected(util::write_error_text(session_log, errno));
  writer->log_ = std::make_unique<LaunchLogFile>(log_fd, session_log);
  int mirror_error = 0;
  {
    std::lock_guard lock(mirrors().mutex);
    // O_APPEND: nothing that still holds the file open can write past its end.
    const int mirror_fd =
        ::open(mirror.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (mirror_fd < 0) {
      // Saved at once, because later calls may change errno before the message is built.
      mirror_error = errno;
    } else {
      writer->mirror_key_ = mirror.lexically_normal().string();
      MirrorOwner& owner = mirrors().owners[writer->mirror_key_];
      owner.writer = writer.get();
      // Closes the previous owner's file. That writer no longer finds itself as the owner and goes
      // on with its own session log only.
      owner.file = std::make_unique<LaunchLogFile>(mirror_fd, mirror);
    }
  }
  if (mirror_error != 0) return std::unexpected(util::write_error_text(mirror, mirror_error));
  return writer;
}

LaunchLogWriter::~LaunchLogWriter() {
  // Whatever a stream held back still belongs in the log.
  for (auto& held : pending_) {
    // Runs without mutex_, since no other thread can still hold a shared pointer to the writer.
    // log_ is empty when open failed on the session log.
    if (!held.empty() && log_) (void)write_locked(held);
  }
  std::lock_guard lock(mirrors().mutex);
  auto& owners = mirrors().owners;
  if (auto owned = owners.find(mirror_key_);
      owned != owners.end() && owned->second.writer == this) {
    owners.erase(owned);
  }
}

void LaunchLogWriter::add_secret(std::string secret) {
  // Short strings would also match ordinary text and blot out harmless parts of the log. It also
  // means a stored secret is never empty, which redact and held_back_length need.
  if (secret.size() < 8) return;
  std::lock_guard lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
    secrets_.push_back(std::move(secret));
  }
}

std::string LaunchLogWriter::redact(std::string_view bytes) const {
  std::string text(bytes);
  for (const auto& secret : secrets_) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), kHiddenSecretText);
      // Goes on behind the replacement, so the inserted text is not searched again for the same
      // secret and the loop ends.
      at += kHiddenSecretText.size();
    }
  }
  return text;
}

// Finds the longest end of the bytes that is also the beginning of a secret, so that a secret
// split over two writes can still be recognised. With the secret "abcdefgh", "x abc" holds back 3
// bytes.
std::size_t LaunchLogWriter::held_back_length(std::string_view bytes) const {
  std::size_t hold = 0;
  for (const auto& secret : secrets_) {
    // At most one byte less than the secret, because complete ones have been replaced by redact
    // before this is called.
    const std::size_t longest = std::min(bytes.size(), secret.size() - 1);
    // Stops at the best length found so far, as only a longer match from another secret would
    // change the result.
    for (std::size_t n = longest; n > hold; --n) {
      if (bytes.substr(bytes.size() - n) == std::string_view(secret).substr(0, n)) {
        hold = n;
        break;
      }
    }
  }
  return hold;
}

// Expects mutex_ to be held, except in the destructor, and takes the mirror lock inside it. Code
// that holds the mirror lock must therefore not wait for mutex_, or two threads could block each
// other.
std::expected<void, std::string> LaunchLogWriter::write_locked(std::string_view bytes) {
  auto logged = log_->append(bytes);
  std::expected<void, std::string> mirrored;
  {
    std::lock_guard lock(mirrors().mutex);
    auto& owners = mirrors().owners;
    // A writer that lost the mirror skips it, and that counts as success.
    if (auto owned = owners.find(mirror_key_);
        owned != owners.end() && owned->second.writer == this) {
      mirrored = owned->second.file->append(bytes);
    }
  }
  // The mirror is written even when the session log failed; if both fail, the caller gets the
  // session log's error.
  if (!logged) return logged;
  return mirrored;
}

std::expected<void, std::string> LaunchLogWriter::write(std::string_view bytes, Source source) {
  std::lock_guard lock(mutex_);
  if (!log_) return std::unexpected("Launch log writer is unavailable");
  if (source == Source::Launcher) {
    for (auto& held : pending_) {
      if (held.empty()) continue;
      std::string out = std::move(held);
      held.clear();
      if (auto done = write_locked(out); !done) return done;
    }
    return write_locked(redact(bytes));
  }
  // Held text is kept per source, because the halves of a split secret only join within one
  // stream.
  auto& held = pending_[static_cast<int>(source)];
  // With the secret "abcdefgh", a write of "x abc" puts out "x " and keeps "abc". The next write,
  // "defgh y", is joined to it, so the whole secret is seen and replaced before " y" goes out.
  std::string text = redact(held + std::string(bytes));
  const std::size_t hold = held_back_length(text);
  held = text.substr(text.size() - hold);
  text.resize(text.size() - hold);
  // Everything was held back. This is a success, although nothing has reached the file yet.
  if (text.empty()) return {};
  return write_locked(text);
}

// To be called when a stream has ended: nothing can complete the held text any more, so it is
// written as it stands.
std::expected<void, std::string> LaunchLogWriter::end_source(Source source) {
  std::lock_guard lock(mutex_);
  auto& held = pending_[static_cast<int>(source)];
  if (held.empty()) return {};
  std::string out = std::move(held);
  held.clear();
  return write_locked(out);
}

// ---- live session ----------------------------------------------------------------------

std::expected<LiveLaunchLog, std::string> create_launch_log_session(
    const fs::path& data_dir, const storage::InstalledVersion& profile,
    std::vector<std::string> secrets) {
  const std::string id = make_launch_session_id(unix_millis_now(), profile.display_name);
  LiveLaunchLog live;
  live.log_path = launch_log_file_path(data_dir, id);
  // The dereference holds because a generated id, such as "1700000000000-my-pack", passes the id
  // check.
  live.json_path = *launch_log_session_path(data_dir, id);
  const fs::path latest = latest_launch_log_path(data_dir);
  if (auto made = ensure_parent_dir(live.log_path); !made) return std::unexpected(made.error());
  if (auto made = ensure_parent_dir(latest); !made) return std::unexpected(made.error());
  auto writer = LaunchLogWriter::open(live.log_path, latest);
  if (!writer) return std::unexpected(writer.error());
  live.writer = std::move(*writer);
  // Registered before the writer is handed out, so that the first line already goes through the
  // redaction.
  for (auto& secret : secrets) live.writer->add_secret(std::move(secret));

  live.session.id = id;
  live.session.profile_id = profile.id;
  live.session.display_name = profile.display_name;
  live.session.game_version = profile.game_version;
  live.session.loader_id = profile.loader_id;
  live.session.started_at_ms = unix_millis_now();
  live.session.status = "launching";
  live.session.log_path = util::lossy_utf8(live.log_path.string());
  live.session.size_bytes = 0;

  // Marked before the record reaches the disk. In the other order a listing could find "launching"
  // with no open mark and turn the new session into an interrupted one.
  mark_open(live.json_path);
  if (auto written = write_launch_log_session(live.json_path, live.session); !written) {
    mark_closed(live.json_path);
    return std::unexpected(written.error());
  }
  return live;
}

std::expected<void, std::string> write_launch_log(const LiveLaunchLog& live,
                                                  std::string_view bytes) {
  if (!live.writer) return std::unexpected("Launch log writer is unavailable");
  return live.writer->write(bytes);
}

void write_launcher_line(const LiveLaunchLog& live, std::string_view message) {
  (void)write_launch_log(live, "[Launcher] " + std::string(message) + "\n");
}

// Changes the caller's own session, so the copy finish_launch_log_session makes later starts from
// these values. The status stays "running" in memory even when the record could not be written.
std::expected<void, std::string> mark_launch_log_running(LiveLaunchLog& live) {
  live.session.status = "running";
  if (auto size = own_file_size(live.log_path)) live.session.size_bytes = *size;
  return write_launch_log_session(live.json_path, live.session);
}

std::expected<void, std::string> finish_launch_log_session(const LiveLaunchLog& live,
                                                           std::string_view status,
                                                           std::optional<std::int32_t> exit_code) {
  // Works on a copy and leaves the live session as it was.
  LaunchLogSession done = live.session;
  done.status = std::string(status);
  done.exit_code = exit_code;
  done.finished_at_ms = unix_millis_now();
  if (auto size = own_file_size(live.log_path)) done.size_bytes = *size;
  auto written = write_launch_log_session(live.json_path, done);
  // Kept before the open mark is dropped, so a recovery that starts after the mark is gone finds
  // the real ending instead of reporting an interruption.
  if (!written) keep_unwritten(live.json_path, std::move(done));
  mark_closed(live.json_path);
  return written;
}

bool is_launch_log_session_open(const fs::path& data_dir, std::string_view id) {
  const auto json_path = launch_log_session_path(data_dir, id);
  return json_path && is_open_here(*json_path);
}

// ---- stored sessions ---------------------------------------------------------------------

std::expected<void, std::string> write_launch_log_session(const fs::path& json_path,
                                                          const LaunchLogSession& session) {
  if (auto made = ensure_parent_dir(json_path); !made) return made;
  return util::write_file_atomic(json_path, launch_log_session_file_text(session));
}

// The record comes from disk and its log path is later opened, appended to or deleted, so both the
// id and the path are checked here before a caller gets them. Code that needs a stored record
// should come through this function.
std::expected<LaunchLogSession, std::string> read_launch_log_session(const fs::path& data_dir,
                                                                     const fs::path& json_path) {
  auto text = util::read_file(json_path);
  if (!text) return std::unexpected(text.error());
  auto session = json::from_text<LaunchLogSession>(*text);
  if (!session) return std::unexpected(session.error());
  if (!is_valid_launch_session_id(session->id)) {
    return std::unexpected(std::string(kOutsideText) + session->id);
  }
  if (!is_inside_launch_logs(data_dir, fs::path(session->log_path))) {
    return std::unexpected(std::string(kOutsideText) + session->log_path);
  }
  return session;
}

void recover_launch_log_session(const fs::path& data_dir, const fs::path& json_path,
                                LaunchLogSession& session,
                                const std::optional<std::string>& live_id) {
  // A remembered ending beats whatever the file says. The ids are compared so that a different
  // record now stored at the same path is not overwritten.
  if (auto final = unwritten_final(json_path); final && final->id == session.id) {
    if (auto size = own_file_size(fs::path(final->log_path))) final->size_bytes = *size;
    // If the disk still refuses the record it stays in memory for the next attempt, and the caller
    // gets the right ending either way.
    if (write_launch_log_session(json_path, *final)) forget_unwritten(json_path);
    session = std::move(*final);
    return;
  }
  const bool launching = session.status == "launching";
  // Every other status is already final, including "interrupted", so a recovered session is not
  // recovered again.
  if (!launching && session.status != "running") return;
  if (live_id && *live_id == session.id) return;
  if (is_open_here(json_path)) return;
  const fs::path log_path(session.log_path);
  // Only records read through read_launch_log_session get here, but the check
  // is cheap and keeps this function safe on its own.
  if (!is_inside_launch_logs(data_dir, log_path)) return;

  const std::string line =
      launching
          ? "[Launcher] Recovered an unfinished launch log after the launcher closed "
            "unexpectedly.\n"
          : "[Launcher] Recovered a live launch log after the launcher closed unexpectedly.\n";
  // The line is a courtesy: when it cannot be added, the record is still settled below. A log that
  // has vanished is created again, and O_NOFOLLOW refuses a link in its place.
  if (ensure_parent_dir(log_path)) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      (void)write_all(fd, line);
      ::close(fd);
    }
  }
  session.status = "interrupted";
  // An end time already recorded is kept; otherwise the moment of recovery stands in for the
  // unknown one.
  if (!session.finished_at_ms) session.finished_at_ms = unix_millis_now();
  session.exit_code.reset();
  if (auto size = own_file_size(log_path)) session.size_bytes = *size;
  (void)write_launch_log_session(json_path, session);
}

std::expected<std::vector<ListedLaunchLog>, std::string> list_launch_log_files(
    const fs::path& data_dir, const std::optional<std::string>& profile_id,
    const std::optional<std::string>& live_id) {
  const fs::path dir = storage::launch_logs_dir(data_dir);
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  // No folder yet means that no launch was logged, which is an empty list and not an error.
  if (ec || !fs::exists(st)) return std::vector<ListedLaunchLog>{};

  std::vector<ListedLaunchLog> listed;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(util::io_error_text(ec));
    const fs::path path = it->path();
    if (path.extension() != ".json") continue;
    std::error_code kind_ec;
    // is_regular_file looks through links, so a link to a regular file needs the second test.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    auto session = read_launch_log_session(data_dir, path);
    // One unreadable or rejected record is left out and does not spoil the whole list.
    if (!session) continue;
    // Comes before the profile filter, so unfinished sessions of other profiles are settled too.
    recover_launch_log_session(data_dir, path, *session, live_id);
    if (profile_id && session->profile_id != profile_id) continue;
    if (auto size = own_file_size(fs::path(session->log_path))) session->size_bytes = *size;
    listed.push_back({std::move(*session), path});
  }
  // A failed increment makes the iterator equal to the end, so the loop stops before its own check
  // can see the error.
  if (ec) return std::unexpected(util::io_error_text(ec));
  // Newest first; sessions with the same start time keep the order in which the folder gave them.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.session.started_at_ms > b.session.started_at_ms;
  });
  return listed;
}

std::expected<std::vector<LaunchLogSession>, std::string> list_launch_log_sessions(
    const fs::path& data_dir, const std::optional<std::string>& profile_id,
    const std::optional<std::string>& live_id) {
  auto listed = list_launch_log_files(data_dir, profile_id, live_id);
  if (!listed) return std::unexpected(listed.error());
  std::vector<LaunchLogSession> sessions;
  sessions.reserve(listed->size());
  for (auto& entry : *listed) sessions.push_back(std::move(entry.session));
  return sessions;
}

std::expected<void, std::string> delete_launch_log_at(const fs::path& data_dir,
                                                      const fs::path& json_path) {
  auto session = read_launch_log_session(data_dir, json_path);
  if (!session) return std::unexpected(session.error());
  std::error_code ec;
  const fs::path log_path(session->log_path);
  // symlink_status sees the entry itself, so a dangling link is found, and remove takes away the
  // link and not its target. The log goes before the record: if this step fails, the session is
  // still listed and can be deleted again.
  if (fs::exists(fs::symlink_status(log_path, ec))) {
    // remove returns false without an error when the file has disappeared in the meantime, which
    // is as good as deleted.
    if (!fs::remove(log_path, ec) && ec) return std::unexpected(util::io_error_text(ec));
  }
  ec.clear();
  if (fs::exists(fs::symlink_status(json_path, ec))) {
    if (!fs::remove(json_path, ec) && ec) return std::unexpected(util::io_error_text(ec));
  }
  forget_unwritten(json_path);
  return {};
}

std::expected<void, std::string> delete_launch_log_files(const fs::path& data_dir,
                                                         std::string_view id) {
  auto json_path = launch_log_session_path(data_dir, id);
  // An unusable id gives the same text as a missing file.
  if (!json_path) return std::unexpected(not_found_text());
  return delete_launch_log_at(data_dir, *json_path);
}

namespace {

// The session's record (recovered unless live) and its log, open for reading
// with its length measured.
struct OpenLog {
  LaunchLogSession session;
  int fd = -1;
  std::uint64_t length = 0;
  OpenLog() = default;
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;
  // Takes the descriptor and leaves -1 behind, so only one of the two objects closes it.
  OpenLog(OpenLog&& other) noexcept
      : session(std::move(other.session)), fd(std::exchange(other.fd, -1)), length(other.length) {}
  ~OpenLog() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<OpenLog, std::string> open_session_log(const fs::path& data_dir, std::string_view id,
                                                     const std::optional<std::string>& live_id) {
  auto json_path = launch_log_session_path(data_dir, id);
  if (!json_path) return std::unexpected(not_found_text());
  auto session = read_launch_log_session(data_dir, *json_path);
  if (!session) return std::unexpected(session.error());
  // Done before the log is opened and measured, so that a recovery line just added is part of what
  // is read.
  recover_launch_log_session(data_dir, *json_path, *session, live_id);

  OpenLog log;
  log.session = std::move(*session);
  const fs::path log_path(log.session.log_path);
  log.fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (log.fd < 0) return std::unexpected(util::io_error_text(errno));
  struct stat st {};
  // Measured on the open descriptor and not by path, so the length belongs to the file that will
  // be read.
  if (::fstat(log.fd, &st) != 0) return std::unexpected(util::io_error_text(errno));
  log.length = static_cast<std::uint64_t>(st.st_size);
  return log;
}

// The bytes from `offset` up to `length` measured before: a log the game
// keeps growing still gives one bounded answer.
std::expected<std::string, std::string> read_range(int fd, std::uint64_t offset,
                                                   std::uint64_t length) {
  std::string bytes;
  char buffer[65536];
  while (offset < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, length - offset));
    ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::io_error_text(errno));
    }
    // The file became shorter than measured; what was read so far is the answer.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

std::uint64_t read_limit(std::optional<std::uint64_t> max_bytes) {
  // A request below the minimum is raised to it, and without a request the default applies.
  return max_bytes ? std::max(*max_bytes, kMinLaunchLogReadBytes) : kDefaultLaunchLogReadBytes;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the bytes without a UTF-8 sequence cut off at their end (the
// writer is still in the middle of it).
std::size_t complete_utf8_length(std::string_view bytes) {
  std::size_t i = bytes.size();
  std::size_t back = 0;
  // Steps back over at most four continuation bytes to reach the byte that should begin the last
  // character.
  while (i > 0 && back < 4 && is_continuation_byte(bytes[i - 1])) {
    --i;
    ++back;
  }
  // Nothing but continuation bytes: there is no beginning to wait for, so all of them are passed
  // on.
  if (i == 0) return bytes.size();
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  std::size_t need = 0;
  if ((lead & 0xE0) == 0xC0) need = 2;
  else if ((lead & 0xF0) == 0xE0) need = 3;
  else if ((lead & 0xF8) == 0xF0) need = 4;
  // For "a" followed by E2 82, back is 1 and need is 3, so the length is 1 and the two bytes wait.
  // Once AC follows, back is 2 and all four bytes count.
  if (need > 0 && back + 1 < need) return i - 1;
  return bytes.size();
}

}  // namespace

std::expected<LaunchLogContent, std::string> read_launch_log(
    const fs::path& data_dir, std::string_view id, std::optional<std::uint64_t> max_bytes,
    const std::optional<std::string>& live_id) {
  auto log = open_session_log(data_dir, id, live_id);
  if (!log) return std::unexpected(log.error());
  const std::uint64_t limit = read_limit(max_bytes);
  // Reads the end of the log, where the newest lines are: with 5000000 bytes and a limit in force
  // of 4000000 it starts at 1000000.
  auto bytes = read_range(log->fd, log->length > limit ? log->length - limit : 0, log->length);
  if (!bytes) return std::unexpected(bytes.error());

  LaunchLogContent out;
  out.session = std::move(log->session);
  out.content = util::lossy_utf8(*bytes);
  out.truncated = log->length > limit;
  return out;
}

// Serves a reader that follows a growing log by passing the end of the last chunk as the next
// offset. start tells it whether the chunk continues there or jumped, because the log was shorter
// than the offset or more than the limit had piled up.
std::expected<LaunchLogChunk, std::string> read_launch_log_from(
    const fs::path& data_dir, std::string_view id, std::uint64_t offset,
    std::optional<std::uint64_t> max_bytes, const std::optional<std::string>& live_id) {
  auto log = open_session_log(data_dir, id, live_id);
  if (!log) return std::unexpected(log.error());
  const std::uint64_t limit = read_limit(max_bytes);
  // A log shorter than the offset was started again: it is read anew.
  std::uint64_t start = offset <= log->length ? offset : 0;
  // Too much has gathered since the offset, so the older part is skipped and the newest bytes
  // within the limit are returned.
  if (log->length - start > limit) start = log->length - limit;
  auto bytes = read_range(log->fd, start, log->length);
  if (!bytes) return std::unexpected(bytes.error());

  std::string_view text = *bytes;
  // A window cut in the middle of a character starts at the next one; the
  // offset the caller holds is always the end of a character.
  if (start != offset) {
    std::size_t skip = 0;
    while (skip < text.size() && skip < 3 && is_continuation_byte(text[skip])) ++skip;
    text.remove_prefix(skip);
    // Moved along with the text, so that start still names the position of the first byte
    // returned.
    start += skip;
  }
  const std::size_t complete = complete_utf8_length(text);
  LaunchLogChunk out;
  out.session = std::move(log->session);
  // The record's size is that of its last write; the log's own is current.
  out.session.size_bytes = log->length;
  out.content = util::lossy_utf8(text.substr(0, complete));
  out.start = start;
  // Counts bytes of the log, not of content, whose length can differ after invalid bytes were
  // replaced. With start 100, five bytes read and the last two an unfinished character, end is 103
  // and the next read fetches those two again.
  out.end = start + complete;
  return out;
}

// The session is written by the same write_json as the stored record, so a field added there
// appears in this answer and in launch_log_content_json as well.
std::string launch_log_chunk_json(const LaunchLogChunk& chunk) {
  json::Writer w;
  w.begin_object();
  w.key("session");
  write_json(w, chunk.session);
  w.field("content", chunk.content);
  w.field("start", chunk.start);
  w.field("end", chunk.end);
  w.end_object();
  return w.take();
}

std::string launch_log_content_json(const LaunchLogContent& content) {
  json::Writer w;
  w.begin_object();
  w.key("session");
  write_json(w, content.session);
  w.field("content", content.content);
  w.field("truncated", content.truncated);
  w.end_object();
  return w.take();
}

}  // namespace velmora::launch
