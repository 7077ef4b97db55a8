// How sure a comparison is: measurements of ours and of the baseline taken in alternating pairs,
// summarised as the median and the p10 .. p90 range of their values and of the pairs' ratios. A
// ratio whose range is wide says the machine, not the code, set the figure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vorla::bench {

struct Spread {
  double median = 0, p10 = 0, p90 = 0;
};

inline Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::ranges::sort(values);
  auto at = [&](double q) { return values[static_cast<std::size_t>(q * double(values.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.1), at(0.9)};
}

// The ratio ours[i] / baseline[i] of each pair.
inline Spread ratio_spread(const std::vector<double>& ours, const std::vector<double>& baseline) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), baseline.size()); ++i) ratios.push_back(ours[i] / baseline[i]);
  return spread(std::move(ratios));
}

}  // namespace vorla::bench
