/*
 * Finds, fetches, checks and unpacks a new release of the launcher beside its own folder.
 * build_updater() makes an Updater from the configuration; check() turns a manifest into an
 * UpdateRecord, download() streams its package to a hidden file while hashing it, verify() checks
 * that hash and the signed comment, and unpack() fills a staging folder. The caller must keep that
 * order, since unpack() looks at no signature. Both the package and the staging folder lie next to
 * the program folder given by current_update_target(), and failing steps remove what they had
 * created.
 */
#include "update/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/network.hpp"
#include "update/guard.hpp"
#include "update/status.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::update {
namespace {

// Guards g_target_for_tests, which holds paths and a function and so cannot be atomic like the
// limit below.
std::mutex g_target_mutex;
std::optional<UpdateTarget> g_target_for_tests;
std::atomic<std::uint64_t> g_limit_for_tests{0};  // 0: none

// "512 MiB" for whole mebibytes, else the bytes.
std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Asks for exactly n ASCII digits, which is what to_int() relies on: it has no check of its own.
bool digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only, and few enough for an int; the callers pass two or four that digits() has
// accepted.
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
  // All keys of this level are compared before any value is entered, so an outer duplicate is
  // named ahead of an inner one.
  for (const auto& m : v.members) {
    if (!seen.insert(m.key).second) return m.key;
  }
  for (const auto& m : v.members) {
    if (auto inner = duplicate_key(m.value)) return inner;
  }
  return std::nullopt;
}

// Answers null both for a missing key and for a value of another kind, so callers treat the two
// alike. The pointer belongs to `v` and lives no longer than it.
const json::Value* member(const json::Value& v, std::string_view key, json::Kind kind) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->kind == kind ? m : nullptr;
}

// Three numbers and the text after the first dash, which is empty for a full release.
struct SemVer {
  std::vector<unsigned long> numbers;
  std::string pre;
};

// "1.7.0-rc.1" gives the numbers 1, 7, 0 and the text "rc.1". A leading "v" is refused here, so
// callers strip it before they compare.
std::optional<SemVer> parse_version(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = std::string(text.substr(dash + 1));
    // A dash with nothing after it would otherwise pass for a full release.
    if (v.pre.empty()) return std::nullopt;
  }
  std::size_t start = 0;
  // The `<=` lets the loop run once more after a trailing dot, so that "1.2." ends in an empty
  // part and is refused instead of being read as two numbers.
  while (start <= core.size()) {
    std::size_t end = core.find('.', start);
    if (end == std::string_view::npos) end = core.size();
    std::string_view part = core.substr(start, end - start);
    // Nine digits at most keep the value below 2^32, so std::stoul cannot throw for its range.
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
  // An unreadable link gives an empty path, and that answer is kept for the life of the process
  // too.
  static const std::filesystem::path program = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return program;
}

}  // namespace

// Reads the fixed columns first, then an optional fraction, then the zone, which must use up the
// rest of the text. The fields keep the local time as written, with the offset beside them;
// nothing is converted to UTC.
std::optional<PublishedAt> parse_published_at(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // Everything is proved to be digits before to_int() sees it. The length test above makes these
  // substr() calls valid.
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
  // Second 60 is let through for leap seconds.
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
    // Brings the fraction to nine digits, by padding or by cutting, so that it counts nanoseconds:
    // ".5" becomes "500000000", and a tenth digit is dropped without rounding.
    frac.resize(9, '0');
    at.nanos = static_cast<std::uint32_t>(std::stoul(frac.substr(0, 9)));
  }
  if (rest == "Z" || rest == "z") return at;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
      digits(rest.substr(1, 2), 2) && digits(rest.substr(4, 2), 2)) {
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, stored as -19800.
    int off = to_int(rest.substr(1, 2)) * 3600 + to_int(rest.substr(4, 2)) * 60;
    at.offset_seconds = rest[0] == '-' ? -off : off;
    return at;
  }
  return std::nullopt;
}

