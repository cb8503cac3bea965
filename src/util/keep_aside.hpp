// Keeping a file or folder aside under a name of its own, so that what it
// holds is never lost to a later write or to an earlier kept copy.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::util {

// Moves `path` (a file, a folder or a link) to the first free name beside it:
// "<name>.<tag>", then "<name>.<tag>-2", "<name>.<tag>-3" and so on. Nothing
// is ever replaced: a name that exists, or appears meanwhile, is skipped. A
// rename, so not a byte is copied and a file that cannot be read moves too.
// Returns the new path, or the rename's error text.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path,
                                                             std::string_view tag);

}  // namespace velmora::util
