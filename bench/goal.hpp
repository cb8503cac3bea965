// Figures measured side by side with their reference, and the one line per
// goal that bench/run collects at its end:
//   goal <name>: <measured> against <reference> = <ratio> (goal <= <limit>) met|missed
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::bench {

// Several runs of one figure: min / median / max.
struct Spread {
  std::vector<double> values;

  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
  // "median 612 ms (min 598, max 640, 7 runs)"
  std::string text(const char* unit, int decimals = 0) const {
    char out[160];
    std::snprintf(out, sizeof out, "median %.*f %s (min %.*f, max %.*f, %zu runs)", decimals,
                  median(), unit, decimals, min(), decimals, max(), values.size());
    return out;
  }
};

inline std::string goal_line(const std::string& name, const std::string& measured,
                             const std::string& reference, double ratio, double limit) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " = %.2f (goal <= %g) %s", ratio, limit,
                ratio <= limit ? "met" : "missed");
  return "goal " + name + ": " + measured + " against " + reference + numbers;
}

// Prints the goal line on stdout at once (benchmark output is buffered).
inline void print_goal(const std::string& name, const std::string& measured,
                       const std::string& reference, double ratio, double limit) {
  std::printf("%s\n", goal_line(name, measured, reference, ratio, limit).c_str());
  std::fflush(stdout);
}

// The usual form: one line with both spreads, then the goal line with their
// medians and the ratio measured / reference.
inline void print_goal(const std::string& name, const Spread& measured, const std::string& what,
                       const Spread& reference, const std::string& reference_what,
                       const char* unit, double limit, int decimals = 0) {
  std::printf("%s: %s %s; %s %s\n", name.c_str(), what.c_str(), measured.text(unit, decimals).c_str(),
              reference_what.c_str(), reference.text(unit, decimals).c_str());
  char m[64], r[64];
  std::snprintf(m, sizeof m, "%.*f %s", decimals, measured.median(), unit);
  std::snprintf(r, sizeof r, "%.*f %s", decimals, reference.median(), unit);
  print_goal(name, m, r, measured.median() / reference.median(), limit);
}

}  // namespace velmora::bench
