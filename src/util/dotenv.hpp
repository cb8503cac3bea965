// Loads a ".env" file into the process environment at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::util {

// Parses ".env" text: KEY=VALUE lines, an optional "export " prefix, '#'
// comments, blank lines, single-quoted (literal) and double-quoted values
// (escapes \n \r \t \" \\ \$, may span lines). Either every entry or an error.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_dotenv(
    std::string_view text);

// Looks for ".env" in `start_dir`, then in each parent folder, and applies the
// first one found. Variables already set keep their values. A file that
// cannot be read or parsed changes nothing. Never fails.
void load_dotenv_from(const std::filesystem::path& start_dir);
// The same from the working folder.
void load_dotenv();

}  // namespace velmora::util
