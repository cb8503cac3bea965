// Build step: turns the front-end build folder into the embedded asset table.
//
//   asset_gen <web/out folder> <output .cpp>
//
// Every file under the folder becomes a record keyed by its path relative to
// the folder with a leading "/". Identical contents are compressed once
// (brotli) and shared. The table also lists the CSP hashes of the inline
// scripts of the HTML documents. A missing folder gives an empty table, so a
// build without the front end still links.
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- SHA-256 (FIPS 180-4) -------------------------------------------------------

class Sha256 {
 public:
  std::array<std::uint8_t, 32> digest(std::string_view data) {
    std::uint64_t bit_len = static_cast<std::uint64_t>(data.size()) * 8;
    std::string msg(data);
    msg.push_back(static_cast<char>(0x80));
    while (msg.size() % 64 != 56) msg.push_back('\0');
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bit_len >> (i * 8)) & 0xff));
    for (std::size_t off = 0; off < msg.size(); off += 64)
      block(reinterpret_cast<const std::uint8_t*>(msg.data() + off));
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<std::uint8_t>(h_[i] >> (24 - j * 8));
    return out;
  }

 private:
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void block(const std::uint8_t* p) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t{p[i * 4]} << 24) | (std::uint32_t{p[i * 4 + 1]} << 16) |
             (std::uint32_t{p[i * 4 + 2]} << 8) | std::uint32_t{p[i * 4 + 3]};
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                  h = h_[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
  }
  std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

std::string base64(const std::uint8_t* data, std::size_t n) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? alphabet[v & 63] : '=');
  }
  return out;
}

std::string csp_hash(std::string_view script) {
  auto d = Sha256().digest(script);
  return "'sha256-" + base64(d.data(), d.size()) + "'";
}

// ---- inline scripts of an HTML document --------------------------------------------

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_src_attribute(std::string_view tag) {
  // tag is the text between "<script" and ">", lower-cased.
  for (std::size_t pos = tag.find("src"); pos != std::string_view::npos;
       pos = tag.find("src", pos + 1)) {
    bool starts = pos == 0 || std::isspace(static_cast<unsigned char>(tag[pos - 1]));
    std::size_t after = pos + 3;
    bool ends = after == tag.size() || tag[after] == '=' || tag[after] == '/' ||
                std::isspace(static_cast<unsigned char>(tag[after]));
    if (starts && ends) return true;
  }
  return false;
}

// Bodies of the <script> elements without a src attribute, in document order.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t name_end = pos + 7;
    if (name_end < low.size() && low[name_end] != '>' && low[name_end] != '/' &&
        !std::isspace(static_cast<unsigned char>(low[name_end]))) {
      pos = name_end;
      continue;
    }
    std::size_t tag_end = low.find('>', name_end);
    if (tag_end == std::string::npos) break;
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(std::string_view(low).substr(name_end, tag_end - name_end))) {
      std::string body(html.substr(tag_end + 1, close - tag_end - 1));
      if (!body.empty()) out.push_back(std::move(body));
    }
    pos = close + 8;
  }
  return out;
}

// ---- output -------------------------------------------------------------------------

// A C++ string literal for arbitrary bytes, split over lines. Octal escapes
// always take three digits so a following digit can never join them.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 100) {
      out += "\"\n\"";
      line = 0;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      line += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
      line += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      line += 4;
    }
  }
  out += "\"";
  return out;
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct File {
  std::string path;  // "/index.html"
  std::size_t body;  // index into the distinct bodies
};

std::string generate(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), root).generic_string();
      found.emplace_back("/" + rel, it->path());
    }
  }
  std::sort(found.begin(), found.end());

  std::map<std::string, std::size_t> body_index;  // content -> distinct body
  std::vector<std::string> bodies;                // compressed
  std::vector<File> files;
  std::vector<std::string> hashes;
  for (const auto& [path, file] : found) {
    std::string content = read_file(file);
    if (path.size() > 5 && lower(path.substr(path.size() - 5)) == ".html") {
      for (const auto& script : inline_scripts(content)) {
        std::string h = csp_hash(script);
        if (std::find(hashes.begin(), hashes.end(), h) == hashes.end()) hashes.push_back(h);
      }
    }
    auto [it, inserted] = body_index.try_emplace(std::move(content), bodies.size());
    if (inserted) bodies.push_back(compress(it->first));
    files.push_back({path, it->second});
  }

  std::ostringstream out;
  out << "// Generated by asset_gen from the front-end build folder. Do not edit.\n"
         "#include \"app/assets.hpp\"\n\n"
         "namespace velmora::app {\nnamespace {\n\n";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    out << "const std::uint8_t kBody" << i << "[] =\n" << literal(bodies[i]) << ";\n\n";
  }
  if (!files.empty()) {
    out << "const AssetRecord kRecords[] = {\n";
    for (const auto& f : files) {
      out << "    {" << literal(f.path) << ", kBody" << f.body << ", " << bodies[f.body].size()
          << "},\n";
    }
    out << "};\n\n";
  }
  if (!hashes.empty()) {
    out << "const char* const kScriptHashes[] = {\n";
    for (const auto& h : hashes) out << "    " << literal(h) << ",\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
         "const AssetTable& embedded_assets() {\n"
         "  static const AssetTable table{";
  out << (files.empty() ? "nullptr, 0" : "kRecords, " + std::to_string(files.size())) << ", ";
  out << (hashes.empty() ? "nullptr, 0" : "kScriptHashes, " + std::to_string(hashes.size()));
  out << "};\n  return table;\n}\n\n}  // namespace velmora::app\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: asset_gen <web/out folder> <output .cpp>\n";
    return 2;
  }
  try {
    std::string text = generate(argv[1]);
    fs::path target(argv[2]);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    fs::path tmp = target;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, target);
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
