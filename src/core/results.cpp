#include "core/results.hpp"

#include <cctype>

namespace core {

std::string_view result_text(Result r) {
  switch (r) {
    case Result::Skipped: return "skipped";
    case Result::Passed: return "passed";
    case Result::Passx: return "passx";
    case Result::Blocked: return "blocked";
    case Result::Failed: return "failed";
    case Result::Errored: return "errored";
    case Result::Aborted: return "aborted";
  }
  return "errored";
}

std::string_view result_name(Result r) {
  switch (r) {
    case Result::Skipped: return "Skipped";
    case Result::Passed: return "Passed";
    case Result::Passx: return "Passx";
    case Result::Blocked: return "Blocked";
    case Result::Failed: return "Failed";
    case Result::Errored: return "Errored";
    case Result::Aborted: return "Aborted";
  }
  return "Errored";
}

std::optional<Result> parse_result(std::string_view text) {
  for (Result r : kAllResults) {
    std::string_view t = result_text(r);
    if (t.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < t.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(text[i])) == t[i];
    if (same) return r;
  }
  return std::nullopt;
}

}  // namespace core
