// The launcher's one streaming downloader and its worker pool.
//
// A download streams the body into "<target with extension replaced by
// part>", checks size and hashes while streaming, and renames the temporary
// file onto the target only when every check passed. Between reads it stops at
// the job's pause/cancel checkpoint, and a cancel also ends a transfer that
// is waiting for data. A transfer that moves no data for 30 seconds fails;
// transient failures (5xx, reset or dropped connections, bodies cut short,
// stalls, size or digest mismatches) are tried again twice after a short
// back-off. A failure leaves the target as it was and deletes the temporary
// file (a failed final rename leaves it in place).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/transfer.hpp"
#include "util/http.hpp"

namespace velmora::transfer {

// When an existing target counts as complete and is kept without a request.
enum class KeepRule {
  // Regular, non-empty, and of the expected size when one is given.
  ExpectedSize,
  // Any regular, non-empty file, whatever its length, that matches the
  // expected digests when there are any (content files).
  AnyNonEmpty,
};

struct DownloadSpec {
  std::string url;
  std::filesystem::path target;
  std::optional<std::uint64_t> expected_size;
  // Expected digests as hex (either case); checked while streaming.
  std::optional<std::string> sha1;
  std::optional<std::string> sha256;
  std::optional<std::string> sha512;
  KeepRule keep = KeepRule::ExpectedSize;
  // Names the file in the size mismatch text: "Downloaded {kind} size
  // mismatch for ..." ("file", or "Java runtime file" for runtime files).
  std::string mismatch_kind = "file";
  // When set, the text of a digest mismatch in place of "Downloaded file
  // SHA-1 mismatch for ...".
  std::optional<std::string> digest_mismatch_text{};
};

// What the downloader tells its caller while it runs (on the calling thread).
struct DownloadEvent {
  enum class Kind {
    Kept,      // the target was already complete; nothing downloaded
    Chunk,     // one read written; downloaded/total updated
    Paused,    // a pause was seen before the next read
    Resumed,   // the pause ended and the download goes on
    Retrying,  // an attempt failed and the file is tried again after a back-off
  };
  Kind kind = Kind::Chunk;
  std::uint64_t downloaded = 0;
  // Response Content-Length when stated, else the expected size.
  std::optional<std::uint64_t> total;
  // Retrying: the text to show (retry_step_text).
  std::string retry_text{};
};
using DownloadEventHandler = std::function<void(const DownloadEvent&)>;

// How long a transfer may stall and how long to wait before each new attempt
// (one entry per retry).
struct DownloadTiming {
  std::chrono::milliseconds stall_limit{30'000};
  std::vector<std::chrono::milliseconds> backoff{std::chrono::milliseconds(1'000),
                                                 std::chrono::milliseconds(2'000)};
  // Waits out a back-off; empty: the real wait, cut short by a cancel.
  std::function<void(std::chrono::milliseconds)> wait{};
};
DownloadTiming download_timing();
// Test hook: replaces the timing of every download; nothing restores it.
void set_download_timing_for_tests(std::optional<DownloadTiming> timing);

// "Retrying download of {file name} (attempt {n} of {m}) after: {error}".
std::string retry_step_text(const DownloadSpec& spec, std::size_t attempt, std::size_t attempts,
                            std::string_view error);

// The temporary name of a target: its extension replaced by "part"
// (x.tar.gz -> x.tar.part), ".part" appended to a name without one.
std::filesystem::path part_path(const std::filesystem::path& target);

// True when the target is already complete under the download's keep rule;
// under AnyNonEmpty with expected digests, only when the file matches them.
bool target_is_complete(const DownloadSpec& spec);

// Downloads one file. `control` nullptr: no pause or cancel checkpoints.
// Errors: the HTTP client's and the system's texts (a write that fails for a
// full or read-only disk: util::write_error_text), the size mismatch text,
// "Downloaded file SHA-1 mismatch for {target}: expected {hex}, got {hex}."
// (likewise SHA-256 and SHA-512), or the cancellation marker; after retries, the last
// attempt's text.
std::expected<void, std::string> download_file(const util::HttpClient& client,
                                               const DownloadSpec& spec,
                                               const TransferControl* control,
                                               const DownloadEventHandler& on_event = {});
// The same over a session, so that files fetched one after another share one
// request handle and its connection.
std::expected<void, std::string> download_file(util::HttpSession& session,
                                               const DownloadSpec& spec,
                                               const TransferControl* control,
                                               const DownloadEventHandler& on_event = {});

// Downloads one document into memory with download_file's checks, retries
// and checkpoints; nothing is written to disk (`spec.target` only names the
// document in texts, and its keep rule is not used). The same errors, and
// util::body_too_large_text for a body longer than `max_bytes` (or than
// `spec.expected_size` when that is smaller): the read stops there, is not
// tried again, and nothing of it is kept.
std::expected<std::string, std::string> download_to_memory(const util::HttpClient& client,
                                                           const DownloadSpec& spec,
                                                           const TransferControl* control,
                                                           std::uint64_t max_bytes);

// The progress fraction of a band: start + (end - start) x min(1, d / total)
// when the size is known and not 0, else end; computed in 32-bit floats.
float band_progress(float start, float end, std::uint64_t downloaded,
                    std::optional<std::uint64_t> total);

// Where the chunks of a download without a stated size report: at the end
// of the band (version installs) or at its start until the size is known
// (content downloads).
enum class UnknownSizeProgress { End, Start };

// A download reported as ProgressUpdate records inside [start, end]: phase
// "downloading" with `step` per chunk (and once at `end` for a kept target),
// phase "paused"/"Paused by user" when a pause is seen and "Resuming {step}"
// when it ends.
std::expected<void, std::string> download_with_progress(
    const util::HttpClient& client, const DownloadSpec& spec, const TransferControl& control,
    std::string_view step, float start, float end, const ProgressCallback& report,
    UnknownSizeProgress unknown_size = UnknownSizeProgress::End);

// ---- parallel batches -------------------------------------------------------------

// A worker's message to the calling thread.
struct DownloadMessage {
  enum class Kind { Progress, Retrying, Finished };
  Kind kind = Kind::Progress;
  std::size_t index = 0;  // position of the item in the batch
  // Progress: the file's total, bytes written so far and own fraction
  // (min(1, downloaded / total); 1 when total is 0; 0 when unknown).
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  float fraction = 0.0f;
  // Finished: the item's error text, nothing on success. Retrying: the
  // retry_step_text to show (the file's progress starts again at 0).
  std::optional<std::string> error;
};
using DownloadMessageHandler = std::function<void(const DownloadMessage&)>;

// Downloads every item with `concurrency` workers (at least 1) taking items
// from one first-in first-out queue; `control` nullptr: no pause or cancel.
// Messages reach `on_message` on the calling thread only; per file progress
// is sent for its first chunk, when it is done, and otherwise when its
// fraction grew by 0.01 at least 250 ms after the previous message. A failed
// file does not stop the others, except one that could not be written for a
// full or read-only disk: then no further request is sent (files under way
// end as they will) and the items not started get no message. The result is
// the first error received.
// Items sharing one temporary name are downloaded one after another by the
// same worker. Every worker has ended when the call returns.
std::expected<void, std::string> download_all(const util::HttpClient& client,
                                              const std::vector<DownloadSpec>& items,
                                              std::size_t concurrency,
                                              const TransferControl* control,
                                              const DownloadMessageHandler& on_message = {});

// download_all for a list still being made: items are fetched from the moment
// they are added, while the caller goes on finding the next ones. Workers
// start as items arrive, up to `concurrency`, each sending its requests over
// one kept request handle. Messages wait until finish(), which receives them
// on the calling thread once the list is complete (so fractions of the whole
// never go backwards). Not for use by two threads at once.
class DownloadBatch {
 public:
  DownloadBatch(const util::HttpClient& client, std::size_t concurrency,
                const TransferControl* control, DownloadMessageHandler on_message = {});
  // Abandons the batch unless it was finished.
  ~DownloadBatch();
  DownloadBatch(const DownloadBatch&) = delete;
  DownloadBatch& operator=(const DownloadBatch&) = delete;

  // The item's index in the batch (0, 1, ...).
  std::size_t add(DownloadSpec spec);
  // No more items: delivers every message, waits for every worker; the first
  // error received, as download_all.
  std::expected<void, std::string> finish();
  // No more items and none of those still queued: waits only for the files
  // being fetched. For a caller that failed while making the list.
  void abandon();

 private:
  struct State;
  std::unique_ptr<State> state_;
  DownloadMessageHandler on_message_;
  bool finished_ = false;
};

}  // namespace velmora::transfer
