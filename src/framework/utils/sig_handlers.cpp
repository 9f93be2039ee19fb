// Signal handling helpers, and the handling of the signals that end a run in its process.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "core/proctree.hpp"
#include "core/runsignals.hpp"
#include "framework/fwglue.hpp"

namespace framework {
namespace {

namespace rs = core::runsignals;

constexpr double kSecondSignalWindow = 5.0;

// The module's own names (SignalInterrupt) read from its namespace when used.
pyhelp::Own own("vornik.utils.sig_handlers", "vornik.utils.sig_handlers");

double monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string signal_name(int signum) {
  py::object name = imp("signal").attr("Signals")(signum).attr("name");
  return py::str(name);
}

// After a hang-up the terminal is gone: what would still go to it is dropped without error.
void drop_terminal_writes() {
  for (int fd : {1, 2}) {
    if (!::isatty(fd)) continue;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) continue;
    ::dup2(null, fd);
    ::close(null);
  }
}

void on_signal(int signum, py::object frame) {
  rs::State& s = rs::state();
  py::object signal = imp("signal");
  if (s.owner.load() != ::getpid()) {
    // A forked child before it set its own handling: the default behaviour.
    if (signum == SIGINT) {
      signal.attr("default_int_handler")(signum, frame);
      return;
    }
    ::signal(signum, SIG_DFL);
    ::kill(::getpid(), signum);
    return;
  }
  double now = monotonic();
  int first = s.first.load();
  if (first == 0) {
    if (signum == SIGINT) {  // Ctrl+C alone keeps its own meaning
      signal.attr("default_int_handler")(signum, frame);
      return;
    }
    s.first_at = now;
    s.first = signum;
    if (signum == SIGHUP) drop_terminal_writes();
    std::string name = signal_name(signum);
    if (s.jobfile.load()) {
      // The job's interrupt path names the signal in its log.
      py::object exc = own("SignalInterrupt")(signum);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    own.logger().attr("warning")("%s received: the run ends after the current step", name);
    return;
  }
  std::string name = signal_name(signum);
  if (now - s.first_at.load() < kSecondSignalWindow) {
    own.logger().attr("warning")("%s received within 5 s of %s: ignored", name, signal_name(first));
    return;
  }
  own.logger().attr("error")("%s received again: ending every process of the run at once", name);
  py::object reporter = imp("sys").attr("modules").attr("get")("vornik.reporter._reporter");
  if (!reporter.is_none()) reporter.attr("_discard_servers")();
  {
    py::gil_scoped_release nogil;
    core::proctree::sweep({}, std::chrono::milliseconds(0));
  }
  imp("sys").attr("stdout").attr("flush")();
  ::_exit(128 + signum);
}

void restore_sigint_handler() {
  // Through the C module, as below: the wrapper's enum conversions cost every task process
  // about half a millisecond (turning the old handler, a function, into an enum fails and is
  // caught).
  py::object signal = imp("_signal");
  signal.attr("signal")(signal.attr("SIGINT"), signal.attr("default_int_handler"));
}

void install_run_handlers() {
  rs::State& s = rs::state();
  s.owner = ::getpid();
  s.first = 0;
  s.jobfile = false;
  py::object signal = imp("signal");
  py::object handler = pyglue::function(
      imp("vornik.utils.sig_handlers"), "_on_signal",
      [](int signum, py::object frame) { on_signal(signum, frame); }, "(signum, frame)");
  for (const char* name : {"SIGTERM", "SIGHUP", "SIGINT"})
    signal.attr("signal")(signal.attr(name), handler);
}

void drop_run_handlers() {
  // The C module itself: the wrapper's translation of the old handler to an enum is not needed.
  py::object signal = imp("_signal");
  for (const char* name : {"SIGTERM", "SIGHUP"})
    signal.attr("signal")(signal.attr(name), signal.attr("SIG_DFL"));
}

int received() { return core::runsignals::received(); }

// An interrupt raised by a termination or hang-up signal: the interrupt path handles it like
// Ctrl+C, and the signal is named.
void build_signal_interrupt(py::module_& m) {
  py::object kbi = pyglue::builtins_attr("KeyboardInterrupt");
  pyglue::ClassBuilder b(m, "SignalInterrupt", py::make_tuple(kbi), py::object(), py::dict(),
                         "vornik.utils.sig_handlers");
  b.doc("KeyboardInterrupt raised in the run's process by SIGTERM or SIGHUP.");
  b.def(
      "__init__",
      [kbi](py::object self, int signum) {
        std::string name = signal_name(signum);
        kbi.attr("__init__")(self, name);
        self.attr("signum") = signum;
        self.attr("signame") = name;
      },
      "(self, signum)", "", py::arg("signum"));
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(sig_handlers, m) {
  using namespace framework;
  pyglue::module_setup(m);
  own.bind(m);
  pyglue::def(m, "restore_sigint_handler", restore_sigint_handler, "()",
              "Ctrl+C raises KeyboardInterrupt again (undoes an inherited ignore or custom "
              "handler).");
  build_signal_interrupt(m);
  pyglue::def(m, "install_run_handlers", install_run_handlers, "()",
              "In the run's process: SIGTERM and SIGHUP raise SignalInterrupt into a running job "
              "file and are held at any other time; a second one within 5 s is ignored, a later "
              "one ends every process of the run at once.");
  pyglue::def(m, "drop_run_handlers", drop_run_handlers, "()",
              "In a forked child of the run's process (a task): SIGTERM and SIGHUP take their "
              "default action again.");
  pyglue::def(m, "received", received, "()",
              "The first SIGTERM or SIGHUP the run received, 0 before one.");
}
