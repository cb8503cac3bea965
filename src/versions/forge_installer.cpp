/*
 * Installs a mod loader from its installer jar and confirms that the launch metadata turned up
 * under versions/. run_loader_installer drives the work: old Forge jars are unpacked in this
 * process by install_legacy_forge, while others run as a Java child process, with one repair and
 * retry if the program is not found. Both paths end in wait_for_loader_version_json, which polls
 * for the version JSON. The cancel flag is shared with the caller and read between steps and
 * inside the polling loops. The published checksum lookup stands apart from this flow.
 */
#include "versions/forge_installer.hpp"

#include <poll.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "core/app_handle.hpp"
#include "core/status_cell.hpp"
#include "java/ensure.hpp"
#include "java/runtime_install.hpp"
#include "platform/platform.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "versions/install_folder.hpp"
#include "versions/install_status.hpp"

namespace velmora::versions {

namespace fs = std::filesystem;

namespace {

std::string cancelled_text() { return std::string(transfer::kTransferCancelled); }

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// ---- archive access (libzip) ------------------------------------------------------------

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which fits archives opened
  // read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied into a std::string before zip_error_fini, because the returned pointer belongs to the
  // error object.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::expected<ZipPtr, std::string> open_archive(const fs::path& archive) {
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (z != nullptr) return ZipPtr(z);
  // A missing file gets the system's own error text, and open or read trouble gets libzip's. Other
  // codes are reported as an invalid archive.
  if (code == ZIP_ER_NOENT) return std::unexpected(util::io_error_text(ENOENT));
  if (code == ZIP_ER_OPEN || code == ZIP_ER_READ) return std::unexpected(zip_code_text(code));
  return std::unexpected("invalid Zip archive: " + zip_code_text(code));
}

// The whole content of entry `index`, or the archive reader's text.
std::expected<std::string, std::string> read_entry(zip_t* z, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  // A failed open leaves its error on the archive; a failed read, further down, leaves it on the
  // entry handle.
  if (f == nullptr) return std::unexpected(std::string(zip_error_strerror(zip_get_error(z))));
  std::string content;
  char buf[65536];
  // Reads until libzip returns zero. A checksum mismatch shows up as a negative count, so damaged
  // content is dropped and not returned in part.
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      // The error object belongs to the open entry, so its text is taken before zip_fclose.
      zip_error_t* e = zip_file_get_error(f);
      std::string text = zip_error_code_zip(e) == ZIP_ER_CRC ? std::string("Invalid checksum")
                                                             : std::string(zip_error_strerror(e));
      zip_fclose(f);
      return std::unexpected(text);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return content;
}

// Entry names may use either slash. "maven/net/forge.jar" gives "forge.jar", a name without a
// slash comes back whole, and one that ends in a slash gives an empty view.
std::string_view last_component(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Refuses empty names, folder entries and names that safe_join won't place below a root. The
// /archive root serves only this check; the joined path is thrown away.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.back() == '/' || name.back() == '\\') return false;
  return util::safe_join(fs::path("/archive"), name).has_value();
}

std::expected<json::Value, std::string> parse_json_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(*parsed);
}

// Accepts null and non-objects, so lookups can be nested, as in downloads then artifact, without a
// check at each level.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(key);
}

// The pointer leads into the JSON tree and is valid only while that tree lives unchanged. A
// missing key and a value that is not a string both give null.
const std::string* text_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind == json::Kind::String ? &m->s : nullptr;
}

// A version document must be an object; null reads as an empty one that gets
// only the id.
std::expected<json::Value, std::string> version_object(json::Value v, const std::string& id) {
  if (v.is_null()) v = json::Value::object();
  if (!v.is_object()) {
    return std::unexpected(
        std::string("Legacy Forge installer has version metadata that is not a JSON object."));
  }
  // A string id already in the document stays, even if it differs from the one passed in. An id of
  // another type, such as a number, is overwritten in place so that the key does not appear twice.
  if (text_member(&v, "id") == nullptr) {
    bool replaced = false;
    for (auto& m : v.members) {
      if (m.key == "id") {
        m.value = json::Value::string(id);
        replaced = true;
      }
    }
    if (!replaced) v.members.push_back(json::Member{"id", {}, json::Value::string(id)});
  }
  return v;
}

}  // namespace

// ---- legacy Forge --------------------------------------------------------------------------

