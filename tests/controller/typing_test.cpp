/*
 * Checks what typing a text into the game sends, as one ordered log of key events and pauses. The
 * fixture swaps the input sink, the sleeper and the focus gate for closures that write to the log
 * or read a flag, so pauses are recorded instead of waited for. Each test calls
 * type_controller_text and compares the whole log, which pins the order as well as the content.
 * The hooks and the exit flag are process-wide, so they are put back after each test.
 */
#include "controller/typing.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "controller/emulation.hpp"
#include "core/process_flags.hpp"
#include "platform/platform.hpp"

namespace velmora::controller {
namespace {

using platform::InputEvent;

// The pauses and events in the order they happened: "+c"/"-c" for a typed
// character's press and release, "E"/"e" for Enter, "6" or "40" for a pause.
class TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::APP_EXITING.store(false);
    platform::set_input_sink_for_tests([this](const InputEvent& e) {
      std::lock_guard lock(mutex_);
      // A Unicode event carries the code point itself in scan, so pressing "a" logs "+97".
      if (e.flags & platform::kKeyUnicode) {
        log_.push_back(std::string((e.flags & platform::kKeyUp) ? "-" : "+") +
                       std::to_string(e.scan));
      } else {
        EXPECT_EQ(e.scan, 0x1Cu);
        log_.push_back((e.flags & platform::kKeyUp) ? "e" : "E");
      }
    });
    set_typing_sleeper_for_tests([this](std::chrono::milliseconds ms) {
      std::lock_guard lock(mutex_);
      log_.push_back(std::to_string(ms.count()));
    });
    set_input_gate([this] { return focused_; });
  }
  void TearDown() override {
    // The closures capture this fixture, so they must be gone before it is destroyed.
    platform::set_input_sink_for_tests(nullptr);
    set_typing_sleeper_for_tests(nullptr);
    set_input_gate(nullptr);
    core::APP_EXITING.store(false);
  }
  bool focused_ = true;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(TypingTest, TypesCharactersThenEnter) {
  // Tab and newline are dropped and leave no pause behind. Enter gets 40 ms before its press and
  // 40 ms before its release.
  type_controller_text("a\tb\nc", true);
  EXPECT_EQ(log_, (std::vector<std::string>{"+97", "-97", "6", "+98", "-98", "6", "+99", "-99", "6",
                                            "40", "E", "40", "e"}));
}

TEST_F(TypingTest, WholeCodePointsAndNothingAfterWithoutSubmit) {
  // Four UTF-8 bytes become the single event 128512 (U+1F600), not two surrogate halves.
  type_controller_text("\xF0\x9F\x98\x80\xC3\xA9", false);  // 😀é
  EXPECT_EQ(log_, (std::vector<std::string>{"+128512", "-128512", "6", "+233", "-233", "6"}));
}

TEST_F(TypingTest, EmptyTextWithSubmitSendsOnlyEnter) {
  type_controller_text("", true);
  EXPECT_EQ(log_, (std::vector<std::string>{"40", "E", "40", "e"}));
}

TEST_F(TypingTest, KeepsAtMost256PrintableCharacters) {
  EXPECT_EQ(typed_characters(std::string(300, 'x')).size(), 256u);
  std::string text = "\x01\x02\x7f\xC2\x85";  // controls, including C1 U+0085
  text += std::string(300, 'y');
  // Controls are filtered before counting: the four in front take nothing from the limit, so 256
  // y's remain, not 252.
  const auto kept = typed_characters(text);
  EXPECT_EQ(kept, std::u32string(256, U'y'));
  EXPECT_EQ(typed_characters(std::string(1 << 20, 'z')).size(), 256u);
}

TEST_F(TypingTest, NothingWhileExitingOrAwayFromTheGame) {
  core::APP_EXITING.store(true);
  type_controller_text("abc", true);
  EXPECT_TRUE(log_.empty());
  core::APP_EXITING.store(false);
  focused_ = false;
  type_controller_text("abc", true);
  // With the gate closed, Enter's pauses may still be logged, but no key event and no 6 ms pause.
  for (const auto& entry : log_) EXPECT_TRUE(entry == "40") << entry;
}

}  // namespace
}  // namespace velmora::controller
