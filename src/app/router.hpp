// The command router: finds a front-end command by its exact name and runs it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/command.hpp"
#include "app/managed_states.hpp"
#include "util/json.hpp"

namespace velmora::app {

using CommandHandler = void (*)(CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;  // nullptr: the command is not part of this build
  bool task;               // runs on the asynchronous runtime
};

// The table entry for a name, by length then bytes; no allocation.
const CommandEntry* find_command(std::string_view name);

// The shell's command handler. false: no command has this name; the call is
// left unanswered for the shell to reject.
bool dispatch_command(CommandCall& call);

// ---- argument reading ------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);

// Looks a key up in the call's payload: the value, nothing (absent, or not an
// object), or the bytes-payload error.
std::expected<const json::Value*, std::string> payload_value(const CommandCall& call,
                                                             std::string_view key);

template <class T>
std::expected<T, std::string> required_arg(const CommandCall& call, std::string_view key) {
  auto found = payload_value(call, key);
  if (!found) return std::unexpected(invalid_args_text(key, call.name, found.error()));
  if (*found == nullptr) {
    return std::unexpected(invalid_args_text(
        key, call.name, "command " + call.name + " missing required key " + std::string(key)));
  }
  T out{};
  if (auto e = decode(**found, out)) {
    return std::unexpected(invalid_args_text(key, call.name, e->message));
  }
  return out;
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const CommandCall& call,
                                                          std::string_view key) {
  auto found = payload_value(call, key);
  if (!found) return std::unexpected(invalid_args_text(key, call.name, found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  T out{};
  if (auto e = decode(**found, out)) {
    return std::unexpected(invalid_args_text(key, call.name, e->message));
  }
  return std::optional<T>(std::move(out));
}

// ---- answering ----------------------------------------------------------------------

inline void respond_null(CommandCall& call) { call.responder->resolve("null"); }
inline void respond_error(CommandCall& call, std::string message) {
  call.responder->reject(std::move(message));
}
inline void respond_json(CommandCall& call, std::string json_text) {
  call.responder->resolve(std::move(json_text));
}

}  // namespace velmora::app
