/*
 * Finds, downloads, checks and installs a newer launcher. build_updater() makes an Updater from
 * the configured key and endpoints; then check() reads a manifest into an UpdateRecord, download()
 * streams the package to a temporary file beside the program while hashing it, verify() checks the
 * signature against that hash, and install() renames the file over the program. The caller must
 * keep this order, because install() itself checks no signature. A failing step removes the
 * temporary file, and the restart replaces the process by exec.
 */
#include "online/update_facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/network.hpp"
#include "online/updater_status.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::online {
namespace {

// Guards the test override below. download() and install() each look up the target, so the
// override must stay the same between them.
std::mutex g_target_mutex;
std::optional<UpdateTarget> g_target_for_tests;

bool digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that digits() has already accepted. Its callers pass at most four digits, so the
// int cannot overflow.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string pad2(int v) {
  std::string s = std::to_string(v);
  if (s.size() < 2) s.insert(s.begin(), '0');
  return s;
}

// Refuses an object that names a key twice: the manifest must mean one thing.
std::optional<std::string> duplicate_key(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& m : v.members) {
    // insert() reports false for a key seen before. An object's own keys are checked before those
    // of its nested objects.
    if (!seen.insert(m.key).second) return m.key;
  }
  for (const auto& m : v.members) {
    if (auto inner = duplicate_key(m.value)) return inner;
  }
  return std::nullopt;
}

// A member of another kind counts as absent, so a numeric version is reported as missing. The
// pointer leads into v and is good only while v lives.
const json::Value* member(const json::Value& v, std::string_view key, json::Kind kind) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->kind == kind ? m : nullptr;
}

// The numbers stand with the most significant first, so comparing the vectors compares the
// versions. An empty pre marks a release.
struct SemVer {
  std::vector<unsigned long> numbers;
  std::string pre;
};

std::optional<SemVer> parse_version(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Splits at the first dash, so "1.4.0-rc-2" has the pre-release "rc-2". A dash with nothing
  // after it is refused.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
  }
  std::size_t start = 0;
  // The "<=" lets a trailing dot produce one more, empty part, which is then refused: in "1.2."
  // the last part starts at 4, the size of the text.
  while (start <= core.size()) {
    std::size_t end = core.find('.', start);
    if (end == std::string_view::npos) end = core.size();
    std::string_view part = core.substr(start, end - start);
    // Nine digits fit even a 32-bit unsigned long, so stoul() below cannot throw for range.
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    v.numbers.push_back(std::stoul(std::string(part)));
    start = end + 1;
  }
  if (v.numbers.size() != 3) return std::nullopt;
  return v;
}

// Read once: after the update has been renamed over it, /proc/self/exe
// names the old, deleted file.
std::filesystem::path self_exe() {
  // A failure is kept as well: later calls return the same empty path, which download() reports as
  // an unknown program file.
  static const std::filesystem::path program = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return program;
}

}  // namespace

std::optional<PublishedAt> parse_published_at(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  if (!digits(t.substr(0, 4), 4) || !digits(t.substr(5, 2), 2) || !digits(t.substr(8, 2), 2) ||
      !digits(t.substr(11, 2), 2) || !digits(t.substr(14, 2), 2) || !digits(t.substr(17, 2), 2)) {
    return std::nullopt;
  }
  PublishedAt at;
  at.year = to_int(t.substr(0, 4));
  at.month = to_int(t.substr(5, 2));
  at.day = to_int(t.substr(8, 2));
  at.hour = to_int(t.substr(11, 2));
  at.minute = to_int(t.substr(14, 2));
  at.second = to_int(t.substr(17, 2));
  // Second 60 is allowed for leap seconds.
  if (at.month < 1 || at.month > 12 || at.day < 1 || at.day > 31 || at.hour > 23 ||
      at.minute > 59 || at.second > 60) {
    return std::nullopt;
  }
  std::string_view rest = t.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    std::string frac;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') frac.push_back(rest[n++]);
    if (frac.empty()) return std::nullopt;
    rest.remove_prefix(n);
    // Pads or cuts the fraction to nine digits, so that it counts nanoseconds: ".5" becomes
    // 500000000, and a tenth digit is dropped.
    frac.resize(9, '0');
    at.nanos = static_cast<std::uint32_t>(std::stoul(frac.substr(0, 9)));
  }
  if (rest == "Z" || rest == "z") return at;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
      digits(rest.substr(1, 2), 2) && digits(rest.substr(4, 2), 2)) {
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800 and is stored as -19800.
    int off = to_int(rest.substr(1, 2)) * 3600 + to_int(rest.substr(4, 2)) * 60;
    at.offset_seconds = rest[0] == '-' ? -off : off;
    return at;
  }
  return std::nullopt;
}

