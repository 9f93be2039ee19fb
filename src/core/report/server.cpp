#include "core/report/server.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "core/report/journal.hpp"
#include "core/report/parse.hpp"
#include "core/report/tree.hpp"
#include "core/report/wire.hpp"

namespace core::report {

int bind_unix(int fd, const std::string& path);  // client.cpp

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

class Logger {
 public:
  explicit Logger(const std::string& path) {
    if (!path.empty()) f_ = std::fopen(path.c_str(), "ae");
    if (!f_) f_ = stderr;
  }
  ~Logger() {
    if (f_ && f_ != stderr) std::fclose(f_);
  }
  void operator()(const char* level, const std::string& text) {
    std::fprintf(f_, "%s %-7s %s\n", iso_time(now()).c_str(), level, text.c_str());
    std::fflush(f_);
  }

 private:
  std::FILE* f_ = nullptr;
};

struct Conn {
  std::uint64_t id;
  int fd;
  pid_t pid = 0;
  FrameReader reader;
  std::optional<Record> pending;  // a query met while reading others dry; answered next
  bool eof = false;
  bool dead = false;
  std::uint64_t records = 0;
};

class Server {
 public:
  explicit Server(const ServerOptions& o)
      : opts_(o), log_(o.log_path), tree_([this](const char* l, const std::string& t) { log_(l, t); }) {}

  int run();

 private:
  void accept_all();
  void pump(Conn& c, bool answer_queries);
  bool process(Conn& c, bool answer_queries);
  void answer(Conn& c, const Record& msg);
  void drain_all(const Conn* except);
  void drop(Conn& c, const std::string& why);
  void ended(Conn& c);
  void reap();
  void write_answer(Conn& c, const std::string& reply);
  void apply_held();
  void journal_write();
  void open_journal();
  void answer_pending();
  void shut_down();
  std::string who(const Conn& c) const {
    return "connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) + ")";
  }

  ServerOptions opts_;
  Logger log_;
  Tree tree_;
  int ep_ = -1;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  JournalWriter journal_;
  // Records taken but not applied yet, in the order taken: they reach the journal in one write
  // per round of the event loop (or before a query, or a connection's end), then the tree.
  std::vector<std::pair<std::uint64_t, Record>> held_;
};

constexpr std::uint64_t kListen = 0, kStop = ~0ull, kLifeline = ~0ull - 1;

void Server::accept_all() {
  for (;;) {
    int fd = ::accept4(opts_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log_("error", std::string("accept: ") + std::strerror(errno));
      return;
    }
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c->pid = cred.pid;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c->id;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    journal_.add(Entry::Open, c->id, now(), std::to_string(c->pid));
    journal_write();
    conns_[c->id] = std::move(c);
  }
}

void Server::drop(Conn& c, const std::string& why) {
  if (c.dead) return;
  log_("error", who(c) + " dropped: " + why + " (" + std::to_string(c.records) +
                    " records taken from it)");
  ended(c);
}

// The tree hears of the end at once, so that a query answered while the connection is read dry
// already sees its open records closed.
void Server::ended(Conn& c) {
  c.dead = true;
  apply_held();  // its last records come before its end
  double t = now();
  journal_.add(Entry::End, c.id, t, {});
  journal_write();
  tree_.close_connection(c.id, t);
}

// Reads what the connection holds, handling whole frames as they come.
void Server::pump(Conn& c, bool answer_queries) {
  if (c.pending && answer_queries) process(c, true);
  while (!c.dead && !c.eof && !c.pending) {
    char* buf = c.reader.space(1 << 16);
    ssize_t n = ::read(c.fd, buf, c.reader.room());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      c.eof = true;
      break;
    }
    if (n == 0) {
      c.eof = true;
      break;
    }
    c.reader.commit(std::size_t(n));
    process(c, answer_queries);
  }
  if (!c.dead && !c.pending) process(c, answer_queries);
  if (c.eof && !c.dead && !c.pending) {
    if (c.reader.pending() > 0)
      drop(c, "closed in the middle of a record, " + std::to_string(c.reader.pending()) +
                  " bytes left unread");
    else
      ended(c);
  }
}

void Server::journal_write() {
  if (!journal_.write()) log_("error", journal_.error() + "; the run goes on without a journal");
}

