// File, digest, zip and command helpers shared by the test fixtures.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace velmora::testing {

inline std::string hex_digest(const std::string& data, const EVP_MD* md_type) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, md_type, nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}
inline std::string sha1_hex(const std::string& d) { return hex_digest(d, EVP_sha1()); }
inline std::string sha256_hex(const std::string& d) { return hex_digest(d, EVP_sha256()); }

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The full path of a program on the PATH, or empty.
inline std::string command_path(const char* name) {
  platform::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::string("command -v ") + name};
  auto found = platform::run_captured(spec);
  if (!found || !found->status.success()) return {};
  std::string path = found->stdout_text;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// Bytes built from `inputs` (what the build reads, e.g. a Java source and the
// tool's path): built once and kept under the temp folder by their digest, so
// the many test processes of a run share one javac instead of one each. An
// empty result (a failed build) is not kept.
inline std::string built_once(const std::string& inputs,
                              const std::function<std::string()>& build) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "velmora-test-builds";
  const fs::path file = dir / (sha256_hex(inputs) + ".bin");
  std::error_code ec;
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec) return read_all(file);
  std::string bytes = build();
  if (bytes.empty()) return bytes;
  // Written aside, then renamed: a process reading the cache sees all or nothing.
  const fs::path part = dir / (file.filename().string() + "." + std::to_string(::getpid()));
  write_all(part, bytes);
  fs::rename(part, file, ec);
  if (ec) fs::remove(part, ec);
  return bytes;
}

// A zip archive of (name, content) entries, built with libzip.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  namespace fs = std::filesystem;
  const fs::path tmp =
      fs::temp_directory_path() /
      ("velmora-zip-" + std::to_string(::getpid()) + "-" +
       std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".zip");
  fs::remove(tmp);
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    // libzip takes over the copy, but not an empty one.
    void* copy = content.empty() ? nullptr : std::malloc(content.size());
    if (copy) std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), copy ? 1 : 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::string bytes = read_all(tmp);
  fs::remove(tmp);
  return bytes;
}

}  // namespace velmora::testing
