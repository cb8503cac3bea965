/*
 * Fetches a URL into a file or a string, checks its size and digests, and retries failures that
 * may pass. A file download first asks whether the copy in place can stay; otherwise the body
 * streams through a BodySink into a .part file beside the target, which is renamed over it once
 * the checks pass. DownloadBatch runs many such downloads on worker threads, whose messages reach
 * the thread calling finish through one channel. Add the items first, then call finish; destroying
 * an unfinished batch abandons it.
 */
#include "transfer/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::transfer {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBuffer = 8192;
// Between the first and last chunk of an attempt, a batch progress message needs both this much
// time and kMessageStep of the file since the previous one.
constexpr auto kMessagePacing = std::chrono::milliseconds(250);
constexpr float kMessageStep = 0.01f;

// The high four bits come first, so the byte 0xAF becomes "af". Letters are lower case, which is
// why callers pass the published digest through lower_ascii before comparing.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

// SHA-1 (OpenSSL), SHA-256 and SHA-512 (libsodium) fed chunk by chunk.
class Digests {
 public:
  // Sets up the requested hashes and leaves the others empty, so update skips them.
  Digests(bool sha1, bool sha256, bool sha512 = false) {
    if (sha512) {
      sha512_.emplace();
      crypto_hash_sha512_init(&*sha512_);
    }
    if (sha1) {
      sha1_.reset(EVP_MD_CTX_new());
      if (!sha1_ || EVP_DigestInit_ex(sha1_.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest unavailable");
    }
    if (sha256) {
      sha256_.emplace();
      crypto_hash_sha256_init(&*sha256_);
    }
  }
  void update(std::string_view chunk) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
    if (sha1_) EVP_DigestUpdate(sha1_.get(), bytes, chunk.size());
    if (sha256_) crypto_hash_sha256_update(&*sha256_, bytes, chunk.size());
    if (sha512_) crypto_hash_sha512_update(&*sha512_, bytes, chunk.size());
  }
  // Call this once, and only if SHA-512 was requested: the state is used unchecked, and finalising
  // ends the running hash. The same holds for the other two _hex methods.
  std::string sha512_hex() {
    unsigned char md[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&*sha512_, md);
    return to_hex(md, sizeof md);
  }
  std::string sha1_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha1_.get(), md, &len);
    return to_hex(md, len);
  }
  std::string sha256_hex() {
    unsigned char md[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&*sha256_, md);
    return to_hex(md, sizeof md);
  }

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> sha1_;
  std::optional<crypto_hash_sha256_state> sha256_;
  std::optional<crypto_hash_sha512_state> sha512_;
};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Needs spec.expected_size to be set, as it is dereferenced without a check.
std::string size_mismatch_text(const DownloadSpec& spec, std::uint64_t got) {
  return "Downloaded " + spec.mismatch_kind + " size mismatch for " + spec.target.string() +
         ": expected " + std::to_string(*spec.expected_size) + " bytes, got " +
         std::to_string(got) + " bytes.";
}

std::string digest_mismatch_text(std::string_view algorithm, const DownloadSpec& spec,
                                 std::string_view expected, std::string_view got) {
  // A text supplied by the spec replaces the built one whole, so the algorithm and both digests do
  // not appear in it.
  if (spec.digest_mismatch_text) return *spec.digest_mismatch_text;
  return "Downloaded file " + std::string(algorithm) + " mismatch for " + spec.target.string() +
         ": expected " + std::string(expected) + ", got " + std::string(got) + ".";
}

// The temporary file, created new: whatever an earlier run left or someone
// planted under its name is removed first and never written through (an
// exclusive create follows no link). Null with errno set on failure.
std::FILE* open_part(const fs::path& temp) {
  // The first round may meet a leftover, which gives EEXIST and is removed; the second then
  // creates the file. If the name is taken again by that time, the function gives up with EEXIST.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs launched while a download
    // runs.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (std::FILE* f = ::fdopen(fd, "wb")) return f;
      // close may overwrite errno, and the caller builds its error text from it, so the value is
      // carried across the call.
      const int err = errno;
      ::close(fd);
      errno = err;
      return nullptr;
    }
    if (errno != EEXIST) return nullptr;
    remove_quietly(temp);
  }
  errno = EEXIST;
  return nullptr;
}

