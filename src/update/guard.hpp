// The restart after a self-update and the guard that watches it; the health
// hand-shake by which the new program says that it started; the start-up
// repair of a swap that a crash cut short.
//
// Restart: the launcher process execs its own (old) program file in guard
// mode, keeping its process id, its arguments and its standard streams. The
// guard starts the new program as its child with the same arguments, the
// same standard streams and the environment variable
// VELMORA_UPDATE_HEALTH_FD=<n>, where descriptor n is the write end of a
// pipe. Once its start-up has finished the new program writes the line
// "healthy\n" to descriptor n and closes it. Then the guard removes
// "<folder>.old", lets the update lock go, and stays the new program's parent:
// it passes on SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 and ends
// with the new program's exit code (or its signal), also when it reported and
// exited at once. If the new program exits without having reported, or
// writes nothing within 60 s (VELMORA_UPDATE_HEALTH_TIMEOUT_MS),
// the guard stops it, puts the old folder back, records the failure beside
// the folder and execs the old program with the same arguments. While the
// trial lasts, "<parent>/.<name>.update-trial" says which release is on trial.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/package.hpp"

namespace velmora::update {

inline constexpr std::string_view kUpdateGuardArgument = "--update-guard";
inline constexpr const char* kHealthFdVariable = "VELMORA_UPDATE_HEALTH_FD";
inline constexpr const char* kHealthTimeoutVariable = "VELMORA_UPDATE_HEALTH_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultHealthTimeout{60'000};
inline constexpr std::string_view kHealthyLine = "healthy\n";

// The health wait in force: VELMORA_UPDATE_HEALTH_TIMEOUT_MS (a whole number
// of milliseconds above 0) or 60 s.
std::chrono::milliseconds update_health_timeout();
// How long a silent new program gets between SIGTERM and SIGKILL: a twelfth
// of the health wait (5 s of the default 60 s), at least 1 s.
std::chrono::milliseconds update_kill_grace(std::chrono::milliseconds health_timeout);

// "The update to 1.7.0 did not start (exit code 1); the launcher went back
// to 1.6.2."
std::string update_did_not_start_text(std::string_view version, std::string_view reason,
                                      std::string_view previous_version);

// Execs the running program file (/proc/self/exe) in guard mode; every
// descriptor but the standard three and the lock is closed on exec. Answers
// only on failure, with the descriptors as they were.
std::expected<void, std::string> restart_into_update_guard(const std::filesystem::path& program,
                                                           const RestartPlan& plan);

// The shell that owns the standard streams hands them over to the program
// the restart execs: it stops taking input and waits for its calls to be
// answered, flushes its output and keeps it locked; it answers what undoes
// that when the exec fails. Without one, standard output is only flushed.
using RestartHandover = std::function<std::function<void()>()>;
void set_restart_handover(RestartHandover handover);

// argv[1] is kUpdateGuardArgument.
bool is_update_guard_call(int argc, char** argv);
// The guard's whole life; answers the exit code of the process.
int run_update_guard(int argc, char** argv);

// The new program's side: takes the descriptor named by
// VELMORA_UPDATE_HEALTH_FD (unsets the variable, closes it on exec), once at
// the very start; report_update_health() writes "healthy\n" to it and closes
// it (only the first call does anything, and nothing without a guard).
void take_update_health_channel();
void report_update_health();

// Before anything else runs: a launcher started from "<folder>.old" (or a
// staging folder) while "<folder>" is missing, as a crash between the two
// renames of a swap leaves it, renames its own folder back to "<folder>".
// Nothing happens while another updater holds the lock.
void restore_missing_program_folder();
// Before anything else runs, after restore_missing_program_folder: a trial
// record that no guard holds the lock for (the guard was killed, the machine
// lost power) is a failed trial. The old folder goes back, the failure is
// recorded with its words and the old program is exec'd with `argv`; answers
// only when there was nothing to do or the exec failed.
void recover_interrupted_update_trial(char** argv);
// The staging folders and downloads that a crash left beside `folder`,
// removed while no updater holds the lock. "<folder>.old" is kept.
void remove_stale_update_files(const std::filesystem::path& folder);

}  // namespace velmora::update