// The hour is the one field without a leading zero, and the fraction loses its trailing zeros but
// keeps at least one digit. With 500000000 ns and an offset of 19800 s, 3:04:05 on 2 January 2025
// reads "2025-01-02 3:04:05.5 +05:30:00".
std::string format_published_at(const PublishedAt& at) {
  std::string year = std::to_string(at.year);
  while (year.size() < 4) year.insert(year.begin(), '0');
  std::string frac = std::to_string(at.nanos);
  while (frac.size() < 9) frac.insert(frac.begin(), '0');
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The sign is written apart, so the divisions below work on a positive number.
  const int off = at.offset_seconds < 0 ? -at.offset_seconds : at.offset_seconds;
  return year + "-" + pad2(at.month) + "-" + pad2(at.day) + " " + std::to_string(at.hour) + ":" +
         pad2(at.minute) + ":" + pad2(at.second) + "." + frac + " " +
         (at.offset_seconds < 0 ? "-" : "+") + pad2(off / 3600) + ":" + pad2(off / 60 % 60) + ":" +
         pad2(off % 60);
}

// Answers -1, 0 or 1, or nullopt when either text is no version; callers must treat nullopt as a
// refusal, not as equal. The numbers decide first, element by element, so 1.10.0 ranks above
// 1.9.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (va->numbers != vb->numbers) return va->numbers < vb->numbers ? -1 : 1;
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;  // a release ranks above its pre-releases
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

// Allows https to any host and plain http to this machine only. Manifest endpoints, package
// addresses and redirects all pass through here.
std::expected<void, std::string> check_update_url(std::string_view url) {
  // Only the scheme is lowered; substr() also copes with an address shorter than eight characters.
  const std::string lower = util::lower_ascii(url.substr(0, 8));
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // Cuts the port. "[::1]:8080" loses ":8080", while a bare "[::1]" ends in a bracket and keeps
    // its colons.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with("]")) {
      host = host.substr(0, colon);
    }
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  }
  return std::unexpected("Updater URL must use https: " + std::string(url));
}

// Uses the kernel's machine name, giving for example "linux-x86_64". The same text selects the
// package in the manifest and must stand in the signed comment.
std::string update_platform() {
  struct utsname name {};
  if (::uname(&name) != 0) return "linux-unknown";
  return "linux-" + std::string(name.machine);
}

// Holds the signed comment against the manifest's offer, the running version and this machine.
// With 1.6.0 running and 1.7.0 offered, "version:v1.7.0 platform:linux-x86_64" passes on an x86_64
// machine. A comment signed for 1.5.0 fails even when the manifest is changed to offer 1.5.0,
// because it is not newer.
std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view offered,
                                                       std::string_view current,
                                                       std::string_view platform) {
  auto version = trusted_comment_value(comment, "version");
  // An empty value is refused here too, since front() below needs a character.
  if (!version || version->empty()) {
    return std::unexpected(std::string("The update signature's trusted comment names no version."));
  }
  std::string_view signed_version = *version;
  if (signed_version.front() == 'v' || signed_version.front() == 'V')
    signed_version.remove_prefix(1);
  // `offered` must come without its "v", as parse_update_manifest() stores it; the texts have to
  // be identical.
  if (signed_version != offered) {
    return std::unexpected("The update package is version " + std::string(signed_version) +
                           ", but the update manifest offers " + std::string(offered) + ".");
  }
  auto order = compare_versions(signed_version, current);
  // A version that cannot be compared counts as not newer.
  if (!order || *order <= 0) {
    return std::unexpected("The update package's version " + std::string(signed_version) +
                           " is not newer than the running launcher " + std::string(current) + ".");
  }
  auto signed_platform = trusted_comment_value(comment, "platform");
  if (!signed_platform) {
    return std::unexpected(
        std::string("The update signature's trusted comment names no platform."));
  }
  if (*signed_platform != platform) {
    return std::unexpected("The update package is for " + std::string(*signed_platform) +
                           ", not for this machine (" + std::string(platform) + ").");
  }
  return {};
}

