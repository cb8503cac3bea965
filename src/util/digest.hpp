// Digests of whole texts held in memory (documents fetched in one piece).
// Streamed files get theirs from the downloader while they arrive.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

// SHA-1 of the bytes as 40 lower-case hex digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace velmora::util
