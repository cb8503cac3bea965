/*
 * Translates controller messages between JSON text and the message variant, and copies a payload
 * into the emulation's own record. Reading parses the text into a value tree, picks the variant's
 * alternative from its tag, then registers that alternative's fields with a StructReader that
 * fills them in place. Writing visits the variant and sends the same fields through a
 * json::Writer.
 */
#include "controller/protocol.hpp"

#include <array>
#include <utility>

namespace velmora::controller {

namespace {

using json::Kind;
using json::Result;
using json::StructReader;
using json::Value;

// The position is the variant's index: writing looks the name up by msg.index(), and kind_from
// turns a position back into an alternative. A new kind needs the same place here and in the
// variant, and a case in the switch.
constexpr std::array<std::string_view, 5> kKindNames = {"ready", "connected", "state", "ping",
                                                        "text"};

// out is emptied first, so no earlier name survives. A value that fails to decode ends the loop
// with the entries before it already stored.
Result decode_buttons(const Value& v, ButtonMap& out) {
  if (v.kind != Kind::Object) return json::invalid_type(v, "a map");
  out.clear();
  for (const auto& m : v.members) {
    bool pressed = false;
    if (auto e = json::decode(m.value, pressed)) return e;
    out[m.key] = pressed;  // a repeated name: the later entry wins
  }
  return std::nullopt;
}

// A template because StickState and StickInput are separate types with the same fields.
template <class Stick>
Result decode_stick(const Value& v, Stick& out, const char* name) {
  StructReader r(name);
  r.required("x", out.x).required("y", out.y).allow_array();
  return r.read(v);
}

template <class Gyro>
Result decode_gyro(const Value& v, Gyro& out, const char* name) {
  StructReader r(name);
  r.required("x", out.x).required("y", out.y).required("z", out.z).allow_array();
  return r.read(v);
}

std::string kind_list() {
  std::string out;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('`');
    out.append(kKindNames[i]);
    out.push_back('`');
  }
  return out;
}

// The kind's fields after "type", registered in declaration order.
void register_fields(StructReader& r, ControllerMessage& msg) {
  // The visit binds m to the alternative msg holds now, so the kind has to be chosen before this
  // call. The reader keeps references into m: msg must stay alive and keep its alternative until
  // the read is done.
  std::visit(
      [&r](auto& m) {
        using M = std::decay_t<decltype(m)>;
        r.required("session", m.session);
        if constexpr (std::is_same_v<M, message::State>) {
          r.custom("payload", true, [&m](const Value& v) { return decode(v, m.payload); });
          r.required("timestamp", m.timestamp);
        } else if constexpr (std::is_same_v<M, message::Ping>) {
          r.required("timestamp", m.timestamp);
        } else if constexpr (std::is_same_v<M, message::Text>) {
          r.required("text", m.text);
          // Registered as not required; a Text starts with submit false, so leaving the key out
          // means false.
          r.custom("submit", false, [&m](const Value& v) { return json::decode(v, m.submit); });
        }
      },
      msg);
}

// Returns an alternative with default fields; only its type counts until the reader fills it.
std::expected<ControllerMessage, json::Error> kind_from(const Value& tag) {
  if (tag.kind != Kind::String)
    return std::unexpected(json::invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (tag.s != kKindNames[i]) continue;
    switch (i) {
      case 0: return message::Ready{};
      case 1: return message::Connected{};
      case 2: return message::State{};
      case 3: return message::Ping{};
      // Only index 4, "text", gets here, as the table has five names.
      default: return message::Text{};
    }
  }
  std::string message = "unknown variant `";
  message.append(tag.s).append("`, expected one of ").append(kind_list());
  return std::unexpected(json::Error{std::move(message), tag.end});
}

Result decode_message(const Value& v, ControllerMessage& out) {
  if (v.kind == Kind::Array) {
    if (v.items.empty()) return json::Error{"missing field `type`", v.end};
    auto kind = kind_from(v.items.front());
    if (!kind) return kind.error();
    out = std::move(*kind);
    StructReader r("ControllerMessage");
    register_fields(r, out);
    r.allow_array();
    // In the array form the tag is the first item and the fields follow without names, so their
    // order must be that of register_fields. For example ["ping","s1",5] leaves ["s1",5] for
    // session and timestamp.
    Value rest = Value::array({v.items.begin() + 1, v.items.end()});
    // The rebuilt array was not parsed from the text, so it borrows the end position of the
    // original for errors.
    rest.end = v.end;
    return r.read(rest);
  }
  if (v.kind != Kind::Object)
    return json::invalid_type(v, "internally tagged enum ControllerMessage");
  const Value* tag = v.find("type");
  if (tag == nullptr) return json::Error{"missing field `type`", v.end};
  auto kind = kind_from(*tag);
  if (!kind) return kind.error();
  out = std::move(*kind);
  StructReader r("ControllerMessage");
  // "type" is a key of its own: repeating it rejects the message like any field.
  r.custom("type", true, [](const Value&) -> Result { return std::nullopt; });
  register_fields(r, out);
  return r.read(v);
}

// Uses the keys the payload decoder requires, "left" and "right", not the "left_stick" and
// "right_stick" of ControllerInput. Buttons come out in the unordered map's order, which is not
// fixed.
void write_payload(json::Writer& w, const ControllerPayload& p) {
  w.begin_object();
  w.key("left").begin_object().field("x", p.left.x).field("y", p.left.y).end_object();
  w.key("right").begin_object().field("x", p.right.x).field("y", p.right.y).end_object();
  w.key("buttons").begin_object();
  for (const auto& [name, pressed] : p.buttons) w.field(name, pressed);
  w.end_object();
  w.key("gyro").begin_object();
  w.field("x", p.gyro.x).field("y", p.gyro.y).field("z", p.gyro.z);
  w.end_object();
  w.end_object();
}

}  // namespace

