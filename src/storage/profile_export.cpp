/*
 * Copies an installed profile's instance folder into a new folder others can use, and shows such
 * folders on request. The export looks the profile up, picks a base folder, builds everything in a
 * hidden staging folder, adds the manifest and README, then renames the result into place or
 * merges it into a folder already there. The copy walks the source through descriptors with a
 * stack of pending folders instead of recursion, while the target side works by path. Failures
 * travel up as text in std::expected. The only state kept between calls is the test hook, guarded
 * by a mutex and an atomic flag.
 */
#include "storage/profile_export.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "platform/platform.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadme =
    "Velmora Client portable profile\n"
    "\n"
    "This folder contains the profile files from your Velmora instance: mods, config, resource "
    "packs, shader packs, options, saves, and servers when present.\n"
    "\n"
    "To use it in another launcher, create or open a matching Minecraft profile there, then copy "
    "these files into that profile folder. To bring it back to Velmora, use Import Old Profile and "
    "choose this folder path.\n";

constexpr const char* kManifestNotes =
    "Copy this folder into another launcher profile, or import it back into Velmora Client.";

// Owns one descriptor and closes it on scope exit; -1 means it owns none. Copying is disabled
// because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno at the moment of the call, so it has to come straight after the failed system call,
// before anything else can change errno.
std::string errno_text() { return util::io_error_text(errno); }
// A failed write at `target`: a full or read-only disk in the launcher's words.
std::string write_errno_text(const fs::path& target) {
  return util::write_error_text(target, errno);
}

std::mutex g_walk_hook_mutex;
// Lets the copy loop skip the mutex for each file while no hook is set.
std::atomic<bool> g_walk_hook_set{false};
std::function<void(const fs::path&)> g_walk_hook;

// The hook is copied under the lock and called after it is released, so a hook that itself calls
// the setter does not deadlock.
void run_walk_hook(const fs::path& file) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_walk_hook_mutex);
    hook = g_walk_hook;
  }
  if (hook) hook(file);
}

// A link at a target name goes before anything is written there, so the copy
// never writes through it to another place.
std::expected<void, std::string> drop_target_link(const fs::path& target) {
  struct stat st {};
  // A failed lstat, usually because nothing is there yet, counts as nothing to drop; a real
  // problem with the path shows up in the create or open that follows.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  if (::unlink(target.c_str()) != 0) return std::unexpected(write_errno_text(target));
  return {};
}

// Copies one open regular file into a new or truncated file at `target`.
std::expected<void, std::string> copy_file_fd(int in, const struct stat& st,
                                              const fs::path& target) {
  if (auto dropped = drop_target_link(target); !dropped) return dropped;
  // With O_NOFOLLOW, a link placed here after the check above makes the open fail instead of
  // redirecting the write.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                st.st_mode & 07777));
  if (out.fd < 0) return std::unexpected(write_errno_text(target));
  // Kernel-side copy first; plain reads and writes where the file systems
  // do not support it.
  bool fallback = false;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so the next
    // call continues where this one stopped. Each call asks for at most 1 GiB; a 2.5 GiB file
    // needs at least three calls, and a last one returning 0 marks the end.
    const ssize_t n = ::copy_file_range(in, nullptr, out.fd, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      fallback = true;
      break;
    }
    return std::unexpected(write_errno_text(target));
  }
  if (fallback) {
    // The kernel copy may have moved some bytes before it gave up. Rewinding both sides and
    // emptying the target makes the plain copy start from byte 0, with nothing doubled or left
    // over.
    if (::lseek(in, 0, SEEK_SET) < 0 || ::ftruncate(out.fd, 0) != 0 ||
        ::lseek(out.fd, 0, SEEK_SET) < 0) {
      return std::unexpected(write_errno_text(target));
    }
    auto buf = std::make_unique<char[]>(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in, buf.get(), 1 << 20);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A read failure concerns the source, so it gets the plain error text, while write
        // failures name the target.
        return std::unexpected(errno_text());
      }
      if (n == 0) break;
      // write may take less than it was given. If 700000 of 1048576 bytes go out, the next round
      // starts at offset 700000 with 348576 left.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buf.get() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(write_errno_text(target));
        }
        done += w;
      }
    }
  }
  // The mode of a file that already existed is not changed by open().
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return std::unexpected(write_errno_text(target));
  // Closed by hand rather than by the destructor because some file systems report a failed write
  // only at close, and the destructor would drop that error.
  if (::close(out.fd) != 0) {
    // Cleared on failure too: the number may already belong to another open file, which a second
    // close in the destructor would hit.
    out.fd = -1;
    return std::unexpected(write_errno_text(target));
  }
  out.fd = -1;
  return {};
}

