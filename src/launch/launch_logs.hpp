// Launch log sessions: one small JSON record per launch in logs/launches
// (<id>.json) beside its text log (<id>.log), the newest launch mirrored into
// logs/latest-launch.log, the shared writer over both open files, the session's
// life (launching -> running -> exited / crashed / stopped / failed), the recovery of
// sessions a closed launcher left unfinished, and listing, reading, deleting.
//
// Everything a session file names is checked before use: the session id must
// be a plain file name and log_path must name a ".log" file directly inside
// logs/launches; a record that names anything else is refused as unreadable,
// so nothing outside that folder is read, grown or deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::storage {
struct InstalledVersion;
}

namespace velmora::launch {

// Field order is the key order of both JSON forms.
struct LaunchLogSession {
  std::string id;
  std::optional<std::string> profile_id;
  std::optional<std::string> display_name;
  std::optional<std::string> game_version;
  std::optional<std::string> loader_id;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::string status;  // launching, running, exited, crashed, stopped, failed, interrupted
  std::optional<std::int32_t> exit_code;
  std::string log_path;
  std::uint64_t size_bytes = 0;

  bool operator==(const LaunchLogSession&) const = default;
};

// Keys in any order, unknown keys skipped; id, started_at_ms, status,
// log_path and size_bytes required.
json::Result decode(const json::Value& v, LaunchLogSession& out);
// The compact front-end form (every key present, absent values null).
void write_json(json::Writer& w, const LaunchLogSession& session);
// The file form: pretty, two-space indent.
std::string launch_log_session_file_text(const LaunchLogSession& session);

// The display name's slug: ASCII letters lower-cased, digits kept, anything
// else "-", runs of "-" collapsed, "-" trimmed; "launch" when empty.
std::string launch_profile_slug(std::string_view display_name);
// "{ms}-{slug}".
std::string make_launch_session_id(std::uint64_t now_ms, std::string_view display_name);
// The current time in UNIX milliseconds (0 before 1970).
std::uint64_t unix_millis_now();

// ---- paths ------------------------------------------------------------------------

// Whether an id can name a session: a plain file name (not empty, not "." or
// "..", no "/", "\" or NUL).
bool is_valid_launch_session_id(std::string_view id);
// logs/launches/<id>.json; none for an id that names no session.
std::optional<std::filesystem::path> launch_log_session_path(const std::filesystem::path& data_dir,
                                                             std::string_view id);
// logs/launches/<id>.log (the id must be valid).
std::filesystem::path launch_log_file_path(const std::filesystem::path& data_dir,
                                           std::string_view id);
// logs/latest-launch.log
std::filesystem::path latest_launch_log_path(const std::filesystem::path& data_dir);
// A ".log" file directly inside logs/launches (lexically; no "..").
bool is_inside_launch_logs(const std::filesystem::path& data_dir,
                           const std::filesystem::path& path);

// Creates the path's parent folder with its ancestors; nothing to do without
// a parent. The I/O error's text.
std::expected<void, std::string> ensure_parent_dir(const std::filesystem::path& path);

// ---- the shared writer ---------------------------------------------------------------

// Replaces the secrets (the access token) in everything that reaches the logs.
inline constexpr std::string_view kHiddenSecretText = "[redacted]";

class LaunchLogFile;

// The session log and the mirror, open for writing under one mutex. Writes
// from different threads never interleave inside one call.
//
// The mirror (logs/latest-launch.log) belongs to the newest session: opening
// a writer truncates it and takes it over, and an older session's writes no
// longer reach it, so it never mixes two sessions' lines.
//
// A write that fails (a full disk) leaves its bytes out of that file; the
// next write that succeeds first notes the gap in a launcher line, so the log
// goes on once space is back and says what is missing.
class LaunchLogWriter {
 public:
  // Where a write comes from: the launcher's own lines or one of the game's
  // two output streams. Game output is written in the chunks it arrives in;
  // the writer only holds back a chunk's end while it could be the start of a
  // secret split over two reads.
  enum class Source { Launcher, GameStdout, GameStderr };

  // Opens (creating or truncating) the session log, then the mirror; the
  // first error's text (the first file is closed again).
  static std::expected<std::shared_ptr<LaunchLogWriter>, std::string> open(
      const std::filesystem::path& session_log, const std::filesystem::path& mirror);
  ~LaunchLogWriter();
  LaunchLogWriter(const LaunchLogWriter&) = delete;
  LaunchLogWriter& operator=(const LaunchLogWriter&) = delete;

  // Every later write shows kHiddenSecretText in place of this text (ignored
  // when shorter than 8 bytes, which cannot be a token).
  void add_secret(std::string secret);

  // Appends the bytes to the session log, then to the mirror while this
  // session owns it. "Launch log writer is unavailable" when the writer is
  // broken, else the first failed write's text (util::write_error_text); each
  // file notes its own gap. A launcher write first writes out whatever game
  // output was held back.
  std::expected<void, std::string> write(std::string_view bytes, Source source = Source::Launcher);
  // Writes out what was held back for a stream that has ended.
  std::expected<void, std::string> end_source(Source source);

 private:
  LaunchLogWriter() = default;
  std::expected<void, std::string> write_locked(std::string_view bytes);
  std::string redact(std::string_view bytes) const;
  std::size_t held_back_length(std::string_view bytes) const;

