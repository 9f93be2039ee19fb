// Where a run's log records go (warnings, the job log, one log per task) and the live log viewer
// that can watch them while the run goes on and serve the archive after it.
#include <string>

#include "core/runsignals.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.logs";
constexpr const char* kRunnerLogger = "vornik.jobrig";

using pyhelp::attr_or;
using pyhelp::truthy;

// Module-level names are looked up when used, so a test or a user can replace them.
py::object M(const char* name) { return pyglue::late(kModule, name); }

py::object root_logger() { return M("logging").attr("root"); }
py::object handlers() { return M("managed_handlers"); }

// ---------------------------------------------------------------------------- LogWarnings

void build_log_warnings(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "LogWarnings", py::make_tuple(base));
  b.doc("Sends the interpreter's warnings, deprecations included, into the log.");
  b.def(
      "pre_job",
      [](py::object) {
        py::object w = M("warnings");
        w.attr("enable_deprecation_warnings")();
        w.attr("enable_warnings_to_log")();
      },
      "(self)", "Switches on deprecation warnings and their routing into the log.");
}

// ---------------------------------------------------------------------------- JobLogPlugin

void build_job_log(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "JobLogPlugin", py::make_tuple(base));
  b.doc(
      "Writes the job log, JobLog.<job name> in the dossier directory. In every task child the "
      "runner's own records keep going there (and to the screen), never into the task log.");
  b.def(
      "pre_job",
      [](py::object self, py::object job) {
        py::object path = M("os").attr("path");
        py::object directory = self.attr("runtime").attr("directory");
        self.attr("joblog") =
            path.attr("join")(directory, "JobLog." + std::string(py::str(job.attr("name"))));
        self.attr("tasklog_handler") = handlers().attr("tasklog");
        self.attr("tasklog_handler").attr("changeFile")(self.attr("joblog"));
        root_logger().attr("addHandler")(self.attr("tasklog_handler"));
        // The runner's logger exists before any task forks: made in each task process instead,
        // it rewired every runner logger below it there, which cost each task its page copies.
        M("logging").attr("getLogger")(kRunnerLogger);
      },
      "(self, job)", "Points the shared task-log handler at the job log, on the root logger.",
      py::arg("job"));
  b.def(
      "pre_task",
      [](py::object self, py::object) {
        self.attr("module_logger") = M("logging").attr("getLogger")(kRunnerLogger);
        self.attr("task_handler") = M("TaskLogHandler")(self.attr("joblog"));
        py::object logger = self.attr("module_logger");
        logger.attr("addHandler")(self.attr("task_handler"));
        logger.attr("addHandler")(handlers().attr("screen"));
        // The runner's records stop here; the root logger's handler goes to the task log next.
        logger.attr("propagate") = false;
      },
      "(self, task)",
      "In the task child: the runner's logger writes to the job log and the screen only.",
      py::arg("task"));
  b.def(
      "post_task",
      [](py::object self, py::object) {
        self.attr("task_handler").attr("close")();
        py::object logger = self.attr("module_logger");
        logger.attr("removeHandler")(self.attr("task_handler"));
        logger.attr("removeHandler")(handlers().attr("screen"));
        // The task's closing lines may reach the root logger's remaining handlers again instead
        // of no handler at all, but never the task log: while the shared handler still sits on
        // the root logger pointed at the task's log, propagation stays off (the task-log
        // plugin's post stage switches it back on once it has detached that handler).
        py::object shared = handlers().attr("tasklog");
        py::object logfile = attr_or(shared, "logfile", py::none());
        py::object abspath = M("os").attr("path").attr("abspath");
        bool on_task_log = py::bool_(root_logger().attr("handlers").attr("__contains__")(shared)) &&
                           !logfile.is_none() &&
                           !abspath(logfile).equal(abspath(self.attr("joblog")));
        if (!on_task_log) logger.attr("propagate") = true;
      },
      "(self, task)", "Closes and detaches the task child's job-log handler.", py::arg("task"));
  b.def(
      "post_job",
      [](py::object self, py::object) {
        py::object handler = self.attr("tasklog_handler");
        handler.attr("close")();
        root_logger().attr("removeHandler")(handler);
      },
      "(self, job)", "Closes the job log and detaches it from the root logger.", py::arg("job"));
}

// ---------------------------------------------------------------------------- TaskLogPlugin