// Records reach the journal before the tree: a server that dies leaves them to its successor.
void Server::apply_held() {
  if (held_.empty()) return;
  journal_write();
  for (auto& [id, msg] : held_) {
    double when = msg.t.is_number() ? msg.t.get<double>() : now();
    try {
      tree_.apply(id, msg.op, msg.has_kw ? std::move(msg.kw) : json::object(), when);
    } catch (const std::exception& e) {
      // A record the tree cannot take (say, keys for a mapping that was sent as a text) is
      // refused alone: the server, and everything it holds, goes on.
      auto it = conns_.find(id);
      log_("error", msg.op + " from " +
                        (it != conns_.end() ? who(*it->second) : "connection " + std::to_string(id)) +
                        " not applied: " + e.what());
    }
  }
  held_.clear();
}

// Handles the whole frames held; false when the connection had to be dropped.
bool Server::process(Conn& c, bool answer_queries) {
  double received = -1;
  if (c.pending) {
    if (!answer_queries) return true;
    Record msg = std::move(*c.pending);
    c.pending.reset();
    answer(c, msg);
  }
  while (!c.dead) {
    std::optional<std::string_view> frame;
    try {
      frame = c.reader.next();
    } catch (const FrameError& e) {
      drop(c, e.what());
      return false;
    }
    if (!frame) return true;
    Record msg;
    try {
      msg = parse_record(*frame);
    } catch (const ParseError& e) {
      drop(c, std::string("malformed record: ") + e.what());
      return false;
    }
    if (!msg.is_object || !msg.has_op) {
      drop(c, "a record without an operation");
      return false;
    }
    ++c.records;
    if (is_query_op(msg.op)) {
      // answer() applies every record held before it replies: a query sees them all.
      if (!answer_queries) {
        c.pending = std::move(msg);
        return true;
      }
      answer(c, msg);
      continue;
    }
    if (journal_.is_open()) {
      if (received < 0) received = now();
      journal_.add(Entry::Record, c.id, received, *frame);
    }
    held_.emplace_back(c.id, std::move(msg));
    if (held_.size() >= 8192) apply_held();
  }
  return false;
}

void Server::drain_all(const Conn* except) {
  accept_all();
  // New connections may arrive while reading; go round until a pass takes nothing new.
  std::size_t seen;
  do {
    seen = conns_.size();
    for (auto& [id, c] : conns_)
      if (c.get() != except && !c->dead) pump(*c, false);
    accept_all();
  } while (conns_.size() != seen);
}

void Server::write_answer(Conn& c, const std::string& reply) {
  std::string out;
  out.reserve(reply.size() + 4);
  append_frame(out, reply);
  const char* p = out.data();
  std::size_t n = out.size();
  while (n > 0 && !c.dead) {
    ssize_t w = ::send(c.fd, p, n, MSG_NOSIGNAL);
    if (w >= 0) {
      p += w;
      n -= std::size_t(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{c.fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 30000) <= 0) drop(c, "does not read its answer");
      continue;
    }
    drop(c, std::string("answer not delivered: ") + std::strerror(errno));
  }
}

