// The job's figures taken from the result tree: the counting of the sections the run reports.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace core::figures {

// A section at the counted level (a direct child of a task's top-level section): its type in
// lower case and the text form of its result.
struct Section {
  std::string type;
  std::string result;
};

// Counts by result text, in the order each result text was first counted.
using Counts = std::vector<std::pair<std::string, long long>>;

// Whether a section of the lower-case `type` is counted: every section when `names` (the
// configured section types, in lower case) is empty, else only one whose type is one of them,
// whole word.
bool is_counted(const std::vector<std::string>& names, const std::string& type);

// The counts of the sections that `names` selects, by result text.
Counts count_sections(const std::vector<std::string>& names, const std::vector<Section>& sections);

}  // namespace core::figures
