// Framing of report records: a 4-byte little-endian length, then that many bytes of JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core::report {

// A frame larger than this is taken for garbage, not for a record.
inline constexpr std::uint32_t kMaxFrame = 64u << 20;

struct FrameError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Appends `s` as a JSON string: quotes, backslashes and control characters escaped, runs of
// plain bytes copied in one piece.
inline void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

inline void append_frame(std::string& out, std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  char head[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out.append(head, 4);
  out.append(payload);
}

inline std::uint32_t read_length(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
         (std::uint32_t(b[3]) << 24);
}

// Collects bytes of one stream and hands out whole frames. The socket is read straight into
// its buffer (space/commit), so bytes are not copied on their way to the parser.
class FrameReader {
 public:
  void feed(const char* data, std::size_t n) {
    std::memcpy(space(n), data, n);
    commit(n);
  }
  // Room for at least n bytes after those held; commit() says how many were written there.
  char* space(std::size_t n) {
    if (off_ == end_) off_ = end_ = 0;
    if (cap_ - end_ < n) make_room(n);
    return buf_.get() + end_;
  }
  std::size_t room() const { return cap_ - end_; }
  void commit(std::size_t n) { end_ += n; }

  // The next whole frame, or nullopt when more bytes are needed; FrameError for a bad length.
  // The view is valid until the next call of feed(), space() or next().
  std::optional<std::string_view> next() {
    if (end_ - off_ < 4) return std::nullopt;
    std::uint32_t n = read_length(buf_.get() + off_);
    if (n == 0 || n > kMaxFrame) throw FrameError("bad frame length " + std::to_string(n));
    if (end_ - off_ - 4 < n) return std::nullopt;
    std::string_view v(buf_.get() + off_ + 4, n);
    off_ += 4 + n;
    return v;
  }

  // Bytes of an incomplete frame still held.
  std::size_t pending() const { return end_ - off_; }

 private:
  void make_room(std::size_t n) {
    const std::size_t held = end_ - off_;
    if (cap_ - held >= n && off_ > 0) {  // moving the unfinished frame to the front is enough
      std::memmove(buf_.get(), buf_.get() + off_, held);
    } else {
      std::size_t cap = cap_ ? cap_ : 4096;
      while (cap - held < n) cap *= 2;
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (held) std::memcpy(bigger.get(), buf_.get() + off_, held);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    off_ = 0;
    end_ = held;
  }
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, off_ = 0, end_ = 0;
};

}  // namespace core::report
