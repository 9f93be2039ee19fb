#include "core/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace core::secrets {
namespace {

using Span = std::pair<size_t, size_t>;  // [begin, end) of a value to hide

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool quote(char c) { return c == '\'' || c == '"'; }
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}
bool opener(char c) { return quote(c) || c == '(' || c == '[' || c == '{'; }
bool closer(char c) {
  return quote(c) || c == ',' || c == ')' || c == ']' || c == '}' || c == ':' || c == ';';
}
// A word made only of name characters that names a secret.
bool secret_word(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), name_char) && secret_name(name);
}

bool part_is_secret(const std::string& part) {
  for (const char* w : {"token", "password", "passwd", "secret", "credential"})
    if (part.find(w) != std::string::npos) return true;
  return part.size() >= 3 && part.compare(part.size() - 3, 3, "key") == 0;
}

// A value that starts at `at`: a quoted one up to its closing quote (the quotes stay), otherwise
// up to white space or a character in `stops`.
Span value_at(std::string_view text, size_t at, std::string_view stops) {
  if (at < text.size() && quote(text[at])) {
    size_t close = text.find(text[at], at + 1);
    return {at + 1, close == std::string_view::npos ? text.size() : close};
  }
  size_t end = at;
  while (end < text.size() && !space(text[end]) && stops.find(text[end]) == std::string_view::npos)
    ++end;
  return {at, end};
}

// "scheme://user:password@host": the user-info, up to the last "@" before the host's end.
void address_spans(std::string_view text, std::vector<Span>& out) {
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = start;
    while (end < text.size() && !space(text[end]) && !quote(text[end]) &&
           std::string_view("/?#<>\\").find(text[end]) == std::string_view::npos)
      ++end;
    size_t last = text.substr(start, end - start).rfind('@');
    if (last != std::string_view::npos && last > 0) out.emplace_back(start, start + last);
  }
}

// "name=value" with a secret name, the name written as an option ("--x-token=v") or not.
void assignment_spans(std::string_view text, std::vector<Span>& out) {
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq + 1 < text.size() && text[eq + 1] == '=') {
      ++eq;
      continue;
    }
    size_t begin = eq;
    while (begin > 0 && name_char(text[begin - 1])) --begin;
    if (begin == eq || !secret_name(text.substr(begin, eq - begin))) continue;
    Span v = value_at(text, eq + 1, ",;&)]}");
    if (v.second > v.first) out.push_back(v);
  }
}

// "'token': value" and "\"token\": value": a mapping's printed form.
void mapping_spans(std::string_view text, std::vector<Span>& out) {
  for (size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    if (colon < 2 || !quote(text[colon - 1])) continue;
    size_t open = text.rfind(text[colon - 1], colon - 2);
    if (open == std::string_view::npos) continue;
    std::string_view name = text.substr(open + 1, colon - 2 - open);
    if (!secret_word(name)) continue;
    size_t at = colon + 1;
    while (at < text.size() && text[at] == ' ') ++at;
    Span v = value_at(text, at, ",)]}");
    if (v.second > v.first) out.push_back(v);
  }
}

// "-x_token value", "--x-token value", also as printed list items ("'--x-token', 'value'").
void option_spans(std::string_view text, std::vector<Span>& out) {
  bool hide_next = false;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && space(text[at])) ++at;
    if (at >= text.size()) break;
    size_t end = at;
    while (end < text.size() && !space(text[end])) ++end;
    size_t cb = at, ce = end;
    while (cb < ce && opener(text[cb])) ++cb;
    if (hide_next) {
      hide_next = false;
      if (cb > at && quote(text[cb - 1])) {
        size_t close = text.find(text[cb - 1], cb);
        if (close == std::string_view::npos) close = text.size();
        if (close > cb) out.emplace_back(cb, close);
        end = std::max(end, close);
      } else {
        while (ce > cb && closer(text[ce - 1])) --ce;
        if (ce > cb) out.emplace_back(cb, ce);
      }
      at = end;
      continue;
    }
    while (ce > cb && closer(text[ce - 1])) --ce;
    std::string_view core = text.substr(cb, ce - cb);
    if (core.size() > 1 && core[0] == '-') {
      size_t dashes = core.find_first_not_of('-');
      std::string_view name =
          dashes == std::string_view::npos ? std::string_view{} : core.substr(dashes);
      if (secret_word(name)) hide_next = true;
    }
    at = end;
  }
}

std::string apply(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t pos = 0;
  for (const auto& [b, e] : spans) {
    if (e <= pos) continue;
    size_t from = std::max(b, pos);
    out.append(text.substr(pos, from - pos));
    if (b >= pos) out += kMask;
    pos = e;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool secret_name(std::string_view name) {
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
    if (c && std::isalnum(c)) {
      part += static_cast<char>(std::tolower(c));
      continue;
    }
    if (part_is_secret(part)) return true;
    part.clear();
  }
  return false;
}

std::string mask_text(std::string_view text) {
  std::vector<Span> spans;
  address_spans(text, spans);
  assignment_spans(text, spans);
  mapping_spans(text, spans);
  option_spans(text, spans);
  return apply(text, std::move(spans));
}

std::vector<std::string> mask_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  bool hide_next = false;
  for (const auto& word : words) {
    if (hide_next) {
      hide_next = false;
      out.emplace_back(kMask);
      continue;
    }
    // A word is one value: after a secret name and "=" the whole rest of it is hidden.
    size_t eq = word.find('=');
    std::string_view name = std::string_view(word).substr(0, eq);
    bool named = !name.empty() && std::all_of(name.begin(), name.end(), name_char);
    if (named && secret_name(name)) {
      if (eq != std::string::npos) {
        out.push_back(word.substr(0, eq + 1) + kMask);
        continue;
      }
      if (word.size() > 1 && word[0] == '-') {
        hide_next = true;
        out.push_back(word);
        continue;
      }
    }
    out.push_back(mask_text(word));
  }
  return out;
}

}  // namespace core::secrets
