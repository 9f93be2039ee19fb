/*
 * Seeks to the wanted byte and appends chunks of up to 64 KiB to a string until the size is
 * reached or the file ends. The two helpers work on text already in memory: one folds line endings
 * in place, the other counts line feeds. Folding can shorten the text, so a file position has to
 * be worked out from the length before it.
 */
#include "core/excerpt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace core::excerpt {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(const std::string& what) {
  // errno is copied into the exception before unwinding closes the descriptor, so that close
  // cannot replace it.
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string read(const std::string& path, std::int64_t begin, std::int64_t size) {
  if (begin < 0) throw std::invalid_argument("negative excerpt position " + std::to_string(begin));
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) fail(path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail(path);
  std::string out;
  if (S_ISREG(st.st_mode)) {
    // Never reserve more than the file can give: `size` may be far past its end.
    std::int64_t left = std::max<std::int64_t>(0, st.st_size - begin);
    out.reserve(static_cast<std::size_t>(size < 0 ? left : std::min(size, left)));
  }
  // Tested after the open, so a missing file is reported even when no bytes are asked for.
  if (size == 0) return out;
  if (::lseek(f.fd, static_cast<off_t>(begin), SEEK_SET) < 0) fail(path);
  char buf[1 << 16];
  while (size < 0 || static_cast<std::int64_t>(out.size()) < size) {
    std::size_t want = sizeof buf;
    if (size >= 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(size) - out.size());
    ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void universal_newlines(std::string& text) {
  if (text.find('\r') == std::string::npos) return;
  // The write index never passes the read index, so the text can be its own target: "a\r\nb"
  // becomes "a\nb".
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    char c = text[r];
    if (c == '\r') {
      if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
      c = '\n';
    }
    text[w++] = c;
  }
  text.resize(w);
}

std::size_t line_feeds(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace core::excerpt
