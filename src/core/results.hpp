// The result kinds and their roll-up order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace core {

// Declared from the mildest to the most severe: rolling two results up keeps the more severe.
// Skipped < Passed < Passx < Blocked < Failed < Errored < Aborted.
enum class Result { Skipped, Passed, Passx, Blocked, Failed, Errored, Aborted };

inline constexpr std::array<Result, 7> kAllResults = {
    Result::Passed,  Result::Passx,   Result::Failed, Result::Errored,
    Result::Aborted, Result::Blocked, Result::Skipped};

// Lower-case text form: "passed", "passx", ...
std::string_view result_text(Result r);
// Class-style name: "Passed", "Passx", ...
std::string_view result_name(Result r);
// Parses a text form, case-insensitively; nullopt when it names no result.
std::optional<Result> parse_result(std::string_view text);

inline Result rollup(Result a, Result b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

}  // namespace core
