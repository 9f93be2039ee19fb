// The report server: one event loop over a listening Unix socket, feeding one result tree.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

namespace core::report {

// Asks a server to read what is left and stop; it ignores the run's interrupt, termination and
// hang-up signals.
inline constexpr int kStopSignal = SIGUSR1;

struct ServerOptions {
  int listen_fd = -1;    // a listening Unix stream socket
  int stop_fd = -1;      // becomes readable: read everything left, then stop
  int lifeline_fd = -1;  // hung up (every holder of the other end is gone): the same
  std::string dir;       // where generate_report / generate_xml write
  std::string log_path;  // the server's own log; stderr when empty
  std::string socket_path;  // removed, with its directory when that is left empty, at the end
  std::string journal_path;  // every accepted record, written before it is applied; removed at a normal stop
  bool replay = false;       // rebuild the tree from the journal first (a server that died)
};

// Runs until asked to stop; returns the exit status.
int run_server(const ServerOptions& opts);

// Entry of the server program: --listen-fd N --lifeline-fd N --dir DIR --log FILE --socket PATH
// [--journal FILE --replay 0|1].
int server_main(int argc, char** argv);

struct SpawnedServer {
  pid_t pid = -1;
  int lifeline = -1;  // our end of the lifeline; closing it lets the server go
};

// Binds `socket_path`, then starts the server program on it (fork and exec, no interpreter in
// the child). Throws std::runtime_error naming what failed.
SpawnedServer spawn_server(const std::string& socket_path, const std::string& dir,
                           const std::string& log_path, const std::string& journal_path = "",
                           bool replay = false);

// Asks the server to stop (kStopSignal), waits for it and reaps it; kills it when it has
// not gone after `grace` seconds. Returns its wait status.
int stop_spawned(SpawnedServer& s, double grace = 30.0);

// Path of the server program shipped beside the core library.
std::string server_program();

}  // namespace core::report