std::expected<std::string, std::string> maven_artifact_path(std::string_view name) {
  // Turns group:artifact:version[:classifier][@extension] into a repository path.
  // "net.minecraftforge:forge:1.7.10:universal@zip" is cut at the @, split into four parts and
  // becomes "net/minecraftforge/forge/1.7.10/forge-1.7.10-universal.zip". Without the @ part the
  // extension is jar.
  std::string_view rest = name;
  std::string extension = "jar";
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    rest = name.substr(0, at);
    extension = std::string(name.substr(at + 1));
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = rest.find(':', start);
    // For the last part colon is npos, so the count is far too large and substr stops at the end
    // of the text.
    parts.emplace_back(rest.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Only the number of parts is checked here. install_legacy_forge passes the result through
  // safe_join before using it as a path.
  if (parts.size() < 3) return std::unexpected("Invalid library name: " + std::string(name));
  std::string group = parts[0];
  std::replace(group.begin(), group.end(), '.', '/');
  const std::string& artifact = parts[1];
  const std::string& version = parts[2];
  std::string file = parts.size() == 3
                         ? artifact + "-" + version + "." + extension
                         : artifact + "-" + version + "-" + parts[3] + "." + extension;
  return group + "/" + artifact + "/" + version + "/" + file;
}

// Looks for an exact entry name. The first match settles the result: if it can't be read or is not
// UTF-8, later entries are not tried.
std::expected<std::string, std::string> read_archive_text(const fs::path& archive,
                                                          const std::string& entry_name) {
  auto z = open_archive(archive);
  if (!z) return std::unexpected(z.error());
  const zip_int64_t count = zip_get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw names come without libzip's character set conversion, so the comparison is byte for
    // byte.
    const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || entry_name != name) continue;
    auto content = read_entry(z->get(), static_cast<zip_uint64_t>(i));
    if (!content)
      return std::unexpected("Archive entry not found: " + entry_name + ": " + content.error());
    if (!util::is_valid_utf8(*content)) {
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return content;
  }
  return std::unexpected("Archive entry not found: " + entry_name +
                         ": specified file not found in archive");
}

// Copies the first entry whose last name component equals file_name, wherever it sits in the jar:
// "forge.jar" matches "maven/net/forge.jar". file_name must therefore be a bare name, since a text
// with a slash matches nothing.
std::expected<void, std::string> extract_archive_file(const fs::path& archive,
                                                      std::string_view file_name,
                                                      const fs::path& target) {
  std::error_code ec;
  // symlink_status doesn't follow links, so even a dangling link counts as present. An existing
  // target is a success, and the archive is not opened.
  if (fs::exists(fs::symlink_status(target, ec))) return {};
  auto z = open_archive(archive);
  if (!z) return std::unexpected(z.error());
  const zip_int64_t count = zip_get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr)
      return std::unexpected(std::string(zip_error_strerror(zip_get_error(z->get()))));
    std::string_view name(raw);
    if (!is_safe_entry_name(name) || last_component(name) != file_name) continue;
    auto content = read_entry(z->get(), static_cast<zip_uint64_t>(i));
    if (!content) return std::unexpected(content.error());
    // The folders are made only after the entry was read in full, so a damaged entry leaves no
    // empty folders behind.
    if (auto made = util::create_dir_all(target.parent_path()); !made) return made;
    return util::write_file_atomic(target, *content);
  }
  return std::unexpected("Archive entry not found: " + std::string(file_name));
}

std::expected<void, std::string> write_loader_version_json(const fs::path& install_dir,
                                                           std::string_view id,
                                                           const json::Value& version_json) {
  // The id comes from the installer's own JSON and becomes both folder and file name, so it must
  // be a single plain name. "1.7.10-Forge" gives versions/1.7.10-Forge/1.7.10-Forge.json.
  if (!is_plain_path_name(id)) {
    return std::unexpected("Legacy Forge installer has an invalid runtime id: " + std::string(id));
  }
  const std::string name(id);
  return write_json_file(install_dir / "versions" / name / (name + ".json"), version_json);
}

