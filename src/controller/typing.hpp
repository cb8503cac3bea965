// Typing a line of text from the phone into the game, optionally followed by Enter.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::controller {

inline constexpr std::size_t kMaxTypedCharacters = 256;

// Types at most 256 characters (control characters skipped), each as one
// press and release, 6 ms apart; Enter 40 ms after the last one when
// `submit`. Blocks its thread meanwhile. Stops early when the game loses the
// focus. Nothing at all while the application is exiting.
void type_controller_text(std::string_view text, bool submit);

// The characters that would be typed, as code points.
std::u32string typed_characters(std::string_view text);

// Tests: replaces the pauses (nullptr restores real sleeping).
using TypingSleeper = std::function<void(std::chrono::milliseconds)>;
void set_typing_sleeper_for_tests(TypingSleeper sleeper);

}  // namespace velmora::controller