std::string format_published_at(const PublishedAt& at) {
  std::string year = std::to_string(at.year);
  while (year.size() < 4) year.insert(year.begin(), '0');
  // Leading zeros are restored before trailing ones are cut: 1500000 becomes "001500000" and then
  // "0015". One digit always stays, so 0 is shown as "0".
  std::string frac = std::to_string(at.nanos);
  while (frac.size() < 9) frac.insert(frac.begin(), '0');
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The sign is written separately, because dividing a negative offset would give negative parts.
  // -19800 is shown as "-05:30:00".
  const int off = at.offset_seconds < 0 ? -at.offset_seconds : at.offset_seconds;
  return year + "-" + pad2(at.month) + "-" + pad2(at.day) + " " + std::to_string(at.hour) + ":" +
         pad2(at.minute) + ":" + pad2(at.second) + "." + frac + " " +
         (at.offset_seconds < 0 ? "-" : "+") + pad2(off / 3600) + ":" + pad2(off / 60 % 60) + ":" +
         pad2(off % 60);
}

// Gives -1, 0 or 1 as a ranks below, equal to or above b, and nothing when either text is not a
// version.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // Compared as numbers, so 1.10.0 ranks above 1.9.0, which a text comparison would reverse.
  if (va->numbers != vb->numbers) return va->numbers < vb->numbers ? -1 : 1;
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;  // a release ranks above its pre-releases
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

// Accepts https for any host, but plain http only for this machine itself. Used for the endpoints,
// for the manifest's package URL and again just before the download.
std::expected<void, std::string> check_update_url(std::string_view url) {
  const std::string lower = util::lower_ascii(url.substr(0, 8));
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    // Without this, a user name of "localhost" placed before another host could be taken for the
    // host.
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // Cuts the port: "localhost:8080" becomes "localhost" and "[::1]:8080" becomes "[::1]". A host
    // that ends in "]" has no port, and its last colon belongs to the address.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with("]")) {
      host = host.substr(0, colon);
    }
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  }
  return std::unexpected("Updater URL must use https: " + std::string(url));
}

// Has three outcomes: an error for an unusable manifest, an empty optional when nothing newer is
// offered, and a record when there is an update.
std::expected<std::optional<UpdateRecord>, std::string> parse_update_manifest(
    std::string_view text, std::string_view current) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected("Invalid update manifest: " + doc.error());
  if (!doc->is_object())
    return std::unexpected(std::string("Invalid update manifest: not an object"));
  if (auto dup = duplicate_key(*doc)) {
    return std::unexpected("Invalid update manifest: duplicate key `" + *dup + "`");
  }
  const json::Value* version = member(*doc, "version", json::Kind::String);
  if (version == nullptr)
    return std::unexpected(std::string("Invalid update manifest: missing version"));
  std::string offered = version->s;
  // One leading "v" is dropped, so "v2.1.0" is compared and recorded as "2.1.0".
  if (!offered.empty() && (offered.front() == 'v' || offered.front() == 'V')) offered.erase(0, 1);
  auto order = compare_versions(offered, current);
  if (!order) return std::unexpected("Invalid version in update manifest: " + version->s);
  // Decided before the package is looked up, so a manifest that offers nothing newer is no error
  // even without a package for this platform.
  if (*order <= 0) return std::optional<UpdateRecord>{};

  const json::Value* platforms = member(*doc, "platforms", json::Kind::Object);
  const json::Value* platform =
      platforms != nullptr ? member(*platforms, kUpdatePlatform, json::Kind::Object) : nullptr;
  if (platform == nullptr) {
    return std::unexpected("The update manifest has no package for " +
                           std::string(kUpdatePlatform));
  }
  const json::Value* url = member(*platform, "url", json::Kind::String);
  const json::Value* signature = member(*platform, "signature", json::Kind::String);
  if (url == nullptr || signature == nullptr) {
    return std::unexpected(
        std::string("Invalid update manifest: the package needs url and signature"));
  }
  if (auto ok = check_update_url(url->s); !ok) return std::unexpected(ok.error());
  // The manifest wraps the signature text in base64. Only that wrapping is undone here; the
  // signature itself is parsed in verify().
  auto sig_text = util::base64_decode(util::trim_unicode(signature->s));
  if (!sig_text) return std::unexpected(std::string("The update signature is not valid base64."));

  UpdateRecord record;
  record.current_version = std::string(current);
  record.version = offered;
  if (const json::Value* notes = member(*doc, "notes", json::Kind::String)) record.notes = notes->s;
  if (const json::Value* date = member(*doc, "pub_date", json::Kind::String)) {
    // Notes and date are optional: a date that cannot be parsed leaves the field empty and does
    // not stop the update.
    record.published_at = parse_published_at(date->s);
  }
  record.url = url->s;
  record.signature = std::move(*sig_text);
  return std::optional<UpdateRecord>(std::move(record));
}

