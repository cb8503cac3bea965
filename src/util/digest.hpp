// Digests of whole texts held in memory (documents fetched in one piece), and
// the comparison of secrets. Streamed files get their digests from the
// downloader while they arrive.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

// SHA-1 of the bytes as 40 lower-case hex digits.
std::string sha1_hex(std::string_view bytes);

// Equal length and bytes, in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace velmora::util
