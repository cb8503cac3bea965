/*
 * Words the argument errors and finds the raw values that required_arg and optional_arg decode.
 */
#include "core/command.hpp"

namespace velmora::core {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += message;
  return out;
}

std::expected<const json::Value*, std::string> payload_value(const CommandCall& call,
                                                             std::string_view key) {
  // A bytes payload is an error even for optional arguments.
  if (call.payload.is_bytes) {
    return std::unexpected("command " + call.name + " expected a value for key " +
                           std::string(key) + " but the IPC call used a bytes payload");
  }
  // Null is no error here: required_arg rejects it, optional_arg returns an empty optional.
  if (!call.payload.value.is_object()) return nullptr;
  return call.payload.value.find(key);
}

}  // namespace velmora::core