// Three outcomes: an error, an empty optional when nothing newer is offered, or a record ready for
// download(). The manifest carries no signature of its own, so verify() later holds the version
// against the signed comment.
std::expected<std::optional<UpdateRecord>, std::string> parse_update_manifest(
    std::string_view text, std::string_view current, std::string_view platform_name) {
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
  if (!offered.empty() && (offered.front() == 'v' || offered.front() == 'V')) offered.erase(0, 1);
  auto order = compare_versions(offered, current);
  if (!order) return std::unexpected("Invalid version in update manifest: " + version->s);
  // Decided before the platform is looked up, so an up-to-date launcher gets no error from a
  // manifest that lacks a package for its machine.
  if (*order <= 0) return std::optional<UpdateRecord>{};

  const json::Value* platforms = member(*doc, "platforms", json::Kind::Object);
  const json::Value* platform =
      platforms != nullptr ? member(*platforms, platform_name, json::Kind::Object) : nullptr;
  if (platform == nullptr) {
    return std::unexpected("The update manifest has no package for " + std::string(platform_name));
  }
  const json::Value* url = member(*platform, "url", json::Kind::String);
  const json::Value* signature = member(*platform, "signature", json::Kind::String);
  if (url == nullptr || signature == nullptr) {
    return std::unexpected(
        std::string("Invalid update manifest: the package needs url and signature"));
  }
  if (auto ok = check_update_url(url->s); !ok) return std::unexpected(ok.error());
  // The manifest carries the whole signature file in base64; the record keeps the decoded text,
  // which parse_minisign_signature() reads.
  auto sig_text = util::base64_decode(util::trim_unicode(signature->s));
  if (!sig_text) return std::unexpected(std::string("The update signature is not valid base64."));

  UpdateRecord record;
  record.current_version = std::string(current);
  record.version = offered;
  if (const json::Value* notes = member(*doc, "notes", json::Kind::String)) record.notes = notes->s;
  // Notes and date are only for display: a wrong kind or an unreadable date leaves the field unset
  // and does not stop the update.
  if (const json::Value* date = member(*doc, "pub_date", json::Kind::String)) {
    record.published_at = parse_published_at(date->s);
  }
  record.url = url->s;
  record.signature = std::move(*sig_text);
  // Uses find() instead of member(), so that a size of the wrong kind is reported and not taken
  // for a missing one.
  if (const json::Value* size = platform->find("size"); size != nullptr) {
    std::uint64_t declared = 0;
    // decode() answers something only when it fails.
    if (json::decode(*size, declared)) {
      return std::unexpected(
          std::string("Invalid update manifest: the package size must be a whole number of bytes"));
    }
    record.size = declared;
  }
  return std::optional<UpdateRecord>(std::move(record));
}

std::uint64_t update_package_limit() {
  const std::uint64_t limit = g_limit_for_tests.load();
  return limit != 0 ? limit : kMaxUpdatePackageBytes;
}

// No value stores 0, which update_package_limit() reads as "use the built-in bound"; a limit of 0
// bytes can therefore not be set.
void set_update_package_limit_for_tests(std::optional<std::uint64_t> limit) {
  g_limit_for_tests.store(limit.value_or(0));
}

// The function keeps its own copy of the path, because the restart needs the installed name, while
// the third field names the file that is actually running.
UpdateTarget default_update_target() {
  auto program = self_exe();
  return {program,
          [program](const RestartPlan& plan) { return restart_into_update_guard(program, plan); },
          "/proc/self/exe"};
}

// Compares device and inode, not names: after a new file has been renamed into place, the path
// leads to another inode than /proc/self/exe. A target without a running file, or a failing
// stat(), answers false.
bool program_replaced_since_start(const UpdateTarget& target) {
  if (target.running.empty()) return false;
  struct stat installed {};
  struct stat running {};
  if (::stat(target.program.c_str(), &installed) != 0 ||
      ::stat(target.running.c_str(), &running) != 0) {
    return false;
  }
  return installed.st_dev != running.st_dev || installed.st_ino != running.st_ino;
}

