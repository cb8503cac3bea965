// Update packages as they are shipped: a gzip tar of a program folder, signed
// by the real minisign tool with a key pair made for the test.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <elf.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "test_files.hpp"
#include "update/package.hpp"
#include "update/record.hpp"
#include "util/text.hpp"

namespace velmora::testing {

// A key pair of the minisign tool (no password) in `dir`.
class MinisignTool {
 public:
  explicit MinisignTool(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    run("minisign -G -W -f -p '" + pub().string() + "' -s '" + sec().string() + "'");
  }
  std::filesystem::path pub() const { return dir_ / "update.pub"; }
  std::filesystem::path sec() const { return dir_ / "update.key"; }
  // The two-line key file, its key line, and the whole file in base64.
  std::string public_key_file() const { return read_all(pub()); }
  std::string public_key_line() const {
    const std::string text = public_key_file();
    const auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
  std::string public_key_base64() const { return util::base64_encode(public_key_file()); }

  // `minisign -S` (prehashed) with this trusted comment; the .minisig text.
  std::string sign(const std::string& content, const std::string& trusted) const {
    const auto file = dir_ / "package.tar.gz";
    write_all(file, content);
    const auto sig = dir_ / "package.tar.gz.minisig";
    std::filesystem::remove(sig);
    run("minisign -S -s '" + sec().string() + "' -m '" + file.string() + "' -x '" + sig.string() +
        "' -t '" + trusted + "'");
    return read_all(sig);
  }

 private:
  void run(const std::string& cmd) const {
    const auto log = dir_ / "minisign.log";
    if (std::system((cmd + " > '" + log.string() + "' 2>&1").c_str()) != 0) {
      throw std::runtime_error(cmd + ": " + read_all(log));
    }
  }
  std::filesystem::path dir_;
};

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
  std::string name;
  std::string content;  // a file's bytes, a link's target
  Kind kind = Kind::File;
  unsigned mode = 0644;
};

// A gzip tar of these entries, in this order, names as given.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The first bytes of an ELF object: what the updater looks at. `machine`
// and `type` as in <elf.h>; class and byte order those of this build.
inline std::string elf_header(std::uint16_t machine, std::uint16_t type = ET_DYN) {
  std::string h(64, '\0');
  std::memcpy(h.data(), ELFMAG, SELFMAG);
  h[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  h[EI_DATA] = ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  h[16] = static_cast<char>(type & 0xff);
  h[17] = static_cast<char>(type >> 8);
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

// This machine's ELF machine number (from the running program).
inline std::uint16_t this_elf_machine() {
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  std::string head(20, '\0');
  exe.read(head.data(), 20);
  return static_cast<std::uint16_t>(static_cast<unsigned char>(head[18]) |
                                    static_cast<unsigned char>(head[19]) << 8);
}

// Every file and folder below `folder`: relative name -> content and mode
// ("<dir>" for folders), to compare a folder before and after.
inline std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string name = std::filesystem::relative(e.path(), folder).string();
    out[name] = (S_ISDIR(st.st_mode) ? std::string("<dir>") : read_all(e.path())) + " mode " +
                std::to_string(st.st_mode & 07777);
  }
  return out;
}

// What lies beside `folder` when it is the record of a release that did not
// start or was refused.
inline std::optional<update::StateRecord> failure_record(const std::filesystem::path& folder) {
  auto record = update::read_update_state(folder);
  if (record && record->state == update::UpdateState::Failed) return record;
  return std::nullopt;
}

// The update host's answers: the manifest offers 9.0.0 (signed by `tool`)
// until `served` has been fetched, then nothing newer than the running 1.6.2;
// with `always` it keeps offering 9.0.0. A `spread` above zero drips the
// package out over about that long.
inline void serve_update_offer(FakeServer& service, const MinisignTool& tool,
                               const std::string& served, const std::string& signed_package,
                               std::atomic<bool>& fetched, bool always,
                               std::chrono::milliseconds spread = {}) {
  const std::string signature = util::base64_encode(
      tool.sign(signed_package, "version:9.0.0 platform:" + update::update_platform()));
  const std::string url = service.url();
  service.on("GET", "/updater.json", [&fetched, url, signature, always](const RecordedRequest&) {
    const std::string version = fetched && !always ? "1.6.2" : "9.0.0";
    return FakeResponse::json(R"({"version":")" + version + R"(","platforms":{")" +
                              update::update_platform() + R"(":{"url":")" + url +
                              R"(/velmora.pkg","signature":")" + signature + R"("}}})");
  });
  service.on("GET", "/velmora.pkg", [&fetched, served, spread](const RecordedRequest&) {
    fetched = true;
    return FakeResponse::dripped(served, spread);
  });
}

}  // namespace velmora::testing