// The callbacks write straight into out, so a failed read can leave it partly filled.
Result decode(const Value& v, ControllerPayload& out) {
  StructReader r("ControllerPayload");
  r.custom("left", true,
           [&out](const Value& x) { return decode_stick(x, out.left, "StickState"); });
  r.custom("right", true,
           [&out](const Value& x) { return decode_stick(x, out.right, "StickState"); });
  r.custom("buttons", true, [&out](const Value& x) { return decode_buttons(x, out.buttons); });
  r.custom("gyro", true, [&out](const Value& x) { return decode_gyro(x, out.gyro, "GyroState"); });
  r.allow_array();
  return r.read(v);
}

Result decode(const Value& v, ControllerInput& out) {
  StructReader r("ControllerInput");
  r.custom("left_stick", true,
           [&out](const Value& x) { return decode_stick(x, out.left_stick, "StickInput"); });
  r.custom("right_stick", true,
           [&out](const Value& x) { return decode_stick(x, out.right_stick, "StickInput"); });
  r.custom("buttons", true, [&out](const Value& x) { return decode_buttons(x, out.buttons); });
  r.custom("gyro", true, [&out](const Value& x) { return decode_gyro(x, out.gyro, "GyroInput"); });
  r.allow_array();
  return r.read(v);
}

// Decodes into a local message, so a failure in either step returns only its error text and no
// half-filled message.
std::expected<ControllerMessage, std::string> controller_message_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  ControllerMessage out;
  if (auto e = decode_message(*parsed, out)) return std::unexpected(e->text());
  return out;
}

std::string controller_payload_to_json(const ControllerPayload& payload) {
  json::Writer w;
  write_payload(w, payload);
  return w.take();
}

std::string controller_message_to_json(const ControllerMessage& msg) {
  json::Writer w;
  w.begin_object();
  w.field("type", kKindNames[msg.index()]);
  std::visit(
      [&w](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        w.field("session", m.session);
        if constexpr (std::is_same_v<M, message::State>) {
          w.key("payload");
          write_payload(w, m.payload);
          w.field("timestamp", m.timestamp);
        } else if constexpr (std::is_same_v<M, message::Ping>) {
          w.field("timestamp", m.timestamp);
        } else if constexpr (std::is_same_v<M, message::Text>) {
          w.field("text", m.text).field("submit", m.submit);
        }
      },
      msg);
  w.end_object();
  return w.take();
}

// Copied member by member, since the stick and gyro types of the two records are distinct types;
// only ButtonMap is common to both.
ControllerInput controller_input_from_payload(const ControllerPayload& p) {
  return ControllerInput{
      {p.left.x, p.left.y}, {p.right.x, p.right.y}, p.buttons, {p.gyro.x, p.gyro.y, p.gyro.z}};
}

}  // namespace velmora::controller