UpdateTarget default_update_target() {
  auto program = self_exe();
  // The closure holds its own copy of the path, so the restart uses the name that the new file was
  // given.
  return {program, [program] { restart_launcher_by_exec(program); }};
}

void set_update_target_for_tests(std::optional<UpdateTarget> target) {
  std::lock_guard lock(g_target_mutex);
  g_target_for_tests = std::move(target);
}

// Returns a copy, so the caller works on without the lock. Tests can replace both the file to
// overwrite and the restart.
UpdateTarget current_update_target() {
  {
    std::lock_guard lock(g_target_mutex);
    if (g_target_for_tests) return *g_target_for_tests;
  }
  return default_update_target();
}

Updater::Updater(MinisignPublicKey key, std::vector<std::string> endpoints,
                 std::chrono::milliseconds timeout, std::string current_version)
    : key_(key),
      endpoints_(std::move(endpoints)),
      timeout_(timeout),
      current_version_(std::move(current_version)) {}

namespace {

std::expected<std::shared_ptr<util::HttpClient>, std::string> updater_client(
    std::chrono::milliseconds timeout) {
  util::HttpClientOptions options = core::default_http_client_options();
  // Starts from the launcher's common client options and changes only the time limit, for manifest
  // and package requests alike.
  options.request_timeout = timeout;
  return util::HttpClient::build(options);
}

}  // namespace

// Tries the endpoints in order. A failed request or an error status moves on to the next one, but
// the first successful answer is final, even when its manifest turns out to be invalid.
std::expected<std::optional<UpdateRecord>, std::string> Updater::check() const {
  auto client = updater_client(timeout_);
  if (!client) return std::unexpected(client.error());
  // Returned as it stands only when the endpoint list is empty; otherwise the last endpoint's
  // failure replaces it.
  std::string last_error = "Could not fetch a valid release JSON from the remote";
  for (const auto& endpoint : endpoints_) {
    util::HttpRequest request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    auto answer = (*client)->send(request);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    if (!answer->ok()) {
      last_error = "Update manifest request failed with status: " + std::to_string(answer->status) +
                   " " + std::string(util::reason_phrase(answer->status));
      continue;
    }
    return parse_update_manifest(answer->body, current_version_);
  }
  return std::unexpected(last_error);
}