// The state of one streamed body on the downloading thread: written to the
// target's temporary file, or kept in `memory` when that is given.
struct BodySink {
  // Keeps references to the spec and the handler, so both must outlive the sink. In memory mode
  // `temp` stays empty and no file is opened.
  BodySink(const DownloadSpec& s, const TransferControl* c, const DownloadEventHandler& h,
           std::string* m)
      : spec(s), control(c), on_event(h), memory(m), temp(m ? fs::path() : part_path(s.target)) {}

  const DownloadSpec& spec;
  const TransferControl* control;
  const DownloadEventHandler& on_event;
  std::string* memory;
  fs::path temp;
  std::unique_ptr<std::FILE, FileClose> file;
  std::vector<char> write_buffer = std::vector<char>(kWriteBuffer);
  Digests digests{spec.sha1.has_value(), spec.sha256.has_value(), spec.sha512.has_value()};
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  // The errno of a failed write to disk, 0 when none failed.
  int write_errno = 0;

  // Returns false so on_head and on_chunk can pass the result straight back as their signal to
  // stop. The number is kept beside the text because a batch decides from it whether the disk
  // itself is the problem.
  bool write_failed(int err) {
    error = util::write_error_text(temp, err);
    write_errno = err;
    return false;
  }

  void emit(DownloadEvent::Kind kind) {
    if (on_event) on_event(DownloadEvent{kind, downloaded, total});
  }

  // Pause and cancel are honoured only here, between reads.
  bool checkpoint() {
    if (control == nullptr) return true;
    // Paused goes out before the wait blocks, so the listener hears of it while the transfer
    // stands still. Resumed follows only if wait_while_paused yields true. Cancellation is checked
    // after the wait, so a cancel made during a pause still ends the body here.
    if (control->paused && control->paused->load()) emit(DownloadEvent::Kind::Paused);
    auto waited = wait_while_paused(*control);
    if (!waited) {
      error = waited.error();
      return false;
    }
    if (*waited) emit(DownloadEvent::Kind::Resumed);
    if (auto c = check_transfer_cancelled(*control); !c) {
      error = c.error();
      return false;
    }
    return true;
  }

  bool on_head(std::optional<std::uint64_t> content_length) {
    // The announced length wins over the spec's for progress events. It plays no part in accepting
    // the body: that check compares the received bytes with spec.expected_size.
    total = content_length ? content_length : spec.expected_size;
    if (memory != nullptr) {
      memory->clear();
      return checkpoint();
    }
    // Opened when the response head arrives, so a request that fails before that creates no
    // temporary file.
    file.reset(open_part(temp));
    if (!file) return write_failed(errno);
    // setvbuf keeps the pointer rather than a copy, so write_buffer must not be resized while the
    // stream is open. The call also has to come before the first write.
    std::setvbuf(file.get(), write_buffer.data(), _IOFBF, write_buffer.size());
    return checkpoint();
  }

  bool on_chunk(std::string_view chunk) {
    if (memory != nullptr) {
      memory->append(chunk);
    } else if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      return write_failed(errno);
    }
    // Hashing the bytes as they pass spares reading the file back afterwards. `downloaded` grows
    // by the same chunks and is later compared with the expected size.
    digests.update(chunk);
    downloaded += chunk.size();
    emit(DownloadEvent::Kind::Chunk);
    return checkpoint();
  }

  // Flushes and closes; the first error of the whole body wins.
  void finish() {
    // There is no stream in memory mode, or when the transfer failed before on_head opened one.
    if (!file) return;
    // The last bytes may still sit in the buffer, so a full disk can show up for the first time
    // here or in fclose. Without these checks a truncated file could seem to be written in full.
    if (!error && std::fflush(file.get()) != 0) write_failed(errno);
    // Released first so the unique_ptr does not close the stream a second time. The close also
    // runs after an earlier error, whose text is then left in place.
    std::FILE* f = file.release();
    if (std::fclose(f) != 0 && !error) write_failed(errno);
  }

  // Drops what a failed attempt wrote.
  void discard() {
    if (memory != nullptr) {
      memory->clear();
    } else {
      remove_quietly(temp);
    }
  }
};