// A folder still to copy: its names below the source, and the identity it
// had when its parent was listed.
struct PendingFolder {
  // Path parts from the source downwards; empty for the source itself. The count is also the
  // folder's depth.
  std::vector<std::string> names;
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens a folder below the source one name at a time, each relative to the
// one before and without following links, holding at most two descriptors.
// A name that is now a link or no folder gives ELOOP or ENOTDIR.
std::expected<int, int> open_below(int root_fd, const std::vector<std::string>& names) {
  // Starting from a duplicate lets the loop close each descriptor it leaves without touching the
  // caller's root. With no names, the duplicate itself is the result; the caller owns it either
  // way.
  int fd = ::dup(root_fd);
  if (fd < 0) return std::unexpected(errno);
  for (const auto& name : names) {
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before the close below, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(err);
    fd = next;
  }
  return fd;
}

fs::path joined(const fs::path& base, const std::vector<std::string>& names) {
  fs::path out = base;
  for (const auto& name : names) out /= name;
  return out;
}

// Copies the files of one opened folder into `target` and adds its
// subfolders to `pending`; in the source itself only the names `top_level`
// takes.
std::expected<void, std::string> copy_folder_files(
    int dir_fd, const fs::path& source, const PendingFolder& folder, const fs::path& target,
    const std::function<bool(std::string_view, bool)>& top_level,
    std::vector<PendingFolder>& pending) {
  // The link must go before the folder is made, or the files below would be created in the place
  // it points to. Making the folder before the listing also means that empty folders are copied.
  if (auto dropped = drop_target_link(target); !dropped) return dropped;
  if (auto made = util::create_dir_all(target); !made) return made;
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; dir_fd stays usable for the fstatat and openat calls. If fdopendir fails, the
  // duplicate is still ours to close.
  const int listing = ::dup(dir_fd);
  if (listing < 0) return std::unexpected(errno_text());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), &::closedir);
  if (!dir) {
    const int err = errno;
    ::close(listing);
    return std::unexpected(util::io_error_text(err));
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno_text());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const bool filtered = folder.names.empty() && top_level;
    // A name refused both as folder and as file is dropped before it is examined, so an error on
    // an unwanted entry cannot fail the copy. If only a folder "mods" is wanted, a plain file
    // "mods" passes here and is dropped by the second check, once its type is known.
    if (filtered && !top_level(name, true) && !top_level(name, false)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_text());
    }
    if (filtered && !top_level(name, S_ISDIR(st.st_mode))) continue;
    if (S_ISDIR(st.st_mode)) {
      // The source has depth 0. A folder at depth 255 may still add children at 256, but any
      // subfolder found at depth 256 ends the whole copy with an error.
      if (folder.names.size() >= kMaxCopyDepth) return std::unexpected(too_deep_text(source));
      // The identity noted here is compared when the folder is opened later, possibly after many
      // other folders have been copied.
      PendingFolder child{folder.names, st.st_dev, st.st_ino};
      child.names.emplace_back(name);
      pending.push_back(std::move(child));
    } else if (S_ISREG(st.st_mode)) {
      if (g_walk_hook_set.load()) run_walk_hook(joined(source, folder.names) / entry->d_name);
      // O_NONBLOCK keeps the open from hanging if the file was swapped for a pipe since the
      // listing; the type check on the opened descriptor then skips it.
      Fd file(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.fd < 0) {
        if (errno == ELOOP) continue;  // replaced by a link meanwhile
        return std::unexpected(errno_text());
      }
      struct stat opened {};
      if (::fstat(file.fd, &opened) != 0) return std::unexpected(errno_text());
      if (!S_ISREG(opened.st_mode)) continue;
      // Passes the status of the opened file, not that of the listing, so the mode belongs to the
      // content being copied.
      if (auto copied = copy_file_fd(file.fd, opened, target / entry->d_name); !copied)
        return copied;
    }
    // Links, sockets, pipes and devices are not profile content; reading a
    // pipe could block the copy for good.
  }
  return {};
}

