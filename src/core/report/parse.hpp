// A JSON reader for the server's hot path: records from the wire into the tree's JSON values.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/report/tree.hpp"

namespace core::report {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The one JSON value that `text` holds (RFC 8259, UTF-8 checked, nesting limited); ParseError
// naming the byte offset otherwise. nlohmann's reader gives the same values, several times slower.
json parse_json(std::string_view text);

// The parts of a record frame the server uses; other members are checked, then dropped.
struct Record {
  bool is_object = false;
  bool has_op = false;  // "op" present and a text
  std::string op;
  bool has_kw = false;
  json kw;
  json t;
};
// The record that `text` holds, with the same checks and errors as parse_json.
Record parse_record(std::string_view text);

}  // namespace core::report
