// Where a run's log records go (warnings, the job log, one log per task) and the live log viewer
// that can watch them while the run goes on and serve the archive after it.
#include <string>

#include "core/runsignals.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name managed_handlers{"vornik.log", "managed_handlers"};
constexpr pyhelp::Name TaskLogHandler{"vornik.log", "TaskLogHandler"};
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name CALLBACK_TOKEN_VARIABLE{"vornik.log.viewer", "CALLBACK_TOKEN_VARIABLE"};
}  // namespace uses

namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.logs";
constexpr const char* kRunnerLogger = "vornik.jobrig";

using pyhelp::attr_or;
using pyhelp::truthy;

// The module's names (the handler classes and modules it imports) are read at each use: tests
// replace them during a run.
pyhelp::Own own(kModule);

py::object root_logger() { return own("logging").attr("root"); }
py::object handlers() { return own("managed_handlers"); }
py::object runner_logger() { return own("logging").attr("getLogger")(kRunnerLogger); }

// ---------------------------------------------------------------------------- LogWarnings

void build_log_warnings(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "LogWarnings", py::make_tuple(base));
  b.doc("Sends the interpreter's warnings, deprecations included, into the log.");
  b.def(
      "pre_job",
      [](py::object) {
        py::object w = own("warnings");
        w.attr("enable_deprecation_warnings")();
        w.attr("enable_warnings_to_log")();
      },
      "(self)", "Switches on deprecation warnings and their routing into the log.");
}

// ---------------------------------------------------------------------------- JobLogPlugin

// The class TaskLogHandler had when this module was set up: the log package's own.
py::handle own_task_log_handler;

// Made afresh in a task process, a task's job-log handler cost it some forty page copies and a
// good part of its pre-task stage. So while the module's TaskLogHandler is the log package's
// own, the job process makes one for the job log, unused there, and each task process takes its
// untouched copy. Any other class (a subclass, a test's stand-in) is still made in the task
// process, from the class bound at that moment. Held as (class, job log path, handler, id of
// the process that made it).
constexpr const char* kSpare = "_spare_task_handler";

void make_spare_task_handler(py::object self) {
  py::object old = attr_or(self, kSpare, py::none());
  if (!old.is_none()) old[py::int_(2)].attr("close")();
  self.attr(kSpare) = py::none();
  py::object cls = own("TaskLogHandler");
  py::object joblog = self.attr("joblog");
  // A relative path would be made absolute against the task's working directory.
  if (!cls.is(own_task_log_handler) || !py::isinstance<py::str>(joblog) ||
      !truthy(own("os").attr("path").attr("isabs")(joblog)))
    return;
  self.attr(kSpare) = py::make_tuple(cls, joblog, cls(joblog), own("os").attr("getpid")());
}

// The task's job-log handler: the job process's spare while it fits, else a new one.
py::object task_handler(py::object self) {
  py::object cls = own("TaskLogHandler");
  py::object joblog = self.attr("joblog");
  py::object spare = attr_or(self, kSpare, py::none());
  if (!spare.is_none()) {
    py::tuple s = spare;
    py::object handler = s[2];
    // Taken once, only in a process forked after it was made, and only while its formatter is
    // of the class a new one would get.
    bool fits = py::object(s[0]).is(cls) && pyhelp::eq(s[1], joblog) &&
                !pyhelp::eq(s[3], own("os").attr("getpid")()) &&
                py::type::of(attr_or(handler, "formatter", py::none()))
                    .is(own("logging").attr("Formatter"));
    if (fits) {
      self.attr(kSpare) = py::none();
      return handler;
    }
  }
  return cls(joblog);
}

void job_log_pre_job(py::object self, py::object job) {
  py::object path = own("os").attr("path");
  py::object directory = pyhelp::RunView::of(self).directory();
  self.attr("joblog") =
      path.attr("join")(directory, "JobLog." + std::string(py::str(job.attr("name"))));
  self.attr("tasklog_handler") = handlers().attr("tasklog");
  self.attr("tasklog_handler").attr("changeFile")(self.attr("joblog"));
  root_logger().attr("addHandler")(self.attr("tasklog_handler"));
  // The runner's logger exists before any task forks: made in each task process instead, it
  // rewired every runner logger below it there, which cost each task its page copies.
  runner_logger();
  make_spare_task_handler(self);
}

void job_log_pre_task(py::object self, py::object) {
  self.attr("module_logger") = runner_logger();
  self.attr("task_handler") = task_handler(self);
  py::object logger = self.attr("module_logger");
  logger.attr("addHandler")(self.attr("task_handler"));
  logger.attr("addHandler")(handlers().attr("screen"));
  // The runner's records stop here; the root logger's handler goes to the task log next.
  logger.attr("propagate") = false;
}

