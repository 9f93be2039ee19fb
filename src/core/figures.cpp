/*
 * Tallies sections by result text, passing each type through the name filter first.
 */
#include "core/figures.hpp"

#include <algorithm>

namespace core::figures {

bool is_counted(const std::vector<std::string>& names, const std::string& type) {
  return names.empty() || std::find(names.begin(), names.end(), type) != names.end();
}

Counts count_sections(const std::vector<std::string>& names, const std::vector<Section>& sections) {
  Counts counts;
  for (const Section& s : sections) {
    if (!is_counted(names, s.type)) continue;
    // A linear search through a vector keeps the order of first appearance: Passed, Failed, Passed
    // gives Passed 2, then Failed 1.
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return c.first == s.result; });
    if (it == counts.end())
      counts.emplace_back(s.result, 1);
    else
      ++it->second;
  }
  return counts;
}

}  // namespace core::figures