// Handles two layouts of install_profile.json. With versionInfo, the profile holds the version
// document itself and one Forge jar is copied out. Otherwise the profile names the entry that
// holds the document and lists libraries, some of them embedded. Both branches write the version
// JSON last, so a failure on the way does not leave a new one pointing at files that were not
// copied.
std::expected<void, std::string> install_legacy_forge(const fs::path& install_dir,
                                                      const fs::path& installer_jar) {
  auto profile_text = read_archive_text(installer_jar, "install_profile.json");
  if (!profile_text) return std::unexpected(profile_text.error());
  auto profile = parse_json_text(*profile_text);
  if (!profile) return std::unexpected(profile.error());
  const fs::path libraries = install_dir / "libraries";

  if (profile->is_object() && profile->find("versionInfo") != nullptr) {
    const json::Value* info = profile->find("versionInfo");
    const json::Value* install = member(&*profile, "install");
    // The id in versionInfo wins over install.target. When the fallback is used, version_object
    // adds it to the document later.
    std::string id;
    if (const auto* t = text_member(info, "id"))
      id = *t;
    else if (const auto* t2 = text_member(install, "target"))
      id = *t2;
    else
      return std::unexpected(std::string("Legacy Forge installer is missing a runtime id."));

    // The first Forge library in the list supplies the Maven name that decides where the jar goes.
    std::optional<std::string> descriptor;
    if (const json::Value* libs = member(info, "libraries");
        libs != nullptr && libs->kind == json::Kind::Array) {
      for (const auto& lib : libs->items) {
        const auto* name = text_member(&lib, "name");
        if (name != nullptr && starts_with(*name, "net.minecraftforge:forge:")) {
          descriptor = *name;
          break;
        }
      }
    }
    if (!descriptor) {
      // The fallback install.path is read as a Maven name too, since it goes through the same
      // maven_artifact_path call.
      if (const auto* path = text_member(install, "path"))
        descriptor = *path;
      else
        return std::unexpected(
            std::string("Legacy Forge installer is missing the Forge library descriptor."));
    }
    // filePath is the jar's name inside the installer. The copy gets the name built from the
    // descriptor, so the two may differ.
    const auto* file = text_member(install, "filePath");
    if (file == nullptr) {
      return std::unexpected(
          std::string("Legacy Forge installer is missing the embedded Forge runtime file."));
    }
    auto relative = maven_artifact_path(*descriptor);
    if (!relative) return std::unexpected(relative.error());
    // The descriptor comes from the installer, so safe_join has to accept its path below libraries
    // before anything is written.
    auto target = util::safe_join(libraries, *relative);
    if (!target) return std::unexpected("Invalid library name: " + *descriptor);
    if (auto copied = extract_archive_file(installer_jar, *file, *target); !copied) return copied;
    auto version = version_object(*info, id);
    if (!version) return std::unexpected(version.error());
    return write_loader_version_json(install_dir, id, *version);
  }

  // A profile that is not an object also ends here, as text_member gives null for it. Past this
  // point it is known to be an object, so find can be called on it directly.
  const auto* id = text_member(&*profile, "version");
  if (id == nullptr)
    return std::unexpected(
        std::string("Legacy Forge installer is missing the runtime version id."));
  const auto* json_entry = text_member(&*profile, "json");
  if (json_entry == nullptr) {
    return std::unexpected(
        std::string("Legacy Forge installer is missing the runtime metadata entry."));
  }
  std::string entry = *json_entry;
  // read_archive_text compares whole names, so leading slashes have to go: "/version.json" becomes
  // "version.json". A text of nothing but slashes becomes empty.
  entry.erase(0, entry.find_first_not_of('/') == std::string::npos ? entry.size()
                                                                   : entry.find_first_not_of('/'));
  auto version_text = read_archive_text(installer_jar, entry);
  if (!version_text) return std::unexpected(version_text.error());
  auto parsed = parse_json_text(*version_text);
  if (!parsed) return std::unexpected(parsed.error());
  // Checked before the library loop, so an unusable version document fails before any library is
  // copied.
  auto version = version_object(std::move(*parsed), *id);
  if (!version) return std::unexpected(version.error());

  if (const json::Value* libs = profile->find("libraries");
      libs != nullptr && libs->kind == json::Kind::Array) {
    for (const auto& lib : libs->items) {
      // Entries without downloads.artifact.path are skipped, whichever level is missing.
      const json::Value* artifact = member(member(&lib, "downloads"), "artifact");
      const auto* path = text_member(artifact, "path");
      if (path == nullptr) continue;
      auto target = util::safe_join(libraries, *path);
      if (!target) {
        return std::unexpected("Legacy Forge installer has an invalid embedded library path: " +
                               *path);
      }
      std::error_code ec;
      if (fs::exists(fs::symlink_status(*target, ec))) continue;
      // A library with a non-blank url is skipped here. Only one whose url is missing or blank has
      // to come out of the installer jar.
      if (const auto* url = text_member(artifact, "url");
          url != nullptr && !util::trim_unicode(*url).empty()) {
        continue;
      }
      // Empty when the path ends in a slash, in which case there is no file to look for.
      const std::string_view file_name = last_component(*path);
      if (file_name.empty() || !util::is_valid_utf8(file_name)) {
        return std::unexpected("Legacy Forge installer has an invalid embedded library path: " +
                               *path);
      }
      if (auto copied = extract_archive_file(installer_jar, file_name, *target); !copied)
        return copied;
    }
  }
  // Reached only when each listed library was skipped, already present or copied.
  return write_loader_version_json(install_dir, *id, *version);
}

