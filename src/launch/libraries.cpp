/*
 * Turns the "libraries" array of a version JSON into class path files, native jars and downloads,
 * and unpacks native jars into a folder per session. resolve_libraries filters the entries, finds
 * a place for each under the given roots and collects them in two lists, where a later entry
 * replaces an earlier one with the same key. finalize_libraries then sorts each list and queues
 * the files that are not in place. extract_natives opens the jars from disk, so the queued
 * downloads have to be finished before it runs. Resolving and unpacking stop at the first failure
 * and return its text.
 */
#include "launch/libraries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

// Accepts null and gives null back, so lookups can be nested: member(member(downloads,
// "classifiers"), key) is null when any level is absent or not an object.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (v == nullptr || v->kind != json::Kind::Object) return nullptr;
  return v->find(key);
}

// The pointer leads into the JSON value itself, so it holds only while that value lives unchanged.
const std::string* text_member(const json::Value* v, std::string_view key) {
  const auto* m = member(v, key);
  return m != nullptr && m->kind == json::Kind::String ? &m->s : nullptr;
}

// A size of any other kind, such as a string, counts as unknown rather than as an error, and
// file_in_place then accepts any non-empty file.
std::optional<std::uint64_t> size_member(const json::Value* v) {
  const auto* m = member(v, "size");
  if (m != nullptr && m->kind == json::Kind::UInt) return m->u;
  return std::nullopt;
}

namespace {

// Empty parts are kept, so positions stay meaningful: "a::b" gives "a", "" and "b", and an empty
// text gives one empty part. The views point into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string replace_char(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The classifier with every "${arch}" filled in.
std::string fill_arch(std::string_view classifier, std::string_view bits) {
  // With bits "64", "natives-${arch}" becomes "natives-64". The search goes on behind the marker
  // in the source text, so inserted text is not scanned again.
  static constexpr std::string_view kArch = "${arch}";
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = classifier.find(kArch, start);
    out.append(classifier.substr(
        start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    out.append(bits);
    start = at + kArch.size();
  }
  return out;
}

// Builds "group:artifact:classifier@extension". The version is left out on purpose of matching:
// two versions of one library get the same key, and upsert_library keeps the later one. The 3 in
// the reserve covers the two colons and the "@".
std::string key_text(std::string_view group, std::string_view artifact, std::string_view classifier,
                     std::string_view extension) {
  std::string key;
  key.reserve(group.size() + artifact.size() + classifier.size() + extension.size() + 3);
  key.append(group).append(":").append(artifact).append(":").append(classifier);
  key.append("@").append(extension);
  return key;
}

// A value that is not exactly 40 hex digits is treated as no hash instead of failing the library.
// The letter case is kept as given.
std::optional<std::string> sha1_member(const json::Value* v) {
  const auto* s = text_member(v, "sha1");
  if (s == nullptr || s->size() != 40) return std::nullopt;
  const bool hex = std::all_of(s->begin(), s->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  return hex ? std::optional<std::string>(*s) : std::nullopt;
}

// An archive entry name as plain components below the folder, or nothing
// when it is absolute, has a drive prefix or NUL, or climbs above the folder.
std::optional<std::vector<std::string_view>> entry_components(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("/\\", start);
    const auto part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A ".." takes back the component before it: "a/../b.so" becomes "b.so", while "a/../../b.so"
    // is refused because nothing is left to take back at the second "..".
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A name such as "a/.." comes down to the folder itself, which cannot be written as a file.
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The archives are opened read-only, so there are no changes to save and zip_discard is enough to
// free them.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_open_error(int code) {
  zip_error_t error;
  // zip_open gives only a code when it fails, so the error object is rebuilt from it. For codes
  // that carry a system error this call reads errno, so nothing that may change errno can come
  // between the failed open and this line.
  zip_error_init_with_code(&error, code);
  // The text is copied because the string belongs to the error object and is gone after
  // zip_error_fini.
  std::string text = zip_error_strerror(&error);
  const int system = zip_error_code_system(&error);
  zip_error_fini(&error);
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS: return "invalid Zip archive: " + text;
    case ZIP_ER_NOENT: return util::io_error_text(ENOENT);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ: return system != 0 ? util::io_error_text(system) : text;
    default: return text;
  }
}

// For failures on an archive that is already open. The error belongs to the archive, so the text
// is returned as a copy that outlives it.
std::string zip_archive_error(zip_t* archive) {
  zip_error_t* error = zip_get_error(archive);
  const int system = zip_error_code_system(error);
  if (zip_error_code_zip(error) == ZIP_ER_READ && system != 0) return util::io_error_text(system);
  return zip_error_strerror(error);
}

std::expected<void, std::string> write_entry(zip_t* archive, zip_uint64_t index,
                                             const fs::path& target) {
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive, index, 0));
  if (!in) return std::unexpected(zip_archive_error(archive));
  if (auto made = util::create_dir_all(target.parent_path()); !made) return made;
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(util::write_error_text(target, errno));
  std::vector<char> buffer(65536);
  // Starts as success. From here on errors are stored and the loops left with break, so that every
  // path reaches the close below.
  std::expected<void, std::string> result;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      result = std::unexpected(std::string(zip_error_strerror(zip_file_get_error(in.get()))));
      break;
    }
    if (n == 0) break;
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(n);
    // One write may take fewer bytes than offered, so the rest is offered again from where it
    // stopped. An interrupted write is simply repeated.
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = std::unexpected(util::write_error_text(target, errno));
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    if (!result) break;
  }
  // Closing can report a write error that came late, so it counts as a failure too, but it does
  // not replace the text of an earlier one.
  if (::close(fd) != 0 && result) result = std::unexpected(util::write_error_text(target, errno));
  return result;
}

