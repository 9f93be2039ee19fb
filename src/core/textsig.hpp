// Reading a callable's text signature, as the interpreter keeps it for functions written in
// C++ ("(self, job, reporter)"), without the interpreter's parser, which tokenizes the text.
#pragma once

#include <optional>
#include <string_view>

namespace core::textsig {

// The positional parameters a plain text signature declares: every name before a "*" or
// "*args" (a "/" only ends the positional-only ones). None for a text this reading does not
// cover (defaults with brackets or quotes, "$self", anything that is not a name), which the
// caller reads the interpreter's way.
std::optional<int> positional_count(std::string_view text);

}  // namespace core::textsig
