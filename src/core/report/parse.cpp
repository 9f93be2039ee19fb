/*
 * Turns JSON text into values in one forward pass by recursive descent: a look at the next
 * character picks the reader for an object, array, string or number, and each reader leaves the
 * shared cursor just past what it took. One entry point builds the whole value, while the other
 * walks a record's top level itself and keeps only the parts the server uses. Both require that
 * nothing but whitespace follows. A violation throws at once with the cursor's byte offset, so no
 * partial result reaches the caller.
 */
#include "core/report/parse.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

namespace core::report {

namespace {

// Bounds the recursion, and with it the call stack. The outermost value has depth 0, so 257 nested
// arrays still parse, but a value inside the innermost one fails.
constexpr int kMaxNesting = 256;

// Reads one document and is then spent, as the cursor never goes back to the start. It holds
// pointers into the caller's text, which must outlive it, and borrows the scratch stack, so two
// readers must not work on the same stack at once.
class Reader {
 public:
  using Scratch = std::vector<std::pair<std::string, json>>;
  Reader(std::string_view t, Scratch& scratch)
      : b_(t.data()), p_(t.data()), e_(t.data() + t.size()), scratch_(scratch) {
    scratch_.clear();  // a throw may have left members of an earlier document
  }

  json document() {
    json v = value(0);
    end();
    return v;
  }

  // The top level of a record, read straight into its parts: no JSON object is built for it.
  void record(Record& r) {
    ws();
    if (p_ == e_ || *p_ != '{') {
      // Text that is not an object is still read to its end, so malformed input throws here too;
      // well-formed input returns with is_object false.
      value(0);
      end();
      return;
    }
    r.is_object = true;
    ++p_;
    ws();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      end();
      return;
    }
    for (;;) {
      std::string key = member_key();
      // The server adds a key or two (name, type) to a new record: room for them saves a
      // reallocation that would copy every (const) key.
      room_ = key == std::string_view("kw", 2) ? 2 : 0;
      // Depth 1 is what object() would pass for a member of the outermost object, which keeps the
      // nesting limit equal to that of parse_json.
      json v = value(1);
      room_ = 0;
      if (key == std::string_view("op", 2)) {  // the last of repeated keys wins, as for any object
        // A repeated "op" replaces both fields: after "op":"a","op":1 has_op is false and the text
        // is empty.
        r.has_op = v.is_string();
        r.op = r.has_op ? std::move(v.get_ref<std::string&>()) : std::string();
      } else if (key == std::string_view("kw", 2)) {
        // Taken whatever its type, even null; the user of the record has to check for an object.
        r.kw = std::move(v);
        r.has_kw = true;
      } else if (key == std::string_view("t", 1)) {
        r.t = std::move(v);
      }
      if (!more('}')) break;
    }
    end();
  }

 private:
  // A member's key and the ':' after it; the caller stands at the key's opening quote or space.
  std::string member_key() {
    ws();
    if (p_ == e_ || *p_ != '"') fail("expected a key");
    ++p_;
    std::string key = string();
    ws();
    if (p_ == e_ || *p_ != ':') fail("expected ':'");
    ++p_;
    return key;
  }

  // After a member or element: true past a ',', false past the closing bracket.
  bool more(char close) {
    ws();
    if (p_ == e_) fail("unexpected end");
    if (*p_ == ',') {
      ++p_;
      return true;
    }
    if (*p_ == close) {
      ++p_;
      return false;
    }
    fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
  }

  void end() {
    ws();
    if (p_ != e_) fail("trailing characters");
  }
  [[noreturn]] void fail(const char* what) {
    throw ParseError(std::string(what) + " at byte " + std::to_string(p_ - b_));
  }
  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Matches only the given letters: "truex" passes here and fails at the x, when the caller looks
  // for a separator or the end.
  bool literal(const char* word, std::size_t n) {
    if (std::size_t(e_ - p_) < n || std::string_view(p_, n) != std::string_view(word, n)) return false;
    p_ += n;
    return true;
  }