// ---- the loader's version JSON ---------------------------------------------------------------

std::vector<fs::path> loader_version_json_candidates(const fs::path& install_dir,
                                                     std::string_view loader_id,
                                                     std::string_view game_version,
                                                     std::string_view loader_version) {
  // The order is the order of preference, because callers take the first path that exists: ids
  // built from the request come before folders found by listing.
  std::vector<std::string> ids;
  std::string listing_prefix;
  const std::string gv(game_version);
  const std::string lv(loader_version);
  if (loader_id == "forge") {
    ids.push_back(gv + "-forge-" + lv);
    // Covers a loader version that already begins with the game version. For 1.7.10 and
    // 1.7.10-10.13 the ids are "1.7.10-forge-1.7.10-10.13" and "1.7.10-forge1.7.10-10.13".
    if (starts_with(lv, gv + "-")) ids.push_back(gv + "-forge" + lv);
    listing_prefix = gv + "-forge";
  } else if (loader_id == "neoforge") {
    ids.push_back("neoforge-" + lv);
    listing_prefix = "neoforge-";
  } else {
    // Other loaders have no candidates, so both lookups below end in their error text.
    return {};
  }
  // Ids built from request texts must stay one folder name inside versions/.
  std::erase_if(ids, [](const std::string& id) { return !is_plain_path_name(id); });
  std::error_code ec;
  // A missing versions folder sets ec, and the listing then adds nothing; the built ids remain. An
  // error while stepping on ends the loop the same way.
  fs::directory_iterator it(install_dir / "versions", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || !starts_with(name, listing_prefix)) continue;
    // Keeps a folder that matches a built id from being listed twice.
    if (std::find(ids.begin(), ids.end(), name) == ids.end()) ids.push_back(name);
  }
  std::vector<fs::path> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(install_dir / "versions" / id / (id + ".json"));
  return out;
}

std::expected<fs::path, std::string> find_loader_version_json(const fs::path& install_dir,
                                                              std::string_view loader_id,
                                                              std::string_view game_version,
                                                              std::string_view loader_version) {
  for (const auto& candidate :
       loader_version_json_candidates(install_dir, loader_id, game_version, loader_version)) {
    std::error_code ec;
    // status follows links, so a dangling link is not accepted as metadata. An error moves on to
    // the next candidate.
    const auto st = fs::status(candidate, ec);
    if (!ec && fs::exists(st)) return candidate;
  }
  // Used only in the error text; it names the main id that was looked for, not the folders found
  // by listing.
  std::string name;
  if (loader_id == "forge")
    name = std::string(game_version) + "-forge-" + std::string(loader_version);
  else if (loader_id == "neoforge")
    name = "neoforge-" + std::string(loader_version);
  else
    name = std::string(loader_version);
  return std::unexpected("Version metadata for " + name + " was not found.");
}

// Polls for the metadata and rebuilds the candidates on each pass, because a new folder can appear
// in between. Ten passes at 200 ms give up after about two seconds, since the last pass sleeps
// too; zero passes fail at once.
std::expected<fs::path, std::string> wait_for_loader_version_json(
    const fs::path& install_dir, const versions::InstallRequest& request,
    const core::Flag& cancelled, int passes, std::chrono::milliseconds interval) {
  for (int pass = 0; pass < passes; ++pass) {
    if (cancelled->load()) return std::unexpected(cancelled_text());
    for (const auto& candidate : loader_version_json_candidates(
             install_dir, request.loader_id, request.game_version, request.loader_version)) {
      std::error_code ec;
      const auto st = fs::status(candidate, ec);
      if (!ec && fs::exists(st)) return candidate;
    }
    std::this_thread::sleep_for(interval);
  }
  return std::unexpected(loader_display_name(request.loader_id) +
                         " installer finished, but the launch metadata was not created.");
}