// A file already in place is kept only when it is the published one.
bool existing_digests_match(const DownloadSpec& spec) {
  std::unique_ptr<std::FILE, FileClose> in(std::fopen(spec.target.c_str(), "rb"));
  if (!in) return false;
  Digests d{spec.sha1.has_value(), spec.sha256.has_value(), spec.sha512.has_value()};
  std::vector<char> buffer(1 << 16);
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
    d.update(std::string_view(buffer.data(), n));
  }
  // fread returns 0 both at the end of the file and on a read error; ferror tells the two apart
  // before the digests are finalised.
  if (std::ferror(in.get())) return false;
  // Each digest the spec gives has to match, not just one of them. Absent digests are passed over.
  if (spec.sha1 && d.sha1_hex() != util::lower_ascii(*spec.sha1)) return false;
  if (spec.sha256 && d.sha256_hex() != util::lower_ascii(*spec.sha256)) return false;
  if (spec.sha512 && d.sha512_hex() != util::lower_ascii(*spec.sha512)) return false;
  return true;
}

}  // namespace

// Swaps the extension instead of appending one, so "lib/a.jar" gives "lib/a.part", and
// "lib/a.json" gives the same name. DownloadBatch groups its items because of such clashes. The
// result stays in the target's directory, which lets the final rename work within one directory.
fs::path part_path(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("part");
  return temp;
}

