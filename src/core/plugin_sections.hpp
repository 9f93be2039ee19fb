// How a section that a plugin stage reports closes.
#pragma once

#include <optional>

#include "core/results.hpp"

namespace core {

// With `passx_on_fail`, a plugin section that neither passed nor was skipped closes Passx: the
// plugin's trouble is recorded without failing the run. A value that is no result (nullopt)
// counts as neither.
bool closes_passx(std::optional<Result> result, bool passx_on_fail);

}  // namespace core
