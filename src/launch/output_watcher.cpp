#include "launch/output_watcher.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "launch/command_line.hpp"
#include "util/text.hpp"

namespace velmora::launch {

namespace {

std::mutex g_address_mutex;
std::optional<std::string> g_address;

std::mutex g_listener_mutex;
ServerChangeListener g_listener;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// One "[...]" group without nested brackets at `pos`; moves past it.
bool bracket_group(std::string_view line, std::size_t& pos, std::string_view& inner) {
  if (pos >= line.size() || line[pos] != '[') return false;
  const auto close = line.find(']', pos + 1);
  if (close == std::string_view::npos) return false;
  inner = line.substr(pos + 1, close - pos - 1);
  if (inner.find('[') != std::string_view::npos) return false;
  pos = close + 1;
  return true;
}

// The line without ANSI colour sequences (ESC "[" parameters final byte):
// Forge's and NeoForge's console layout colours every line.
std::string without_ansi(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      i = j;  // the final byte goes too
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

// The message of a line in one of the game's console layouts:
//   "[time] [thread/LEVEL]: message"                   (vanilla)
//   "[time] [thread/LEVEL] [logger/marker]: message"   (Forge, NeoForge)
//   "[time] [thread/LEVEL] (Logger) message"           (Fabric, Quilt)
// None for anything else (a mod printing straight to the stream, a stray line).
std::optional<std::string_view> log_message(std::string_view line) {
  std::size_t pos = 0;
  std::string_view time;
  std::string_view source;
  if (!bracket_group(line, pos, time) || time.empty()) return std::nullopt;
  if (line.substr(pos, 1) != " ") return std::nullopt;
  ++pos;
  if (!bracket_group(line, pos, source)) return std::nullopt;
  const auto slash = source.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= source.size()) return std::nullopt;
  for (char c : source.substr(slash + 1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  if (line.substr(pos, 2) == " (") {
    const auto close = line.find(')', pos + 2);
    if (close == std::string_view::npos || close == pos + 2) return std::nullopt;
    if (line.substr(pos + 2, close - pos - 2).find_first_of("()[]") != std::string_view::npos) {
      return std::nullopt;
    }
    if (line.substr(close + 1, 1) != " ") return std::nullopt;
    return line.substr(close + 2);
  }
  if (line.substr(pos, 2) == " [") {
    ++pos;
    std::string_view logger;
    if (!bracket_group(line, pos, logger)) return std::nullopt;
  }
  if (line.substr(pos, 2) != ": ") return std::nullopt;
  return line.substr(pos + 2);
}

constexpr std::string_view kWordTrim = "\"'(),;";

// The address after "connecting to " (the text after the phrase): the first
// word, and the port when the game printed "host, port".
std::optional<std::string> address_after(std::string_view rest) {
  rest = trim_chars(rest, " \t\n\r\f\v");
  rest = trim_chars(rest, ".");
  rest = trim_chars(rest, "\"");
  const auto words = split_words(rest);
  if (words.empty()) return std::nullopt;
  const std::string_view host = trim_chars(words[0], kWordTrim);
  if (host.empty() || host == "server") return std::nullopt;
  if (words[0].ends_with(',') && words.size() >= 2) {
    const std::string_view port_text = trim_chars(words[1], ".\"'(),;");
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (!port_text.empty() && ec == std::errc() && end == port_text.data() + port_text.size()) {
      const bool ipv6 = host.find(':') != std::string_view::npos;
      return (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
             std::to_string(port);
    }
  }
  return std::string(host);
}

bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() &&
         util::lower_ascii(text.substr(0, lower_prefix.size())) == lower_prefix;
}

}  // namespace

namespace {

ServerLine server_line_from_message(std::string_view message) {
  constexpr std::string_view kConnect = "connecting to ";
  constexpr std::string_view kConnectServer = "connecting to server ";
  if (starts_with_ascii_ci(message, kConnect)) {
    auto address = address_after(message.substr(kConnect.size()));
    if (!address && starts_with_ascii_ci(message, kConnectServer)) {
      address = address_after(message.substr(kConnectServer.size()));
    }
    if (address) return {true, std::move(address)};
  }
  for (std::string_view leave :
       {"disconnecting from server", "stopping worker threads", "disconnect from server"}) {
    if (starts_with_ascii_ci(message, leave)) return {true, std::nullopt};
  }
  return {};
}

}  // namespace

ServerLine parse_server_line(std::string_view line) {
  const std::string plain = without_ansi(line);
  const auto message = log_message(plain);
  if (!message) return {};
  return server_line_from_message(*message);
}

std::optional<std::string> current_server_address() {
  std::lock_guard lock(g_address_mutex);
  return g_address;
}

void clear_current_server_address() {
  std::lock_guard lock(g_address_mutex);
  g_address.reset();
}

void set_server_change_listener(ServerChangeListener listener) {
  std::lock_guard lock(g_listener_mutex);
  g_listener = std::move(listener);
}

void scan_game_output_line(std::string_view line) {
  ServerLine parsed = parse_server_line(line);
  if (!parsed.changes) return;
  {
    std::lock_guard lock(g_address_mutex);
    if (g_address == parsed.address) return;
    g_address = parsed.address;
  }
  ServerChangeListener listener;
  {
    std::lock_guard lock(g_listener_mutex);
    listener = g_listener;
  }
  if (listener) listener(parsed.address);
}

std::string game_stdout_unavailable_error() { return "Minecraft stdout stream was unavailable."; }
std::string game_stderr_unavailable_error() { return "Minecraft stderr stream was unavailable."; }

std::string java_repair_retry_error(std::string_view first_error, std::string retry_error) {
  return "Java runtime repair completed, but Minecraft still could not start: " +
         std::move(retry_error) + ". Previous launch error: " + std::string(first_error);
}

// ---- SecretRedactor ------------------------------------------------------------------------

SecretRedactor::SecretRedactor(std::string secret) : secret_(std::move(secret)) {}

std::string SecretRedactor::feed(std::string_view chunk) {
  if (secret_.empty()) return std::string(chunk);
  std::string data = std::move(held_);
  held_.clear();
  data.append(chunk);

  std::string out;
  out.reserve(data.size());
  std::size_t pos = 0;
  for (;;) {
    const auto hit = data.find(secret_, pos);
    if (hit == std::string::npos) break;
    out.append(data, pos, hit - pos);
    out.append(kRedacted);
    pos = hit + secret_.size();
  }
  // Hold back the longest tail that could still grow into the secret.
  const std::string_view tail = std::string_view(data).substr(pos);
  std::size_t keep = 0;
  for (std::size_t k = std::min(tail.size(), secret_.size() - 1); k > 0; --k) {
    if (tail.substr(tail.size() - k) == std::string_view(secret_).substr(0, k)) {
      keep = k;
      break;
    }
  }
  out.append(tail.substr(0, tail.size() - keep));
  held_.assign(tail.substr(tail.size() - keep));
  return out;
}

std::string SecretRedactor::finish() { return std::exchange(held_, {}); }

// ---- OutputLineSplitter ----------------------------------------------------------------------

namespace {

// Length of an incomplete UTF-8 sequence at the end of `bytes` (0 when the
// end is complete or plainly invalid, which the lossy decoder then handles).
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF)
      need = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      need = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      need = 4;
    return need > back ? back : 0;
  }
  return 0;
}

// Length of the ASCII start of `bytes`, which needs no decoding (game output
// is nearly all ASCII), checked eight bytes at a time.
std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

void strip_trailing_cr(std::string_view& line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
}

}  // namespace