// One library (class path or natives part) from a downloads member with a
// "path" and a "url"; nothing when either is missing.
std::expected<void, std::string> add_download_member(LibraryList& list, const json::Value& entry,
                                                     const json::Value& download,
                                                     const std::vector<fs::path>& roots,
                                                     std::size_t order,
                                                     std::optional<std::string_view> classifier) {
  const auto* path = text_member(&download, "path");
  const auto* url = text_member(&download, "url");
  // Returning success here leaves the library out without failing the launch. An empty "url" still
  // passes; finalize_libraries objects to it only if the file is not in place.
  if (path == nullptr || url == nullptr) return {};
  auto file = resolve_library_file(roots, *path);
  if (!file) return std::unexpected(file.error());
  upsert_library(list, order, library_key(entry, *path, classifier), std::move(*file), *url,
                 size_member(&download), sha1_member(&download));
  return {};
}

std::expected<void, std::string> add_maven_library(LibraryList& list, const json::Value& entry,
                                                   const std::vector<fs::path>& roots,
                                                   std::size_t order,
                                                   std::optional<std::string_view> classifier,
                                                   std::string_view default_base_url) {
  const auto* name = text_member(&entry, "name");
  if (name == nullptr) return {};
  // The "url" of the entry itself is a base to which the path built from the name is added, unlike
  // the "url" of a downloads member, which is used as it stands.
  const auto* base = text_member(&entry, "url");
  auto maven =
      maven_library_path(*name, classifier, base ? std::string_view(*base) : default_base_url);
  if (!maven) return std::unexpected(maven.error());
  auto file = resolve_library_file(roots, maven->relative_path);
  if (!file) return std::unexpected(file.error());
  // No size or hash is passed for a library placed by its name, so any non-empty regular file at
  // the path counts as present.
  upsert_library(list, order, library_key(entry, maven->relative_path, classifier),
                 std::move(*file), std::move(maven->url), std::nullopt);
  return {};
}

}  // namespace

