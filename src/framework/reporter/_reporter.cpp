// The report service seen from Python: the server process, the client connection and the tree.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <system_error>

#include "core/report/client.hpp"
#include "core/report/journal.hpp"
#include "core/report/server.hpp"
#include "framework/pyhelp.hpp"
#include "framework/reporter/codec.hpp"

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
}  // namespace uses

namespace framework::reporter {
namespace {

using core::report::Connection;

// Every record leaves at once (no batching): a task ended by a signal or by os._exit, as
// forked processes end, still has all its records on the server. The queue is flushed at a
// fork and at exit all the same, should this ever be raised.
constexpr std::size_t kBatch = 0;

struct ClientState {
  std::string path;
  Connection conn;
  unsigned generation = 0;  // of the server this process's connection was opened to
  // In the process that started the server: the records sent on this connection since the
  // last answer (an answer means the server had read everything before it), numbered from
  // `unacked_from`; those its journal lacks are sent again to a server that takes over.
  std::deque<std::string> unacked;
  std::uint64_t unacked_from = 0;
  bool connected = false;  // connect() called and close() not since
  bool forked = false;     // forked children may open their own connection
  // Read once per connection: whether its server is one this process started (its records are
  // kept for a successor), and the reply timeout (at its first query).
  bool to_own_server = false;
  std::optional<double> timeout;
  std::mutex mu;