// ---- the installer process ---------------------------------------------------------------------

bool is_legacy_forge(const versions::InstallRequest& request) {
  // Legacy means game versions 1.x with x below 13. "1.12.2" is cut to "12" and is legacy, "1.13"
  // gives 13 and is not, and "1.7.10-pre4" gives 7.
  if (request.loader_id != "forge" || !starts_with(request.game_version, "1.")) return false;
  std::string_view minor = std::string_view(request.game_version).substr(2);
  minor = minor.substr(0, minor.find_first_of(".-"));
  if (!minor.empty() && minor.front() == '+') minor.remove_prefix(1);
  // At most ten digits keeps the sum well within 64 bits, so the loop below can't overflow.
  if (minor.empty() || minor.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : minor) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= 0xFFFFFFFFull && value < 13;
}

std::expected<void, std::string> ensure_launcher_profiles(const fs::path& path) {
  std::error_code ec;
  // An existing file is left alone whatever it holds, so profiles already in the folder are not
  // overwritten.
  if (fs::exists(fs::symlink_status(path, ec))) return {};
  json::Value doc = json::Value::object({json::Member{"profiles", {}, json::Value::object()},
                                         json::Member{"settings", {}, json::Value::object()}});
  return write_json_file(path, doc);
}

// Runs the installer and reads both its output streams while watching for exit, cancel and the
// time limit. The reading can't wait until the end: a child that fills an unread pipe blocks and
// never exits. Only a failure to start is an error here; cancel, timeout and a bad exit code come
// back inside InstallerRun.
std::expected<InstallerRun, InstallerStartError> run_installer_process(
    const fs::path& java, const fs::path& installer_jar, const fs::path& install_dir,
    const core::Flag& cancelled, std::chrono::milliseconds time_limit) {
  platform::ProcessSpec spec;
  spec.program = java;
  spec.args = {"-jar", installer_jar.string(), "--installClient", install_dir.string()};
  spec.cwd = install_dir;
  spec.capture_output = true;
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return std::unexpected(InstallerStartError{child.error()});

  InstallerRun run;
  struct Stream {
    int fd;
    std::string* sink;
  };
  // This function closes both descriptors itself, at end of stream or after the loop. An fd of -1
  // marks one already closed.
  Stream streams[2] = {{child->take_stdout_fd(), &run.stdout_text},
                       {child->take_stderr_fd(), &run.stderr_text}};
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  bool ended_by_us = false;
  char buf[16384];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (s.fd >= 0) fds[n++] = pollfd{s.fd, POLLIN, 0};
    }
    // Waiting at most 50 ms lets the checks below run even while the child is silent. With both
    // streams closed, the sleep keeps the same pace instead of spinning.
    if (n > 0)
      ::poll(fds, n, 50);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      // Asks again for this stream alone without waiting, because a read on a stream with nothing
      // to give would block the loop.
      pollfd one{s.fd, POLLIN, 0};
      if (::poll(&one, 1, 0) <= 0) continue;
      const ssize_t got = ::read(s.fd, buf, sizeof buf);
      // One read per stream and round; the rest waits for the next round. Zero means end of
      // stream, an interrupted read is tried again, and other errors close the stream.
      if (got > 0)
        s.sink->append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) {
        ::close(s.fd);
        s.fd = -1;
      }
    }
    if (!exited_at) {
      // Exit is looked at before cancel and the time limit, so an installer that has already
      // finished keeps its own exit code.
      auto status = child->try_wait();
      if (status && *status) {
        run.exit_code = (*status)->code;
        exited_at = std::chrono::steady_clock::now();
      } else if (cancelled->load() || std::chrono::steady_clock::now() >= deadline) {
        (cancelled->load() ? run.cancelled : run.timed_out) = true;
        (void)child->kill_tree();
        // Comes after the kill, since waiting on an installer that still runs would block here.
        auto status_after = child->wait();
        if (status_after) run.exit_code = status_after->code;
        exited_at = std::chrono::steady_clock::now();
        ended_by_us = true;
      }
    }
    // After a normal exit the loop goes on until both streams have ended, to collect the last
    // output, but for no more than about five seconds. After a kill it stops at once.
    const bool drained = streams[0].fd < 0 && streams[1].fd < 0;
    // Output held open by a left-over grandchild must not keep us waiting.
    if (exited_at && (drained || ended_by_us ||
                      std::chrono::steady_clock::now() - *exited_at > std::chrono::seconds(5))) {
      break;
    }
  }
  // A stream can still be open here when the loop stopped before reaching its end.
  for (auto& s : streams) {
    if (s.fd >= 0) ::close(s.fd);
  }
  return run;
}