// Gives the same key whether it is read from the name or worked out from the path.
// "org.demo:core:1.2:extra" gives "org.demo:core:extra@jar"; a classifier passed in takes the
// place of the fourth part. Names with fewer than three parts fall through to the path.
std::string library_key(const json::Value& library, std::string_view relative_path,
                        std::optional<std::string_view> classifier) {
  if (const auto* name = text_member(&library, "name")) {
    const std::string_view full(*name);
    const std::size_t at = full.find('@');
    const std::string_view coords = full.substr(0, at);
    const std::string_view extension =
        at == std::string_view::npos ? std::string_view("jar") : full.substr(at + 1);
    const auto parts = split(coords, ':');
    if (parts.size() >= 3) {
      const std::string_view cls =
          classifier ? *classifier : (parts.size() >= 4 ? parts[3] : std::string_view());
      return key_text(parts[0], parts[1], cls, extension);
    }
  }
  // The segments below are views into this string, so it has to stay alive and unchanged until the
  // key is built.
  const std::string path = replace_char(std::string(relative_path), '\\', '/');
  const auto segments = split(path, '/');
  // Group, artifact, version and file need at least four segments; a shorter path serves as its
  // own key.
  if (segments.size() < 4) return path;
  const std::size_t n = segments.size();
  const std::string_view artifact = segments[n - 3];
  const std::string_view version = segments[n - 2];
  const std::string_view file = segments[n - 1];
  const std::size_t dot = file.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view("jar") : file.substr(dot + 1);
  const std::string prefix = std::string(artifact) + "-" + std::string(version) + "-";
  std::string_view cls;
  // For "org/demo/core/1.2/core-1.2-extra.jar" the prefix is "core-1.2-" and the classifier
  // "extra". Plain "core-1.2.jar" lacks the last dash, so its classifier stays empty.
  if (file.starts_with(prefix)) {
    const std::size_t end = dot == std::string_view::npos ? file.size() : dot;
    if (end > prefix.size()) cls = file.substr(prefix.size(), end - prefix.size());
  }
  std::string group;
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (i > 0) group += ".";
    group.append(segments[i]);
  }
  return key_text(group, artifact, cls, extension);
}

// "org.demo:core:1.2:extra@zip" becomes "org/demo/core/1.2/core-1.2-extra.zip". A classifier
// passed in wins over the fourth part of the name, and the extension is "jar" without an "@". Only
// the dots of the group turn into folders; those of artifact and version stay.
std::expected<MavenPath, std::string> maven_library_path(std::string_view name,
                                                         std::optional<std::string_view> classifier,
                                                         std::string_view base_url) {
  const std::size_t at = name.find('@');
  const std::string_view coords = name.substr(0, at);
  const std::string_view extension =
      at == std::string_view::npos ? std::string_view("jar") : name.substr(at + 1);
  const auto parts = split(coords, ':');
  if (parts.size() < 3) return std::unexpected("Invalid library name: " + std::string(name));
  std::optional<std::string_view> cls = classifier;
  if (!cls && parts.size() >= 4) cls = parts[3];
  std::string file(parts[1]);
  file.append("-").append(parts[2]);
  if (cls) file.append("-").append(*cls);
  file.append(".").append(extension);
  MavenPath out;
  out.relative_path = replace_char(std::string(parts[0]), '.', '/') + "/" + std::string(parts[1]) +
                      "/" + std::string(parts[2]) + "/" + file;
  out.url = std::string(base_url);
  // Adds the slash only where it is missing, so a base works with or without one at its end.
  if (!out.url.ends_with('/')) out.url += "/";
  out.url += replace_char(out.relative_path, '\\', '/');
  return out;
}

// The first root that already holds the file wins. If none does, the result is the path under the
// first root, which is then where a download goes, so the order of the roots matters.
std::expected<fs::path, std::string> resolve_library_file(const std::vector<fs::path>& roots,
                                                          std::string_view relative_path) {
  if (roots.empty()) {
    return std::unexpected(std::string("No library roots were available for this profile."));
  }
  std::optional<fs::path> first;
  for (const auto& root : roots) {
    auto joined = util::safe_join(root, relative_path);
    if (!joined) return std::unexpected("Library path is not safe: " + std::string(relative_path));
    std::error_code ec;
    if (fs::exists(*joined, ec)) return std::move(*joined);
    if (!first) first = std::move(*joined);
  }
  // Always set here: there is at least one root, and a pass through the loop that does not return
  // fills it.
  return std::move(*first);
}