bool target_is_complete(const DownloadSpec& spec) {
  std::error_code ec;
  // symlink_status does not follow links, so a link at the target is not a regular file here and
  // the download goes ahead.
  const auto status = fs::symlink_status(spec.target, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(spec.target, ec);
  // An empty file counts as incomplete, even if the spec expects zero bytes.
  if (ec || size == 0) return false;
  // With 1000 bytes expected, a 900-byte file is fetched again. If the spec gives no size, any
  // non-empty file passes under this rule, and its digests are not looked at.
  if (spec.keep == KeepRule::ExpectedSize && spec.expected_size && size != *spec.expected_size) {
    return false;
  }
  // Content files keep any non-empty file, so their published digest decides.
  if (spec.keep == KeepRule::ExpectedSize) return true;
  // With no published digest there is nothing to compare, so a non-empty file is kept.
  if (!spec.sha1 && !spec.sha256 && !spec.sha512) return true;
  return existing_digests_match(spec);
}

namespace {

// Guards g_timing, which is set and read through the two functions further down.
std::mutex g_timing_mutex;
std::optional<DownloadTiming> g_timing;

// One try. `transient` tells the caller whether another try may succeed.
std::expected<void, std::string> attempt_download(
    util::HttpSession& session, const DownloadSpec& spec, const TransferControl* control,
    const DownloadEventHandler& on_event, std::chrono::milliseconds stall_limit, bool& transient,
    std::string* memory, std::optional<std::uint64_t> max_body, int& write_errno) {
  transient = false;
  BodySink sink(spec, control, on_event, memory);
  // A file's temporary name is cleared when the body starts (open_part).
  if (memory != nullptr) sink.discard();

  util::StreamHandlers handlers;
  handlers.on_head = [&](const util::HttpResponse&, std::optional<std::uint64_t> length) {
    return sink.on_head(length);
  };
  handlers.on_chunk = [&](std::string_view chunk) { return sink.on_chunk(chunk); };
  if (control != nullptr) {
    // Seen while the connection waits for data too, not only between reads.
    handlers.keep_going = [&] {
      if (auto c = check_transfer_cancelled(*control); !c) {
        // An error the sink has already recorded is the earlier cause and is not replaced by the
        // cancel text.
        if (!sink.error) sink.error = c.error();
        return false;
      }
      return true;
    };
  }
  handlers.stall_limit = stall_limit;
  // Collected apart from the caller's flag and copied over only if the sink has no error of its
  // own. A cancel or a failed disk write therefore leaves `transient` false and is not tried
  // again.
  bool transient_transfer = false;
  handlers.transient_failure = &transient_transfer;
  util::HttpRequest request;
  request.url = spec.url;
  request.max_body_bytes = max_body;
  auto response = session.stream(request, handlers);
  if (!response && !sink.error) {
    sink.error = response.error();
    transient = transient_transfer;
  }
  // Must run before the error check and the rename, since the final flush can still fail and the
  // stream has to be closed by then.
  sink.finish();
  write_errno = sink.write_errno;

  if (sink.error) {
    sink.discard();
    return std::unexpected(*sink.error);
  }
  // A wrong size or digest is most often a body damaged on the way.
  transient = true;
  // Compares the bytes that arrived, so a body cut short is rejected even when the session
  // reported success.
  if (spec.expected_size && sink.downloaded != *spec.expected_size) {
    sink.discard();
    return std::unexpected(size_mismatch_text(spec, sink.downloaded));
  }
  if (spec.sha1) {
    const auto got = sink.digests.sha1_hex();
    if (got != util::lower_ascii(*spec.sha1)) {
      sink.discard();
      return std::unexpected(
          digest_mismatch_text("SHA-1", spec, util::lower_ascii(*spec.sha1), got));
    }
  }
  if (spec.sha256) {
    const auto got = sink.digests.sha256_hex();
    if (got != util::lower_ascii(*spec.sha256)) {
      sink.discard();
      return std::unexpected(
          digest_mismatch_text("SHA-256", spec, util::lower_ascii(*spec.sha256), got));
    }
  }
  if (spec.sha512) {
    const auto got = sink.digests.sha512_hex();
    if (got != util::lower_ascii(*spec.sha512)) {
      sink.discard();
      return std::unexpected(
          digest_mismatch_text("SHA-512", spec, util::lower_ascii(*spec.sha512), got));
    }
  }
  // From here on the body is good. A failing rename is a local problem that another download would
  // not cure, so it must not be retried.
  transient = false;
  if (memory != nullptr) return {};
  std::error_code ec;
  // The target changes only at this point, by a rename that replaces any old file in one step.
  // Until then readers see the old file or none, not a partial body.
  fs::rename(sink.temp, spec.target, ec);
  if (ec) {
    write_errno = ec.value();
    return std::unexpected(util::write_error_text(spec.target, ec));
  }
  return {};
}

// The back-off wait; a cancel ends it early with the marker.
std::expected<void, std::string> wait_backoff(const DownloadTiming& timing,
                                              std::chrono::milliseconds delay,
                                              const TransferControl* control) {
  // A wait function supplied in the timing replaces the real sleep entirely, so its caller decides
  // how long the pause lasts.
  if (timing.wait) {
    timing.wait(delay);
  } else {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + delay;
    // Sleeps in slices so a cancel is noticed within about 100 ms: a delay of 250 ms becomes
    // sleeps of 100, 100 and roughly 50.
    while (std::chrono::steady_clock::now() < until) {
      if (control != nullptr) {
        if (auto c = check_transfer_cancelled(*control); !c) return c;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kSlice, until - std::chrono::steady_clock::now()));
    }
  }
  // Catches a cancel made during the last slice or inside timing.wait, before another attempt
  // starts.
  if (control != nullptr) return check_transfer_cancelled(*control);
  return {};
}

std::expected<void, std::string> download_with_retries(
    util::HttpSession& session, const DownloadSpec& spec, const TransferControl* control,
    const DownloadEventHandler& on_event, std::string* memory,
    std::optional<std::uint64_t> max_body, int& write_errno) {
  const DownloadTiming timing = download_timing();
  // One try more than there are delays: three delays allow four attempts.
  const std::size_t attempts = timing.backoff.size() + 1;
  for (std::size_t attempt = 1;; ++attempt) {
    if (control != nullptr) {
      if (auto c = check_transfer_cancelled(*control); !c) return c;
    }
    bool transient = false;
    auto result = attempt_download(session, spec, control, on_event, timing.stall_limit, transient,
                                   memory, max_body, write_errno);
    // Leaving here on the last attempt also keeps the index below in range. With three delays,
    // attempt 3 still reads backoff[2], while attempt 4 returns before reaching it.
    if (result || !transient || attempt >= attempts) return result;
    if (on_event) {
      DownloadEvent e;
      e.kind = DownloadEvent::Kind::Retrying;
      e.total = spec.expected_size;
      // Names the coming attempt, not the failed one: after the first of four fails, the text says
      // "attempt 2 of 4".
      e.retry_text = retry_step_text(spec, attempt + 1, attempts, result.error());
      on_event(e);
    }
    if (auto waited = wait_backoff(timing, timing.backoff[attempt - 1], control); !waited) {
      return waited;
    }
  }
}

}  // namespace

