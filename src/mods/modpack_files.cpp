/*
 * Manages a modpack's files on disk: the record and archive kept with a profile, the temporary
 * work folder of an install, and the reading and unpacking of zip archives. A work folder carries
 * its creator's process id in its name, and the cleanup reads that id back to tell abandoned
 * folders from live ones, so both must agree on the name's layout. Unpacking goes over the archive
 * twice: the first pass checks entries and adds up sizes without writing, the second writes and
 * holds each file to the size it declared. Most failures travel as text in std::expected, while
 * the reader of single entries just leaves out what it can't read.
 */
#include "mods/modpack_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/app_handle.hpp"
#include "mods/content_state.hpp"
#include "mods/modpack_rebuild.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

json::Result decode(const json::Value& v, InstalledModpackMeta& out) {
  return json::StructReader("InstalledModpackMeta")
      .required("project_id", out.project_id)
      .required("version_id", out.version_id)
      .required("title", out.title)
      .required("version_number", out.version_number)
      .required("game_version", out.game_version)
      .required("loader_id", out.loader_id)
      .required("installed_at", out.installed_at)
      .read(v);
}

void write_json(json::Writer& w, const InstalledModpackMeta& m) {
  w.begin_object();
  w.field("project_id", m.project_id);
  w.field("version_id", m.version_id);
  w.field("title", m.title);
  w.field("version_number", m.version_number);
  w.field("game_version", m.game_version);
  w.field("loader_id", m.loader_id);
  w.field("installed_at", m.installed_at);
  w.end_object();
}

// The writer, the reader and the list of installed packs all get the path here, so the name can't
// drift apart between them.
fs::path modpack_meta_path(const fs::path& profile_dir) {
  return profile_dir / "modpack-meta.json";
}

std::expected<void, std::string> write_modpack_meta(const fs::path& profile_dir,
                                                    const InstalledModpackMeta& meta) {
  json::Writer w(true);
  write_json(w, meta);
  return util::write_file_atomic(modpack_meta_path(profile_dir), w.take());
}

std::expected<InstalledModpackMeta, std::string> read_modpack_meta(const fs::path& profile_dir) {
  auto text = util::read_file(modpack_meta_path(profile_dir));
  if (!text) return std::unexpected(text.error());
  return json::from_text<InstalledModpackMeta>(*text);
}

// A profile without the record, or with one that can't be read or decoded, is passed over
// silently, so a missing id does not prove that the pack is absent. Two profiles built from the
// same project give one id.
std::set<std::string> installed_modpacks_by_project(const fs::path& data_dir) {
  std::set<std::string> ids;
  for (const auto& entry : storage::list_installed_versions(data_dir)) {
    std::error_code ec;
    if (!fs::exists(modpack_meta_path(entry.install_dir), ec)) continue;
    if (auto meta = read_modpack_meta(entry.install_dir)) ids.insert(meta->project_id);
  }
  return ids;
}

std::set<std::string> installed_modpacks_by_project(const core::AppHandle& app) {
  return installed_modpacks_by_project(app.data_dir());
}