  std::mutex mutex_;
  std::unique_ptr<LaunchLogFile> log_;
  std::string mirror_key_;
  std::vector<std::string> secrets_;
  std::string pending_[3];
};

// ---- the live session ---------------------------------------------------------------

struct LiveLaunchLog {
  LaunchLogSession session;
  std::filesystem::path json_path;
  std::filesystem::path log_path;
  std::shared_ptr<LaunchLogWriter> writer;
};

// Creates the session of a launch: id from now and the display name, both
// logs opened (truncated), the record "launching" written. `secrets` are
// hidden in everything written to the logs. Errors: the folder's, the open's
// or the write's text (the empty log files stay).
std::expected<LiveLaunchLog, std::string> create_launch_log_session(
    const std::filesystem::path& data_dir, const storage::InstalledVersion& profile,
    std::vector<std::string> secrets = {});

// Appends bytes through the writer.
std::expected<void, std::string> write_launch_log(const LiveLaunchLog& live,
                                                  std::string_view bytes);
// "[Launcher] {message}\n"; a failed write is dropped.
void write_launcher_line(const LiveLaunchLog& live, std::string_view message);

// Status "running", size refreshed, json rewritten (the live record too).
std::expected<void, std::string> mark_launch_log_running(LiveLaunchLog& live);
// Writes a copy of the live record with the status, exit code, finished_at_ms
// = now and the current log size; the live record is unchanged. Ends the
// session's "open in this process" mark, so a later listing may treat it.
// A record that cannot be written (a full disk) is kept in memory and
// written by the next listing or read of the session that can write it.
std::expected<void, std::string> finish_launch_log_session(const LiveLaunchLog& live,
                                                           std::string_view status,
                                                           std::optional<std::int32_t> exit_code);

// The session was created by this process and not finished yet: it is
// launching or its game still runs.
bool is_launch_log_session_open(const std::filesystem::path& data_dir, std::string_view id);

// ---- stored sessions ------------------------------------------------------------------

// Writes the record (parent folder created), replacing the file.
std::expected<void, std::string> write_launch_log_session(const std::filesystem::path& json_path,
                                                          const LaunchLogSession& session);
// Reads a record: the I/O error's text, the reader's "{msg} at line L column
// C", or a refusal when its id or log_path name something outside
// logs/launches ("Launch log session names a file outside the launch logs
// folder: {}").
std::expected<LaunchLogSession, std::string> read_launch_log_session(
    const std::filesystem::path& data_dir, const std::filesystem::path& json_path);

// A "launching" or "running" session that is neither `live_id` nor open in
// this process becomes "interrupted": a recovery line appended to its log,
// finished_at_ms set when none, exit code none, size refreshed, json
// rewritten. Failures are ignored. A finished session whose final record
// could not be written gets that record (and the file too when it can be
// written now).
void recover_launch_log_session(const std::filesystem::path& data_dir,
                                const std::filesystem::path& json_path, LaunchLogSession& session,
                                const std::optional<std::string>& live_id);

// One listed session and the file it was read from.
struct ListedLaunchLog {
  LaunchLogSession session;
  std::filesystem::path json_path;
};
// Every readable session (recovered first), filtered by profile, sizes
// refreshed, newest first. No folder: empty. A folder that cannot be read:
// its I/O error's text.
std::expected<std::vector<ListedLaunchLog>, std::string> list_launch_log_files(
    const std::filesystem::path& data_dir, const std::optional<std::string>& profile_id,
    const std::optional<std::string>& live_id);
std::expected<std::vector<LaunchLogSession>, std::string> list_launch_log_sessions(
    const std::filesystem::path& data_dir, const std::optional<std::string>& profile_id,
    const std::optional<std::string>& live_id);

// Deletes the session read from `json_path`: its log (when it exists), then
// the json. A record that cannot be read deletes nothing.
std::expected<void, std::string> delete_launch_log_at(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& json_path);
// The same by id; an id that names no session fails like a missing file.
std::expected<void, std::string> delete_launch_log_files(const std::filesystem::path& data_dir,
                                                         std::string_view id);

inline constexpr std::uint64_t kDefaultLaunchLogReadBytes = 163840;
inline constexpr std::uint64_t kMinLaunchLogReadBytes = 8192;

struct LaunchLogContent {
  LaunchLogSession session;
  std::string content;  // valid UTF-8 (invalid sequences replaced)
  bool truncated = false;
};
// The session (recovered unless live) and the last `max_bytes` (raised to at
// least 8192; 163840 when none) of its log.
std::expected<LaunchLogContent, std::string> read_launch_log(
    const std::filesystem::path& data_dir, std::string_view id,
    std::optional<std::uint64_t> max_bytes, const std::optional<std::string>& live_id);
// {"session":…,"content":…,"truncated":…}
std::string launch_log_content_json(const LaunchLogContent& content);

// What the log holds past an offset the reader already has: the console
// appends it to the lines it shows instead of reading the whole tail again.
struct LaunchLogChunk {
  LaunchLogSession session;  // size_bytes: the log's length when it was read
  std::string content;     // valid UTF-8; a character the writer has not finished is left out
  std::uint64_t start = 0;  // the byte offset the content starts at
  std::uint64_t end = 0;    // the offset to ask from next time
};
// The bytes from `offset` to the end of the session's log; at most the last
// `max_bytes` (as read_launch_log limits them) of it, so `start` is past
// `offset` when more was written since. A log shorter than `offset` (written
// anew) is read from its start (within the same limit).
std::expected<LaunchLogChunk, std::string> read_launch_log_from(
    const std::filesystem::path& data_dir, std::string_view id, std::uint64_t offset,
    std::optional<std::uint64_t> max_bytes, const std::optional<std::string>& live_id);
// {"session":…,"content":…,"start":…,"end":…}
std::string launch_log_chunk_json(const LaunchLogChunk& chunk);

}  // namespace velmora::launch