void set_update_target_for_tests(std::optional<UpdateTarget> target) {
  std::lock_guard lock(g_target_mutex);
  g_target_for_tests = std::move(target);
}

// Answers a copy, so the caller holds no lock while it uses the target. download() and unpack()
// both ask here and thereby work beside the same folder.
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
  options.request_timeout = timeout;
  return util::HttpClient::build(options);
}

}  // namespace

// Tries the endpoints in order. The first one that answers successfully decides, even if its
// manifest is then refused; only failed requests and bad statuses move on to the next. The last
// such error is reported, and the initial text only when there are no endpoints.
std::expected<std::optional<UpdateRecord>, std::string> Updater::check() const {
  auto client = updater_client(timeout_);
  if (!client) return std::unexpected(client.error());
  std::string last_error = "Could not fetch a valid release JSON from the remote";
  for (const auto& endpoint : endpoints_) {
    util::HttpRequest request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    // Applies the https rule to redirect targets as well.
    request.check_redirect = check_update_url;
    request.max_body_bytes = util::kMaxIndexBytes;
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

// Streams the package into a new file, counting and hashing each chunk once it is written. On
// success the file belongs to the caller, to be passed to verify() and then unpack(); on failure
// it is removed.
std::expected<DownloadedPackage, std::string> Updater::download(
    const UpdateRecord& update,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<bool()>& keep_going) const {
  if (auto ok = check_update_url(update.url); !ok) return std::unexpected(ok.error());
  auto client = updater_client(timeout_);
  if (!client) return std::unexpected(client.error());
  // Beside the program folder, which the caller has checked.
  const std::filesystem::path folder = current_update_target().program.parent_path();

  // Never more than the bound, and exactly the declared size where the
  // manifest declares one; refused up front when the package cannot fit.
  const std::uint64_t limit = update_package_limit();
  if (update.size && *update.size > limit) {
    return std::unexpected("The update package is " + size_text(*update.size) + ", more than the " +
                           size_text(limit) + " an update may have.");
  }
  // The one ceiling for everything below: the declared size, or the general limit without one.
  const std::uint64_t bound = update.size.value_or(limit);
  if (struct statvfs fsinfo{}; ::statvfs(folder.parent_path().c_str(), &fsinfo) == 0) {
    const std::uint64_t free_bytes =
        static_cast<std::uint64_t>(fsinfo.f_bavail) * static_cast<std::uint64_t>(fsinfo.f_frsize);
    // Room for the package and again as much for what is unpacked from it: a bound of 100 MiB
    // needs 200 MiB free. Halving the free space avoids doubling the bound in the comparison. A
    // failing statvfs() skips only this early test, as a full disk still shows in write().
    if (free_bytes / 2 < bound) {
      return std::unexpected("Not enough free disk space for the update: it needs " +
                             size_text(2 * bound) + " free beside the launcher's folder, " +
                             std::to_string(free_bytes >> 20) + " MiB are free.");
    }
  }
  auto too_large = [&] {
    return update.size ? "The update package is larger than its declared size of " +
                             std::to_string(*update.size) + " bytes."
                       : "The update package is larger than the " + size_text(limit) +
                             " an update may have.";
  };

  // Beside the program folder, which stays untouched until the swap.
  std::string tmpl =
      (folder.parent_path() / ("." + folder.filename().string() + ".download-XXXXXX")).string();
  // mkostemp() writes the chosen name into tmpl, so package.file may be set only afterwards. The
  // descriptor is closed on exec and does not pass to a started program.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("Could not create the update file: " + util::io_error_text(errno));
  DownloadedPackage package;
  package.file = tmpl;
  MinisignHasher hasher;
  std::optional<std::uint64_t> announced;
  // The handlers can only answer false to stop the transfer; the reason travels in these two
  // strings and is read after stream() returns.
  std::string write_error;
  std::string status_error;

  util::HttpRequest request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  // Every hop, not only the first, must be https (loopback aside).
  request.check_redirect = check_update_url;
  util::StreamHandlers handlers;
  // Leaves a bad status to on_head, which words the message itself.
  handlers.error_for_status = false;
  handlers.keep_going = keep_going;
  handlers.on_head = [&](const util::HttpResponse& head, std::optional<std::uint64_t> length) {
    if (!head.ok()) {
      status_error = "Download request failed with status: " + std::to_string(head.status) + " " +
                     std::string(util::reason_phrase(head.status));
      return false;
    }
    // An announced length that is too large ends the transfer before any byte is written. It is
    // only a hint, so on_chunk counts for itself.
    if (length && *length > bound) {
      status_error = too_large();
      return false;
    }
    announced = length;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // package.size never exceeds bound, so the subtraction cannot wrap. With a bound of 100 and 90
    // bytes written, a chunk of 10 passes and one of 11 stops the download.
    if (chunk.size() > bound - package.size) {
      status_error = too_large();
      return false;
    }
    const char* data = chunk.data();
    std::size_t left = chunk.size();
    // write() may take only part of the chunk, or be interrupted by a signal before it takes
    // anything; the loop goes on from where it stopped.
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = "Could not write the update file: " + util::io_error_text(errno);
        return false;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    // Reached only when the whole chunk is in the file, so hash, size and file content stay in
    // step.
    hasher.update(chunk);
    package.size += chunk.size();
    on_chunk(chunk.size(), announced);
    return true;
  };
  auto answer = (*client)->stream(request, handlers);
  // Flushed to disk before close, so a write error that shows up late still fails the download.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  auto fail = [&](std::string text) -> std::expected<DownloadedPackage, std::string> {
    std::error_code ec;
    std::filesystem::remove(package.file, ec);
    return std::unexpected(std::move(text));
  };
  // The handlers' own reasons come first, since they say more than the stopped transfer's answer.
  // A cancelled download leaves both empty and falls to the answer's error.
  if (!status_error.empty()) return fail(status_error);
  if (!write_error.empty()) return fail(write_error);
  if (!answer) return fail(answer.error());
  if (!synced) return fail("Could not write the update file: " + util::io_error_text(errno));
  // The bound has already caught a package that is too long; this catches one that is too short.
  if (update.size && package.size != *update.size) {
    return fail("The update package is " + std::to_string(package.size) +
                " bytes, not its declared size of " + std::to_string(*update.size) + " bytes.");
  }
  package.blake2b = hasher.finish();
  return package;
}

// Accepts a package only if the signature fits its hash and the signed comment fits the offer. A
// refused package file is removed, an accepted one stays for unpack().
std::expected<void, std::string> Updater::verify(const UpdateRecord& update,
                                                 const DownloadedPackage& package) const {
  // The lambda gathers every refusal into one result, so that the removal below stands in a single
  // place.
  auto checked = [&]() -> std::expected<void, std::string> {
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    // Only the prehashed form: the package is checked from its hash, never
    // read whole into memory.
    if (!signature->prehashed) {
      return std::unexpected(
          std::string("The update signature must be a prehashed minisign signature."));
    }
    if (auto ok = verify_minisign(key_, *signature, package.blake2b); !ok) return ok;
    // The manifest is not signed; the trusted comment is. It must name what
    // the manifest offers, for this machine, newer than what runs.
    return check_trusted_comment(signature->trusted_comment, update.version, current_version_,
                                 update_platform());
  }();
  std::error_code ec;
  if (!checked) std::filesystem::remove(package.file, ec);
  return checked;
}

namespace {

namespace fs = std::filesystem;

// A folder of the system's: under /usr (also through a link), or one that
// belongs to another user (root's own installs included for other users).
bool system_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  const fs::path& path = ec ? folder : real;
  auto part = path.begin();
  // The first element of an absolute path is "/", so the second one decides: "/usr/lib/app"
  // matches, "/home/usr/app" does not. If the path could not be resolved, the folder is tested as
  // given.
  if (path.is_absolute() && part != path.end() && ++part != path.end() && *part == "usr") {
    return true;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// access() grants root every folder; for root the mode bits still tell a
// folder meant to be written (its own install) from one that is not.
bool folder_writable(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::access(folder.c_str(), W_OK) != 0) return false;
  if (::geteuid() == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  return true;
}

// A tar entry's name as a path below the staging folder: plain relative
// names only. Empty for the folder itself ("./").
std::expected<fs::path, std::string> entry_path(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("The update package has an unnamed entry."));
  if (name.front() == '/') {
    return std::unexpected("The update package has an absolute entry: " + std::string(name));
  }
  fs::path out;
  std::size_t start = 0;
  // Walks the name part by part. "./bin//tool" becomes "bin/tool"; "a/../b" is refused although it
  // would stay inside, while "a..b" is an ordinary name.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      return std::unexpected("The update package has an entry outside its folder: " +
                             std::string(name));
    }
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// libarchive may have no text for an error, and a null pointer must not reach std::string.
std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Writes the current entry's data to a new file. `total` runs on across all entries of the
// archive, so the limit covers the whole package. A failure leaves a partial file behind, which
// goes when unpack() removes the staging folder.
std::expected<void, std::string> write_entry_data(struct archive* a, const fs::path& file,
                                                  mode_t mode, std::uint64_t& total,
                                                  std::uint64_t max_bytes, std::string_view name) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and
  // O_NOFOLLOW refuses a link in its place.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) {
      return std::unexpected("The update package names an entry twice: " + std::string(name));
    }
    return std::unexpected("Could not unpack the update: " + util::io_error_text(errno));
  }
  std::string error;
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      error = "The update package is damaged or truncated: " + archive_text(a);
      break;
    }
    // Counts the bytes really unpacked, before they are written; the size in the entry's header is
    // only a claim.
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) {
      error = "The update package unpacks to more than " + std::to_string(max_bytes) + " bytes.";
      break;
    }
    const char* data = buffer;
    std::size_t left = static_cast<std::size_t>(n);
    // Goes on after a short write. A write error sets `error`, which ends this loop and then the
    // outer one.
    while (left > 0 && error.empty()) {
      ssize_t w = ::write(fd, data, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) error = "Could not unpack the update: " + util::io_error_text(errno);
      if (w > 0) {
        data += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    if (!error.empty()) break;
  }
  if (error.empty() && ::fsync(fd) != 0) {
    error = "Could not unpack the update: " + util::io_error_text(errno);
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

// The four ELF header fields that tell whether a file can run here and what kind of object it is.
struct ElfIdentity {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
};

// Reads just the first 20 bytes: 16 of identification, then type and machine with two bytes each.
// These fields stand at the same place in 32-bit and 64-bit files. A short read or a missing ELF
// mark gives nullopt.
std::optional<ElfIdentity> read_elf_identity(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char head[20] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  ElfIdentity id;
  id.elf_class = head[EI_CLASS];
  id.data = head[EI_DATA];
  // Joins two bytes in the byte order the file itself declares: 3e 00 in a little-endian file is
  // 0x003e, machine 62, which is x86-64.
  auto half = [&](int at) -> std::uint16_t {
    return id.data == ELFDATA2MSB ? static_cast<std::uint16_t>(head[at] << 8 | head[at + 1])
                                  : static_cast<std::uint16_t>(head[at + 1] << 8 | head[at]);
  };
  id.type = half(16);
  id.machine = half(18);
  return id;
}

// A regular file of the unpacked folder that is an ELF object for this
// machine, of one of `types`.
std::expected<void, std::string> check_elf_file(const fs::path& file, std::string_view what,
                                                std::initializer_list<std::uint16_t> types) {
  struct stat st {};
  // lstat() does not follow links, so a link to a suitable file is refused as well.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("The update package has no " + std::string(what) + " (" +
                           file.filename().string() + ").");
  }
  auto id = read_elf_identity(file);
  bool type_ok = false;
  for (auto t : types) type_ok = type_ok || (id && id->type == t);
  if (!id || !type_ok) {
    return std::unexpected("The update package's " + std::string(what) + " is not an ELF " +
                           (what == "program" ? "executable." : "shared object."));
  }
  // The running program is the measure for class, byte order and machine, so no table of machines
  // is needed.
  auto running = read_elf_identity("/proc/self/exe");
  if (!running) return std::unexpected(std::string("The running program cannot be read."));
  if (id->elf_class != running->elf_class || id->data != running->data ||
      id->machine != running->machine) {
    return std::unexpected("The update package's " + std::string(what) +
                           " is built for another machine (ELF machine " +
                           std::to_string(id->machine) + ", this machine " +
                           std::to_string(running->machine) + ").");
  }
  return {};
}

}  // namespace

