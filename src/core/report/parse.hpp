// A JSON reader for the server's hot path: records from the wire into the tree's JSON values.
#pragma once

#include <stdexcept>
#include <string_view>

#include "core/report/tree.hpp"

namespace core::report {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The one JSON value that `text` holds (RFC 8259, UTF-8 checked, nesting limited); ParseError
// naming the byte offset otherwise. nlohmann's reader gives the same values, several times slower.
json parse_json(std::string_view text);

}  // namespace core::report