void job_log_post_task(py::object self, py::object) {
  self.attr("task_handler").attr("close")();
  py::object logger = self.attr("module_logger");
  logger.attr("removeHandler")(self.attr("task_handler"));
  logger.attr("removeHandler")(handlers().attr("screen"));
  // The task's closing lines may reach the root logger's remaining handlers again instead of no
  // handler at all, but never the task log: while the shared handler still sits on the root
  // logger pointed at the task's log, propagation stays off (the task-log plugin's post stage
  // switches it back on once it has detached that handler).
  py::object shared = handlers().attr("tasklog");
  py::object logfile = attr_or(shared, "logfile", py::none());
  py::object abspath = own("os").attr("path").attr("abspath");
  bool on_task_log = py::bool_(root_logger().attr("handlers").attr("__contains__")(shared)) &&
                     !logfile.is_none() && !abspath(logfile).equal(abspath(self.attr("joblog")));
  if (!on_task_log) logger.attr("propagate") = true;
}

void job_log_post_job(py::object self, py::object) {
  py::object handler = self.attr("tasklog_handler");
  handler.attr("close")();
  root_logger().attr("removeHandler")(handler);
  py::object spare = attr_or(self, kSpare, py::none());
  self.attr(kSpare) = py::none();
  if (!spare.is_none()) spare[py::int_(2)].attr("close")();
}

void build_job_log(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "JobLogPlugin", py::make_tuple(base));
  b.doc(
      "Writes the job log, JobLog.<job name> in the dossier directory. In every task child the "
      "runner's own records keep going there (and to the screen), never into the task log.");
  b.def("pre_job", job_log_pre_job, "(self, job)",
        "Points the shared task-log handler at the job log, on the root logger.", py::arg("job"));
  b.def("pre_task", job_log_pre_task, "(self, task)",
        "In the task child: the runner's logger writes to the job log and the screen only.",
        py::arg("task"));
  b.def("post_task", job_log_post_task, "(self, task)",
        "Closes and detaches the task child's job-log handler.", py::arg("task"));
  b.def("post_job", job_log_post_job, "(self, job)",
        "Closes the job log and detaches it from the root logger.", py::arg("job"));
}

// ---------------------------------------------------------------------------- TaskLogPlugin

void task_log_pre_task(py::object self, py::object task) {
  self.attr("tasklog_handler") = handlers().attr("tasklog");
  py::object handler = self.attr("tasklog_handler");
  // The task id holds no "/", so the log lies directly in the dossier directory.
  handler.attr("changeFile")(std::string(py::str(pyhelp::RunView::of(self).directory())) +
                             "/TaskLog." + std::string(py::str(task.attr("taskid"))));
  handler.attr("enableForked")();
  // Already on the root logger since the job log was opened: adding it again adds nothing.
  root_logger().attr("addHandler")(handler);
}

void task_log_post_task(py::object self, py::object) {
  py::object handler = self.attr("tasklog_handler");
  handler.attr("disableForked")();
  root_logger().attr("removeHandler")(handler);
  // The job-log plugin's post stage, which ran before this one, left the runner's logger closed
  // so that nothing of it reached the task log; with the task log detached, the task's closing
  // lines may reach the root logger's remaining handlers again.
  py::object runner = runner_logger();
  py::list own_handlers = runner.attr("handlers");
  if (!truthy(runner.attr("propagate")) && !own_handlers.contains(handlers().attr("screen")))
    runner.attr("propagate") = true;
}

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
  b.def("pre_task", task_log_pre_task, "(self, task)",
        "Points the shared task-log handler at this task's log.", py::arg("task"));
  b.def("post_task", task_log_post_task, "(self, task)",
        "Detaches the task log; the task process ends after its post stage.", py::arg("task"));
}

// ---------------------------------------------------------------------------- LiveviewPlugin

// Neither none nor the empty text.
bool given(py::handle value) {
  if (value.is_none()) return false;
  if (py::isinstance<py::str>(value)) return py::len(value) > 0;
  return true;
}

// A switch's destination comes from its option word; a text option keeps none for "not given"
// unless a default is named.
py::dict switch_kw() { return py::dict(py::arg("action") = "store_true", py::arg("default") = false); }
py::dict text_kw(py::object dflt, const char* metavar = nullptr) {
  py::dict kw(py::arg("action") = "store", py::arg("type") = pyglue::builtins_attr("str"),
              py::arg("default") = dflt);
  if (metavar) kw["metavar"] = metavar;
  return kw;
}

