/*
 * Decodes UTF-8 text into code points and injects each as a key press and release. Decoding
 * finishes before the first key goes out, while input_allowed() is asked anew before each press,
 * so typing can stop midway. The pauses run on the calling thread, through a replaceable sleeper
 * guarded by a mutex.
 */
#include "controller/typing.hpp"

#include <mutex>
#include <thread>

#include "controller/emulation.hpp"
#include "core/process_flags.hpp"
#include "platform/platform.hpp"

namespace velmora::controller {

namespace {

using platform::InputEvent;

constexpr std::chrono::milliseconds kPerCharacter{6};
constexpr std::chrono::milliseconds kEnterPause{40};

std::mutex g_sleeper_mutex;
TypingSleeper g_sleeper;

void pause(std::chrono::milliseconds ms) {
  TypingSleeper sleeper;
  {
    // Copied out so that the lock is not held during the pause; a sleeper may then replace itself
    // without deadlock.
    std::lock_guard lock(g_sleeper_mutex);
    sleeper = g_sleeper;
  }
  if (sleeper) {
    sleeper(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

// Drops 0x0A and 0x7F but keeps 0x20 and 0xA0, so a line break in the text never presses Enter.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Next scalar value of UTF-8 text; an invalid byte reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end gives up one byte only: a final E2 82 yields U+FFFD twice.
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

std::u32string typed_characters(std::string_view text) {
  std::u32string out;
  // The cap counts kept characters, so skipped controls use up no place.
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxTypedCharacters;) {
    const char32_t c = next_code_point(text, i);
    if (!is_control(c)) out.push_back(c);
  }
  return out;
}

void set_typing_sleeper_for_tests(TypingSleeper sleeper) {
  std::lock_guard lock(g_sleeper_mutex);
  g_sleeper = std::move(sleeper);
}

void type_controller_text(std::string_view text, bool submit) {
  if (core::APP_EXITING.load()) return;
  // X takes whole characters: one keysym per code point, so a character
  // outside the Basic Multilingual Plane is one press, not two halves.
  for (char32_t c : typed_characters(text)) {
    if (!input_allowed()) return;
    platform::inject_input(InputEvent{InputEvent::Type::Keyboard, static_cast<std::uint32_t>(c),
                                      platform::kKeyUnicode});
    platform::inject_input(InputEvent{InputEvent::Type::Keyboard, static_cast<std::uint32_t>(c),
                                      platform::kKeyUnicode | platform::kKeyUp});
    pause(kPerCharacter);
  }
  if (!submit) return;
  pause(kEnterPause);
  if (!input_allowed()) return;
  platform::inject_input(
      InputEvent{InputEvent::Type::Keyboard, kEnterScanCode, platform::kKeyScanCode});
  pause(kEnterPause);
  // Sent without asking input_allowed() again, so that a pressed Enter is not left down.
  platform::inject_input(InputEvent{InputEvent::Type::Keyboard, kEnterScanCode,
                                    platform::kKeyScanCode | platform::kKeyUp});
}

}  // namespace velmora::controller