// Returns a copy made under the lock. A running download keeps the copy it took at its start, so a
// later change affects only downloads that begin after it.
DownloadTiming download_timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing.value_or(DownloadTiming{});
}

void set_download_timing_for_tests(std::optional<DownloadTiming> timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = std::move(timing);
}

std::string retry_step_text(const DownloadSpec& spec, std::size_t attempt, std::size_t attempts,
                            std::string_view error) {
  return "Retrying download of " + spec.target.filename().string() + " (attempt " +
         std::to_string(attempt) + " of " + std::to_string(attempts) +
         ") after: " + std::string(error);
}

std::expected<void, std::string> download_file(const util::HttpClient& client,
                                               const DownloadSpec& spec,
                                               const TransferControl* control,
                                               const DownloadEventHandler& on_event) {
  util::HttpSession session(client);
  return download_file(session, spec, control, on_event);
}

namespace {

// download_file that also tells the errno of a failed write to disk (0 when
// none failed), so a batch can tell a full disk from a failed transfer.
std::expected<void, std::string> download_file_noting(util::HttpSession& session,
                                                      const DownloadSpec& spec,
                                                      const TransferControl* control,
                                                      const DownloadEventHandler& on_event,
                                                      int& write_errno) {
  // Cleared first so a value from an earlier file cannot be taken for a disk failure of this one.
  write_errno = 0;
  if (target_is_complete(spec)) {
    if (on_event) {
      // No bytes moved, so the event reports the expected size as downloaded, or 0 if none is
      // known.
      on_event(DownloadEvent{DownloadEvent::Kind::Kept, spec.expected_size.value_or(0),
                             spec.expected_size});
    }
    return {};
  }
  // A bare file name has an empty parent path, and there is no directory to create for it.
  if (spec.target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(spec.target.parent_path(), ec);
    if (ec) {
      write_errno = ec.value();
      return std::unexpected(util::write_error_text(spec.target.parent_path(), ec));
    }
  }
  return download_with_retries(session, spec, control, on_event, nullptr, std::nullopt,
                               write_errno);
}

}  // namespace

std::expected<void, std::string> download_file(util::HttpSession& session, const DownloadSpec& spec,
                                               const TransferControl* control,
                                               const DownloadEventHandler& on_event) {
  int write_errno = 0;
  return download_file_noting(session, spec, control, on_event, write_errno);
}

std::expected<std::string, std::string> download_to_memory(const util::HttpClient& client,
                                                           const DownloadSpec& spec,
                                                           const TransferControl* control,
                                                           std::uint64_t max_bytes) {
  util::HttpSession session(client);
  std::string body;
  // The smaller limit applies: with max_bytes 1000 and 300 expected, the request is bounded to 300
  // bytes. Without an expected size, max_bytes stands alone.
  const std::uint64_t bound = std::min(max_bytes, spec.expected_size.value_or(max_bytes));
  int write_errno = 0;
  auto got = download_with_retries(session, spec, control, {}, &body, bound, write_errno);
  if (!got) return std::unexpected(got.error());
  return body;
}

// Maps a file's progress into the slice from start to end. With a band of 0.2 to 0.6 and 50 of 200
// bytes, the ratio is 0.25 and the result 0.3. More bytes than announced stop at end, and an
// unknown or zero total gives end at once.
float band_progress(float start, float end, std::uint64_t downloaded,
                    std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return end;
  const float ratio = static_cast<float>(downloaded) / static_cast<float>(*total);
  return start + (end - start) * std::min(1.0f, ratio);
}

