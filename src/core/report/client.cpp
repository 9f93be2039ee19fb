/*
 * Carries report records to a server over a Unix stream socket. Opening connects and sends a hello
 * frame first; later records gather in one outgoing buffer, and a query flushes that buffer before
 * it blocks for its single answer, so records queued earlier go ahead of it. Failed system calls
 * surface as std::system_error made from errno, which is why cleanup on the way to a throw keeps
 * errno intact.
 */
#include "core/report/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/report/wire.hpp"

namespace core::report {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Shared with the server's bind: a long path goes through /proc/self/fd of its directory.
template <class Op>
static int with_socket_address(const std::string& path, Op op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int dirfd = -1;
  std::string target = path;
  // The terminating zero needs room too: with the 108 bytes Linux gives sun_path, 107 characters
  // go in directly and 108 take the detour.
  if (path.size() >= sizeof(addr.sun_path)) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // O_PATH asks for no read permission on the directory. The descriptor must stay open until op
    // has run, because target is resolved through it.
    dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) fail("cannot open socket directory " + dir);
    target = "/proc/self/fd/" + std::to_string(dirfd) + "/" + base;
    if (target.size() >= sizeof(addr.sun_path)) {
      ::close(dirfd);
      errno = ENAMETOOLONG;
      fail("socket name too long: " + base);
    }
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  int rc = op(reinterpret_cast<sockaddr*>(&addr), socklen_t(sizeof addr));
  int saved = errno;
  if (dirfd >= 0) ::close(dirfd);
  errno = saved;
  return rc;
}

int bind_unix(int fd, const std::string& path) {
  return with_socket_address(path, [&](sockaddr* a, socklen_t n) { return ::bind(fd, a, n); });
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int rc;
  do {
    rc = with_socket_address(path, [&](sockaddr* a, socklen_t n) { return ::connect(fd, a, n); });
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail("cannot connect to report server at " + path);
  }
  return fd;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::open(const std::string& path) {
  // Reopening drops frames still queued, so that hello comes first on the new stream. With fd_ at
  // -1, a failed connect leaves the object closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
  fd_ = connect_unix(path);
  pid_ = ::getpid();
  path_ = path;
  // Say process 100 made the object: its fork 200 opens with group 200, and 300, forked from 200
  // after that, keeps 200 because it is neither 0 nor 100.
  if (group_ == 0 || group_ == maker_) group_ = pid_;
  // The server learns which process the connection belongs to (the job process names a task
  // process by its pid when it ends it) and which task process it reports for.
  append_frame(out_, "{\"op\":\"hello\",\"kw\":{\"pid\":" + std::to_string(pid_) +
                         ",\"group\":" + std::to_string(group_) + "}}");
  flush();
}

// Only this process's copy of the descriptor closes; a parent's connection stays up. Clearing the
// queue keeps a child from sending the parent's pending frames a second time.
void Connection::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pid_ = -1;
  out_.clear();
}

void Connection::close() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    abandon();
    throw;
  }
  abandon();
}

void Connection::write_all(const char* p, std::size_t n) {
  // A frame is always finished, even when a signal arrives: half a frame would corrupt the stream.
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished server into an EPIPE error instead of a SIGPIPE that would by
    // default end the process.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("report server connection");
    }
    p += w;
    n -= std::size_t(w);
  }
}

static void check_size(std::string_view payload) {
  if (payload.size() > kMaxFrame)
    throw std::length_error("report record too large: " + std::to_string(payload.size()) +
                            " bytes (at most " + std::to_string(kMaxFrame) + ")");
}

void Connection::send(std::string_view payload) {
  check_size(payload);
  append_frame(out_, payload);
  if (out_.size() > batch) flush();
}

void Connection::flush() {
  if (out_.empty() || fd_ < 0) return;
  std::string pending;
  // Emptied before writing: if write_all throws midway, a later flush does not repeat frames the
  // server may already hold.
  pending.swap(out_);
  write_all(pending.data(), pending.size());
}

std::string Connection::query(std::string_view payload, std::string_view what) {
  check_size(payload);
  append_frame(out_, payload);
  flush();
  auto read_exact = [&](char* p, std::size_t n) {
    while (n > 0) {
      if (timeout > 0) {
        // A stopped or wedged server would otherwise hold the caller for ever.
        pollfd pfd{fd_, POLLIN, 0};
        // Capped to fit an int: 3,000,000 s would be 3e9 ms, so poll gets 2e9, about 23 days.
        int ms = timeout * 1000 > 2e9 ? 2000000000 : int(timeout * 1000);
        int rc = ::poll(&pfd, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
          char secs[32];
          std::snprintf(secs, sizeof secs, "%g", timeout);
          throw ReplyTimeout("report server at " + path_ + " did not answer " + std::string(what) +
                             " within " + secs + " s");
        }
      }
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("report server connection");
      // An orderly close sets no errno, so one is chosen for fail to report.
      if (r == 0) {
        errno = ECONNRESET;
        fail("report server closed the connection");
      }
      p += r;
      n -= std::size_t(r);
    }
  };
  char head[4];
  read_exact(head, 4);
  std::uint32_t n = read_length(head);
  // Checked before allocating, as a garbled length could ask for nearly 4 GiB.
  if (n > kMaxFrame) {
    errno = EPROTO;
    fail("bad answer from report server");
  }
  std::string answer(n, '\0');
  read_exact(answer.data(), n);
  return answer;
}

}  // namespace core::report
