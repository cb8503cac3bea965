/*
 * Checks the JSON messages exchanged with the controller page in both directions. Text is parsed
 * into one of several message types, or refused with a non-empty error, and messages are written
 * back as compact JSON with a fixed key order. The last test joins the two and converts the
 * payload that comes back into the ControllerInput used by the emulation.
 */
#include "controller/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::controller {
namespace {

// Spliced into larger messages as raw text. The whole number -1 is deliberate: it must be read as
// the double -1.0.
constexpr const char* kPayload =
    R"({"left":{"x":0.5,"y":-1},"right":{"x":0,"y":0},"buttons":{"A":true},"gyro":{"x":0,"y":0,"z":0}})";

TEST(ControllerProtocolTest, ReadsEachKindAndDefaultsSubmit) {
  auto text = controller_message_from_json(R"({"type":"text","session":"s","text":"hi"})");
  ASSERT_TRUE(text) << text.error();
  auto* t = std::get_if<message::Text>(&*text);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, "hi");
  // Submit may be left out and is then false.
  EXPECT_FALSE(t->submit);

  // The kind comes last here, after the fields that depend on it, so a reader may not count on
  // seeing it first. Blanks around the object are allowed.
  auto state = controller_message_from_json(std::string(R"(  {"session":"s","payload":)") +
                                            kPayload + R"(,"timestamp":7,"type":"state"} )");
  ASSERT_TRUE(state) << state.error();
  auto* s = std::get_if<message::State>(&*state);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->timestamp, 7u);
  EXPECT_EQ(s->payload.left.y, -1.0);
  EXPECT_TRUE(s->payload.buttons.at("A"));

  // A message may also come as an array: the kind, then its fields in order.
  auto ping = controller_message_from_json(R"(["ping","s",18446744073709551615])");
  ASSERT_TRUE(ping) << ping.error();
  // The largest 64-bit unsigned value. Passing it through a double would round it up to 2 to the
  // power 64, so it has to be read as an integer.
  EXPECT_EQ(std::get<message::Ping>(*ping).timestamp, 18446744073709551615ull);
}

TEST(ControllerProtocolTest, RejectsWhatThePageMustNotSend) {
  const std::string payload = kPayload;
  // The less obvious ones: submit may be absent but not null, 1e3 is a whole number but not
  // written as an integer, a repeated field is refused even when both values agree, and a button
  // must be true or false, not 1. Text after the closing brace and an array that is too short are
  // refused as well.
  const char* rejected[] = {
      R"({"type":"text","session":"s","text":"hi","submit":null})",
      R"({"type":"Ping","session":"s","timestamp":1})",
      R"({"type":"pong","session":"s","timestamp":1})",
      R"({"session":"s","timestamp":1})",
      R"({"type":"ping","session":"s","timestamp":1.5})",
      R"({"type":"ping","session":"s","timestamp":-1})",
      R"({"type":"ping","session":"s","timestamp":1e3})",
      R"({"type":"ping","session":"s","session":"t","timestamp":1})",
      R"({"type":"ping","type":"ping","session":"s","timestamp":1})",
      R"({"type":"ping","session":"s","timestamp":1} x)",
      R"({"type":"ready"})",
      R"({"type":"state","session":"s","timestamp":1,"payload":{"left":{"x":0,"y":0},"right":{"x":0,"y":0},"buttons":{}}})",
      R"({"type":"state","session":"s","timestamp":1,"payload":{"left":{"x":0},"right":{"x":0,"y":0},"buttons":{},"gyro":{"x":0,"y":0,"z":0}}})",
      R"({"type":"state","session":"s","timestamp":1,"payload":{"left":{"x":0,"y":0},"right":{"x":0,"y":0},"buttons":{"A":1},"gyro":{"x":0,"y":0,"z":0}}})",
      R"(["ping","s"])",
      "not json",
  };
  for (const char* text : rejected) {
    auto out = controller_message_from_json(text);
    EXPECT_FALSE(out) << text;
    // The error exists only on failure, so it is read only then, and the loop can go on to the
    // next text.
    if (!out) {
      EXPECT_FALSE(out.error().empty());
    }
  }
}

TEST(ControllerProtocolTest, IgnoresUnknownKeysAndLaterButtonWins) {
  // Unknown keys are skipped at each level: in the message, in the payload and inside a stick.
  // Buttons are map entries and not fixed fields, so a repeated name is accepted and its last
  // value counts.
  auto msg = controller_message_from_json(
      R"({"extra":[1,2],"type":"state","session":"s","timestamp":0,"payload":{"left":{"x":1,"y":0,"w":9},"right":{"x":0,"y":0},"buttons":{"A":true,"A":false},"gyro":{"x":0,"y":0,"z":0},"more":{}}})");
  ASSERT_TRUE(msg) << msg.error();
  const auto& p = std::get<message::State>(*msg).payload;
  EXPECT_EQ(p.left.x, 1.0);
  EXPECT_FALSE(p.buttons.at("A"));
}

TEST(ControllerProtocolTest, WritesCompactOrderedJson) {
  EXPECT_EQ(controller_message_to_json(message::Ready{"abc"}),
            R"({"type":"ready","session":"abc"})");
  EXPECT_EQ(controller_message_to_json(message::Ping{"a\"b", 5}),
            R"({"type":"ping","session":"a\"b","timestamp":5})");
  EXPECT_EQ(controller_message_to_json(message::Text{"s", "hi", true}),
            R"({"type":"text","session":"s","text":"hi","submit":true})");
  ControllerPayload p;
  p.left = {1, 0};
  p.right = {-0.5, 0.1};
  // JSON has no infinity, so the writer puts null in its place.
  p.gyro = {std::numeric_limits<double>::infinity(), 0, 2};
  // Doubles keep a decimal point even when whole, as in 1.0, while the integer timestamp below is
  // written as plain 9.
  EXPECT_EQ(
      controller_payload_to_json(p),
      R"({"left":{"x":1.0,"y":0.0},"right":{"x":-0.5,"y":0.1},"buttons":{},"gyro":{"x":null,"y":0.0,"z":2.0}})");
  EXPECT_EQ(controller_message_to_json(message::State{"s", p, 9}),
            std::string(R"({"type":"state","session":"s","payload":)") +
                controller_payload_to_json(p) + R"(,"timestamp":9})");
}

TEST(ControllerProtocolTest, RoundTripsAndConvertsToInput) {
  ControllerPayload p;
  p.left = {0.1, -0.2};
  p.right = {0.3, 0.4};
  p.buttons = {{"RT", true}, {"B", false}};
  p.gyro = {0.5, 0.6, 0.7};
  // The values are compared for exact equality, so the writer must put out enough digits for 0.1
  // or -0.2 to come back as the same double.
  auto back = controller_message_from_json(controller_message_to_json(message::State{"s", p, 3}));
  ASSERT_TRUE(back) << back.error();
  const auto& q = std::get<message::State>(*back).payload;
  EXPECT_EQ(q.left.y, -0.2);
  // A released button survives the trip as an entry with false; it is not dropped from the map.
  EXPECT_EQ(q.buttons, p.buttons);
  const ControllerInput in = controller_input_from_payload(q);
  EXPECT_EQ(in.left_stick.x, 0.1);
  EXPECT_EQ(in.right_stick.y, 0.4);
  EXPECT_EQ(in.gyro.z, 0.7);
  EXPECT_EQ(in.buttons, p.buttons);
}

}  // namespace
}  // namespace velmora::controller