// A repeated key replaces the whole record, so a size or hash of the old entry is dropped even
// when the new one has none. The entry also takes the new order: a library seen at 0 and again at
// 5 is listed once, at 5.
void upsert_library(LibraryList& list, std::size_t order, std::string key, fs::path path,
                    std::string url, std::optional<std::uint64_t> expected_size,
                    std::optional<std::string> sha1) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ResolvedLibrary& e) { return e.key == key; });
  if (it != list.end()) {
    it->expected_size = expected_size;
    it->path = std::move(path);
    it->url = std::move(url);
    it->order = order;
    it->sha1 = std::move(sha1);
    return;
  }
  list.push_back(ResolvedLibrary{expected_size, std::move(key), std::move(path), std::move(url),
                                 order, std::move(sha1)});
}

// Uses lstat, so a symlink does not count as in place even if it leads to a good file. Only type
// and size are compared; the content is not hashed here.
bool file_in_place(const fs::path& path, std::optional<std::uint64_t> expected_size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  return !expected_size || static_cast<std::uint64_t>(st.st_size) == *expected_size;
}

std::expected<void, std::string> finalize_libraries(LibraryList& list,
                                                    std::vector<fs::path>& output,
                                                    std::vector<LaunchDownload>& downloads,
                                                    PathSet& listed, PathSet& queued) {
  // upsert_library can give an early element a later order, so the list is not sorted by itself.
  std::stable_sort(
      list.begin(), list.end(),
      [](const ResolvedLibrary& a, const ResolvedLibrary& b) { return a.order < b.order; });
  for (const auto& entry : list) {
    // A missing file is listed as well, since its download is queued below. Different keys may
    // lead to the same path, which is then listed once.
    if (listed.insert(entry.path).second) output.push_back(entry.path);
    if (file_in_place(entry.path, entry.expected_size)) continue;
    // A URL is needed only for a file that is not in place, so a library without one works as long
    // as its file is already there.
    if (util::trim_unicode(entry.url).empty()) {
      return std::unexpected("Required library file is missing and no download URL was provided: " +
                             entry.path.string());
    }
    if (queued.insert(entry.path).second) {
      downloads.push_back(LaunchDownload{entry.expected_size, entry.url, entry.path, entry.sha1});
    }
  }
  return {};
}

