// The one record of a self-update's state, the locks on the program folder,
// the swap of the folder and the recovery at start.
//
// Beside the program folder "<parent>/<name>": the record
// "<parent>/.<name>.update-state", the lock file "<parent>/.<name>.update-lock",
// the folder an update replaced "<parent>/<name>.old", unpacking folders
// ".<name>.staging-XXXXXX" and downloads ".<name>.download-XXXXXX".
//
// The record moves through its states under the update lock: "swapping"
// (written and synced before the first rename of the swap), "trial" (the
// guard starts the new program), "kept" (the new program said that it
// started: "<folder>.old" is removed, then the record) and "failed" (a
// release that did not start or a refused package, with its words and
// whether a start has said them).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

enum class UpdateState { Swapping, Trial, Kept, Failed };

struct StateRecord {
  UpdateState state = UpdateState::Swapping;
  std::string version{};           // the release
  std::string previous_version{};  // the version it replaced
  std::string old_folder{};        // the replaced folder's identity (folder_identity)
  std::string error{};             // failed: the words
  bool said = false;               // failed: a start has shown them
};

std::filesystem::path update_state_path(const std::filesystem::path& folder);
std::filesystem::path update_lock_path(const std::filesystem::path& folder);
// "<folder>.old": the folder an update replaced.
std::filesystem::path previous_program_folder(const std::filesystem::path& folder);

std::optional<StateRecord> read_update_state(const std::filesystem::path& folder);
// Replaced whole, synced with the folder that holds it.
std::expected<void, std::string> write_update_state(const std::filesystem::path& folder,
                                                    const StateRecord& record);
// `before` back in place, or no record when there was none.
void put_back_update_state(const std::filesystem::path& folder,
                           const std::optional<StateRecord>& before);
// The device and inode of a folder ("2049:1234"), which a rename keeps;
// empty when it is missing.
std::string folder_identity(const std::filesystem::path& folder);

// "The update to 1.7.0 did not start (exit code 1); the launcher went back
// to 1.6.2."
std::string update_did_not_start_text(std::string_view version, std::string_view reason,
                                      std::string_view previous_version);

// Locks: byte ranges of the lock file owned by an open file description
// (never flock, whose emulation on NFS and SMB is a byte-range lock of the
// whole file). Byte 0 is held shared by every running launcher of the folder
// and taken alone by the update before its swap; byte 1 is held by the one
// updater from its first write to the restart, and by the guard until the
// trial has ended. Closing the descriptor lets go.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(int fd) : fd_(fd) {}
  UpdateLock(UpdateLock&& other) noexcept;
  UpdateLock& operator=(UpdateLock&& other) noexcept;
  ~UpdateLock();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
// Without waiting: kUpdateAlreadyInstalling when another updater holds it.
std::expected<UpdateLock, std::string> acquire_update_lock(const std::filesystem::path& folder);
// Taken at start for the folder of the launcher's program when an update
// could replace that folder. While an update swaps the folder the start
// goes on, and the lock is taken once the swap is done.
void hold_program_folder_lock();
// The update's turn: true once this launcher holds byte 0 alone (no other
// launcher runs from the folder), false while others do.
std::expected<bool, std::string> lock_program_folder_exclusively(
    const std::filesystem::path& folder);
// Back to a shared hold after an update that did not go in.
void share_program_folder_lock(const std::filesystem::path& folder);

// The unpacked, checked release `staging` takes the program folder's place
// and the old one is kept as "<folder>.old"; the record "swapping" of
// `version` is written first. At every moment one of the two names holds
// the old version whole; a step that fails undoes the steps before it and
// puts `before` back as the record.
std::expected<void, std::string> swap_in_release(const std::filesystem::path& folder,
                                                 const std::filesystem::path& staging,
                                                 const std::string& version,
                                                 const std::optional<StateRecord>& before);
// The old folder back in place, the new one removed. A failed swap-back
// answers both texts.
std::expected<void, std::string> restore_program_folder(const std::filesystem::path& folder);
// Tests: swap as on a file system without a one-step exchange, and/or let
// the n-th rename (1-based, counted from the call) fail with EIO.
struct SwapFaults {
  bool no_exchange = false;
  int failing_rename = 0;
  int second_failing_rename = 0;
};
void set_swap_faults_for_tests(std::optional<SwapFaults> faults);

// The one recovery pass, at start before the window module is loaded and
// only while no updater or guard holds the lock:
// - started from "<folder>.old" or a staging folder while "<folder>" is
//   missing (a crash between the two renames of a swap): that folder is
//   renamed back to "<folder>";
// - staging folders and downloads beside the folder are removed;
// - "swapping" or "trial": the old folder goes back when it is a whole
//   program folder, the failure is recorded with its words and the old
//   program is exec'd with `argv`;
// - "kept": the removal of "<folder>.old" is finished, the release stays.
// A "<folder>.old" that is no whole program folder is never put back: it is
// removed and the current folder stays. `running` is the folder of the
// running program; without `argv` nothing is exec'd (tests).
void recover_update(const std::filesystem::path& running, char** argv);

}  // namespace velmora::update