std::expected<void, std::string> download_with_progress(const util::HttpClient& client,
                                                        const DownloadSpec& spec,
                                                        const TransferControl& control,
                                                        std::string_view step, float start,
                                                        float end, const ProgressCallback& report,
                                                        UnknownSizeProgress unknown_size) {
  const auto on_event = [&](const DownloadEvent& e) {
    if (!report) return;
    ProgressUpdate u;
    u.downloaded_bytes = e.downloaded;
    u.total_bytes = e.total;
    // band_progress answers `end` when the total is unknown or zero. Pausing and resuming test for
    // that first and show `start`, so the bar does not jump to the end of its band.
    const bool known = e.total && *e.total != 0;
    switch (e.kind) {
      case DownloadEvent::Kind::Kept:
        u.phase = "downloading";
        u.step = std::string(step);
        u.progress = end;
        break;
      case DownloadEvent::Kind::Chunk:
        u.phase = "downloading";
        u.step = std::string(step);
        // With no total, unknown_size chooses between standing at the start of the band and going
        // to its end. A total of zero still goes through band_progress and gives the end.
        u.progress = !e.total && unknown_size == UnknownSizeProgress::Start
                         ? start
                         : band_progress(start, end, e.downloaded, e.total);
        break;
      case DownloadEvent::Kind::Paused:
        u.phase = "paused";
        u.step = "Paused by user";
        u.progress = known ? band_progress(start, end, e.downloaded, e.total) : start;
        break;
      case DownloadEvent::Kind::Resumed:
        u.phase = "downloading";
        u.step = "Resuming " + std::string(step);
        u.progress = known ? band_progress(start, end, e.downloaded, e.total) : start;
        break;
      case DownloadEvent::Kind::Retrying:
        u.phase = "retrying";
        u.step = e.retry_text;
        u.progress = start;  // the next attempt starts from the first byte
        break;
    }
    report(std::move(u));
  };
  return download_file(client, spec, &control, on_event);
}

// ---- parallel batches -------------------------------------------------------------

namespace {

// Unbounded multi-producer channel to the calling thread; closed when the
// last worker has ended.
class MessageChannel {
 public:
  // `senders` has to equal the number of sender_done calls that will come, or receive would wait
  // forever on an empty queue.
  explicit MessageChannel(std::size_t senders) : senders_(senders) {}

  void send(DownloadMessage m) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      // This relies on a single receiver. With two of them waiting, a second message sent before
      // the first was taken would wake nobody.
      was_empty = queue_.empty();
      queue_.push_back(std::move(m));
    }
    // The receiver only waits on an empty queue: no wake-up per message.
    if (was_empty) ready_.notify_one();
  }
  void sender_done() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    // Wakes the receiver even though no message was added, so it can see that the count has
    // reached zero.
    ready_.notify_one();
  }
  // Nothing once every sender has ended and the queue is drained.
  std::optional<DownloadMessage> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    // Queued messages are handed out before the end is reported, so those sent just before the
    // last sender finished are not lost.
    if (queue_.empty()) return std::nullopt;
    DownloadMessage m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DownloadMessage> queue_;
  std::size_t senders_;
};

// A non-zero errno alone is not enough: disk_problem_text must recognise it as a disk problem.
// Other write errors fail just their own file and the batch goes on.
bool finished_on_full_disk(int write_errno) {
  return write_errno != 0 && util::disk_problem_text({}, write_errno).has_value();
}

// An unknown total gives 0 here, unlike band_progress. In download_one the fraction then never
// moves, so only the first chunk of each attempt is reported for such a file.
float file_fraction(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total) return 0.0f;
  if (*total == 0) return 1.0f;
  return std::min(1.0f, static_cast<float>(downloaded) / static_cast<float>(*total));
}