void Server::answer(Conn& c, const Record& msg) {
  drain_all(&c);
  apply_held();
  const std::string& op = msg.op;
  static const json empty = json::object();
  const json& kw = msg.has_kw && msg.kw.is_object() ? msg.kw : empty;
  // The reply is written as text straight away: {"ok":true,"value":...}.
  std::string out = "{\"ok\":true,\"value\":";
  try {
    if (op == "get_section") {
      tree_.write_section(c.id, kw.contains("id") ? kw["id"] : json(), out);
    } else if (op == "tree") {
      tree_.write_snapshot(out);
    } else if (op == "generate_report") {
      out += json(write_results(tree_, opts_.dir)).dump();
    } else if (op == "generate_xml") {
      auto [d, s] = write_xml(tree_, opts_.dir);
      out += json::array({d, s}).dump();
    } else {
      out += "null";
    }
    out += '}';
  } catch (const QueryError& e) {
    out = json{{"ok", false}, {"kind", "lookup"}, {"error", e.what()}}.dump();
  } catch (const std::exception& e) {
    log_("error", op + ": " + e.what());
    out = json{{"ok", false}, {"kind", "error"}, {"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  write_answer(c, out);
}

void Server::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second->dead) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second->fd, nullptr);
      ::close(it->second->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

// Opens the journal; a server that takes over first rebuilds the tree from it.
void Server::open_journal() {
  if (opts_.journal_path.empty()) return;
  try {
    journal_.open(opts_.journal_path);
    if (!opts_.replay) return;
    ReplayStats st = replay_journal(opts_.journal_path, tree_, &journal_,
                                    [this](const char* l, const std::string& t) { log_(l, t); });
    next_id_ = st.max_conn + 1;
    log_("info", "journal " + opts_.journal_path + " replayed: " + std::to_string(st.records) +
                     " records, " + std::to_string(st.closed) + " connections closed, " +
                     std::to_string(st.cut) + " entry cut in the middle dropped");
  } catch (const std::exception& e) {
    log_("error", std::string(e.what()) + "; the run goes on without a journal");
    journal_.close();
  }
}

// Queries met while reading other connections dry are answered now, in their turn.
void Server::answer_pending() {
  bool again = true;
  while (again) {
    again = false;
    for (auto& [id, c] : conns_) {
      if (c->pending && !c->dead) {
        pump(*c, true);
        again = true;
      }
    }
  }
}

// Reads every connection dry, answers what is pending and ends the connections left.
void Server::shut_down() {
  drain_all(nullptr);
  apply_held();
  for (auto& [id, c] : conns_)
    if (c->pending && !c->dead) pump(*c, true);
  std::size_t left = conns_.size();
  for (auto& [id, c] : conns_)
    if (!c->dead) ended(*c);
  reap();
  log_("info", "report server stopping (" + std::to_string(left) + " connections still open, " +
                   std::to_string(tree_.node_count()) + " nodes in the tree)");
}

int Server::run() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    log_("error", std::string("epoll: ") + std::strerror(errno));
    return 1;
  }
  int fl = ::fcntl(opts_.listen_fd, F_GETFL);
  ::fcntl(opts_.listen_fd, F_SETFL, fl | O_NONBLOCK);
  auto watch = [&](int fd, std::uint64_t tag) {
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  };
  open_journal();
  watch(opts_.listen_fd, kListen);
  watch(opts_.stop_fd, kStop);
  watch(opts_.lifeline_fd, kLifeline);
  log_("info", "report server " + std::to_string(::getpid()) + " serving, results into " + opts_.dir);

  bool stopping = false;
  std::vector<epoll_event> events(256);
  while (!stopping) {
    int n = ::epoll_wait(ep_, events.data(), int(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_("error", std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t tag = events[i].data.u64;
      if (tag == kListen) {
        accept_all();
      } else if (tag == kStop || tag == kLifeline) {
        stopping = true;
      } else {
        auto it = conns_.find(tag);
        if (it != conns_.end() && !it->second->dead) pump(*it->second, true);
      }
    }
    apply_held();
    answer_pending();
    apply_held();
    reap();
  }
  shut_down();
  ::close(ep_);
  return 0;
}

int g_stop_pipe[2] = {-1, -1};

void on_terminate(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t r = ::write(g_stop_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

// Whoever started us normally cleans up; this covers a starter that died first.
static void remove_socket(const ServerOptions& opts) {
  // A server that stops normally leaves nothing to replay.
  if (!opts.journal_path.empty()) ::unlink(opts.journal_path.c_str());
  if (!opts.socket_path.empty()) {
    ::unlink(opts.socket_path.c_str());
    auto slash = opts.socket_path.rfind('/');
    if (slash != std::string::npos && slash > 0) ::rmdir(opts.socket_path.substr(0, slash).c_str());
  }
}

int run_server(const ServerOptions& opts) {
  Server s(opts);
  int rc = s.run();
  remove_socket(opts);
  return rc;
}

int server_main(int argc, char** argv) {
  ServerOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen-fd") o.listen_fd = std::stoi(v);
    else if (k == "--lifeline-fd") o.lifeline_fd = std::stoi(v);
    else if (k == "--dir") o.dir = v;
    else if (k == "--log") o.log_path = v;
    else if (k == "--socket") o.socket_path = v;
    else if (k == "--journal") o.journal_path = v;
    else if (k == "--replay") o.replay = v == "1";
    else {
      std::fprintf(stderr, "vornik-reportd: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.listen_fd < 0 || o.dir.empty()) {
    std::fprintf(stderr, "usage: vornik-reportd --listen-fd N --dir DIR [--lifeline-fd N] [--log FILE]\n");
    return 2;
  }
  // The tree only grows: take memory from the system in big steps and never hand it back.
  ::mallopt(M_TOP_PAD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  o.stop_fd = g_stop_pipe[0];
  struct sigaction sa{};
  sa.sa_handler = on_terminate;
  sigemptyset(&sa.sa_mask);
  ::sigaction(kStopSignal, &sa, nullptr);
  // Signals meant for the run (Ctrl+C, a terminal closed, a CI job stopped reach the whole
  // process group): the run still wants its report afterwards and stops the server itself.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!o.log_path.empty()) {
    int fd = ::open(o.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  // The program ends with the server: the tree is left to the system, which takes its memory
  // back at once, where freeing it node by node would hold up the stop.
  auto* s = new Server(o);
  int rc = s->run();
  remove_socket(o);
  return rc;
}

std::string server_program() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&server_main), &info) == 0 || !info.dli_fname)
    throw std::runtime_error("cannot locate the core library");
  std::string lib = info.dli_fname;
  auto slash = lib.rfind('/');
  std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
  return dir + "/vornik-reportd";
}

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The server's listening socket, bound to `socket_path`.
int listening_socket(const std::string& socket_path) {
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) fail("socket");
  auto give_up = [lfd](const std::string& what) {
    int e = errno;
    ::close(lfd);
    errno = e;
    fail(what);
  };
  if (bind_unix(lfd, socket_path) != 0) give_up("cannot bind report socket " + socket_path);
  if (::listen(lfd, SOMAXCONN) != 0) give_up("listen");
  return lfd;
}

}  // namespace

SpawnedServer spawn_server(const std::string& socket_path, const std::string& dir,
                           const std::string& log_path, const std::string& journal_path,
                           bool replay) {
  std::string program = server_program();
  if (::access(program.c_str(), X_OK) != 0) fail("report server program " + program);
  int lfd = listening_socket(socket_path);
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) {
    ::close(lfd);
    fail("pipe");
  }
  // Everything the child needs is made before fork: only async-signal-safe calls after it.
  std::vector<std::string> args = {program, "--listen-fd", "3",      "--lifeline-fd", "4",
                                   "--dir",  dir,          "--log",  log_path,        "--socket",
                                   socket_path};
  if (!journal_path.empty()) {
    args.insert(args.end(), {"--journal", journal_path, "--replay", replay ? "1" : "0"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The stop signal stays blocked from before the fork until the server has its handler: a stop
  // right after the start must still find a server that reads what was sent.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, kStopSignal);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  pid_t pid = ::fork();
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    ::close(lfd);
    ::close(life[0]);
    ::close(life[1]);
    fail("fork");
  }
  if (pid == 0) {
    ::setsid();
    int a = ::fcntl(lfd, F_DUPFD, 10), b = ::fcntl(life[0], F_DUPFD, 10);
    if (a < 0 || b < 0 || ::dup2(a, 3) < 0 || ::dup2(b, 4) < 0) ::_exit(127);
    if (::syscall(SYS_close_range, 5u, ~0u, 0u) != 0)
      for (int fd = 5; fd < 4096; ++fd) ::close(fd);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0 && devnull != 0) {
      ::dup2(devnull, 0);
      ::close(devnull);
    }
    ::sigprocmask(SIG_SETMASK, &term, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(lfd);
  ::close(life[0]);
  return SpawnedServer{pid, life[1]};
}

int stop_spawned(SpawnedServer& s, double grace) {
  if (s.pid <= 0) return 0;
  ::kill(s.pid, kStopSignal);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
  for (;;) {
    pid_t r = ::waitpid(s.pid, &status, WNOHANG);
    if (r == s.pid || (r < 0 && errno == ECHILD)) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(s.pid, SIGKILL);
      while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  s.pid = -1;
  if (s.lifeline >= 0) ::close(s.lifeline);
  s.lifeline = -1;
  return status;
}

}  // namespace core::report
