#include "core/stages.hpp"

#include <cctype>

namespace core::stages {
namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool Stage::is_pre() const { return starts_with(value_, "pre"); }

bool Stage::is_post() const { return starts_with(value_, "post"); }

std::string Stage::scope() const {
  size_t cut = value_.rfind('_');
  return cut == std::string::npos ? value_ : value_.substr(cut + 1);
}

std::string Stage::counterpart() const {
  return is_pre() ? replace_all(value_, "pre", "post") : replace_all(value_, "post", "pre");
}

std::string Stage::error_key(long pid) const {
  if (scope() == "task") return std::to_string(pid) + "-" + value_;
  return value_;
}

std::string Stage::context_type() const {
  std::string cap = scope();
  for (auto& c : cap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!cap.empty()) cap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cap[0])));
  return std::string(is_pre() ? "Pre" : "Post") + cap + "Plugin";
}

}  // namespace core::stages
