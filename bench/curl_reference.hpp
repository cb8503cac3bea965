// The reference the download benchmarks measure the launcher against: a bare
// libcurl client doing the least the launcher's downloads must do. A fixed
// number of threads, each with one easy handle kept for all its requests (and
// so its connection), takes the next file, streams it into "<target>.part"
// while hashing it with SHA-1, compares the digest and renames the file into
// place. Folders are made only when a file cannot be created for want of one.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

struct ReferenceFile {
  std::string url;
  std::filesystem::path target;
  std::string sha1;  // lower-case hex
};

namespace curl_reference_detail {

struct Sink {
  int fd = -1;
  EVP_MD_CTX* sha1 = nullptr;
  bool failed = false;
};

inline std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  EVP_DigestUpdate(sink.sha1, data, n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(sink.fd, data + done, n - done);
    if (w <= 0) {
      sink.failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

inline std::string hex(const unsigned char* md, unsigned int len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0x0f]);
  }
  return out;
}

inline int open_part(const std::string& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(part).parent_path(), ec);
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  return fd;
}

}  // namespace curl_reference_detail

// Downloads every file with `handles` threads; false when any file failed.
inline bool curl_reference_download(const std::vector<ReferenceFile>& files, std::size_t handles) {
  namespace d = curl_reference_detail;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (std::size_t h = 0; h < handles; ++h) {
    threads.emplace_back([&] {
      CURL* c = curl_easy_init();
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      d::Sink sink;
      sink.sha1 = md;
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &d::write_body);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const ReferenceFile& f = files[i];
        const std::string part = f.target.string() + ".part";
        sink.fd = d::open_part(part);
        sink.failed = sink.fd < 0;
        EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
        curl_easy_setopt(c, CURLOPT_URL, f.url.c_str());
        const bool fetched = sink.fd >= 0 && curl_easy_perform(c) == CURLE_OK && !sink.failed;
        if (sink.fd >= 0) ::close(sink.fd);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md, digest, &len);
        if (!fetched || d::hex(digest, len) != f.sha1 ||
            std::rename(part.c_str(), f.target.c_str()) != 0) {
          ok = false;
        }
      }
      EVP_MD_CTX_free(md);
      curl_easy_cleanup(c);
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

}  // namespace velmora::bench