  ClientState();
  ~ClientState();
};

std::set<ClientState*>& live_clients() {
  static auto* s = new std::set<ClientState*>;
  return *s;
}

ClientState::ClientState() {
  conn.batch = kBatch;
  live_clients().insert(this);
}
ClientState::~ClientState() { live_clients().erase(this); }

// getpid() costs a system call per record; a fork handler keeps this copy right instead.
pid_t g_pid = ::getpid();
void note_fork_in_child() { g_pid = ::getpid(); }

struct ServerState {
  core::report::SpawnedServer proc;
  pid_t owner = -1;
  std::string tmpdir;
  std::string socket;
  std::string dir;
  std::string journal;
  unsigned generation = 0;  // one more for every fresh server that took over
  PyObject* self = nullptr;  // the ReportServer this state belongs to (it owns the state)
  ~ServerState();
};

std::set<ServerState*>& live_servers() {
  static auto* s = new std::set<ServerState*>;
  return *s;
}

ServerState::~ServerState() { live_servers().erase(this); }

// A running server this process started: only its starter replaces, stops or discards it.
bool owns(const ServerState& s) { return s.owner == g_pid && s.proc.pid > 0; }

// The server this process started on `socket`, if any.
ServerState* owned_server(const std::string& socket) {
  for (ServerState* s : live_servers())
    if (owns(*s) && s->socket == socket) return s;
  return nullptr;
}

bool server_gone(ServerState& s) {
  int status = 0;
  pid_t r = ::waitpid(s.proc.pid, &status, WNOHANG);
  return r == s.proc.pid || (r < 0 && errno == ECHILD);
}

// A wedged server is killed: its journal is final from then on.
void end_server(ServerState& s) {
  if (!server_gone(s)) {
    ::kill(s.proc.pid, SIGKILL);
    while (::waitpid(s.proc.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// A fresh server on the same socket rebuilds the tree from the journal of the one that was
// lost.
void replace_server(ServerState& s, const std::string& why) {
  end_server(s);
  if (s.proc.lifeline >= 0) ::close(s.proc.lifeline);
  s.proc = core::report::SpawnedServer{};
  ::unlink(s.socket.c_str());
  s.proc = core::report::spawn_server(s.socket, s.dir, s.dir + "/reportserver.log", s.journal, true);
  ++s.generation;
  py::object self = py::reinterpret_borrow<py::object>(s.self);
  py::object hook = py::getattr(self, "on_lost", py::none());
  if (!hook.is_none()) hook(why);
}

// Before a fork: a task forked now must find a working server.
void check_servers() {
  for (ServerState* s : std::set<ServerState*>(live_servers())) {
    if (!owns(*s) || !server_gone(*s)) continue;
    replace_server(*s, "the report server process ended");
  }
}

[[noreturn]] void raise_os(const std::system_error& e) {
  PyErr_SetString(PyExc_ConnectionError, e.what());
  throw py::error_already_set();
}

double wall_clock() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}


// Takes the client's lock; waits for it without the GIL, which its holder may need to go on.
std::unique_lock<std::mutex> lock_state(ClientState& s) {
  std::unique_lock<std::mutex> lock(s.mu, std::try_to_lock);
  if (!lock) {
    py::gil_scoped_release nogil;
    lock.lock();
  }
  return lock;
}

py::handle g_state_name;  // "_state", interned once: it is looked up for every record

ClientState& state_of(py::handle self) {
  return self.attr(g_state_name).cast<ClientState&>();
}

// Opens this process's connection; what was kept of an earlier one is dropped.
void open_connection(ClientState& s) {
  s.conn.open(s.path);
  s.unacked.clear();
  s.unacked_from = 1;  // the connection's own greeting comes first
  ServerState* srv = owned_server(s.path);
  s.to_own_server = srv != nullptr;
  if (srv) s.generation = srv->generation;
  s.timeout.reset();
}

// The connection this process sends on: a forked child opens its own the first time.
Connection& connection(ClientState& s) {
  pid_t pid = g_pid;
  if (!s.connected) throw std::runtime_error("ReportClient is not connected: call connect() first");
  if (!s.conn.is_open() || s.conn.owner() != pid) {
    if (s.conn.is_open() && !s.forked)
      throw std::runtime_error("ReportClient was connected by process " +
                               std::to_string(s.conn.owner()) +
                               "; call enable_forked() before forking to use it in a child");
    s.conn.abandon();  // the parent's descriptor and queue are not ours to use
    open_connection(s);
  }
  return s.conn;
}

constexpr std::size_t kUnackedMax = 4096;

void note_sent(ClientState& s, const std::string& payload) {
  if (!s.to_own_server) return;
  s.unacked.push_back(payload);
  if (s.unacked.size() > kUnackedMax) {  // the oldest are taken for read
    s.unacked.pop_front();
    ++s.unacked_from;
  }
}

void note_answered(ClientState& s) {
  s.unacked_from += s.unacked.size();
  s.unacked.clear();
}

// After a failed send or reply in the process that started the server: true when a fresh server
// now serves (the connection is reopened on next use), false when the error stands.
bool recover(ClientState& s, const std::string& why, bool wedged) {
  ServerState* srv = owned_server(s.path);
  if (!srv) return false;
  bool replace = wedged || server_gone(*srv);
  if (!replace && srv->generation == s.generation) return false;
  if (replace) end_server(*srv);
  // What the lost server never read is sent again, in order, to the one that takes over.
  std::vector<std::string> resend;
  auto taken = core::report::records_of_last_connection(srv->journal, ::getpid());
  if (taken) {
    std::uint64_t skip = *taken > s.unacked_from ? *taken - s.unacked_from : 0;
    for (std::size_t i = skip; i < s.unacked.size(); ++i) resend.push_back(s.unacked[i]);
  }
  if (replace) replace_server(*srv, why);
  s.conn.abandon();
  Connection& c = connection(s);
  for (const std::string& payload : resend) {
    c.send(payload);
    note_sent(s, payload);
  }
  return true;
}

std::string frame(const char* op, PyObject* kwargs) {
  std::string out = "{\"op\":\"";
  out += op;
  out += "\",\"t\":";
  char t[32];
  auto r = std::to_chars(t, t + sizeof t, wall_clock());
  out.append(t, r.ptr);
  out += ",\"kw\":";
  if (kwargs)
    encode(out, kwargs);
  else
    out += "{}";
  out.push_back('}');
  return out;
}

void send(py::handle self, const char* op, PyObject* kwargs) {
  std::string payload = frame(op, kwargs);
  ClientState& s = state_of(self);
  auto lock = lock_state(s);
  try {
    try {
      connection(s).send(payload);
    } catch (const std::system_error& e) {
      if (!recover(s, e.what(), false)) throw;
      connection(s).send(payload);
    }
    note_sent(s, payload);
  } catch (const std::system_error& e) {
    raise_os(e);
  } catch (const std::length_error& e) {
    throw py::value_error(e.what());
  }
}

// reporter.client.timeout of the framework configuration: seconds a client waits for more
// bytes of a reply.
double reply_timeout() {
  py::object v = uses::configuration.get().attr("get")("reporter.client.timeout", 60);
  double t = -1;
  if (!py::isinstance<py::bool_>(v) && (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)))
    t = v.cast<double>();
  if (!(t > 0))
    throw py::value_error("reporter.client.timeout must be a positive number of seconds, not " +
                          py::repr(v).cast<std::string>());
  return t;
}

py::object query(ClientState& s, const char* op, PyObject* kwargs) {
  std::string payload = frame(op, kwargs);
  std::string answer;
  // Read before the lock (it runs Python); kept for the connection it first serves.
  double timeout = s.timeout ? *s.timeout : reply_timeout();
  {
    auto lock = lock_state(s);
    auto ask = [&] {
      Connection& c = connection(s);
      if (!s.timeout) s.timeout = timeout;
      c.timeout = *s.timeout;
      {
        py::gil_scoped_release nogil;
        answer = c.query(payload, op);
      }
      note_answered(s);
    };
    try {
      try {
        ask();
      } catch (const core::report::ReplyTimeout& e) {
        s.conn.abandon();  // a late answer must not be read as the next one
        if (!recover(s, e.what(), true)) throw;
        ask();
      } catch (const std::system_error& e) {
        if (!recover(s, e.what(), false)) throw;
        ask();
      }
    } catch (const core::report::ReplyTimeout& e) {
      s.conn.abandon();
      PyErr_SetString(PyExc_TimeoutError, e.what());
      throw py::error_already_set();
    } catch (const std::system_error& e) {
      raise_os(e);
    }
  }
  py::object reply = parse_answer(answer);
  if (!PyDict_Check(reply.ptr())) throw std::runtime_error("bad answer from report server");
  py::dict r = reply;
  if (!r.contains("ok") || !py::bool_(r["ok"])) {
    std::string msg = r.contains("error") ? py::str(r["error"]).cast<std::string>() : "unknown error";
    if (r.contains("kind") && py::str(r["kind"]).cast<std::string>() == "lookup") {
      PyErr_SetString(PyExc_LookupError, msg.c_str());
      throw py::error_already_set();
    }
    throw std::runtime_error("report server: " + msg);
  }
  return r["value"];
}

void flush_all() {
  for (ClientState* s : live_clients()) {
    auto lock = lock_state(*s);
    if (s->conn.is_open() && s->conn.owner() == ::getpid()) {
      try {
        s->conn.flush();
      } catch (...) {
      }
    }
  }
}

void client_init(py::object self, py::object socketpath) {
  std::string path = pyhelp::imp("os").attr("fspath")(socketpath).cast<std::string>();
  self.attr("socketpath") = socketpath;
  auto st = std::make_unique<ClientState>();
  st->path = path;
  self.attr("_state") = py::cast(std::move(st));
}

void client_connect(py::object self) {
  ClientState& s = state_of(self);
  auto lock = lock_state(s);
  try {
    open_connection(s);
  } catch (const std::system_error& e) {
    raise_os(e);
  }
  s.connected = true;
}

void client_close(py::object self) {
  ClientState& s = state_of(self);
  auto lock = lock_state(s);
  s.connected = false;
  if (s.conn.owner() != ::getpid()) {
    s.conn.abandon();
    return;
  }
  try {
    s.conn.close();
  } catch (const std::system_error& e) {
    raise_os(e);
  }
}

// The two records about a task process that the job process ends or sees end; both are ordered
// against what the task process itself sent.
void client_task_cause(py::object self, py::kwargs kw) {
  send(self, "task_cause", kw.ptr());
  query(state_of(self), "sync", nullptr);
}

void client_task_ended(py::object self, py::kwargs kw) {
  query(state_of(self), "sync", nullptr);
  send(self, "task_ended", kw.ptr());
}

void client_start_task(py::object self, py::object id, py::object name, py::object testscript,
                       py::kwargs kw) {
  py::dict rec;
  rec["id"] = id;
  rec["name"] = name.is_none() ? id : name;
  rec["testscript"] = testscript;
  for (auto item : kw) rec[item.first] = item.second;
  send(self, "start_task", rec.ptr());
}

void client_stop_task(py::object self, py::object id, py::object result, py::kwargs kw) {
  py::dict rec;
  rec["id"] = id;
  rec["result"] = result;
  for (auto item : kw) rec[item.first] = item.second;
  send(self, "stop_task", rec.ptr());
}

py::object client_get_section(py::object self, py::object id) {
  py::dict kw;
  kw["id"] = id;
  return query(state_of(self), "get_section", kw.ptr());
}

// The records that go as their keyword arguments are.
struct RecordOp {
  const char* name;
  const char* doc;
};
constexpr RecordOp kRecordOps[] = {
    {"start_testsuite", "Opens the test suite record."},
    {"stop_testsuite", "Closes the test suite record; the keys update it."},
    {"add_testsuite_extra", "Merges the keys into the suite's extra mapping."},
    {"stop_open_contexts", "Closes whatever is still open."},
    {"start_plugin", "Opens a plugin record under the current context."},
    {"stop_plugin", "Closes the current plugin record, or the one with this id."},
    {"start_section", "Opens a section under the current context."},
    {"stop_section", "Closes the current section, or the one with this id."},
    {"add_detail", "Adds a detail to the current context."},
    {"add_extra", "Merges the keys into the current context's extra mapping."},
};

void build_client(py::module_& m) {
  py::class_<ClientState>(m, "_ClientState");
  pyglue::ClassBuilder b(m, "ReportClient", py::tuple(), py::object(), py::dict(), "vornik.reporter");
  b.doc("Connection of this process to the report server. Records are keyword arguments; after "
        "enable_forked() a forked child opens its own connection the first time it sends.");
  b.def("__init__", &client_init, "(self, socketpath)", "", py::arg("socketpath"));
  b.def("connect", &client_connect, "(self)", "Opens this process's connection to the server.");
  b.def("close", &client_close, "(self)", "Sends what is queued and closes the connection.");
  b.def("enable_forked", [](py::object self) { state_of(self).forked = true; }, "(self)",
        "Lets forked children use this client, each on a connection of its own.");
  b.def("disable_forked", [](py::object self) { state_of(self).forked = false; }, "(self)");
  for (const RecordOp& r : kRecordOps) {
    const char* op = r.name;
    b.def(op, [op](py::object self, py::kwargs kw) { send(self, op, kw.ptr()); },
          "(self, **kwargs)", r.doc);
  }
  b.def("task_cause", &client_task_cause, "(self, **kwargs)",
        "The job process's cause for ending a task process (task_id, pid, reason): the reason of "
        "the records the process leaves open. Returns once the server holds it.");
  b.def("task_ended", &client_task_ended, "(self, **kwargs)",
        "A task process has ended without a sound end (task_id, pid, reason, name, testscript): "
        "when its harness opened no task record, one is recorded Aborted with the reason.");
  b.def("start_task", &client_start_task, "(self, *, id, name=None, testscript=None, **kwargs)",
        "Opens a task record.", py::kw_only(), py::arg("id"), py::arg("name") = py::none(),
        py::arg("testscript") = py::none());
  b.def("stop_task", &client_stop_task, "(self, *, id=None, result=None, **kwargs)",
        "Closes the current task, or the one with this id.", py::kw_only(),
        py::arg("id") = py::none(), py::arg("result") = py::none());
  b.def("get_section", &client_get_section, "(self, *, id=None)",
        "The record of the section open on this connection, or of the one with this id.",
        py::kw_only(), py::arg("id") = py::none());
  b.def("generate_report",
        [](py::object self) { query(state_of(self), "generate_report", nullptr); },
        "(self)", "The server writes results.json into its run directory.");
  b.def("generate_xml",
        [](py::object self) { query(state_of(self), "generate_xml", nullptr); }, "(self)",
        "The server writes ResultsDetails.xml and ResultsSummary.xml into its run directory.");
}

py::object make_record_class(py::module_& m) {
  pyglue::ClassBuilder b(m, "Record", py::make_tuple(pyglue::builtins_attr("dict")), py::object(),
                         py::dict(), "vornik.reporter");
  b.doc("A record of the result tree: a mapping whose keys are also attributes.");
  b.def("__getattr__",
        [](py::object self, py::str name) -> py::object {
          PyObject* v = PyDict_GetItemWithError(self.ptr(), name.ptr());
          if (v) return py::reinterpret_borrow<py::object>(v);
          if (PyErr_Occurred()) throw py::error_already_set();
          PyErr_Format(PyExc_AttributeError, "'%s' record has no field '%U'",
                       Py_TYPE(self.ptr())->tp_name, name.ptr());
          throw py::error_already_set();
        },
        "(self, name)");
  b.def("__dir__",
        [](py::object self) {
          py::list names = pyglue::builtins_attr("object").attr("__dir__")(self);
          for (auto k : py::dict(self)) names.append(k.first);
          return names;
        },
        "(self)");
  return b.cls();
}

void build_explorer(py::module_& m, py::object record) {
  pyglue::ClassBuilder b(m, "Explorer", py::make_tuple(record), py::object(), py::dict(),
                         "vornik.reporter");
  b.doc("A snapshot of the result tree: the suite record, its tasks and their sections.");
  b.def("__init__",
        [](py::object self, py::object client) {
          py::object tree = query(state_of(client), "tree", nullptr);
          if (PyDict_Update(self.ptr(), tree.ptr()) != 0) throw py::error_already_set();
        },
        "(self, client)", "", py::arg("client"));
}

// ---- server ----

// The socket lives apart from the run directory: socket paths are short, a run directory may be
// deep.
std::string socket_dir() {
  std::string base = "/tmp";
  if (const char* t = ::getenv("TMPDIR"); t && *t && std::string(t).size() < 60) base = t;
  std::string templ = base + "/vornik-report-XXXXXX";
  if (::mkdtemp(templ.data())) return templ;
  templ = "/tmp/vornik-report-XXXXXX";
  if (!::mkdtemp(templ.data()))
    throw std::runtime_error("cannot make a directory for the report socket");
  return templ;
}

std::string run_directory(py::object self) {
  py::object os = pyhelp::imp("os");
  py::object runtimedir = self.attr("runtimedir");
  if (runtimedir.is_none()) throw py::value_error("ReportServer needs a runtimedir");
  std::string dir =
      os.attr("path").attr("abspath")(os.attr("fspath")(runtimedir)).cast<std::string>();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw py::value_error("runtimedir is not a directory: " + dir);
  return dir;
}

ServerState& server_state(py::handle self) { return self.attr("_state").cast<ServerState&>(); }

void server_init(py::object self, py::object runtimedir) {
  self.attr("runtimedir") = runtimedir;
  self.attr("_socketpath") = py::none();
  self.attr("_state") = py::cast(std::make_unique<ServerState>());
}

void server_start(py::object self) {
  ServerState& s = server_state(self);
  if (owns(s)) throw std::runtime_error("the report server is already running");
  std::string dir = run_directory(self);
  std::string templ = socket_dir();
  s.tmpdir = templ;
  s.socket = templ + "/report.sock";
  s.dir = dir;
  s.journal = templ + "/report.journal";
  s.self = self.ptr();
  try {
    s.proc = core::report::spawn_server(s.socket, dir, dir + "/reportserver.log", s.journal);
  } catch (...) {
    ::rmdir(s.tmpdir.c_str());
    throw;
  }
  s.owner = ::getpid();
  live_servers().insert(&s);
  self.attr("_socketpath") = s.socket;
}

// Stops a server this process started after it has read every connection dry, and removes its
// socket.
void tear_down(ServerState& s) {
  {
    py::gil_scoped_release nogil;
    core::report::stop_spawned(s.proc);
  }
  ::unlink(s.socket.c_str());
  ::rmdir(s.tmpdir.c_str());
  live_servers().erase(&s);
}

void server_stop(py::object self) {
  ServerState& s = server_state(self);
  if (!owns(s)) return;
  flush_all();
  tear_down(s);
}

void build_server(py::module_& m) {
  py::class_<ServerState>(m, "_ServerState");
  pyglue::ClassBuilder b(m, "ReportServer", py::tuple(), py::object(), py::dict(), "vornik.reporter");
  b.doc("The report server of one run: a separate process that builds the result tree and "
        "writes its files into runtimedir.");
  b.def("__init__", &server_init, "(self, runtimedir)", "", py::arg("runtimedir"));
  b.def("start_server", &server_start, "(self)",
        "Starts the server process; _socketpath then holds its socket path.");
  b.def("stop_server", &server_stop, "(self)",
        "Stops the server after it has read every connection dry, and reaps it.");
}

void at_exit() {
  flush_all();
  for (ServerState* s : std::set<ServerState*>(live_servers()))
    if (owns(*s)) tear_down(*s);
}

// A run ended at once: its servers are killed, and nothing of them is left to replay.
void discard_servers() {
  for (ServerState* s : std::set<ServerState*>(live_servers())) {
    if (!owns(*s)) continue;
    end_server(*s);
    if (s->proc.lifeline >= 0) ::close(s->proc.lifeline);
    s->proc = core::report::SpawnedServer{};
    ::unlink(s->journal.c_str());
    ::unlink(s->socket.c_str());
    ::rmdir(s->tmpdir.c_str());
    live_servers().erase(s);
  }
}

}  // namespace
}  // namespace framework::reporter

PYGLUE_MODULE(_reporter, m) {
  using namespace framework::reporter;
  pyglue::module_setup(m);
  init_types();
  g_state_name = pyglue::keep(py::reinterpret_steal<py::object>(PyUnicode_InternFromString("_state")));
  ::pthread_atfork(nullptr, nullptr, note_fork_in_child);
  py::object record = make_record_class(m);
  types().record = pyglue::keep(record);
  build_client(m);
  build_explorer(m, record);
  build_server(m);
  // Queued records leave before a fork (so a child never sends its parent's) and at exit.
  py::module_::import("os").attr("register_at_fork")(
      py::arg("before") = pyglue::function(m, "_flush_before_fork", [] {
        flush_all();
        check_servers();
      }, "()"));
  pyglue::def(m, "_discard_servers", [] { discard_servers(); }, "()",
              "Kills the servers this process started and removes their journals.");
  py::module_::import("atexit").attr("register")(
      pyglue::function(m, "_at_exit", [] { at_exit(); }, "()"));
}