// The parent must be writable too, because the download and the staging folder are created there.
// All reasons give the same message.
std::expected<void, std::string> check_program_folder_writable(const fs::path& folder) {
  if (!system_folder(folder) && folder_writable(folder) && folder_writable(folder.parent_path())) {
    return {};
  }
  return std::unexpected(std::string(kManagedBySystem));
}

// An update replaces the folder as a whole, so anything that is not the launcher's own would go
// with it. Only the program, the window module and the "controller-ui" folder may be there.
std::expected<void, std::string> check_program_folder_contents(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::string> others;
  bool build_folder = false;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // Looks at the entry itself, not at what a link points to: a link named like the program
    // counts as another file.
    const auto status = it->symlink_status(type_ec);
    const bool is_file = !type_ec && fs::is_regular_file(status);
    const bool is_folder = !type_ec && fs::is_directory(status);
    if ((name == kProgramFileName || name == kWindowModuleName) && is_file) continue;
    if (name == "controller-ui" && is_folder) continue;
    if (name == "CMakeCache.txt" || name == "CMakeFiles" || name == "build.ninja" ||
        name == "Makefile") {
      build_folder = true;
    }
    others.push_back(name);
  }
  // A listing that broke off proves nothing about the rest, so this comes before both verdicts.
  if (ec)
    return std::unexpected("Could not read the launcher's folder: " + util::io_error_text(ec));
  // Build files are also in `others`; testing the flag first gives them their own message.
  if (build_folder) return std::unexpected(std::string(kBuildFolder));
  if (!others.empty()) {
    // Directory order is arbitrary; sorting makes the named file the same each time. Three extra
    // files read as the first name "and 2 more".
    std::sort(others.begin(), others.end());
    return std::unexpected("This launcher's folder also holds other files (" + others.front() +
                           (others.size() > 1
                                ? " and " + std::to_string(others.size() - 1) + " more"
                                : std::string()) +
                           "); it does not update itself.");
  }
  return {};
}