// Errors are ignored because this only clears leftovers; a path that does not exist is no error
// either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

// Works in three passes: replace, fold, trim. "Älter Pack!!" becomes "-lter-Pack--", then
// "-lter-Pack-", then "lter-Pack". Text with nothing but replaced characters or dashes gives
// "profile".
std::string profile_folder_slug(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  // Whole UTF-8 sequences become one "-": continuation bytes add nothing.
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep)
      mapped.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80)
      mapped.push_back('-');
  }
  std::string folded;
  for (char c : mapped) {
    // Dashes from the text and those standing in for other characters fold alike, so "a - b" gives
    // "a-b".
    if (c == '-' && !folded.empty() && folded.back() == '-') continue;
    folded.push_back(c);
  }
  const auto first = folded.find_first_not_of('-');
  if (first == std::string::npos) return "profile";
  const auto last = folded.find_last_not_of('-');
  std::string slug = folded.substr(first, last - first + 1);
  // Only ASCII is left at this point, so cutting at 64 bytes cannot split a character.
  if (slug.size() > 64) slug.resize(64);
  return slug;
}

std::string too_deep_text(const fs::path& source) {
  return "The folders in " + source.string() + " are nested more than " +
         std::to_string(kMaxCopyDepth) + " levels deep; they are not copied.";
}

void set_copy_walk_hook_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_walk_hook_mutex);
  // Flag and hook change under the same lock, so the last caller's flag matches the last caller's
  // hook.
  g_walk_hook_set.store(static_cast<bool>(hook));
  g_walk_hook = std::move(hook);
}

std::expected<void, std::string> copy_dir_recursive(
    const fs::path& source, const fs::path& target,
    const std::function<bool(std::string_view, bool)>& top_level) {
  Fd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return std::unexpected(errno_text());
  struct stat root_st {};
  if (::fstat(root.fd, &root_st) != 0) return std::unexpected(errno_text());
  // One folder open at a time, reached again from the source for each: the
  // descriptors in use stay few however deep the tree, and a folder swapped
  // for a link or another folder mid-copy cannot lead the copy elsewhere.
  std::vector<PendingFolder> pending{{{}, root_st.st_dev, root_st.st_ino}};
  while (!pending.empty()) {
    // Taken out by value because copy_folder_files appends to pending, which may reallocate and
    // would leave a reference dangling. Taking from the back finishes one branch before its
    // siblings, and a parent's target folder exists before its children are reached.
    const PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    auto opened = open_below(root.fd, folder.names);
    if (!opened) {
      if (opened.error() == ELOOP || opened.error() == ENOTDIR || opened.error() == ENOENT)
        continue;  // gone or replaced meanwhile
      return std::unexpected(util::io_error_text(opened.error()));
    }
    Fd dir(*opened);
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) return std::unexpected(errno_text());
    // A different device or inode means another real folder now has this name; it is skipped like
    // one that has vanished.
    if (st.st_dev != folder.device || st.st_ino != folder.inode) continue;
    if (auto copied = copy_folder_files(dir.fd, source, folder, joined(target, folder.names),
                                        top_level, pending);
        !copied) {
      return copied;
    }
  }
  return {};
}

