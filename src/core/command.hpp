// One front-end call as a shell hands it to the command router, and what a
// command needs to read its arguments and answer.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora::core {

class AppHandle;

// A call's arguments: normally a JSON value (an object of camelCase keys),
// or a raw byte body, which commands with JSON arguments refuse.
struct Payload {
  bool is_bytes = false;
  json::Value value = json::Value::object();
  std::string bytes;
};

// Answers a call exactly once; later answers are ignored.
class Responder {
 public:
  // ok = true: `text` is the compact JSON result. ok = false: `text` is the
  // error message (the shell sends it as a JSON string).
  using Fn = std::function<void(bool ok, std::string text)>;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string message) { answer(false, std::move(message)); }
  bool answered() const { return done_.load(); }

 private:
  void answer(bool ok, std::string text) {
    if (done_.exchange(true)) return;
    fn_(ok, std::move(text));
  }
  Fn fn_;
  std::atomic<bool> done_{false};
};

struct CommandCall {
  std::string name;
  Payload payload;
  std::shared_ptr<Responder> responder;
  AppHandle* app = nullptr;
};

// The shell's rejection for a name that no command has.
inline std::string command_not_found_text(const std::string& name) {
  return "Command " + name + " not found";
}

using CommandHandler = void (*)(CommandCall& call);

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

}  // namespace velmora::core
