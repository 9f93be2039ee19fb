/*
 * Counts positional parameters by cutting the signature text at its commas, and gives up with
 * nullopt at the first part it can't read. Brackets, quotes and the like are refused before the
 * split, so each remaining comma separates two parameters.
 */
#include "core/textsig.hpp"

#include <cctype>

namespace core::textsig {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<int> positional_count(std::string_view text) {
  text = trim(text);
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.find_first_of("()[]{}'\"$\\#") != std::string_view::npos) return std::nullopt;
  if (trim(inner).empty()) return 0;
  int count = 0;
  // "(self, /, job, *args, key=1)" gives 2: self and job count, "/" adds nothing, and "*args"
  // clears `positional`, so key is checked but not counted.
  bool positional = true, slash = false;
  while (true) {
    auto comma = inner.find(',');
    std::string_view item = trim(inner.substr(0, comma));
    // A trailing comma, as in "(a,)", leaves an empty last item and is refused here.
    if (item.empty()) return std::nullopt;
    if (item == "/") {
      if (slash || !positional) return std::nullopt;
      slash = true;
    } else if (item.front() == '*') {
      std::string_view name = item.substr(item.starts_with("**") ? 2 : 1);
      if (!name.empty() && !identifier(name)) return std::nullopt;
      positional = false;
    } else {
      // The default is cut off at "="; an annotation stays in the name and fails the identifier
      // test.
      std::string_view name = trim(item.substr(0, item.find('=')));
      if (!identifier(name)) return std::nullopt;
      if (positional) ++count;
    }
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return count;
}

}  // namespace core::textsig