std::expected<LibraryFiles, std::string> resolve_libraries(const json::Value& version_json,
                                                           const std::vector<fs::path>& roots,
                                                           std::string_view default_base_url,
                                                           const OsDescriptor& os) {
  LibraryList class_path;
  LibraryList natives;
  const auto* libraries = member(&version_json, "libraries");
  if (libraries != nullptr && libraries->kind == json::Kind::Array) {
    for (std::size_t order = 0; order < libraries->items.size(); ++order) {
      const json::Value& entry = libraries->items[order];
      // An entry without a "rules" array applies to every system.
      if (const auto* rules = member(&entry, "rules");
          rules != nullptr && rules->kind == json::Kind::Array && !rules_allow(rules->items, os)) {
        continue;
      }
      std::optional<std::string> classifier;
      // "natives" maps a system's key to a classifier. An entry with no text for this system gets
      // none and adds nothing to the natives list.
      if (const auto* native = text_member(member(&entry, "natives"), os.natives_key)) {
        classifier = fill_arch(*native, os.arch_bits);
      }
      const auto* downloads = member(&entry, "downloads");
      if (const auto* artifact = member(downloads, "artifact")) {
        if (auto r = add_download_member(class_path, entry, *artifact, roots, order, std::nullopt);
            !r) {
          return std::unexpected(r.error());
        }
      } else if (!classifier) {
        // Only entries without a classifier for this system fall back to their name here; one that
        // has a classifier but no "artifact" goes to the natives list alone.
        if (auto r =
                add_maven_library(class_path, entry, roots, order, std::nullopt, default_base_url);
            !r) {
          return std::unexpected(r.error());
        }
      }
      if (!classifier) continue;
      // When the classifier has a download member, that member decides: if it lacks a path or URL
      // the library is skipped, and the path is not built from the name instead.
      if (const auto* native = member(member(downloads, "classifiers"), *classifier)) {
        if (auto r = add_download_member(natives, entry, *native, roots, order, *classifier); !r) {
          return std::unexpected(r.error());
        }
      } else if (auto r =
                     add_maven_library(natives, entry, roots, order, *classifier, default_base_url);
                 !r) {
        return std::unexpected(r.error());
      }
    }
  }
  LibraryFiles out;
  PathSet listed_class_path;
  PathSet listed_natives;
  // Shared by both calls below, so a jar needed on the class path and for natives is downloaded
  // once, while the separate listed sets let it appear in both outputs.
  PathSet queued;
  if (auto r =
          finalize_libraries(class_path, out.class_path, out.downloads, listed_class_path, queued);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = finalize_libraries(natives, out.native_jars, out.downloads, listed_natives, queued);
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// For version "1.0" this tries "1.0-client.jar" and then "versions/1.0/1.0.jar". With neither
// present it returns the first path, so a result does not mean that the file exists.
fs::path client_jar_path(const fs::path& profile_dir, std::string_view game_version) {
  const std::string gv(game_version);
  fs::path direct = profile_dir / (gv + "-client.jar");
  std::error_code ec;
  if (fs::exists(direct, ec)) return direct;
  fs::path nested = profile_dir / "versions" / gv / (gv + ".jar");
  if (fs::exists(nested, ec)) return nested;
  return direct;
}

// The last component has to stay the bare session id, because remove_finished_natives compares
// folder names with session ids.
fs::path natives_dir(const fs::path& profile_dir, std::string_view session_id) {
  return profile_dir / "instance" / ".velmora" / "natives" / std::string(session_id);
}

void remove_finished_natives(const fs::path& profile_dir, std::string_view current,
                             const std::function<bool(std::string_view session_id)>& running) {
  const fs::path root = natives_dir(profile_dir, current).parent_path();
  std::error_code ec;
  // Folders are collected first and removed after the walk, so that the directory does not change
  // under the iterator.
  std::vector<fs::path> finished;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    // is_directory follows links, so a link to a folder has to be ruled out separately.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (name == current || running(name)) continue;
    finished.push_back(it->path());
  }
  // Removal is best effort: an error on one folder does not keep the next from being tried, and
  // none is reported.
  for (const auto& folder : finished) fs::remove_all(folder, ec);
}

std::expected<void, std::string> extract_natives(const std::vector<fs::path>& jars,
                                                 const fs::path& folder) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is found too; remove_all then
  // deletes the link and not its target. Starting from an empty folder keeps files of an earlier
  // unpacking out.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(util::io_error_text(ec));
  }
  if (auto made = util::create_dir_all(folder); !made) return made;
  for (const auto& jar : jars) {
    int code = 0;
    std::unique_ptr<zip_t, ZipClose> archive(zip_open(jar.c_str(), ZIP_RDONLY, &code));
    if (!archive) return std::unexpected(zip_open_error(code));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
      if (raw == nullptr) return std::unexpected(zip_archive_error(archive.get()));
      const std::string_view name(raw);
      // Folder entries can be skipped because write_entry creates the parents of each file.
      if (name.ends_with('/') || name.ends_with('\\') || name.starts_with("META-INF/")) continue;
      const auto parts = entry_components(name);
      if (!parts) return std::unexpected("Archive contains an unsafe path: " + std::string(name));
      fs::path target = folder;
      for (const auto part : *parts) target /= fs::path(std::string(part));
      if (auto written = write_entry(archive.get(), index, target); !written) return written;
    }
  }
  return {};
}

}  // namespace velmora::launch
