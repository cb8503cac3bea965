// The restart after a self-update and the guard that watches it; the health
// hand-shake by which the new program says that it started, or that it is
// closing on request before it did.
//
// Restart: the launcher process execs its own (old) program file in guard
// mode, keeping its process id, its arguments and its standard streams. The
// guard starts the new program as its child with the same arguments, the
// same standard streams and the environment variable
// VELMORA_UPDATE_HEALTH_FD=<n>, where descriptor n is the write end of a
// pipe. Once its start-up has finished the new program writes the line
// "healthy\n" to descriptor n and closes it. Then the guard records the
// release as kept, removes "<folder>.old", lets the update lock go, and stays
// the new program's parent:
// it passes on SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 and ends
// with the new program's exit code (or its signal), also when it reported and
// exited at once. If the new program exits without having reported, or
// writes nothing within 60 s (VELMORA_UPDATE_HEALTH_TIMEOUT_MS),
// the guard stops it, puts the old folder back, records the failure beside
// the folder and execs the old program with the same arguments. A new
// program closed on request before it reported (its window closed, its input
// ended, SIGTERM or SIGINT) writes "closing\n" first: the guard puts the old
// folder back, records nothing, starts nothing and ends as the child did.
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
inline constexpr std::string_view kClosingLine = "closing\n";

// The health wait in force: VELMORA_UPDATE_HEALTH_TIMEOUT_MS (a whole number
// of milliseconds above 0) or 60 s.
std::chrono::milliseconds update_health_timeout();
// How long a silent new program gets between SIGTERM and SIGKILL: a twelfth
// of the health wait (5 s of the default 60 s), at least 1 s.
std::chrono::milliseconds update_kill_grace(std::chrono::milliseconds health_timeout);

// Execs the running program file (/proc/self/exe) in guard mode; every
// descriptor but the standard three and the lock is closed on exec, and the
// signals the guard passes on are blocked in the calling thread first, so
// that one sent meanwhile waits for the guard. Answers only on failure (also
// when the launcher began to end first), with everything as it was.
std::expected<void, std::string> restart_into_update_guard(const std::filesystem::path& program,
                                                           const RestartPlan& plan);

// The shell that owns the standard streams hands them over to the program
// the restart execs: it stops taking input and waits for its calls to be
// answered, flushes its output and keeps it locked; it answers what undoes
// that when the exec fails, or nothing when the launcher is ending (its
// input ended, or the exit was announced) before the hand-over was done.
// Without one, standard output is only flushed.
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
// report_update_closing() writes "closing\n" instead: the launcher ends on
// request before it said that it started.
void take_update_health_channel();
void report_update_health();
void report_update_closing();

}  // namespace velmora::update
