/*
 * Reduces the choice to one test in which the flag decides first: without it, even a missing
 * result gives false.
 */
#include "core/plugin_sections.hpp"

namespace core {

bool closes_passx(std::optional<Result> result, bool passx_on_fail) {
  if (!passx_on_fail) return false;
  return !result || (*result != Result::Passed && *result != Result::Skipped);
}

}  // namespace core