// Lowercases ASCII letters, keeps digits, turns any other character into a dash and trims the
// dashes at both ends. Runs inside are kept: "My Pack: 2!" becomes "my-pack--2".
std::string pack_id_slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z')
        out += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        out += static_cast<char>(c);
      else
        out += '-';
      ++i;
      continue;
    }
    // One "-" per Unicode scalar value: skip the continuation bytes.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    out += '-';
    // A two-byte "é" gives one dash, not two. A stray continuation byte counts as length 1, so the
    // loop still advances, and a sequence cut off at the end moves i past the size, which ends the
    // loop.
    i += len;
  }
  const auto first = out.find_first_not_of('-');
  // Empty text, or text such as "!!!", leaves nothing to keep; the fallback means the result is
  // never empty.
  if (first == std::string::npos) return "profile";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::expected<void, std::string> store_modpack_archive(const fs::path& profile_dir,
                                                       const std::string& file_name,
                                                       const fs::path& archive) {
  if (auto made = ensure_content_folders(profile_dir); !made) return std::unexpected(made.error());
  const auto folders = content_folders(profile_dir, "modpack");
  if (!folders)
    return std::unexpected(std::string("This content type cannot be installed into this profile."));
  auto target = util::safe_join(folders->first, file_name);
  // The join alone would let a name such as "sub/pack.zip" through, as it stays inside the folder;
  // comparing the parent also refuses names that lead into a subfolder.
  if (!target || target->parent_path() != folders->first) {
    return std::unexpected("The modpack file name " + file_name + " is not a plain file name.");
  }
  std::error_code ec;
  // A missing archive counts as success with nothing copied, although the folders have been made
  // and the name checked by then.
  if (!fs::exists(archive, ec)) return {};
  fs::create_directories(target->parent_path(), ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  // A link at the destination is removed first, leaving what it points to alone, so that the copy
  // does not meet a link there.
  if (fs::is_symlink(fs::symlink_status(*target, ec))) fs::remove(*target, ec);
  return util::copy_file_checked(archive, *target);
}

namespace {

constexpr std::string_view kWorkPrefix = "velmora-pack-";

// The writer's process id of a work folder name, when it has the form.
std::optional<pid_t> work_folder_writer(std::string_view name) {
  if (!name.starts_with(kWorkPrefix)) return std::nullopt;
  name.remove_prefix(kWorkPrefix.size());
  const auto dash = name.find('-');
  // The dash's position is the number of digits, so one to ten are accepted: enough for 2147483647
  // and too few to overflow stoll. "velmora-pack-4321-aB3xYz" gives 4321.
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
  const std::string digits(name.substr(0, dash));
  // stoll would also take leading blanks or a sign and would throw on text without digits; this
  // check rules those out beforehand.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long pid = std::stoll(digits);
  // Ten digits can still exceed the range: 9999999999 passes the length check and is turned away
  // here, as is 0.
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::expected<fs::path, std::string> make_pack_work_folder(const fs::path& data_dir) {
  const fs::path parent = data_dir / "tmp";
  if (auto made = util::create_dir_all(parent); !made) return std::unexpected(made.error());
  std::string pattern =
      (parent / (std::string(kWorkPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in the string itself, so afterwards the pattern holds
  // the real folder name. It also creates the folder, for this user alone, so two installs can't
  // get the same one.
  if (!::mkdtemp(pattern.data())) return std::unexpected(util::io_error_text(errno));
  return fs::path(pattern);
}

std::size_t remove_stale_pack_work(const fs::path& data_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(data_dir / "tmp", ec);
  // A tmp folder that does not exist or can't be opened means there is nothing to clean up.
  if (ec) return 0;
  // Paths are collected first and deleted afterwards, so the directory is not changed while it is
  // being iterated.
  std::vector<fs::path> stale;
  for (const auto& entry : it) {
    const auto writer = work_folder_writer(entry.path().filename().string());
    struct stat st {};
    // lstat looks at the entry itself, so a link that merely has a work folder's name is skipped
    // and not followed.
    if (!writer || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A process that started after the folder was last written holds a
    // reused id (this one too, in a fresh pid namespace): the writer is gone.
    const double written_at =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (!util::process_is_gone(*writer, written_at)) continue;
    stale.push_back(entry.path());
  }
  if (stale.empty()) return 0;
  for (const auto& work : stale) {
    // A profile built again over an old one: the old one comes back first.
    take_back_rebuild(data_dir, work);
    // Read again for each work folder and after the take-back above, so the check below sees the
    // installed list as that step left it.
    std::set<std::string> registered;
    for (const auto& v : storage::list_installed_versions(data_dir)) registered.insert(v.id);
    // The profile id names a folder: only a plain name is taken from the file.
    auto id = util::read_file(work / kPackWorkProfileFile);
    // A registered id belongs to an installed profile, whose folder stays. An unregistered one is
    // the remains of an unfinished install. "." is refused because as a path component it stands
    // for the containing folder, which remove_all would then empty.
    if (id && is_plain_file_name(*id) && *id != "." && !registered.contains(*id)) {
      fs::remove_all(storage::versions_dir(data_dir, *id), ec);
    }
    // The work folder goes last because it holds the file that names the profile: if the cleanup
    // is interrupted before this, a later run can still find the id.
    fs::remove_all(work, ec);
    if (!ec) ++removed;
  }
  return removed;
}

namespace {

std::string invalid_zip(std::string_view reason) {
  return "invalid Zip archive: " + std::string(reason);
}

// For entries made on Unix the file mode sits in the upper 16 bits of the external attributes:
// 0xA1FF0000 shifted down is 0xA1FF, octal 120777, a symbolic link. Other systems' attributes hold
// no such mode and give false, as do attributes that can't be read.
bool is_link_entry(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return S_ISLNK((attributes >> 16) & 0xFFFF);
}

}  // namespace

namespace {

// The disk's allocation unit: every file takes whole blocks, however small.
std::uint64_t disk_block_size(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) == 0) {
    if (st.f_frsize > 0) return st.f_frsize;
    if (st.f_bsize > 0) return st.f_bsize;
  }
  return 4096;
}

// Rounds up to whole blocks: with 4096-byte blocks, 5000 bytes become 8192, and 0 stays 0. The
// block must not be zero, which the caller ensures.
std::uint64_t blocks_of(std::uint64_t bytes, std::uint64_t block) {
  return (bytes + block - 1) / block * block;
}

// One entry's bytes into a new file, every write and the close checked: a
// disk that fills up shows at the first short write or at the close. Its
// failures name `where`, the folder the player can place.
class EntryFile {
 public:
  // A constructor can't return an error, so a failed open is stored and comes back from the first
  // write or close. O_NOFOLLOW makes the open fail when the last path component is a link.
  EntryFile(const fs::path& path, const fs::path& where) : where_(where) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) error_ = util::write_error_text(where_, errno);
  }
  ~EntryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  EntryFile(const EntryFile&) = delete;
  EntryFile& operator=(const EntryFile&) = delete;

  std::expected<void, std::string> write(const char* data, std::size_t size) {
    if (fd_ < 0) return std::unexpected(error_);
    // write may take just part of the data, so the loop continues with the rest. An interrupted
    // call is repeated, and a call that writes nothing is reported as a full disk.
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(util::write_error_text(where_, n < 0 ? errno : ENOSPC));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  std::expected<void, std::string> close() {
    if (fd_ < 0) return std::unexpected(error_);
    const int rc = ::close(fd_);
    // Cleared before the result is checked, so the destructor can't close the same number again
    // after it may have been given to another file. An interrupted close counts as done, because
    // Linux has released the descriptor by then.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return std::unexpected(util::write_error_text(where_, errno));
    return {};
  }

 private:
  fs::path where_;
  int fd_ = -1;
  std::string error_;
};

std::expected<void, std::string> unpack_entries(const fs::path& archive, const fs::path& folder,
                                                const ExtractLimits& limits) {
  // Used in messages alone; the files themselves go to folder.
  const fs::path where = limits.disk_folder.value_or(folder);
  std::error_code ec;
  {
    // Opening the file directly first gives a missing or unreadable archive an ordinary I/O error
    // and not the "invalid Zip archive" text.
    std::ifstream probe(archive, std::ios::binary);
    if (!probe) return std::unexpected(util::io_error_text(errno ? errno : ENOENT));
  }
  int code = 0;
  // ZIP_CHECKCONS has libzip compare the archive's headers with each other and refuse inconsistent
  // ones. zip_discard frees the handle without trying to write anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> z(
      zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), [](zip_t* p) {
        if (p) zip_discard(p);
      });
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text belongs to err and is freed by zip_error_fini, so it is copied out first.
    std::string reason = zip_error_strerror(&err);
    zip_error_fini(&err);
    if (code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP)
      return std::unexpected("unsupported Zip archive: " + reason);
    return std::unexpected(invalid_zip(reason));
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
    return std::unexpected(invalid_zip("too many entries (" + std::to_string(count) + ", at most " +
                                       std::to_string(limits.max_entries) + ")"));
  }
  // At least 1, since a block size of 0 from the limits would make blocks_of divide by zero.
  const std::uint64_t block =
      std::max<std::uint64_t>(1, limits.block_size.value_or(disk_block_size(folder)));
  // Declared sizes first, so a bomb is refused before anything is written;
  // the disk is asked for whole blocks, each file and folder taking at least one.
  std::uint64_t declared = 0;
  std::uint64_t on_disk = 0;
  std::vector<std::uint64_t> sizes;
  std::set<std::string> seen;
  std::set<std::string> folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z.get(), i, 0, &st) != 0)
      return std::unexpected(invalid_zip(zip_strerror(z.get())));
    std::string name = st.name ? st.name : "";
    const bool dir = !name.empty() && name.back() == '/';
    if (!util::safe_join(folder, name)) return std::unexpected(invalid_zip("Invalid file path"));
    if (is_link_entry(z.get(), i))
      return std::unexpected(invalid_zip("symbolic links are not allowed (" + name + ")"));
    // The key gives different spellings one name: "mods\a.jar" and "mods/a.jar" become the same
    // key, so the second is refused as a duplicate. A folder may be listed again, a file may not.
    std::string key = name;
    for (char& c : key)
      if (c == '\\') c = '/';
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (!seen.insert(key).second && !dir)
      return std::unexpected(invalid_zip("duplicate entry " + name));
    // The second pass reads exactly this many bytes, so an entry without a known size can't be
    // unpacked.
    if (!(st.valid & ZIP_STAT_SIZE)) return std::unexpected(invalid_zip("no size for " + name));
    sizes.push_back(st.size);
    declared += st.size;
    if (declared > limits.max_bytes) {
      return std::unexpected(
          invalid_zip("unpacked size exceeds " + std::to_string(limits.max_bytes) + " bytes"));
    }
    if (dir) {
      folders.insert(key);
    } else {
      on_disk += blocks_of(st.size, block);
    }
    // Adds the parents that the archive may not list: "a/b/c.txt" adds "a/b", then "a". It can
    // stop at the first one already known, because that folder's own parents were added along with
    // it. The test for slash > 0 keeps slash - 1 from wrapping around.
    for (auto slash = key.rfind('/'); slash != std::string::npos && slash > 0;
         slash = key.rfind('/', slash - 1)) {
      if (!folders.insert(key.substr(0, slash)).second) break;
    }
  }
  // Folders are counted once, however many entries they hold. With 4096-byte blocks, a lone
  // 5000-byte "a/b/c.txt" needs 8192 for the file and 8192 for its two folders, 16384 in all.
  on_disk += folders.size() * block;
  std::uint64_t free = 0;
  if (limits.free_bytes) {
    free = *limits.free_bytes;
  } else {
    const auto space = fs::space(folder, ec);
    // If the free space can't be read it counts as 0, so an archive that needs any space is
    // refused.
    free = ec ? 0 : space.available;
  }
  if (on_disk > free) return std::unexpected(util::write_error_text(where, ENOSPC));
  std::vector<char> buffer(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z.get(), i, 0);
    const std::string name = raw ? raw : "";
    auto target = util::safe_join(folder, name);
    if (!target) return std::unexpected(invalid_zip("Invalid file path"));
    if (name.back() == '/' || name.back() == '\\') {
      fs::create_directories(*target, ec);
      if (ec) return std::unexpected(util::write_error_text(where, ec));
      continue;
    }
    // An archive can hold files without entries for their folders, so the parent is created here
    // as well.
    fs::create_directories(target->parent_path(), ec);
    if (ec) return std::unexpected(util::write_error_text(where, ec));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(z.get(), i, 0),
                                                         &zip_fclose);
    if (!in) return std::unexpected(invalid_zip(zip_strerror(z.get())));
    EntryFile out(*target, where);
    // Never more than the entry declares: what the headers claim is what the
    // bounds above were checked against.
    std::uint64_t left = sizes[static_cast<std::size_t>(i)];
    while (left > 0) {
      const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(left, buffer.size()));
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), want);
      if (n < 0) return std::unexpected(invalid_zip(zip_file_strerror(in.get())));
      if (n == 0) {
        return std::unexpected(invalid_zip("entry " + name + " is shorter than its declared size"));
      }
      left -= static_cast<std::uint64_t>(n);
      if (auto w = out.write(buffer.data(), static_cast<std::size_t>(n)); !w) return w;
    }
    char probe = 0;
    // One byte past the declared size should not exist. Reading to the end also matters for a
    // correct entry, since that is where libzip compares the checksum and reports a mismatch as an
    // error.
    const zip_int64_t more = zip_fread(in.get(), &probe, 1);
    if (more < 0) return std::unexpected(invalid_zip(zip_file_strerror(in.get())));
    if (more > 0) {
      return std::unexpected(invalid_zip("entry " + name + " is longer than its declared size"));
    }
    // Closed explicitly so that a late write error is returned; the destructor, which covers the
    // early returns, would drop it.
    if (auto closed = out.close(); !closed) return closed;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> extract_pack_archive(const fs::path& archive,
                                                      const fs::path& folder,
                                                      const ExtractLimits& limits) {
  std::error_code ec;
  // symlink_status also sees a link whose target is gone, and remove_all deletes a link without
  // touching what it points to. Whatever was in the folder is lost, so unpacking starts from an
  // empty one and callers must not pass a folder they want to keep.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(util::io_error_text(ec));
  }
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(util::write_error_text(limits.disk_folder.value_or(folder), ec));
  auto unpacked = unpack_entries(archive, folder, limits);
  // A failed unpacking leaves nothing: what it wrote would hold the disk's
  // space, and nothing half-unpacked is read as a pack.
  if (!unpacked) fs::remove_all(folder, ec);
  return unpacked;
}