void build_task_log(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "TaskLogPlugin", py::make_tuple(base));
  b.doc(
      "Writes one log per task, TaskLog.<task id> in the dossier directory, in the task's "
      "child process.");
  b.def(
      "__init__",
      [base](py::object self, py::args args, py::kwargs kwargs) {
        base.attr("__init__")(self, *args, **kwargs);
        self.attr("tasklog_handler") = py::none();
      },
      "(self, *args, **kwargs)");
  b.def(
      "pre_task",
      [](py::object self, py::object task) {
        self.attr("tasklog_handler") = handlers().attr("tasklog");
        py::object handler = self.attr("tasklog_handler");
        // The task id holds no "/", so the log lies directly in the dossier directory.
        handler.attr("changeFile")(std::string(py::str(self.attr("runtime").attr("directory"))) +
                                   "/TaskLog." + std::string(py::str(task.attr("taskid"))));
        handler.attr("enableForked")();
        // Already on the root logger since the job log was opened: adding it again adds nothing.
        root_logger().attr("addHandler")(handler);
      },
      "(self, task)", "Points the shared task-log handler at this task's log.", py::arg("task"));
  b.def(
      "post_task",
      [](py::object self, py::object) {
        py::object handler = self.attr("tasklog_handler");
        handler.attr("disableForked")();
        root_logger().attr("removeHandler")(handler);
        // The job-log plugin's post stage, which ran before this one, left the runner's logger
        // closed so that nothing of it reached the task log; with the task log detached, the
        // task's closing lines may reach the root logger's remaining handlers again.
        py::object runner = M("logging").attr("getLogger")(kRunnerLogger);
        py::list own = runner.attr("handlers");
        if (!truthy(runner.attr("propagate")) && !own.contains(handlers().attr("screen")))
          runner.attr("propagate") = true;
      },
      "(self, task)", "Detaches the task log; the task process ends after its post stage.",
      py::arg("task"));
}

// ---------------------------------------------------------------------------- LiveviewPlugin

struct Option {
  const char* dest;
  bool is_switch;
  const char* dflt;  // nullptr: none
  const char* metavar;
  const char* help;
};

const Option kLiveviewOptions[] = {
    {"liveview", true, nullptr, nullptr, "Starts a liveview server in a separate process"},
    {"liveview_host", false, "localhost", "HOST",
     "Specify host for liveview server. Default is localhost"},
    {"liveview_port", false, "", "PORT", "Specify port for liveview server."},
    {"liveview_hostname", false, "", "HOSTNAME", "Displayed hostname for liveview."},
    {"liveview_displayed_url", false, "", nullptr,
     "Displayed url for liveview, for example, http://<liveview_hostname>:<port>/"},
    {"liveview_keepalive", true, nullptr, nullptr,
     "Keep log viewer server alive after the run finishes."},
    {"liveview_callback_url", false, nullptr, nullptr,
     "Specify cynder callback url for cihost run."},
    {"liveview_callback_token", false, nullptr, nullptr, "Specify cynder token for cihost run."},
};

std::string option_word(const std::string& dest, bool legacy) {
  std::string out = legacy ? "-" : "--";
  for (char c : dest) out += (!legacy && c == '_') ? '-' : c;
  return out;
}

// Neither none nor the empty text.
bool given(py::handle value) {
  if (value.is_none()) return false;
  if (py::isinstance<py::str>(value)) return py::len(value) > 0;
  return true;
}

void configure_liveview(py::object, py::object parser, bool legacy) {
  py::object group = parser.attr("add_argument_group")("Liveview");
  for (const Option& o : kLiveviewOptions) {
    py::dict kw;
    std::string word = option_word(o.dest, legacy);
    if (o.is_switch) {
      kw["action"] = "store_true";
      kw["default"] = false;
      // The switch's destination comes from the option word itself.
      if (std::string(o.dest) != "liveview") kw["dest"] = o.dest;
    } else {
      kw["dest"] = o.dest;
      kw["action"] = "store";
      kw["type"] = pyglue::builtins_attr("str");
      kw["default"] = o.dflt ? py::object(py::str(o.dflt)) : py::object(py::none());
      if (o.metavar) kw["metavar"] = o.metavar;
    }
    kw["help"] = o.help;
    group.attr("add_argument")(word, **kw);
  }
}

// A free port on the host: the system picks one for a probe socket, which is closed again.
std::string free_port(py::object host) {
  py::object socket = M("socket");
  py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  std::string port;
  try {
    sock.attr("bind")(py::make_tuple(host, 0));
    py::object addr = sock.attr("getsockname")();
    port = py::str(addr[py::int_(py::len(addr) - 1)]);
  } catch (...) {
    sock.attr("close")();
    throw;
  }
  sock.attr("close")();
  return port;
}

