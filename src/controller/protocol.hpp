// The messages the phone page and the launcher exchange over the controller
// WebSocket, the controller state they carry, and their exact JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "util/json.hpp"

namespace velmora::controller {

// Button name → pressed. Names compare byte for byte; an absent name is not pressed.
using ButtonMap = std::unordered_map<std::string, bool>;

struct StickState {
  double x = 0;
  double y = 0;
};

struct GyroState {
  double x = 0;
  double y = 0;
  double z = 0;
};

struct ControllerPayload {
  StickState left;
  StickState right;
  ButtonMap buttons;
  GyroState gyro;
};

// The emulation's own record of the controller (same shapes, its own names).
struct StickInput {
  double x = 0;
  double y = 0;
};

struct GyroInput {
  double x = 0;
  double y = 0;
  double z = 0;
};

struct ControllerInput {
  StickInput left_stick;
  StickInput right_stick;
  ButtonMap buttons;
  GyroInput gyro;
};

namespace message {
struct Ready {
  std::string session;
};
struct Connected {
  std::string session;
};
struct State {
  std::string session;
  ControllerPayload payload;
  std::uint64_t timestamp = 0;
};
struct Ping {
  std::string session;
  std::uint64_t timestamp = 0;
};
struct Text {
  std::string session;
  std::string text;
  bool submit = false;
};
}  // namespace message

// Kinds in declaration order; "type" in JSON names the kind.
using ControllerMessage =
    std::variant<message::Ready, message::Connected, message::State, message::Ping, message::Text>;

// One message from one whole JSON text (white space around it allowed).
// Error: the reader's text.
std::expected<ControllerMessage, std::string> controller_message_from_json(std::string_view text);
// Compact JSON, "type" first, then the kind's fields in order.
std::string controller_message_to_json(const ControllerMessage& message);
std::string controller_payload_to_json(const ControllerPayload& payload);
ControllerInput controller_input_from_payload(const ControllerPayload& payload);

// Decoders used by the command reader (keys "left_stick", "right_stick",
// "buttons", "gyro"; all required) and by the message reader.
json::Result decode(const json::Value& v, ControllerInput& out);
json::Result decode(const json::Value& v, ControllerPayload& out);

}  // namespace velmora::controller
