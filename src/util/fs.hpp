// File helpers: I/O error texts, whole-file reads, atomic store writes,
// joining outside names onto a folder without escaping it, and whole reads
// and writes on descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::util {

// "{OS message} (os error {code})" for operating-system errors, else the
// error's own message.
std::string io_error_text(const std::error_code& ec);
// The same for an errno value.
std::string io_error_text(int errno_value);

// The launcher's words for a write under `where` that failed because its disk
// is full or mounted read-only, naming the folder so the player knows what to
// free or fix; none for every other error.
std::optional<std::string> disk_problem_text(const std::filesystem::path& where, int errno_value);
// The text of a failed write under `where`: the disk words above where they
// apply, else io_error_text.
std::string write_error_text(const std::filesystem::path& where, int errno_value);
std::string write_error_text(const std::filesystem::path& where, const std::error_code& ec);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes to a temporary file in the same folder, flushes it to disk and
// renames it over `path`. Writers of the same path in this process are
// serialised by one mutex per path. The folder must exist.
// mode: permission bits of the new file (0600 for files holding secrets).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content, unsigned mode = 0644);

// Copies `from` to `to` the way write_file_atomic writes: into a temporary
// file beside `to`, every write checked, flushed to disk and renamed over
// `to` only when every byte of `from` is in it. On failure `to` is as it was
// and nothing of the copy is left; a write that fails for a full or
// read-only disk says so (write_error_text), naming the folder of `to`.
std::expected<void, std::string> copy_file_checked(const std::filesystem::path& from,
                                                   const std::filesystem::path& to,
                                                   unsigned mode = 0644);

// Whether `file` is a regular file (not a link) as long as `like`: a copy
// that a cut-short run left behind is not taken as whole.
bool same_size_file(const std::filesystem::path& file, const std::filesystem::path& like);

// Removes the temporary files of write_file_atomic and copy_file_checked in
// `dir` (not below it) whose writing process no longer runs: what a crash or
// kill left behind.
// A writer counts as gone when no process has its id, when that process is a
// zombie, or when it started after the file was last written (a reused id).
// Files of running writers and every other file are left alone. Returns
// how many were removed; a folder that cannot be read counts as none.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

// Whether the process of this id no longer runs: no such process, or a
// zombie; with `written_at` (seconds since the epoch at which its work was
// last written) also a process that started after that, holding a reused id.
// One of another user is alive.
bool process_is_gone(pid_t pid, std::optional<double> written_at = std::nullopt);

std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);

// The lock that serialises whole read-modify-write cycles of one store file in
// this process. Recursive, so a change may save through the same store.
std::recursive_mutex& store_lock(const std::filesystem::path& file);

// Joins a relative path from outside (a document, an archive entry, the page)
// onto `base`. Accepts only plain components separated by '/' or '\'; "."
// components and one trailing separator are ignored. Refuses empty text,
// absolute paths, drive prefixes ("C:"), "..", empty inner components and NUL.
std::expected<std::filesystem::path, std::string> safe_join(const std::filesystem::path& base,
                                                            std::string_view relative);

// Reads exactly `size` bytes from a descriptor (a socket or a pipe), going
// on after interruptions; an end before that fails with `end_text`.
std::expected<void, std::string> read_exact(int fd, char* data, std::size_t size,
                                            std::string_view end_text);

// Sends every byte over a socket, going on after interruptions; a closed
// peer fails with the error text rather than a SIGPIPE.
std::expected<void, std::string> send_all(int fd, std::string_view bytes);

}  // namespace velmora::util
