// Log excerpts: a slice of a log file read without reading the rest of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::excerpt {

// Up to `size` bytes of the file at `path`, starting at byte `begin`; a negative `size` reads to
// the end of the file, and a `begin` at or past the end gives the empty text. Throws
// std::system_error (with the errno) when the file cannot be opened or read, and
// std::invalid_argument for a negative `begin`.
std::string read(const std::string& path, std::int64_t begin, std::int64_t size);

// "\r\n" and a lone "\r" become "\n", as a text-mode read hands them over.
void universal_newlines(std::string& text);

// The number of line feeds in `text`.
std::size_t line_feeds(std::string_view text);

}  // namespace core::excerpt