std::vector<pyhelp::Option> liveview_options() {
  py::str empty("");
  return {
      {"-liveview", "--liveview", nullptr, switch_kw(),
       py::str("Starts a liveview server in a separate process")},
      {"-liveview_host", "--liveview-host", "liveview_host", text_kw(py::str("localhost"), "HOST"),
       py::str("Specify host for liveview server. Default is localhost")},
      {"-liveview_port", "--liveview-port", "liveview_port", text_kw(empty, "PORT"),
       py::str("Specify port for liveview server.")},
      {"-liveview_hostname", "--liveview-hostname", "liveview_hostname",
       text_kw(empty, "HOSTNAME"), py::str("Displayed hostname for liveview.")},
      {"-liveview_displayed_url", "--liveview-displayed-url", "liveview_displayed_url",
       text_kw(empty),
       py::str("Displayed url for liveview, for example, http://<liveview_hostname>:<port>/")},
      {"-liveview_keepalive", "--liveview-keepalive", "liveview_keepalive", switch_kw(),
       py::str("Keep log viewer server alive after the run finishes.")},
      {"-liveview_callback_url", "--liveview-callback-url", "liveview_callback_url",
       text_kw(py::none()), py::str("Specify cynder callback url for cihost run.")},
      {"-liveview_callback_token", "--liveview-callback-token", "liveview_callback_token",
       text_kw(py::none()), py::str("Specify cynder token for cihost run.")},
  };
}

void configure_liveview(py::object, py::object parser, bool legacy) {
  pyhelp::add_options(parser.attr("add_argument_group")("Liveview"), legacy, liveview_options());
}

// A free port on the host: the system picks one for a probe socket, which is closed again.
std::string free_port(py::object host) {
  py::object socket = own("socket");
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

// The viewer's command line for the run's dossier directory; a keep-alive run without a port
// gets a free one, which the hand-over at exit takes over.
py::list viewer_argv(const pyhelp::RunView& rt) {
  py::object args = rt.args();
  py::list argv;
  for (const char* w : {"vornik", "logs", "view"}) argv.append(w);
  argv.append(py::str(rt.dossier_dir()));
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
  return argv;
}

void liveview_pre_job(py::object self) {
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  if (!truthy(rt.arg("liveview"))) {
    self.attr("liveview_process") = py::none();
    return;
  }
  py::list argv = viewer_argv(rt);
  // The token never goes on the command line, where every local user sees it: the child gets it
  // in its own copy of the environment, so this process's environment (and every task's) stays
  // without it.
  py::object token = rt.arg("liveview_callback_token");
  if (!given(token)) {
    self.attr("liveview_process") = own("subprocess").attr("Popen")(argv);
    return;
  }
  py::dict env = py::dict(own("os").attr("environ"));
  env[uses::CALLBACK_TOKEN_VARIABLE.get()] = token;
  self.attr("liveview_process") = own("subprocess").attr("Popen")(argv, py::arg("env") = env);
}

void liveview_post_job(py::object self) {
  py::object proc = attr_or(self, "liveview_process", py::none());
  // Asking an ended child to terminate does nothing.
  if (!proc.is_none()) proc.attr("terminate")();
  if (truthy(pyhelp::RunView::of(self).arg("liveview_keepalive")))
    own("atexit").attr("register")(self.attr("hijack_main"));
}

void liveview_hijack_main(py::object self) {
  // A run ended by a termination or hang-up signal is meant to end, not to keep serving.
  if (core::runsignals::received()) return;
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object runtime = rt.object();
  py::object program = own("shutil").attr("which")("vornik");
  if (program.is_none())
    throw py::value_error("cannot hand over to the log viewer: 'vornik' is not on the search path");
  py::object archive = attr_or(runtime, "archive", py::none());
  if (!given(archive))
    throw py::value_error("cannot hand over to the log viewer: the run made no archive");
  py::object args = rt.args();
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
    if (!err.is_none()) pyglue::log_exception(own("log"), "Could not stop the shared manager:", err);
  }
  // What the run printed is still in the stream buffers; the new image would drop it.
  py::object sys = pyhelp::imp("sys");
  for (const char* s : {"stdout", "stderr"}) {
    py::object stream = attr_or(sys, s, py::none());
    if (!stream.is_none()) stream.attr("flush")();
  }
  own("os").attr("execv")(program, argv);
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
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  for (const char* name : {"atexit", "logging", "os", "shutil", "socket", "subprocess"})
    m.attr(name) = py::module_::import(name);
  pyhelp::bind(m, {uses::managed_handlers, uses::TaskLogHandler});
  runner::own_task_log_handler = pyglue::keep(m.attr("TaskLogHandler"));
  m.attr("warnings") = py::module_::import("vornik.log.warnings");
  pyhelp::bind(m, {uses::BasePlugin});
  py::object base = m.attr("BasePlugin");
  m.attr("log") = pyglue::logger(kModule);
  runner::build_log_warnings(m, base);
  runner::build_liveview(m, base);
  runner::build_job_log(m, base);
  runner::build_task_log(m, base);
}