// true when the file failed for a full or read-only disk: no later file
// can be written either.
bool download_one(util::HttpSession& session, const DownloadSpec& spec, std::size_t index,
                  const TransferControl* control, MessageChannel& channel) {
  using Clock = std::chrono::steady_clock;
  auto last_time = Clock::now() - kMessagePacing;
  float last_fraction = 0.0f;
  bool first = true;
  const auto on_event = [&](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::Retrying) {
      first = true;  // the next attempt's first chunk is reported at once
      last_fraction = 0.0f;
      DownloadMessage m;
      m.kind = DownloadMessage::Kind::Retrying;
      m.index = index;
      m.total = e.total;
      m.error = e.retry_text;
      channel.send(std::move(m));
      return;
    }
    // Kept, Paused and Resumed events are not forwarded; a kept file shows up in the batch through
    // its Finished message alone.
    if (e.kind != DownloadEvent::Kind::Chunk) return;
    const float fraction = file_fraction(e.downloaded, e.total);
    const auto now = Clock::now();
    // The last chunk is reported regardless of pacing, so a file does not appear stuck just short
    // of its end.
    const bool done = e.total && (fraction >= 1.0f || e.downloaded >= *e.total);
    // Going from 0.500 to 0.505 sends nothing however long it took, and going from 0.50 to 0.60
    // within 100 ms waits for a later chunk.
    const bool moved =
        fraction - last_fraction >= kMessageStep && now - last_time >= kMessagePacing;
    if (!(first || done || moved)) return;
    first = false;
    last_time = now;
    last_fraction = fraction;
    DownloadMessage m;
    m.kind = DownloadMessage::Kind::Progress;
    m.index = index;
    m.total = e.total;
    m.downloaded = e.downloaded;
    m.fraction = fraction;
    channel.send(std::move(m));
  };
  DownloadMessage finished;
  finished.kind = DownloadMessage::Kind::Finished;
  finished.index = index;
  int write_errno = 0;
  try {
    // Caught here because an exception leaving a thread's function would end the whole program; it
    // becomes this item's error instead.
    if (auto r = download_file_noting(session, spec, control, on_event, write_errno); !r) {
      finished.error = r.error();
    }
  } catch (const std::exception& e) {
    finished.error = std::string("download worker failed: ") + e.what();
  }
  // Sent after success, failure and a caught exception alike, so an item that was started ends
  // with a single Finished message.
  channel.send(std::move(finished));
  return finished_on_full_disk(write_errno);
}

}  // namespace

// Items grouped by temporary name, so two of them never write one file: a
// group belongs to one worker from when it is taken until it is empty.
struct DownloadBatch::State {
  // Raised to at least 1, since with 0 no worker would ever start and the queued items would stay
  // untouched.
  State(const util::HttpClient& c, std::size_t n, const TransferControl* ctl)
      : client(c), concurrency(std::max<std::size_t>(1, n)), control(ctl) {}

  const util::HttpClient& client;
  const std::size_t concurrency;
  const TransferControl* control;

  std::mutex mutex;
  std::condition_variable work;
  // Workers hold a pointer to their spec without the lock while add appends more. push_back on a
  // deque leaves references to existing elements valid, which a vector would not promise.
  std::deque<DownloadSpec> specs;  // every item, by index (a deque keeps them in place)
  struct Group {
    std::string part;
    std::deque<std::size_t> items;
  };
  std::deque<std::shared_ptr<Group>> queued;
  // By temporary name; hashed, as a batch can hold thousands of files.
  std::unordered_map<std::string, std::shared_ptr<Group>> open_groups;
  // Counts the groups ever made and is not lowered when one ends, so it limits only how many
  // workers get started.
  std::size_t groups = 0;
  bool closed = false;     // no more items
  bool abandoned = false;  // queued items are dropped
  // A file could not be written for a full or read-only disk: nothing more
  // is requested, neither queued items nor ones added later.
  bool disk_failed = false;
  std::vector<std::jthread> threads;
  std::optional<MessageChannel> channel;  // made with the first worker

  // Runs on a worker thread: one session, with its own connection, for every
  // file it fetches.
  void work_loop() {
    util::HttpSession session(client, true);
    for (;;) {
      std::shared_ptr<Group> group;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return !queued.empty() || closed || abandoned || disk_failed; });
        // A closed batch still drains its queue: `closed` merely ends the wait, and the loop stops
        // once nothing is queued. Abandoning or a disk failure stops it straight away.
        if (queued.empty() || abandoned || disk_failed) break;
        group = std::move(queued.front());
        queued.pop_front();
      }
      for (;;) {
        const DownloadSpec* spec = nullptr;
        std::size_t index = 0;
        {
          std::lock_guard lock(mutex);
          // The emptiness test and the erase share one lock. So add either finds the open group
          // and its item is taken here, or finds none and queues a new group. Were the lock
          // dropped in between, an item could land in a group no worker will visit again.
          if (group->items.empty() || abandoned || disk_failed) {
            open_groups.erase(group->part);
            break;
          }
          index = group->items.front();
          group->items.pop_front();
          // Looked up under the lock because add may be growing the deque; the pointer stays
          // usable after it is released.
          spec = &specs[index];
        }
        // After setting disk_failed the loop goes round once more, where the test above closes
        // this worker's own group. Items dropped this way send no Finished message.
        if (download_one(session, *spec, index, control, *channel)) {
          {
            std::lock_guard lock(mutex);
            disk_failed = true;
            queued.clear();
          }
          work.notify_all();
        }
      }
    }
    // Comes after the worker's last message; finish stops receiving once all the senders have
    // reported.
    channel->sender_done();
  }
};

