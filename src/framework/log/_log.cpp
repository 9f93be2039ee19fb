// Log handlers of a run: the one task-log file handler, the screen handler, and plain
// appending file handlers; also the loggers' `traceback` operation.
#include <unistd.h>

#include "framework/fwglue.hpp"

namespace framework {
namespace {

const char* kFormat = "%(asctime)s: %(levelname)s: %(name)s: %(message)s";

py::object formatter() { return imp("logging").attr("Formatter")(kFormat); }

// Closes the open stream of a file handler, if any.
void close_stream(py::object self) {
  py::object stream = attr_or(self, "stream", py::none());
  if (!stream.is_none()) {
    stream.attr("flush")();
    stream.attr("close")();
  }
  self.attr("stream") = py::none();
}

bool write_failed(py::handle self) { return truthy(attr_or(self, "_write_failed", py::bool_(false))); }

// A log file that cannot be written (a full disk, say) is reported once on standard error and
// then left alone: no traceback per record, no retry of every record.
void handle_error(py::object self, py::object record) {
  py::object exc = imp("sys").attr("exc_info")()[py::int_(1)];
  if (!py::isinstance(exc, pyglue::builtins_attr("OSError"))) {
    imp("logging").attr("Handler").attr("handleError")(self, record);
    return;
  }
  if (write_failed(self)) return;
  self.attr("_write_failed") = true;
  py::object reason = exc.attr("strerror");
  if (reason.is_none()) reason = py::str(exc);
  pyhelp::attempt([&] {
    py::object err = imp("sys").attr("stderr");
    if (!err.is_none()) {
      err.attr("write")(py::str("vornik.log: cannot write {}: {}; its further records are dropped\n")
                            .format(self.attr("baseFilename"), reason));
      err.attr("flush")();
    }
  });
  // What is still buffered would only fail again.
  pyhelp::attempt([&] { close_stream(self); }).error;
  self.attr("stream") = py::none();
}

void point_at(py::object self, py::object path) {
  self.attr("acquire")();
  try {
    close_stream(self);
    self.attr("_write_failed") = false;
    if (path.is_none()) {
      self.attr("baseFilename") = py::none();
    } else {
      py::object os = imp("os");
      self.attr("baseFilename") = os.attr("path").attr("abspath")(os.attr("fspath")(path));
    }
    self.attr("logfile") =
        path.is_none() ? py::object(py::none()) : py::object(self.attr("baseFilename"));
    self.attr("_closed") = false;
  } catch (...) {
    self.attr("release")();
    throw;
  }
  self.attr("release")();
}

// The interpreter's handler classes ours derive from, as they were when the module was set up.
struct Bases {
  py::handle handler, file_handler, stream_handler;
};
Bases bases;

// ---------------------------------------------------------------- TaskLogHandler

void task_log_init(py::object self, py::object path) {
  bases.file_handler.attr("__init__")(self, path, py::arg("mode") = "a",
                                      py::arg("encoding") = "utf-8", py::arg("delay") = true);
  self.attr("setFormatter")(formatter());
  self.attr("logfile") = self.attr("baseFilename");
  self.attr("_write_failed") = false;
}

void task_log_emit(py::object self, py::object record) {
  if (!write_failed(self)) bases.file_handler.attr("emit")(self, record);
}

// TaskLogHandler(path): appends to `path`.
void build_task_log_handler(py::module_& m) {
  pyglue::ClassBuilder tl(m, "TaskLogHandler", py::make_tuple(bases.file_handler), py::object(),
                          py::dict(), "vornik.log");
  tl.doc("A file handler appending to one log file.");
  tl.def("__init__", &task_log_init, "(self, path)", "", py::arg("path"));
  tl.def("emit", &task_log_emit, "(self, record)", "", py::arg("record"));
  tl.def("handleError", &handle_error, "(self, record)",
         "A file that cannot be written is reported once, then no longer written.",
         py::arg("record"));
}

// ---------------------------------------------------------------- ManagedFileHandler

void managed_init(py::object self, py::object path) {
  bases.handler.attr("__init__")(self);
  self.attr("mode") = "a";
  self.attr("encoding") = "utf-8";
  self.attr("errors") = py::none();
  self.attr("_builtin_open") = imp("builtins").attr("open");
  self.attr("delay") = true;
  self.attr("stream") = py::none();
  self.attr("forked") = false;
  self.attr("_owner_pid") = getpid();
  self.attr("setFormatter")(formatter());
  point_at(self, path);
}

void managed_enable_forked(py::object self) {
  self.attr("forked") = true;
  self.attr("_owner_pid") = getpid();
}

void managed_disable_forked(py::object self) { self.attr("forked") = false; }

void managed_emit(py::object self, py::object record) {
  if (self.attr("baseFilename").is_none() || write_failed(self)) return;
  // A process forked while the forked mode is on gets "<logfile>.<pid>" of its own.
  if (truthy(self.attr("forked")) &&
      self.attr("_owner_pid").cast<long>() != static_cast<long>(getpid())) {
    py::object base = self.attr("logfile");
    point_at(self, py::str(base) + py::str(".") + py::str(py::int_(getpid())));
    self.attr("_owner_pid") = getpid();
  }
  bases.file_handler.attr("emit")(self, record);
}

void managed_close(py::object self) {
  self.attr("acquire")();
  try {
    close_stream(self);
  } catch (...) {
    self.attr("release")();
    throw;
  }
  self.attr("release")();
  bases.handler.attr("close")(self);
}

// The managed task-log handler: writes nowhere until pointed at a file with changeFile.
void build_managed_file_handler(py::module_& m) {
  pyglue::ClassBuilder mh(m, "ManagedFileHandler", py::make_tuple(bases.file_handler),
                          py::object(), py::dict(), "vornik.log");
  mh.doc("The run's task-log handler: one file at a time, re-pointed with changeFile.");
  mh.def("__init__", &managed_init, "(self, path=None)", "", py::arg("path") = py::none());
  mh.def("changeFile", &point_at, "(self, path)", "From now on records go to the file at `path`.",
         py::arg("path"));
  mh.def("enableForked", &managed_enable_forked, "(self)",
         "Processes forked from this one write logs of their own.");
  mh.def("disableForked", &managed_disable_forked, "(self)",
         "Forked processes write to the same file again.");
  mh.def("emit", &managed_emit, "(self, record)", "", py::arg("record"));
  mh.def("handleError", &handle_error, "(self, record)",
         "A file that cannot be written is reported once, then no longer written.",
         py::arg("record"));
  mh.def("close", &managed_close, "(self)", "Closes the file; a later record opens it again.");
}

// ---------------------------------------------------------------- ScreenHandler

void screen_init(py::object self) {
  bases.stream_handler.attr("__init__")(self, imp("sys").attr("stdout"));
  self.attr("setFormatter")(formatter());
}

void screen_emit(py::object self, py::object record) {
  self.attr("stream") = imp("sys").attr("stdout");
  bases.stream_handler.attr("emit")(self, record);
}

// The screen handler follows the current standard output, so redirections are honoured.
void build_screen_handler(py::module_& m) {
  pyglue::ClassBuilder sh(m, "ScreenHandler", py::make_tuple(bases.stream_handler), py::object(),
                          py::dict(), "vornik.log");
  sh.doc("Writes records to the current standard output.");
  sh.def("__init__", &screen_init, "(self)");
  sh.def("emit", &screen_emit, "(self, record)", "", py::arg("record"));
}

// ---------------------------------------------------------------- the module's own objects

void bind_managed_handlers(py::module_& m) {
  py::object handlers = imp("types").attr("SimpleNamespace")();
  handlers.attr("tasklog") = m.attr("ManagedFileHandler")();
  handlers.attr("screen") = m.attr("ScreenHandler")();
  m.attr("managed_handlers") = handlers;
}

// logger.traceback(msg, *args, level=ERROR): logs with the traceback being handled.
void logger_traceback(py::object self, py::args args, py::kwargs kwargs) {
  py::object level = kwargs.contains("level") ? py::object(kwargs["level"])
                                              : py::object(imp("logging").attr("ERROR"));
  if (kwargs.contains("level")) kwargs.attr("pop")("level");
  kwargs["exc_info"] = true;
  if (py::len(args) == 0) args = py::make_tuple("");
  self.attr("log")(level, *args, **kwargs);
}

void add_logger_traceback() {
  py::object logger_cls = imp("logging").attr("Logger");
  if (py::hasattr(logger_cls, "traceback")) return;
  std::string doc = pyglue::sigdoc("traceback", "(self, msg='', *args, level=40, **kwargs)",
                                   "Logs `msg` with the traceback of the error being handled.");
  py::cpp_function tb(&logger_traceback, py::name("traceback"), py::is_method(logger_cls),
                      py::doc(doc.c_str()));
  py::setattr(logger_cls, "traceback", tb);
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_log, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object logging = imp("logging");
  bases = {pyglue::keep(logging.attr("Handler")), pyglue::keep(logging.attr("FileHandler")),
           pyglue::keep(logging.attr("StreamHandler"))};
  build_task_log_handler(m);
  build_managed_file_handler(m);
  build_screen_handler(m);
  bind_managed_handlers(m);
  add_logger_traceback();
}