std::expected<void, std::string> check_update_folder(const fs::path& folder) {
  if (auto ok = check_program_folder_writable(folder); !ok) return ok;
  return check_program_folder_contents(folder);
}

// Unpacks a gzip tar archive into `staging`, which must exist. Only folders and regular files are
// accepted, and the first bad entry ends the work. What was unpacked until then stays for the
// caller to remove.
std::expected<void, std::string> unpack_update_package(const fs::path& archive_file,
                                                       const fs::path& staging,
                                                       const UnpackLimits& limits) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Every way out from here goes through this, to free the archive. The error texts are built as
  // its argument, while the archive they come from still exists.
  auto done = [&](std::expected<void, std::string> result) {
    archive_read_free(a);
    return result;
  };
  if (archive_read_open_filename(a, archive_file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return done(
        std::unexpected("The update package is not a gzip tar archive: " + archive_text(a)));
  }
  std::size_t count = 0;
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Anything but a clean header is refused, libarchive's warnings included.
    if (r != ARCHIVE_OK) {
      return done(
          std::unexpected("The update package is damaged or truncated: " + archive_text(a)));
    }
    // Counted before the entry is looked at, so folders use up the limit as well.
    if (++count > limits.max_entries) {
      return done(std::unexpected("The update package has more than " +
                                  std::to_string(limits.max_entries) + " entries."));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    auto rel = entry_path(name);
    if (!rel) return done(std::unexpected(rel.error()));
    // Hard links keep the type of a regular file in a tar, so the link target is asked for and not
    // only the type.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) == AE_IFLNK) {
      return done(std::unexpected("The update package has a link entry: " + std::string(name)));
    }
    const auto type = archive_entry_filetype(entry);
    std::error_code ec;
    if (type == AE_IFDIR) {
      // The entry "./" stands for the staging folder, which is there already.
      if (rel->empty()) continue;
      fs::create_directories(staging / *rel, ec);
      if (ec)
        return done(std::unexpected("Could not unpack the update: " + util::io_error_text(ec)));
      continue;
    }
    if (type != AE_IFREG) {
      return done(
          std::unexpected("The update package has a special file entry: " + std::string(name)));
    }
    if (rel->empty()) {
      return done(std::unexpected("The update package has an unnamed entry."));
    }
    // A declared size that cannot fit is refused before a file is created. `total` has stayed
    // within max_bytes, so the subtraction cannot wrap.
    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes - total) {
      return done(std::unexpected("The update package unpacks to more than " +
                                  std::to_string(limits.max_bytes) + " bytes."));
    }
    // An archive need not list a folder before the files in it.
    fs::create_directories((staging / *rel).parent_path(), ec);
    if (ec) return done(std::unexpected("Could not unpack the update: " + util::io_error_text(ec)));
    // Takes over only whether anyone may execute the file: 0700 becomes 0755 and 0640 becomes
    // 0644, so set-user-id and other special bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    if (auto written = write_entry_data(a, staging / *rel, mode, total, limits.max_bytes, name);
        !written) {
      return done(written);
    }
  }
  return done({});
}

