// Includes run downward only: the order of src/layers.txt, checked over every
// source file, so a new upward include fails here rather than in review.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// Turns the layer list into ranks and compares the folder of each quoted include with the folder
// of the file that holds it. read_layers keeps the order of the lines, lowest layer first, and
// upward_includes returns one message per fault, so an empty result means the order is kept. One
// test runs this over the real source tree, the other over a small planted tree, which shows that
// the check does report faults.
std::vector<std::string> read_layers(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The test for an empty line comes first because front() must not be called on an empty
    // string. A # counts as a comment only in the first column.
    if (line.empty() || line.front() == '#') continue;
    out.push_back(line);
  }
  return out;
}

// "file: includes folder/header (layer a below layer b)" for every include of
// a folder that is not at or under the including file's own layer.
std::vector<std::string> upward_includes(const fs::path& src,
                                         const std::vector<std::string>& layers) {
  std::map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < layers.size(); ++i) rank[layers[i]] = i;
  // Group 1 is the first folder of a quoted path. Includes in angle brackets and quoted names
  // without a folder do not match and are not judged.
  const std::regex include_line(R"re(^\s*#\s*include\s+"([a-z_0-9]+)/[^"]+")re");
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const fs::path rel = fs::relative(entry.path(), src);
    // A path with a single part lies directly in src and belongs to no layer, so it may include
    // from any of them.
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) continue;  // main.cpp
    const std::string folder = rel.begin()->string();
    const auto own = rank.find(folder);
    if (own == rank.end()) {
      faults.push_back(rel.string() + ": folder " + folder + " is not in the layer list");
      // Without a rank of its own the file's includes cannot be compared, so it gets this one
      // fault and is not read.
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string target = m[1];
      const auto to = rank.find(target);
      if (to == rank.end()) {
        // Reported rather than skipped, so a folder cannot escape the check by being left out of
        // the list.
        faults.push_back(rel.string() + ": includes " + target +
                         "/, which is not in the layer list");
      } else if (to->second > own->second) {
        // The message names the target first: with core at rank 1 and launch at rank 2, a core
        // file including launch/ is a fault. Equal ranks pass.
        faults.push_back(rel.string() + ": includes " + target + "/ from the lower layer " +
                         folder);
      }
    }
  }
  // Directory iteration has no fixed order, and the planted test compares the whole list.
  std::sort(faults.begin(), faults.end());
  return faults;
}

class Layering : public velmora::testing::SandboxTest {};

TEST_F(Layering, EverySourceFileIncludesOnlyItsOwnOrLowerLayers) {
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "src";
  const auto layers = read_layers(src / "layers.txt");
  // A missing or empty list stops the test here instead of giving a fault for each source file in
  // a folder.
  ASSERT_FALSE(layers.empty());
  // Every folder of src/ has its place in the order.
  for (const auto& entry : fs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    // Also covers a folder without source files, which upward_includes would never report.
    EXPECT_NE(std::find(layers.begin(), layers.end(), entry.path().filename().string()),
              layers.end())
        << entry.path().filename() << " is missing from src/layers.txt";
  }
  const auto faults = upward_includes(src, layers);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST_F(Layering, APlantedUpwardIncludeIsFound) {
  const fs::path src = root() / "src";
  const std::vector<std::string> layers{"util", "core", "launch", "app"};
  velmora::testing::write_all(src / "util" / "text.hpp", "#pragma once\n");
  velmora::testing::write_all(src / "core" / "cell.hpp", "#include \"util/text.hpp\"\n");
  velmora::testing::write_all(src / "launch" / "job.cpp",
                              "#include \"launch/job.hpp\"\n#include \"core/cell.hpp\"\n");
  velmora::testing::write_all(src / "main.cpp", "#include \"app/run.hpp\"\n");
  // The tree must be clean before faults are planted, so the messages below can come only from the
  // three files added next.
  EXPECT_TRUE(upward_includes(src, layers).empty());

  // The spaces before and after the # are legal in C++ and must not hide the include.
  velmora::testing::write_all(src / "core" / "status.hpp",
                              "#pragma once\n  #  include \"launch/job.hpp\"\n");
  velmora::testing::write_all(src / "util" / "fs.cpp", "#include \"mystery/x.hpp\"\n");
  velmora::testing::write_all(src / "extra" / "x.cpp", "int x;\n");
  EXPECT_EQ(
      upward_includes(src, layers),
      (std::vector<std::string>{"core/status.hpp: includes launch/ from the lower layer core",
                                "extra/x.cpp: folder extra is not in the layer list",
                                "util/fs.cpp: includes mystery/, which is not in the layer list"}));
}

}  // namespace