// Folders present on both sides are merged by recursion and stay behind empty in staging, which
// the caller removes. Everything else is a single rename, so a file meeting a folder of the same
// name, or the reverse, fails with the system's error.
std::expected<void, std::string> move_tree_into(const fs::path& staging, const fs::path& target) {
  if (auto made = util::create_dir_all(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    const auto from_status = fs::symlink_status(from, ec);
    if (ec) return std::unexpected(util::io_error_text(ec));
    // The error code is not checked, since a name missing from the target is the ordinary case;
    // the loop's increment sets it anew.
    const auto to_status = fs::symlink_status(to, ec);
    if (fs::is_directory(from_status) && fs::is_directory(to_status)) {
      if (auto merged = move_tree_into(from, to); !merged) return merged;
      continue;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(write_errno_text(to));
  }
  if (ec) return std::unexpected(util::io_error_text(ec));
  return {};
}

std::string portable_manifest_text(const PortableManifest& m) {
  // Written in the byte order of the keys because the loop emits them as they stand; a new key has
  // to be inserted at its sorted place. Values are finished JSON text, which is why the format
  // version appears as a bare number.
  const std::pair<const char*, std::string> members[] = {
      {"display_name", json::quote(m.display_name)},
      {"exported_at", json::quote(m.exported_at)},
      {"format", json::quote("velmora-profile")},
      {"format_version", "1"},
      {"game_version", json::quote(m.game_version)},
      {"loader_id", json::quote(m.loader_id)},
      {"loader_version", json::quote(m.loader_version)},
      {"notes", json::quote(kManifestNotes)},
      {"profile_id", json::quote(m.profile_id)},
  };
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += json::quote(key);
    out += ": ";
    out += value;
  }
  out += "\n}";
  return out;
}

std::string_view export_readme_text() { return kReadme; }

std::expected<fs::path, std::string> export_installed_profile(const ExportEnvironment& env,
                                                              const std::string& profile_id) {
  // Without a data folder the store is empty, so the lookup below ends in the "not found" error.
  const InstalledVersions store =
      env.data_dir.empty() ? InstalledVersions{}
                           : load_installed_versions(installed_versions_file_path(env.data_dir));
  const auto found = find_installed_version(store, profile_id);
  if (found == store.versions.end()) return std::unexpected("Installed profile was not found.");
  const InstalledVersion profile = *found;

  const fs::path instance = fs::path(profile.install_dir) / "instance";
  std::error_code ec;
  // Either link would take whatever it points at into the export.
  if (fs::is_symlink(fs::symlink_status(profile.install_dir, ec))) {
    return std::unexpected(kProfileFolderLinkText);
  }
  const auto instance_status = fs::symlink_status(instance, ec);
  // The status describes the link itself, so a dangling link counts as existing and gets the link
  // message instead of the missing-folder one.
  if (!fs::exists(instance_status)) {
    return std::unexpected("This profile does not have an instance folder yet.");
  }
  if (fs::is_symlink(instance_status)) return std::unexpected(kInstanceLinkText);

  fs::path base;
  if (auto downloads = platform::downloads_dir())
    base = *downloads;
  else if (!env.data_dir.empty())
    base = env.data_dir / "exports";
  else
    return std::unexpected("unknown path");

  const fs::path root = base / "Velmora Profiles";
  if (auto made = util::create_dir_all(root); !made) return std::unexpected(made.error());
  // "My Pack" exported at 1000 gives "My-Pack-1000", staged as ".My-Pack-1000.partial".
  const std::string name = profile_folder_slug(profile.display_name) + "-" + env.now();
  const fs::path target = root / name;

  // The copy is built beside its final place and moved there whole, so a
  // failed export never leaves a folder that looks like a finished one.
  const fs::path staging = root / ("." + name + ".partial");
  // Remains of an interrupted export with the same name would otherwise mix into this one.
  remove_quietly(staging);
  auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
    remove_quietly(staging);
    return std::unexpected(std::move(text));
  };
  if (auto copied = copy_dir_recursive(instance, staging); !copied) return fail(copied.error());
  // Filled by position, so the order must follow the struct's fields. The clock is read again
  // here, so exported_at can be later than the time in the folder name.
  PortableManifest manifest{profile.display_name,   env.now(),
                            profile.game_version,   profile.loader_id,
                            profile.loader_version, profile.id};
  // Manifest and README come after the copy so that they win over files of the same names in the
  // instance.
  if (auto w =
          util::write_file_atomic(staging / kProfileManifestName, portable_manifest_text(manifest));
      !w) {
    return fail(w.error());
  }
  if (auto w = util::write_file_atomic(staging / kExportReadmeName, kReadme); !w)
    return fail(w.error());

  if (!fs::exists(fs::symlink_status(target, ec))) {
    // The error text is an argument and so is built before fail removes the staging folder, while
    // errno still belongs to the rename.
    if (::rename(staging.c_str(), target.c_str()) != 0) return fail(write_errno_text(target));
  } else {
    // A second export within the same second lands in the same folder.
    if (auto moved = move_tree_into(staging, target); !moved) return fail(moved.error());
    remove_quietly(staging);
  }

  // The export is done; a desktop without a file manager only misses the view.
  if (auto shown = env.open_folder(target.string()); !shown && env.log) {
    env.log("Could not open the exported profile folder " + target.string() + ": " + shown.error());
  }
  return target;
}

