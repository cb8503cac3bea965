// A launchable world for the window benchmarks and end-to-end tests: the
// launch tests' fake servers and installed profile (the stand-in game as the
// client jar, run by the machine's JDK) planted in a data folder, served
// until standard input closes. The game opens its window, as a game does.
//
// Usage: velmora_launch_world <data folder> [tick_ms] [--account]
// Prints the environment the launcher needs as KEY=VALUE lines (a bare KEY:
// one to unset), then
// "ready". The game holds for an hour, writing a log line every tick_ms
// (default 1000). --account also plants a signed-in account.
#include <cstdio>
#include <iostream>
#include <string>

#include "launch_fixture.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora_launch_world <data folder> [tick_ms]\n");
    return 2;
  }
  const int tick_ms = argc > 2 ? std::stoi(argv[2]) : 1000;
  velmora::testing::launch_fixture::LaunchWorld world{std::filesystem::path(argv[1])};
  world.plant_profile();
  if (argc > 3 && std::string(argv[3]) == "--account") world.plant_account();
  world.set_standin("window", 0, 3'600'000);
  velmora::testing::write_all(world.profile_dir / "instance" / "standin.txt",
                              velmora::testing::read_all(world.profile_dir / "instance" / "standin.txt") +
                                  "tick_ms=" + std::to_string(tick_ms) + "\n");
  // A key without "=" is one the launcher must not inherit.
  for (const auto& [key, value] : world.env()) {
    std::cout << key << (value ? "=" + *value : std::string()) << '\n';
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