  json value(int depth) {
    if (depth > kMaxNesting) fail("nesting too deep");
    ws();
    if (p_ == e_) fail("unexpected end");
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        ++p_;
        return json(string());
      }
      case 't':
        if (literal("true", 4)) return json(true);
        break;
      case 'f':
        if (literal("false", 5)) return json(false);
        break;
      case 'n':
        if (literal("null", 4)) return json(nullptr);
        break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
    }
    fail("unexpected character");
  }

  json object(int depth) {
    ++p_;
    // Members are gathered on a scratch stack shared by all objects of the document, then the
    // object is built once at its final size: growing it member by member would copy every
    // (const) key at each step.
    const std::size_t base = scratch_.size();
    // The hint is taken and cleared before any member is read, so objects nested inside this one
    // do not reserve extra room as well.
    const std::size_t room = room_;
    room_ = 0;
    ws();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      return json::object();
    }
    for (;;) {
      std::string key = member_key();
      json v = value(depth + 1);
      scratch_.emplace_back(std::move(key), std::move(v));
      if (!more('}')) break;
    }
    json obj = json::object();
    auto& map = obj.get_ref<json::object_t&>();
    // Entries below base belong to enclosing objects still being read. In {"a":1,"b":{"c":2}} the
    // inner object starts with base 1, above "a", and builds itself from "c" alone. The iterator
    // is taken only now because reading nested members may have reallocated the stack.
    const std::size_t count = scratch_.size() - base;
    auto first = scratch_.begin() + std::ptrdiff_t(base);
    map.reserve(count + room);
    // Few members are compared pairwise, which needs no index; above 16 a hash index avoids the
    // quadratic cost. Both ways give the same result: {"a":1,"b":2,"a":3} keeps "a" in first place
    // with the value 3.
    if (count <= 16) {
      for (auto it = first; it != scratch_.end(); ++it) {
        auto& [k, v] = *it;
        bool dup = false;
        for (auto& [mk, mv] : map) {
          if (mk == k) {
            mv = std::move(v);  // the last of repeated keys wins
            dup = true;
            break;
          }
        }
        if (!dup) map.emplace_back(std::move(k), std::move(v));
      }
    } else {
      std::unordered_map<std::string_view, std::size_t> seen;
      seen.reserve(count);
      for (auto it = first; it != scratch_.end(); ++it) {
        auto& [k, v] = *it;
        auto hit = seen.find(k);
        if (hit != seen.end()) {
          (map.begin() + std::ptrdiff_t(hit->second))->second = std::move(v);
        } else {
          map.emplace_back(std::move(k), std::move(v));
          // The view must refer to the key inside the map, since k has been moved from. It stays
          // valid because the reserve above rules out a reallocation, which would move the
          // characters of short keys.
          seen.emplace(map.back().first, map.size() - 1);
        }
      }
    }
    // Uncovers the enclosing object's entries again before it pushes this object as a member; the
    // capacity stays for later use.
    scratch_.resize(base);
    return obj;
  }

  json array(int depth) {
    ++p_;
    json arr = json::array();
    ws();
    if (p_ < e_ && *p_ == ']') {
      ++p_;
      return arr;
    }
    for (;;) {
      arr.push_back(value(depth + 1));
      if (!more(']')) return arr;
    }
  }

  // Encodes a code point the caller has already checked. For example, U+00E9 takes the second
  // branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    if (e_ - p_ < 4) fail("short \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= std::uint32_t(c - 'A' + 10);
      else fail("bad \\u escape");
    }
    return v;
  }

  // One UTF-8 sequence starting at p_ (non-ASCII lead byte), checked and copied.
  void utf8(std::string& s) {
    auto u = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    unsigned char c = u(0);
    int n;
    std::uint32_t cp;
    // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and anything
    // from F5 up lies beyond U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else fail("invalid UTF-8");
    // Must come before the loop, which would otherwise read past the end of the text.
    if (e_ - p_ < n) fail("invalid UTF-8");
    for (int i = 1; i < n; ++i) {
      if ((u(i) & 0xC0) != 0x80) fail("invalid UTF-8");
      cp = (cp << 6) | (u(i) & 0x3F);
    }
    // Well-shaped sequences can still be wrong: E0 80 AF decodes to 0x2F, which belongs in one
    // byte. Surrogates and values above U+10FFFF are refused here too.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      fail("invalid UTF-8");
    s.append(p_, std::size_t(n));
    p_ += n;
  }

  // The text of a string whose opening quote has been read.
  std::string string() {
    // Most texts have nothing to unescape: made in one piece.
    for (const char* q = p_; q < e_; ++q) {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') {
        std::string s(p_, q);
        p_ = q + 1;
        return s;
      }
      // The cursor has not moved yet, so the general loop below starts again from the first
      // character. Text that ends without a quote also gets there and is reported as unterminated.
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    std::string s;
    for (;;) {
      const char* run = p_;
      while (p_ < e_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      s.append(run, p_);
      if (p_ == e_) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return s;
      }
      if (c < 0x20) fail("control character in string");
      if (c >= 0x80) {
        utf8(s);
        continue;
      }
      ++p_;  // backslash
      if (p_ == e_) fail("unterminated string");
      switch (*p_++) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate means nothing alone: a second escape of six characters must follow
            // directly.
            if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') fail("lone surrogate");
            p_ += 2;
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone surrogate");
          }
          put_utf8(s, cp);
          break;
        }
        // Steps back so that the reported offset is that of the unknown escape character.
        default: --p_; fail("bad escape");
      }
    }
  }

  // Checks the JSON grammar by hand before converting, because from_chars also accepts forms JSON
  // forbids, such as leading zeros.
  json number() {
    const char* start = p_;
    bool integral = true;
    if (*p_ == '-') ++p_;
    if (p_ == e_) fail("bad number");
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      fail("bad number");
    }
    if (p_ < e_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') fail("bad number");
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') fail("bad number");
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Whole numbers stay exact while they fit: signed up to INT64_MAX, unsigned up to UINT64_MAX.
    // Beyond that, or below INT64_MIN, they fall through to a double, so 18446744073709551616
    // loses its integer type.
    if (integral) {
      if (*start != '-') {
        std::uint64_t u;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) {
          if (u <= std::uint64_t(INT64_MAX)) return json(std::int64_t(u));
          return json(u);
        }
      } else {
        std::int64_t i;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && r.ptr == p_) return json(i);
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ptr != p_) fail("bad number");
    // from_chars leaves d untouched when out of range, whereas strtod gives infinity for 1e400 and
    // zero for 1e-400. The copy supplies the terminating null that strtod needs.
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(start, p_).c_str(), nullptr);
    return json(d);
  }

  const char* b_;
  // The next byte to read, between b_ and e_ inclusive; it may be dereferenced only while it
  // differs from e_.
  const char* p_;
  const char* e_;
  Scratch& scratch_;
  // Extra member slots for the next object to open; nonzero only while record() reads "kw".
  std::size_t room_ = 0;
};

// Kept between documents so that its storage is not grown afresh for every record.
thread_local Reader::Scratch t_scratch;

}  // namespace

// The result owns its texts, so `text` may go away afterwards. Threads can parse at the same time,
// each with its own scratch stack.
json parse_json(std::string_view text) { return Reader(text, t_scratch).document(); }

Record parse_record(std::string_view text) {
  Record r;
  Reader(text, t_scratch).record(r);
  return r;
}

}  // namespace core::report
