// The sending side of the report wire: one connection, buffered frames, blocking queries.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace core::report {

// Connects to a Unix socket; a path longer than a socket address holds is reached through
// its directory. Throws std::system_error.
int connect_unix(const std::string& path);

// A reply that did not come within the connection's time-out.
struct ReplyTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void open(const std::string& path);
  // Drops the descriptor without sending anything (a forked child's copy of its parent's).
  void abandon();
  void close();  // flushes, then closes
  bool is_open() const { return fd_ >= 0; }
  pid_t owner() const { return pid_; }

  // Queues one frame; sends when the queue is larger than `batch` bytes (0: at once).
  void send(std::string_view payload);
  void flush();
  // Sends the frame, then waits for the one-frame answer. Each wait for more bytes of it is
  // bounded by `timeout` seconds (0: no bound); ReplyTimeout names `what` and the server.
  std::string query(std::string_view payload, std::string_view what = "query");

  std::string& queue() { return out_; }
  std::size_t batch = 0;
  double timeout = 60.0;

 private:
  void write_all(const char* p, std::size_t n);
  int fd_ = -1;
  pid_t pid_ = -1;
  // The process this connection object was made in, and the process whose task the records are
  // for: each process forked from the maker reports for itself, what those fork reports for them.
  pid_t maker_ = ::getpid();
  pid_t group_ = 0;
  std::string path_;
  std::string out_;
};

}  // namespace core::report