void cmd_export_installed_profile(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "profileId");
  if (!id) return core::respond_error(call, id.error());
  // A restart for a launcher update waits for the copy to end.
  auto work = core::begin_uncut_work();
  if (!work) return core::respond_error(call, work.error());
  ExportEnvironment env;
  env.data_dir = call.app->data_dir();
  env.now = [] { return util::unix_seconds_string(); };
  env.open_folder = [](const std::string& folder) { return platform::open_path(folder); };
  env.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto exported = export_installed_profile(env, *id);
  if (!exported) return core::respond_error(call, exported.error());
  json::Writer w;
  w.begin_object();
  // A path is raw bytes on this platform, while JSON text has to be valid UTF-8.
  w.field("path", util::lossy_utf8(exported->string()));
  w.end_object();
  core::respond_json(call, w.take());
}

void cmd_open_profile_export_folder(core::CommandCall& call) {
  auto path = core::required_arg<std::string>(call, "path");
  if (!path) return core::respond_error(call, path.error());
  std::error_code ec;
  // Links and ".." are resolved before the comparison, so "Velmora Profiles/../x" is judged as "x"
  // beside the root and refused.
  const fs::path asked = fs::weakly_canonical(fs::path(*path), ec);
  const auto is_export_root = [&](const std::optional<fs::path>& base) {
    if (!base || base->empty()) return false;
    std::error_code e;
    // Resolved the same way as the asked path; otherwise a Downloads folder that is itself a link
    // would never match. Comparing the direct parent refuses the root itself and anything deeper
    // than one level.
    const fs::path root = fs::weakly_canonical(*base / "Velmora Profiles", e);
    return !e && asked.parent_path() == root;
  };
  const fs::path data = call.app->data_dir();
  const bool inside = !ec && asked.has_filename() &&
                      (is_export_root(platform::downloads_dir()) ||
                       is_export_root(data.empty() ? std::nullopt
                                                   : std::optional<fs::path>(data / "exports")));
  if (!inside || !fs::is_directory(fs::symlink_status(asked, ec))) {
    return core::respond_error(call, std::string("That export folder was not found."));
  }
  // Opens the resolved path that was checked, not the text the caller sent.
  if (auto shown = platform::open_path(asked.string()); !shown) {
    return core::respond_error(call, shown.error());
  }
  core::respond_null(call);
}

}  // namespace velmora::storage