DownloadBatch::DownloadBatch(const util::HttpClient& client, std::size_t concurrency,
                             const TransferControl* control, DownloadMessageHandler on_message)
    : state_(std::make_unique<State>(client, concurrency, control)),
      on_message_(std::move(on_message)) {}

DownloadBatch::~DownloadBatch() {
  // Workers use State through a plain reference, so they have to be joined before state_ is
  // destroyed.
  if (!finished_) abandon();
}

std::size_t DownloadBatch::add(DownloadSpec spec) {
  State& st = *state_;
  std::lock_guard lock(st.mutex);
  // The index is the item's position in order of adding, and it is the one its messages carry.
  const std::size_t index = st.specs.size();
  std::string part = part_path(spec.target).native();
  st.specs.push_back(std::move(spec));
  // The item still gets an index after a disk failure, but it is neither queued nor reported.
  if (st.disk_failed) return index;
  auto it = st.open_groups.find(part);
  if (it != st.open_groups.end()) {
    it->second->items.push_back(index);  // its worker (or the queue) takes it in turn
    return index;
  }
  // Adding a.jar and then a.json from one directory opens a group for "a.part" here and appends
  // the second item to it above. One worker then fetches them one after the other.
  auto group = std::make_shared<State::Group>(State::Group{part, {index}});
  st.open_groups.emplace(std::move(part), group);
  st.queued.push_back(std::move(group));
  ++st.groups;
  // Starts a worker only while there are fewer than both limits: with concurrency 8 and three
  // groups, at most three threads exist.
  if (st.threads.size() < std::min(st.concurrency, st.groups)) {
    // Must exist before the first thread starts, as workers use it without checking. It expects
    // the full concurrency, and finish makes up for workers that were not started.
    if (!st.channel) st.channel.emplace(st.concurrency);
    st.threads.emplace_back([&st] { st.work_loop(); });
  }
  st.work.notify_one();
  return index;
}

std::expected<void, std::string> DownloadBatch::finish() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mutex);
    st.closed = true;
  }
  st.work.notify_all();
  finished_ = true;
  std::optional<std::string> first_error;
  // There is no channel if no item was queued, and then there is nothing to wait for. The thread
  // count is read without the lock, so add must not run at the same time as finish.
  if (st.channel) {
    // Workers that were never started count as ended.
    for (std::size_t w = st.threads.size(); w < st.concurrency; ++w) st.channel->sender_done();
    // Only this thread sees the messages, so the handler needs no locking.
    while (auto m = st.channel->receive()) {
      // The first error is the first to arrive, not the one with the lowest index. Later files
      // still run and report, unless a disk failure stops the batch.
      if (m->kind == DownloadMessage::Kind::Finished && m->error && !first_error) {
        first_error = m->error;
      }
      if (on_message_) on_message_(*m);
    }
  }
  st.threads.clear();  // joins every worker
  if (first_error) return std::unexpected(*first_error);
  return {};
}

// Drops what is queued but does not interrupt a file in transfer: joining waits for it unless
// `control` cancels it. Messages are left unread, which cannot block a worker because the channel
// has no size limit.
void DownloadBatch::abandon() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mutex);
    st.closed = true;
    st.abandoned = true;
    st.queued.clear();
  }
  st.work.notify_all();
  finished_ = true;
  st.threads.clear();
}

std::expected<void, std::string> download_all(const util::HttpClient& client,
                                              const std::vector<DownloadSpec>& items,
                                              std::size_t concurrency,
                                              const TransferControl* control,
                                              const DownloadMessageHandler& on_message) {
  if (items.empty()) return {};
  DownloadBatch batch(client, concurrency, control, on_message);
  // Downloads start while later items are still being added, but on_message is not called until
  // finish runs on this same thread.
  for (const auto& item : items) batch.add(item);
  return batch.finish();
}

}  // namespace velmora::transfer