// Best effort: an archive that won't open gives an empty map, and an entry that is absent, too
// large or unreadable is left out. Callers learn of a failure by the missing key, without a
// reason.
std::map<std::string, std::string> read_zip_entry_texts(const fs::path& archive,
                                                        const std::vector<std::string>& names,
                                                        std::size_t max_bytes) {
  std::map<std::string, std::string> texts;
  int code = 0;
  std::unique_ptr<zip_t, void (*)(zip_t*)> z(zip_open(archive.c_str(), ZIP_RDONLY, &code),
                                             [](zip_t* p) {
                                               if (p) zip_discard(p);
                                             });
  if (!z) return texts;
  for (const auto& name : names) {
    zip_stat_t st;
    if (zip_stat(z.get(), name.c_str(), 0, &st) != 0) continue;
    // The declared size is checked before it is used to allocate the buffer. An entry of exactly
    // max_bytes is still read.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > max_bytes) continue;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen(z.get(), name.c_str(), 0),
                                                         &zip_fclose);
    if (!in) continue;
    // One byte more than declared shows a forged size.
    std::string text(static_cast<std::size_t>(st.size) + 1, '\0');
    zip_uint64_t got = 0;
    while (got < text.size()) {
      const zip_int64_t n = zip_fread(in.get(), text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<zip_uint64_t>(n);
    }
    // For a declared size of 5 the buffer holds 6 bytes: 6 read means the entry is longer, 4 means
    // it is shorter or a read failed, and only 5 is kept.
    if (got != st.size) continue;
    text.resize(got);
    texts.emplace(name, std::move(text));
  }
  return texts;
}

}  // namespace velmora::mods