void liveview_pre_job(py::object self) {
  py::object runtime = self.attr("runtime");
  py::object args = runtime.attr("args");
  if (!truthy(args.attr("liveview"))) {
    self.attr("liveview_process") = py::none();
    return;
  }
  py::list argv;
  for (const char* w : {"vornik", "logs", "view"}) argv.append(w);
  argv.append(py::str(runtime.attr("dossier").attr("dossier_dir")));
  argv.append("--liveview");
  py::object host = args.attr("liveview_host");
  argv.append("--host");
  argv.append(host);
  py::object port = args.attr("liveview_port");
  if (given(port)) {
    argv.append("--port");
    argv.append(port);
  } else if (truthy(args.attr("liveview_keepalive"))) {
    // The run's process takes this port over at exit, so the viewer must allow a second bind.
    std::string found = free_port(host);
    args.attr("liveview_port") = found;
    argv.append("--port");
    argv.append(found);
    argv.append("--reuse-port");
  }
  // Each option word goes in only with a value; the order of the words is the viewer's.
  auto add = [&](const char* word, const char* dest) {
    py::object value = args.attr(dest);
    if (!given(value)) return false;
    argv.append(word);
    argv.append(value);
    return true;
  };
  add("--hostname", "liveview_hostname");
  add("--displayed-url", "liveview_displayed_url");
  if (add("--callback-url", "liveview_callback_url")) argv.append("--no-browser");
  add("--job-uid", "job_uid");
  argv.append("-q");
  // The token never goes on the command line, where every local user sees it: the child gets it
  // in its own copy of the environment, so this process's environment (and every task's) stays
  // without it.
  py::object token = args.attr("liveview_callback_token");
  if (!given(token)) {
    self.attr("liveview_process") = M("subprocess").attr("Popen")(argv);
    return;
  }
  py::dict env = py::dict(M("os").attr("environ"));
  env[pyglue::late("vornik.log.viewer", "CALLBACK_TOKEN_VARIABLE")] = token;
  self.attr("liveview_process") = M("subprocess").attr("Popen")(argv, py::arg("env") = env);
}

void liveview_post_job(py::object self) {
  py::object proc = attr_or(self, "liveview_process", py::none());
  // Asking an ended child to terminate does nothing.
  if (!proc.is_none()) proc.attr("terminate")();
  if (truthy(self.attr("runtime").attr("args").attr("liveview_keepalive")))
    M("atexit").attr("register")(self.attr("hijack_main"));
}

void liveview_hijack_main(py::object self) {
  // A run ended by a termination or hang-up signal is meant to end, not to keep serving.
  if (core::runsignals::received()) return;
  py::object runtime = self.attr("runtime");
  py::object program = M("shutil").attr("which")("vornik");
  if (program.is_none())
    throw py::value_error("cannot hand over to the log viewer: 'vornik' is not on the search path");
  py::object archive = attr_or(runtime, "archive", py::none());
  if (!given(archive))
    throw py::value_error("cannot hand over to the log viewer: the run made no archive");
  py::object args = runtime.attr("args");
  py::list argv;
  argv.append("vornik logs view");
  argv.append("logs");
  argv.append("view");
  argv.append("--archive");
  argv.append(py::str(archive));
  argv.append("--host");
  argv.append(py::str(args.attr("liveview_host")));
  argv.append("--port");
  argv.append(py::str(args.attr("liveview_port")));
  argv.append("--no-browser");
  argv.append("--reuse-port");
  // The exit hooks that would stop the shared manager never run after the hand-over: stop it
  // here, or it idles beside the viewer for as long as the viewer runs.
  py::object synchro = attr_or(runtime, "synchro", py::none());
  if (!synchro.is_none() && py::hasattr(synchro, "shutdown")) {
    py::object err = pyhelp::attempt([&] { synchro.attr("shutdown")(); }).error;
    if (!err.is_none()) pyglue::log_exception(M("log"), "Could not stop the shared manager:", err);
  }
  // What the run printed is still in the stream buffers; the new image would drop it.
  py::object sys = py::module_::import("sys");
  for (const char* s : {"stdout", "stderr"}) {
    py::object stream = attr_or(sys, s, py::none());
    if (!stream.is_none()) stream.attr("flush")();
  }
  M("os").attr("execv")(program, argv);
}

void build_liveview(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "LiveviewPlugin", py::make_tuple(base));
  b.doc(
      "Runs the log viewer ('vornik logs view') beside the job and, with keep-alive, turns "
      "the finished run's process into the viewer of its archive.");
  b.def_classmethod(
      "configure_parser",
      [](py::object cls, py::object parser, bool legacy) {
        configure_liveview(cls, parser, legacy);
      },
      "(cls, parser, legacy_cli=True)", "Adds the 'Liveview' option group.", py::arg("parser"),
      py::arg("legacy_cli") = true);
  b.def("pre_job", &liveview_pre_job, "(self)",
        "With the live-view switch, starts the log viewer on the dossier directory.");
  b.def("post_job", &liveview_post_job, "(self)",
        "Stops the viewer child; with keep-alive, registers the exit-time hand-over.");
  b.def("hijack_main", &liveview_hijack_main, "(self)",
        "At process exit: replaces the process with the log viewer serving the run's archive.");
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(logs, m) {
  pyglue::module_setup(m);
  for (const char* name : {"atexit", "logging", "os", "shutil", "socket", "subprocess"})
    m.attr(name) = py::module_::import(name);
  m.attr("managed_handlers") = pyhelp::from_import("vornik.log", "managed_handlers");
  m.attr("TaskLogHandler") = pyhelp::from_import("vornik.log", "TaskLogHandler");
  m.attr("warnings") = py::module_::import("vornik.log.warnings");
  py::object base = pyhelp::from_import("vornik.jobrig.plugins.bases", "BasePlugin");
  m.attr("BasePlugin") = base;
  m.attr("log") = pyglue::logger(runner::kModule);
  runner::build_log_warnings(m, base);
  runner::build_liveview(m, base);
  runner::build_job_log(m, base);
  runner::build_task_log(m, base);
}