// Prefers stderr, then stdout, then a fixed sentence, so the message is never blank. The output
// may hold bytes that are not UTF-8, hence the lossy conversion before trimming.
std::string installer_failure_detail(const InstallerRun& run) {
  std::string detail = util::trim_unicode(util::lossy_utf8(run.stderr_text));
  if (detail.empty()) detail = util::trim_unicode(util::lossy_utf8(run.stdout_text));
  if (detail.empty()) detail = "The installer exited without a detailed error message.";
  return detail;
}

std::string installer_retry_failure_message(std::string_view loader_id,
                                            std::string_view retry_error,
                                            std::string_view first_error) {
  return "Java runtime repair completed, but the " + loader_display_name(loader_id) +
         " installer still could not start: " + std::string(retry_error) +
         ". Previous Java error: " + std::string(first_error);
}

// Recognises a missing program by the end of the error text. ENOENT is 2, so the suffix is "(os
// error 2)"; the closing bracket keeps "(os error 20)" from matching.
bool is_not_found_error(const InstallerStartError& error) {
  static const std::string suffix = "(os error " + std::to_string(ENOENT) + ")";
  return error.text.size() >= suffix.size() &&
         error.text.compare(error.text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs the whole loader step for one request, with progress sent under the given profile id and
// display name. Success means that a version JSON was found, not just that the installer ended
// well.
std::expected<void, std::string> run_loader_installer(
    const std::shared_ptr<util::HttpClient>& client, const core::AppHandle& app,
    const versions::InstallRequest& request, const fs::path& install_dir,
    const fs::path& installer_jar, const json::Value& version_json,
    const transfer::TransferControl& transfer, const std::string& profile_id,
    const std::string& display_name, const InstallProgressSink& progress) {
  const auto report = [&](std::string phase, std::string step, float value) {
    progress(versions::active_install_status(std::move(phase), profile_id, display_name,
                                             std::move(step), value));
  };
  // Runtime install and repair progress, mapped into 0.72..0.84.
  const transfer::ProgressCallback java_progress = [&](transfer::ProgressUpdate update) {
    // An update at 0.5 is shown as 0.72 + 0.12 * 0.5 = 0.78. The clamp holds values outside 0 to 1
    // within the band.
    versions::InstallStatus status =
        versions::active_install_status(update.phase, profile_id, display_name, update.step,
                                        std::clamp(0.72f + 0.12f * update.progress, 0.72f, 0.84f));
    status.downloaded_bytes = update.downloaded_bytes;
    status.total_bytes = update.total_bytes;
    progress(std::move(status));
  };
  // Cancel is tested first, then a pause blocks here until it ends. A running installer is given
  // only the cancel flag, so a pause takes hold before it starts, not during its run.
  const auto checkpoint = [&]() -> std::expected<void, std::string> {
    if (transfer.cancelled->load()) return std::unexpected(cancelled_text());
    auto waited = transfer::wait_while_paused(transfer);
    if (!waited) return std::unexpected(waited.error());
    return {};
  };

  // Done before either path, because Forge's client installer expects a launcher profile file in
  // the target folder.
  if (auto written = ensure_launcher_profiles(install_dir / "launcher_profiles.json"); !written) {
    return written;
  }
  if (auto ok = checkpoint(); !ok) return ok;

  // Legacy Forge needs no Java here, so this branch returns before a runtime is ensured.
  if (is_legacy_forge(request)) {
    report("installing_loader", "Installing legacy Forge runtime", 0.86f);
    if (auto installed = install_legacy_forge(install_dir, installer_jar); !installed)
      return installed;
    // The id came from the installer, so this confirms that the file just written has a name the
    // lookup recognises.
    auto found = wait_for_loader_version_json(install_dir, request, transfer.cancelled);
    if (!found) return std::unexpected(found.error());
    return {};
  }

  const fs::path data_dir = app.data_dir();
  auto java_exe =
      java::ensure_java_runtime(*client, data_dir, version_json, transfer, java_progress);
  if (!java_exe) return std::unexpected(java_exe.error());

  const std::string loader_name = loader_display_name(request.loader_id);
  report("installing_loader", "Installing " + loader_name + " runtime", 0.86f);
  if (auto ok = checkpoint(); !ok) return ok;

  // No limit is given, so the default argument applies. The timeout text below quotes
  // kInstallerTimeLimit, and the two must agree.
  auto run = run_installer_process(*java_exe, installer_jar, install_dir, transfer.cancelled);
  if (!run) {
    // Only a program that was not found leads to a repair. Other start failures go back as they
    // are, and an installer that did start is not run twice.
    if (!is_not_found_error(run.error())) return std::unexpected(run.error().text);
    // Progress steps back from 0.86 to 0.84, the upper end of the band the repair then reports in.
    report("repairing_java", "Repairing Java runtime", 0.84f);
    auto repaired =
        java::repair_java_runtime(*client, data_dir, version_json, transfer, java_progress);
    if (!repaired) return std::unexpected(repaired.error());
    // Uses the path returned by the repair, which need not be the earlier one. There is no second
    // repair.
    auto retry = run_installer_process(*repaired, installer_jar, install_dir, transfer.cancelled);
    if (!retry) {
      return std::unexpected(
          installer_retry_failure_message(request.loader_id, retry.error().text, run.error().text));
    }
    // The retry takes the place of the first result, so the checks below serve both.
    run = std::move(retry);
  }
  // Cancel and timeout come before the exit code, because a killed installer may have a non-zero
  // code or none and would otherwise be reported as an installer failure.
  if (run->cancelled) return std::unexpected(cancelled_text());
  if (run->timed_out) {
    return std::unexpected(
        loader_name + " installer did not finish within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::minutes>(kInstallerTimeLimit).count()) +
        " minutes and was stopped.");
  }
  // A missing exit code counts as a failure too.
  if (!run->exit_code || *run->exit_code != 0) {
    return std::unexpected(loader_name + " installer failed. " + installer_failure_detail(*run));
  }
  // Exit code zero alone is not enough: the launch metadata must also be there.
  auto found = wait_for_loader_version_json(install_dir, request, transfer.cancelled);
  if (!found) return std::unexpected(found.error());
  return {};
}

// ---- installer checksums
// ---------------------------------------------------------------------------

std::expected<PublishedChecksum, std::string> fetch_published_checksum(
    const std::shared_ptr<util::HttpClient>& client, const std::string& artifact_url,
    std::string_view loader_display) {
  struct Kind {
    const char* algorithm;
    const char* suffix;
    std::size_t hex_length;
  };
  // SHA-256 is asked for first. SHA-1 is tried only if the first request fails or its body is not
  // a digest, so "forge.jar" leads to "forge.jar.sha256" and then "forge.jar.sha1".
  for (const Kind kind : {Kind{"sha256", ".sha256", 64}, Kind{"sha1", ".sha1", 40}}) {
    util::HttpRequest request;
    request.url = artifact_url + kind.suffix;
    request.max_body_bytes = util::kMaxDocumentBytes;
    auto response = client->send_checked(request);
    if (!response) continue;
    // "hex" or "hex  file-name".
    std::string token = util::trim_unicode(response->body);
    // With no blank in the text find_first_of gives npos, and the whole body is kept.
    token = token.substr(0, token.find_first_of(" \t\r\n"));
    token = util::lower_ascii(token);
    // The length must be exact, 64 or 40 hex digits, so a web page sent in place of a checksum is
    // not taken for one. Capital letters pass, as the token is already in lower case.
    const bool hex = token.size() == kind.hex_length &&
                     token.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (hex) return PublishedChecksum{kind.algorithm, token};
  }
  // Having no usable digest is an error, not an empty checksum, so a caller can't mistake it for a
  // result to compare with.
  return std::unexpected("The " + std::string(loader_display) +
                         " installer cannot be verified: no checksum is published for " +
                         artifact_url + ".");
}

}  // namespace velmora::versions
