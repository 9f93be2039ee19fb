// Framing of report records: a 4-byte little-endian length, then that many bytes of JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Collects bytes of one stream and hands out whole frames.
class FrameReader {
 public:
  void feed(const char* data, std::size_t n) { buf_.append(data, n); }
  std::string& buffer() { return buf_; }

  // The next whole frame, or nullopt when more bytes are needed; FrameError for a bad length.
  // The view is valid until the next call of feed() or next().
  std::optional<std::string_view> next() {
    compact();
    if (buf_.size() - off_ < 4) return std::nullopt;
    std::uint32_t n = read_length(buf_.data() + off_);
    if (n == 0 || n > kMaxFrame) throw FrameError("bad frame length " + std::to_string(n));
    if (buf_.size() - off_ - 4 < n) return std::nullopt;
    std::string_view v(buf_.data() + off_ + 4, n);
    off_ += 4 + n;
    return v;
  }

  // Bytes of an incomplete frame still held.
  std::size_t pending() const { return buf_.size() - off_; }

 private:
  void compact() {
    if (off_ > 0 && (off_ == buf_.size() || off_ > (1u << 20))) {
      buf_.erase(0, off_);
      off_ = 0;
    }
  }
  std::string buf_;
  std::size_t off_ = 0;
};

}  // namespace core::report