// Checks the two files a launcher cannot do without, before the staging folder is handed on.
std::expected<void, std::string> check_unpacked_program(const fs::path& folder) {
  // A position-independent executable has the type ET_DYN, as a shared object does, so the program
  // may be either.
  if (auto ok = check_elf_file(folder / kProgramFileName, "program", {ET_EXEC, ET_DYN}); !ok) {
    return ok;
  }
  struct stat st {};
  if (::stat((folder / kProgramFileName).c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0) {
    return std::unexpected(std::string("The update package's program is not executable."));
  }
  return check_elf_file(folder / kWindowModuleName, "window module", {ET_DYN});
}

// Uses up the package: its file is removed whether this succeeds or not. On success the caller
// owns the staging folder; on failure that is removed as well.
std::expected<fs::path, std::string> Updater::unpack(const DownloadedPackage& package) const {
  const fs::path folder = current_update_target().program.parent_path();
  std::error_code ec;
  std::string staging =
      (folder.parent_path() / ("." + folder.filename().string() + ".staging-XXXXXX")).string();
  std::expected<void, std::string> done;
  // mkdtemp() fills in the name and creates the folder for its owner alone, hence the chmod after
  // it.
  if (::mkdtemp(staging.data()) == nullptr) {
    done = std::unexpected("Could not install the update: " + util::io_error_text(errno));
    // No folder was created, and the empty name keeps the clean-up below from touching the path.
    staging.clear();
  } else if (::chmod(staging.c_str(), 0755) != 0) {
    done = std::unexpected("Could not install the update: " + util::io_error_text(errno));
  } else if (done = unpack_update_package(package.file, staging); done) {
    done = check_unpacked_program(staging);
  }
  fs::remove(package.file, ec);
  if (done) return fs::path(staging);
  if (!staging.empty()) fs::remove_all(staging, ec);
  return std::unexpected(done.error());
}

// Fails at the first missing or unusable part of the configuration, before any request is made.
// One bad endpoint refuses all of them, even if an earlier one would have answered.
std::expected<Updater, std::string> build_updater(std::chrono::milliseconds timeout) {
  auto config = updater_config();
  if (!config) return std::unexpected(config.error());
  auto key = load_minisign_public_key(config->public_key);
  if (!key) return std::unexpected(key.error());
  for (const auto& endpoint : config->endpoints) {
    if (auto ok = check_update_url(endpoint); !ok) return std::unexpected(ok.error());
  }
  return Updater(*key, config->endpoints, timeout, std::string(kLauncherVersion));
}

}  // namespace velmora::update