void OutputLineSplitter::feed(std::string_view bytes,
                              const std::function<void(std::string_view)>& on_line) {
  // The read joins a character cut off at the end of the last one, if any.
  if (!raw_.empty()) {
    raw_.append(bytes);
    bytes = raw_;
  }
  const std::size_t keep = incomplete_utf8_tail(bytes);
  // Everything pending before this read holds no line feed: only the new text
  // is searched.
  std::size_t searched_from = pending_.size();
  const std::string_view fresh = bytes.substr(0, bytes.size() - keep);
  const std::size_t plain = ascii_prefix(fresh);
  pending_.append(fresh.substr(0, plain));
  if (plain < fresh.size()) pending_ += util::lossy_utf8(fresh.substr(plain));
  std::string cut(bytes.substr(bytes.size() - keep));
  raw_ = std::move(cut);

  std::size_t start = 0;
  for (;;) {
    const auto nl = pending_.find('\n', searched_from);
    searched_ += (nl == std::string::npos ? pending_.size() : nl + 1) - searched_from;
    if (nl == std::string::npos) break;
    searched_from = nl + 1;
    std::string_view line(pending_.data() + start, nl - start);
    strip_trailing_cr(line);
    on_line(line);
    start = nl + 1;
  }
  pending_.erase(0, start);
}

void OutputLineSplitter::finish(const std::function<void(std::string_view)>& on_line) {
  if (!raw_.empty()) pending_ += util::lossy_utf8(std::exchange(raw_, {}));
  if (!util::trim_unicode(pending_).empty()) {
    std::string_view line(pending_);
    strip_trailing_cr(line);
    on_line(line);
  }
  pending_.clear();
}

// ---- readers --------------------------------------------------------------------------------

namespace {

constexpr std::size_t kReadSize = 32768;

// One read; 0 at the end of the stream or on an error (a broken pipe reads as the end).
std::size_t read_some(int fd, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

void pump_game_stdout(int fd, std::string_view secret, const LogWrite& write_log,
                      const std::function<void(std::string_view)>& on_line,
                      LocalTimeFn local_time) {
  if (fd < 0) return;
  std::vector<char> buffer(kReadSize);
  Log4jEventConverter converter(std::move(local_time));
  SecretRedactor redactor{std::string(secret)};
  OutputLineSplitter lines;
  // One read converted: everything for the log, and for the watcher all but
  // the lines after an event's first one (message and throwable text, where
  // chat could dress up as a log line).
  std::string text;
  std::string watched;
  const ConsoleSink collect = [&](std::string_view piece, ConsoleTextKind kind) {
    text.append(piece);
    if (kind != ConsoleTextKind::EventBody) watched.append(piece);
  };
  for (;;) {
    const std::size_t n = read_some(fd, buffer);
    if (n == 0) break;
    text.clear();
    watched.clear();
    converter.feed(std::string_view(buffer.data(), n), collect);
    const std::string safe = redactor.feed(text);
    if (!safe.empty()) write_log(safe);
    lines.feed(watched, on_line);
  }
  text.clear();
  watched.clear();
  converter.finish(collect);
  const std::string rest = redactor.feed(text) + redactor.finish();
  if (!rest.empty()) write_log(rest);
  lines.feed(watched, on_line);
  lines.finish(on_line);
  ::close(fd);
}

void pump_game_stderr(int fd, std::string_view secret, const LogWrite& write_log) {
  if (fd < 0) return;
  std::vector<char> buffer(kReadSize);
  SecretRedactor redactor{std::string(secret)};
  for (;;) {
    const std::size_t n = read_some(fd, buffer);
    if (n == 0) break;
    const std::string safe = redactor.feed(std::string_view(buffer.data(), n));
    if (!safe.empty()) write_log(safe);
  }
  const std::string rest = redactor.finish();
  if (!rest.empty()) write_log(rest);
  ::close(fd);
}

}  // namespace velmora::launch
