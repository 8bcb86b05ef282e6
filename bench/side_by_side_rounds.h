// Side-by-side timing in one process: every variant runs once per round, the order rotated from
// round to round, so that a slow moment of the machine falls on all of them alike; a figure is
// a ratio (or a difference) taken within each round, and then its minimum, median and maximum
// over the rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct variant {
  std::string name;
  // Runs the variant's work once and says how long one unit of it (a call, a cycle) took.
  std::function<double()> nanoseconds_per_unit;
};

// Nanoseconds per unit of each variant (columns) in each round (rows).
using timings = std::vector<std::vector<double>>;

inline timings run_rounds(const std::vector<variant>& variants, int rounds) {
  timings result(static_cast<std::size_t>(rounds), std::vector<double>(variants.size()));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t step = 0; step < variants.size(); ++step) {
      const std::size_t at = (step + static_cast<std::size_t>(round)) % variants.size();
      result[static_cast<std::size_t>(round)][at] = variants[at].nanoseconds_per_unit();
    }
  }
  return result;
}

struct spread {
  double min;
  double median;
  double max;
};

template <typename PerRound>
spread over_rounds(const timings& rounds, PerRound per_round) {
  std::vector<double> values;
  for (const auto& round : rounds)
    values.push_back(per_round(round));
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// One line of the figures' table, in Markdown.
inline void print_row(const char* figure, spread value, const char* unit, const char* goal) {
  std::printf("| %s | %.2f%s | %.2f%s | %.2f%s | %s |\n", figure, value.min, unit, value.median, unit, value.max, unit,
              goal);
}

inline void print_header(const char* where, int rounds) {
  std::printf("%s, %d rounds, order rotated each round; ratio per round, then min / median / max\n\n", where, rounds);
  std::printf("| figure | min | median | max | goal |\n|---|---|---|---|---|\n");
}

}  // namespace bench