// On success the temporary file belongs to the caller, who hands it to verify() and then
// install(). On failure it has already been removed.
std::expected<DownloadedPackage, std::string> Updater::download(
    const UpdateRecord& update,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) const {
  if (auto ok = check_update_url(update.url); !ok) return std::unexpected(ok.error());
  auto client = updater_client(timeout_);
  if (!client) return std::unexpected(client.error());
  const UpdateTarget target = current_update_target();
  if (target.program.empty())
    return std::unexpected(std::string("The launcher's program file is unknown."));

  // Placed in the program's own directory because rename() cannot cross file systems. mkstemp()
  // writes the chosen name into tmpl, so the package path must be taken after the call.
  std::string tmpl = (target.program.parent_path() / ".velmora-update-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    return std::unexpected("Could not create the update file: " + util::io_error_text(errno));
  DownloadedPackage package;
  package.file = tmpl;
  MinisignHasher hasher;
  std::optional<std::uint64_t> announced;
  std::string write_error;
  std::string status_error;

  util::HttpRequest request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  util::StreamHandlers handlers;
  // on_head judges the status instead, which lets it give its own message and refuse the body, so
  // an error page is never written as a package.
  handlers.error_for_status = false;
  handlers.on_head = [&](const util::HttpResponse& head, std::optional<std::uint64_t> length) {
    if (!head.ok()) {
      status_error = "Download request failed with status: " + std::to_string(head.status) + " " +
                     std::string(util::reason_phrase(head.status));
      return false;
    }
    announced = length;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    const char* data = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      // write() may take only part of the chunk or be interrupted by a signal, so the loop goes on
      // until nothing is left.
      ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = "Could not write the update file: " + util::io_error_text(errno);
        return false;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    // Hashes the same bytes that were written, in order, so verify() need not read the file again.
    hasher.update(chunk);
    package.size += chunk.size();
    on_chunk(chunk.size(), announced);
    return true;
  };
  auto answer = (*client)->stream(request, handlers);
  // Forces the data to disk before install() can rename the file; otherwise a crash could leave
  // the program's name on incomplete content.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  auto fail = [&](std::string text) -> std::expected<DownloadedPackage, std::string> {
    std::error_code ec;
    std::filesystem::remove(package.file, ec);
    return std::unexpected(std::move(text));
  };
  // The handlers' own messages come first, as they name the cause when a handler stopped the
  // transfer.
  if (!status_error.empty()) return fail(status_error);
  if (!write_error.empty()) return fail(write_error);
  if (!answer) return fail(answer.error());
  if (!synced) return fail("Could not write the update file: " + util::io_error_text(errno));
  package.blake2b = hasher.finish();
  return package;
}

// Removes the package on each failure, so a rejected file is not left beside the program. On
// success the file stays for install().
std::expected<void, std::string> Updater::verify(const UpdateRecord& update,
                                                 const DownloadedPackage& package) const {
  auto remove = [&] {
    std::error_code ec;
    std::filesystem::remove(package.file, ec);
  };
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) {
    remove();
    return std::unexpected(signature.error());
  }
  // Only the prehashed form: the package is checked from its hash, never
  // read whole into memory.
  if (!signature->prehashed) {
    remove();
    return std::unexpected(
        std::string("The update signature must be a prehashed minisign signature."));
  }
  if (auto ok = verify_minisign(key_, *signature, package.blake2b); !ok) {
    remove();
    return ok;
  }
  return {};
}

std::expected<void, std::string> Updater::install(const DownloadedPackage& package) const {
  const UpdateTarget target = current_update_target();
  auto remove = [&] {
    std::error_code ec;
    std::filesystem::remove(package.file, ec);
  };
  // mkstemp() creates the file without execute permission. This is set before the rename, so the
  // program's name never leads to a file that cannot be run.
  if (::chmod(package.file.c_str(), 0755) != 0) {
    remove();
    return std::unexpected("Could not install the update: " + util::io_error_text(errno));
  }
  // rename() over the running program: the old file stays valid for the
  // running process, the next start gets the new one, and there is no
  // moment without a program file.
  if (::rename(package.file.c_str(), target.program.c_str()) != 0) {
    remove();
    return std::unexpected("Could not install the update: " + util::io_error_text(errno));
  }
  return {};
}

std::expected<Updater, std::string> build_updater(std::chrono::milliseconds timeout) {
  auto config = updater_config();
  if (!config) return std::unexpected(config.error());
  auto key = parse_minisign_public_key(config->public_key);
  if (!key) return std::unexpected(key.error());
  // One unacceptable endpoint fails the whole setup, before any request is made.
  for (const auto& endpoint : config->endpoints) {
    if (auto ok = check_update_url(endpoint); !ok) return std::unexpected(ok.error());
  }
  return Updater(*key, config->endpoints, timeout, std::string(kLauncherVersion));
}

// Returns only when the exec failed; the old process then goes on running. On success the new
// program keeps the pid and the arguments.
void restart_launcher_by_exec(const std::filesystem::path& program) {
  std::vector<std::string> args;
  if (auto cmdline = util::read_file("/proc/self/cmdline")) {
    std::size_t start = 0;
    // The arguments are separated by NUL bytes. Empty ones are kept, and the final NUL adds none,
    // since start then equals the size.
    while (start < cmdline->size()) {
      std::size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are collected only once args is complete;
  // a later push_back could move the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Buffered output would be lost, because exec discards the process's memory without flushing.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Could not restart the launcher: %s\n", std::strerror(errno));
}

}  // namespace velmora::online
