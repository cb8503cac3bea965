// One front-end call as a shell hands it to the command router.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "util/json.hpp"

namespace velmora::app {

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

}  // namespace velmora::app
