/*
 * Turns .env text into key and value pairs in a single pass and puts them into the process
 * environment. The search climbs from a start folder towards the root, and the first .env file met
 * ends it, even when that file cannot be read or parsed. A file is parsed whole before its first
 * variable is set, so one bad line leaves the environment untouched. Because setenv is not safe
 * beside threads that read the environment, loading belongs before such threads start.
 */
#include "util/dotenv.hpp"

#include <cstdlib>
#include <system_error>

#include "util/fs.hpp"

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// i_ is the next unread byte and line_ its line, counted from 1 for error texts. s_ is only a
// view, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (i_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (s_[i_] == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      // The blank is part of the match, so "exported=1" and "export=1" are still read as ordinary
      // keys.
      if (s_.substr(i_, 7) == "export " || s_.substr(i_, 7) == "export\t") {
        i_ += 7;
        skip_blanks();
      }
      const std::size_t key_start = i_;
      if (i_ >= s_.size() || !is_key_start(s_[i_])) return error("invalid key");
      while (i_ < s_.size() && is_key_char(s_[i_])) ++i_;
      std::string key(s_.substr(key_start, i_ - key_start));
      skip_blanks();
      if (i_ >= s_.size() || s_[i_] != '=') return error("expected '=' after key");
      ++i_;
      skip_blanks();
      auto value = read_value();
      if (!value) return std::unexpected(value.error());
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == '#') skip_to_line_end();
      // After a closing quote only blanks or a comment may follow: A="x" # note passes, A="x"y
      // fails.
      if (!at_line_end()) return error("unexpected text after value");
      next_line();
      out.emplace_back(std::move(key), std::move(*value));
    }
    return out;
  }

 private:
  std::unexpected<std::string> error(std::string_view what) const {
    return std::unexpected(std::string(what) + " on line " + std::to_string(line_));
  }
  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  bool at_line_end() const {
    // A '\r' ends the line only right before '\n' or at the end of the text; elsewhere it is
    // ordinary value text.
    return i_ >= s_.size() || s_[i_] == '\n' ||
           (s_[i_] == '\r' && (i_ + 1 >= s_.size() || s_[i_ + 1] == '\n'));
  }
  void skip_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ > 0 && i_ <= s_.size() && s_[i_ - 1] == '\r') --i_;
  }
  void next_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) {
      ++i_;
      ++line_;
    }
  }

  std::expected<std::string, std::string> read_value() {
    std::string v;
    if (i_ < s_.size() && s_[i_] == '\'') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != '\'') {
        // next_line() never sees newlines inside quotes, so they are counted here to keep later
        // error lines right.
        if (s_[i_] == '\n') ++line_;
        v += s_[i_++];
      }
      if (i_ >= s_.size()) return error("unterminated single quote");
      ++i_;
      return v;
    }
    if (i_ < s_.size() && s_[i_] == '"') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        char c = s_[i_++];
        if (c == '\\') {
          // A backslash as the very last byte is reported as an unterminated quote.
          if (i_ >= s_.size()) break;
          const char e = s_[i_++];
          switch (e) {
            case 'n': v += '\n'; break;
            case 'r': v += '\r'; break;
            case 't': v += '\t'; break;
            case '"': v += '"'; break;
            case '\\': v += '\\'; break;
            case '$': v += '$'; break;
            default: return error("invalid escape in double quotes");
          }
          continue;
        }
        if (c == '\n') ++line_;
        v += c;
      }
      if (i_ >= s_.size()) return error("unterminated double quote");
      ++i_;
      return v;
    }
    // Unquoted: up to the line end or a " #" comment, trailing blanks dropped.
    while (!at_line_end()) {
      const char c = s_[i_];
      // A '#' needs a blank before it: a#b stays whole, while a #b gives "a".
      if (c == '#' && !v.empty() && is_blank(v.back())) break;
      if (c == '"' || c == '\'') return error("stray quote in value");
      v += c;
      ++i_;
    }
    while (!v.empty() && is_blank(v.back())) v.pop_back();
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_dotenv(
    std::string_view text) {
  return Parser(text).run();
}

void load_dotenv_from(const fs::path& start_dir) {
  std::error_code ec;
  // Normalising resolves ".." first, since parent_path() would merely strip it and not climb.
  fs::path dir = fs::absolute(start_dir, ec).lexically_normal();
  if (ec) return;
  for (;;) {
    const fs::path candidate = dir / ".env";
    if (fs::is_regular_file(candidate, ec)) {
      auto text = read_file(candidate);
      if (!text) return;
      auto entries = parse_dotenv(*text);
      if (!entries) return;
      // The final 0 keeps existing variables, so for A=1 followed by A=2 in one file, A stays 1.
      for (const auto& [key, value] : *entries) {
        // c_str() would cut such a value at its NUL, so the entry is skipped.
        if (value.find('\0') != std::string::npos) continue;
        ::setenv(key.c_str(), value.c_str(), 0);
      }
      return;
    }
    // The root is its own parent, which ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return;
    dir = dir.parent_path();
  }
}

void load_dotenv() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return;
  load_dotenv_from(cwd);
}

}  // namespace velmora::util
