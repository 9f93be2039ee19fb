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


bool write_failed(py::handle self);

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

// ---------------------------------------------------------------- writing a record
//
// A task process sends nearly every record to two handlers of ours with equal formatters (the
// screen and a log file), and it is a fresh process: each piece of the interpreter's logging
// code it runs for the first time costs it page copies. So the interpreter's Handler.handle,
// FileHandler.emit, StreamHandler.emit and StreamHandler.flush are written out here, and a
// record's text is made once for both handlers. Each shortcut holds only while the handler would call exactly the
// interpreter's own function there; a subclass's or a user's replacement is called as before.

// Attribute names, interned once.
struct Names {
  PyObject *stream, *terminator, *write, *flush, *format, *formatter, *lock, *acquire, *release,
      *mode, *w, *closed, *open, *handle_error, *emit, *dict, *style, *fmt, *defaults, *datefmt,
      *converter, *time_format, *msec_format, *asctime_search, *format_time, *format_message,
      *uses_time, *format_stack, *format_private, *get_message, *default_formatter,
      *write_failed, *handle, *filter, *filters, *base_filename, *forked, *owner_pid;
};
Names names;

// The interpreter's own functions and classes the shortcuts stand for, as found at set-up.
struct Originals {
  PyObject *handler_format, *handler_acquire, *handler_release, *handler_handle,
      *filterer_filter, *stream_emit, *stream_flush, *file_emit;
  PyTypeObject *formatter, *percent_style, *record;
  PyObject *formatter_format, *format_time, *format_message, *uses_time, *format_stack;
  PyObject *style_format, *style_format_private, *style_uses_time, *get_message;
  PyObject* logging_dict;
};
Originals orig;

py::object get(py::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void set(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object call_method(py::handle obj, PyObject* name) {
  PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object call_method(py::handle obj, PyObject* name, py::handle arg) {
  PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The attribute dictionary of an object that has one, else null (borrowed).
PyObject* dict_of(py::handle obj) {
  PyObject** dp = _PyObject_GetDictPtr(obj.ptr());
  return dp ? *dp : nullptr;
}

// Whether obj.name is the interpreter's `function`: its class does not replace it (nor a class
// between) and the object holds no attribute of that name itself.
bool resolves_to(py::handle obj, PyObject* name, PyObject* function) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, name) != function)
    return false;
  PyObject* own = dict_of(obj);
  if (!own) return true;
  int found = PyDict_Contains(own, name);
  if (found < 0) throw py::error_already_set();
  return found == 0;
}

// Whether the interpreter's class `cls` still holds `function` as `name` itself.
bool holds(PyTypeObject* cls, PyObject* name, PyObject* function) {
  return PyDict_GetItemWithError(cls->tp_dict, name) == function;
}

// ---- one text per record

// The settings the interpreter's Formatter.format reads, or null when the text could depend on
// anything else: the formatter, its style and the record must be of the interpreter's own
// classes with none of their methods replaced and nothing of the formatter's set on the object
// beyond what its constructor sets. The settings are then the style's format and the date
// format of the formatter, and its class's converter and time formats.
struct Settings {
  PyObject* items[6] = {};
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() {
    for (PyObject* item : items) Py_XDECREF(item);
  }
};

bool exactly(PyObject* own, std::initializer_list<PyObject*> keys) {
  if (!own || PyDict_GET_SIZE(own) != static_cast<Py_ssize_t>(keys.size())) return false;
  for (PyObject* key : keys)
    if (!PyDict_GetItemWithError(own, key)) return false;
  return true;
}

bool pure_settings(py::handle fmt, py::handle record, Settings& out) {
  if (Py_TYPE(fmt.ptr()) != orig.formatter || Py_TYPE(record.ptr()) != orig.record) return false;
  PyTypeObject* f = orig.formatter;
  if (!holds(f, names.format, orig.formatter_format) ||
      !holds(f, names.format_time, orig.format_time) ||
      !holds(f, names.format_message, orig.format_message) ||
      !holds(f, names.uses_time, orig.uses_time) ||
      !holds(f, names.format_stack, orig.format_stack) ||
      !holds(orig.record, names.get_message, orig.get_message))
    return false;
  PyObject* own = dict_of(fmt);
  if (!exactly(own, {names.style, names.fmt, names.datefmt})) return false;
  PyObject* style = PyDict_GetItemWithError(own, names.style);
  if (Py_TYPE(style) != orig.percent_style) return false;
  PyTypeObject* s = orig.percent_style;
  if (!holds(s, names.format, orig.style_format) ||
      !holds(s, names.format_private, orig.style_format_private) ||
      !holds(s, names.uses_time, orig.style_uses_time))
    return false;
  PyObject* style_own = dict_of(style);
  if (!exactly(style_own, {names.fmt, names.defaults}) ||
      PyDict_GetItemWithError(style_own, names.defaults) != Py_None)
    return false;
  PyObject* items[] = {PyDict_GetItemWithError(style_own, names.fmt),
                       PyDict_GetItemWithError(s->tp_dict, names.asctime_search),
                       PyDict_GetItemWithError(own, names.datefmt),
                       PyDict_GetItemWithError(f->tp_dict, names.converter),
                       PyDict_GetItemWithError(f->tp_dict, names.time_format),
                       PyDict_GetItemWithError(f->tp_dict, names.msec_format)};
  for (size_t i = 0; i < std::size(items); ++i) {
    if (!items[i]) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    out.items[i] = Py_NewRef(items[i]);
  }
  return true;
}

bool same_value(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  int r = PyUnicode_Compare(a, b);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r == 0;
}

// Values whose text cannot change while they are held; holding them a while is harmless too.
bool fixed_scalar(PyObject* v) {
  return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v) || PyBool_Check(v);
}

bool fixed_value(PyObject* v) {
  if (fixed_scalar(v)) return true;
  if (!PyTuple_CheckExact(v)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i)
    if (!fixed_scalar(PyTuple_GET_ITEM(v, i))) return false;
  return true;
}

// The last text made: the record's attributes after formatting, the formatter's settings and
// the text. A record whose attributes are the very same objects, formatted with equal
// settings, gets that text again, whichever record object carries them. Only records of fixed
// values are kept (no exception, no argument whose text could differ at a later call).
struct LastText {
  PyObject* attributes = nullptr;
  PyObject* settings[6] = {};
  PyObject* text = nullptr;

  void clear() {
    Py_CLEAR(attributes);
    for (PyObject*& s : settings) Py_CLEAR(s);
    Py_CLEAR(text);
  }
  bool matches(PyObject* values, const Settings& now) const {
    if (!text) return false;
    for (size_t i = 0; i < std::size(settings); ++i)
      if (!same_value(settings[i], now.items[i])) return false;
    if (PyDict_GET_SIZE(values) != PyDict_GET_SIZE(attributes)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(attributes, &pos, &key, &value)) {
      PyObject* current = PyDict_GetItemWithError(values, key);
      if (current != value) {
        if (!current && PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
    }
    return true;
  }
  void keep(PyObject* values, const Settings& used, PyObject* made) {
    clear();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(values, &pos, &key, &value))
      if (!PyUnicode_CheckExact(key) || !fixed_value(value)) return;
    if (!PyUnicode_CheckExact(made)) return;
    attributes = PyDict_Copy(values);
    if (!attributes) throw py::error_already_set();
    for (size_t i = 0; i < std::size(settings); ++i) settings[i] = Py_NewRef(used.items[i]);
    text = Py_NewRef(made);
  }
};
LastText last_text;

// fmt.format(record), or the text the last record with the same attributes got from equal
// settings.
py::object format_once(py::handle fmt, py::handle record) {
  Settings settings;
  if (!pure_settings(fmt, record, settings)) return call_method(fmt, names.format, record);
  py::object values = get(record, names.dict);
  if (last_text.matches(values.ptr(), settings))
    return py::reinterpret_borrow<py::object>(last_text.text);
  py::object text = call_method(fmt, names.format, record);
  last_text.keep(values.ptr(), settings, text.ptr());
  return text;
}

// self.format(record): Handler.format takes the handler's formatter, else logging's default.
py::object record_text(py::handle self, py::handle record) {
  if (!resolves_to(self, names.format, orig.handler_format))
    return call_method(self, names.format, record);
  py::object fmt = get(self, names.formatter);
  if (!truthy(fmt)) {
    PyObject* fallback = PyDict_GetItemWithError(orig.logging_dict, names.default_formatter);
    if (!fallback) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_NameError, "name '_defaultFormatter' is not defined");
      throw py::error_already_set();
    }
    fmt = py::reinterpret_borrow<py::object>(fallback);
  }
  return format_once(fmt, record);
}

// ---- the interpreter's emit and flush, written out

// Handler.acquire, and Handler.release at its end: the handler's lock, when it has one, while
// neither method is replaced.
class HandlerLock {
 public:
  explicit HandlerLock(py::handle self)
      : self_(self),
        plain_(resolves_to(self, names.acquire, orig.handler_acquire) &&
               resolves_to(self, names.release, orig.handler_release)) {
    if (!plain_) {
      call_method(self_, names.acquire);
      return;
    }
    py::object lock = get(self_, names.lock);
    if (!truthy(lock)) return;
    call_method(lock, names.acquire);
    lock_ = std::move(lock);
  }
  HandlerLock(const HandlerLock&) = delete;
  HandlerLock& operator=(const HandlerLock&) = delete;

  void release() {
    if (!plain_)
      call_method(self_, names.release);
    else if (lock_)
      call_method(lock_, names.release);
  }
  // Runs `body` under the lock; the lock is released whatever the body raises.
  template <class F>
  static void around(py::handle self, F&& body) {
    HandlerLock held(self);
    try {
      body();
    } catch (...) {
      held.release();
      throw;
    }
    held.release();
  }

 private:
  py::handle self_;
  bool plain_;
  py::object lock_;
};

// StreamHandler.flush: the stream's own flush, if it has one, under the handler's lock.
void flush(py::handle self) {
  if (!resolves_to(self, names.flush, orig.stream_flush)) {
    call_method(self, names.flush);
    return;
  }
  HandlerLock::around(self, [&] {
    py::object stream = get(self, names.stream);
    if (truthy(stream) && PyObject_HasAttr(stream.ptr(), names.flush))
      call_method(stream, names.flush);
  });
}

// self.handleError(record) while `e` is the error being handled, as inside an except clause:
// the interpreter's handler reads it from sys.exc_info() and walks its traceback out of the
// logging code, so the calling frame goes on it as if the error had passed through there.
void handle_error_of(py::handle self, py::handle record, py::error_already_set& e) {
  e.restore();
  if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  py::object exc = py::reinterpret_steal<py::object>(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyObject* before = PyErr_GetHandledException();
  PyErr_SetHandledException(exc.ptr());
  try {
    call_method(self, names.handle_error, record);
  } catch (...) {
    PyErr_SetHandledException(before);
    Py_XDECREF(before);
    throw;
  }
  PyErr_SetHandledException(before);
  Py_XDECREF(before);
}

// StreamHandler.emit: the text and the terminator in one write, then the flush; an ordinary
// error goes to handleError.
void stream_emit(py::handle self, py::handle record) {
  if (!holds(reinterpret_cast<PyTypeObject*>(bases.stream_handler.ptr()), names.emit,
             orig.stream_emit)) {
    bases.stream_handler.attr("emit")(self, record);
    return;
  }
  try {
    py::object text = pyhelp::add(record_text(self, record), get(self, names.terminator));
    call_method(get(self, names.stream), names.write, text);
    flush(self);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
    handle_error_of(self, record, e);
  }
}

// FileHandler.emit: a delayed file is opened at the first record (unless it was closed after
// being opened for writing anew).
void file_emit(py::handle self, py::handle record) {
  if (!holds(reinterpret_cast<PyTypeObject*>(bases.file_handler.ptr()), names.emit,
             orig.file_emit)) {
    bases.file_handler.attr("emit")(self, record);
    return;
  }
  if (get(self, names.stream).is_none()) {
    if (!pyhelp::eq(get(self, names.mode), names.w) || !truthy(get(self, names.closed)))
      set(self, names.stream, call_method(self, names.open));
  }
  if (truthy(get(self, names.stream))) stream_emit(self, record);
}

// Handler.handle, for a class of ours whose emit (as its class holds it) is `registered`, with
// `body` behind it: the handler's filters, then the emit under its lock; the filters' verdict is
// returned. While the handler has no filters and its emit is ours, no interpreter code runs
// between the logger and the write.
py::object handle_record(py::handle self, py::handle record, PyObject* registered,
                         void (*body)(py::handle, py::handle)) {
  if (!holds(reinterpret_cast<PyTypeObject*>(bases.handler.ptr()), names.handle,
             orig.handler_handle))
    return bases.handler.attr("handle")(self, record);
  // Filterer.filter passes a record when there are no filters; a replaced filter method need
  // not keep any.
  bool unfiltered = false;
  if (resolves_to(self, names.filter, orig.filterer_filter)) {
    py::object filters = get(self, names.filters);
    unfiltered = PyList_CheckExact(filters.ptr()) && PyList_GET_SIZE(filters.ptr()) == 0;
  }
  py::object passed = unfiltered ? py::reinterpret_borrow<py::object>(Py_True)
                                 : call_method(self, names.filter, record);
  if (!truthy(passed)) return passed;
  HandlerLock::around(self, [&] {
    if (resolves_to(self, names.emit, registered))
      body(self, record);
    else
      call_method(self, names.emit, record);
  });
  return passed;
}

bool write_failed(py::handle self) {
  return truthy(attr_or(self, py::handle(names.write_failed), py::bool_(false)));
}

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

// A function the interpreter's class defines itself.
PyObject* member(py::handle cls, PyObject* name) {
  PyObject* f = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (!f) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    throw py::error_already_set();
  }
  return Py_NewRef(f);
}

void setup_writing(py::handle logging) {
  std::pair<PyObject**, const char*> texts[] = {
      {&names.stream, "stream"},
      {&names.terminator, "terminator"},
      {&names.write, "write"},
      {&names.flush, "flush"},
      {&names.format, "format"},
      {&names.formatter, "formatter"},
      {&names.lock, "lock"},
      {&names.acquire, "acquire"},
      {&names.release, "release"},
      {&names.mode, "mode"},
      {&names.w, "w"},
      {&names.closed, "_closed"},
      {&names.open, "_open"},
      {&names.handle_error, "handleError"},
      {&names.emit, "emit"},
      {&names.dict, "__dict__"},
      {&names.style, "_style"},
      {&names.fmt, "_fmt"},
      {&names.defaults, "_defaults"},
      {&names.datefmt, "datefmt"},
      {&names.converter, "converter"},
      {&names.time_format, "default_time_format"},
      {&names.msec_format, "default_msec_format"},
      {&names.asctime_search, "asctime_search"},
      {&names.format_time, "formatTime"},
      {&names.format_message, "formatMessage"},
      {&names.uses_time, "usesTime"},
      {&names.format_stack, "formatStack"},
      {&names.format_private, "_format"},
      {&names.get_message, "getMessage"},
      {&names.default_formatter, "_defaultFormatter"},
      {&names.write_failed, "_write_failed"},
      {&names.handle, "handle"},
      {&names.filter, "filter"},
      {&names.filters, "filters"},
      {&names.base_filename, "baseFilename"},
      {&names.forked, "forked"},
      {&names.owner_pid, "_owner_pid"},
  };
  for (auto& [slot, text] : texts) *slot = intern(text);

  orig.handler_format = member(bases.handler, names.format);
  orig.handler_acquire = member(bases.handler, names.acquire);
  orig.handler_release = member(bases.handler, names.release);
  orig.handler_handle = member(bases.handler, names.handle);
  orig.filterer_filter = member(logging.attr("Filterer"), names.filter);
  orig.stream_emit = member(bases.stream_handler, names.emit);
  orig.stream_flush = member(bases.stream_handler, names.flush);
  orig.file_emit = member(bases.file_handler, names.emit);
  py::handle formatter = pyglue::keep(logging.attr("Formatter"));
  orig.formatter = reinterpret_cast<PyTypeObject*>(formatter.ptr());
  orig.formatter_format = member(formatter, names.format);
  orig.format_time = member(formatter, names.format_time);
  orig.format_message = member(formatter, names.format_message);
  orig.uses_time = member(formatter, names.uses_time);
  orig.format_stack = member(formatter, names.format_stack);
  py::handle style = pyglue::keep(logging.attr("PercentStyle"));
  orig.percent_style = reinterpret_cast<PyTypeObject*>(style.ptr());
  orig.style_format = member(style, names.format);
  orig.style_format_private = member(style, names.format_private);
  orig.style_uses_time = member(style, names.uses_time);
  py::handle record = pyglue::keep(logging.attr("LogRecord"));
  orig.record = reinterpret_cast<PyTypeObject*>(record.ptr());
  orig.get_message = member(record, names.get_message);
  orig.logging_dict = pyglue::keep(logging.attr("__dict__")).ptr();
}

// A class's emit, and its handle going straight to that emit while the class's emit is found.
template <void (*Body)(py::handle, py::handle)>
void def_emit_and_handle(pyglue::ClassBuilder& b) {
  b.def(
      "emit", [](py::object self, py::object record) { Body(self, record); }, "(self, record)", "",
      py::arg("record"));
  // Set again when the module is set up again: the new class holds a new emit.
  static PyObject* registered;
  registered = member(b.cls(), names.emit);
  b.def(
      "handle",
      [](py::object self, py::object record) {
        return handle_record(self, record, registered, Body);
      },
      "(self, record)",
      "Passes the record through the handler's filters and emits it under the handler's lock; "
      "returns whether the filters let it pass.",
      py::arg("record"));
}

// ---------------------------------------------------------------- TaskLogHandler

void task_log_init(py::object self, py::object path) {
  bases.file_handler.attr("__init__")(self, path, py::arg("mode") = "a",
                                      py::arg("encoding") = "utf-8", py::arg("delay") = true);
  self.attr("setFormatter")(formatter());
  self.attr("logfile") = self.attr("baseFilename");
  self.attr("_write_failed") = false;
}

void task_log_emit(py::handle self, py::handle record) {
  if (!write_failed(self)) file_emit(self, record);
}

// TaskLogHandler(path): appends to `path`.
void build_task_log_handler(py::module_& m) {
  pyglue::ClassBuilder tl(m, "TaskLogHandler", py::make_tuple(bases.file_handler), py::object(),
                          py::dict(), "vornik.log");
  tl.doc("A file handler appending to one log file.");
  tl.def("__init__", &task_log_init, "(self, path)", "", py::arg("path"));
  def_emit_and_handle<task_log_emit>(tl);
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

void managed_emit(py::handle self, py::handle record) {
  if (get(self, names.base_filename).is_none() || write_failed(self)) return;
  // A process forked while the forked mode is on gets "<logfile>.<pid>" of its own.
  if (truthy(get(self, names.forked)) &&
      get(self, names.owner_pid).cast<long>() != static_cast<long>(getpid())) {
    py::object base = self.attr("logfile");
    point_at(py::reinterpret_borrow<py::object>(self),
             py::str(base) + py::str(".") + py::str(py::int_(getpid())));
    self.attr("_owner_pid") = getpid();
  }
  file_emit(self, record);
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
  def_emit_and_handle<managed_emit>(mh);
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

void screen_emit(py::handle self, py::handle record) {
  PyObject* out = PySys_GetObject("stdout");
  if (!out) {
    PyErr_SetString(PyExc_AttributeError, "module 'sys' has no attribute 'stdout'");
    throw py::error_already_set();
  }
  // Set only when it changed: the handler's attributes stay on pages the task shares.
  if (get(self, names.stream).ptr() != out) set(self, names.stream, out);
  stream_emit(self, record);
}

// The screen handler follows the current standard output, so redirections are honoured.
void build_screen_handler(py::module_& m) {
  pyglue::ClassBuilder sh(m, "ScreenHandler", py::make_tuple(bases.stream_handler), py::object(),
                          py::dict(), "vornik.log");
  sh.doc("Writes records to the current standard output.");
  sh.def("__init__", &screen_init, "(self)");
  def_emit_and_handle<screen_emit>(sh);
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
  setup_writing(logging);
  build_task_log_handler(m);
  build_managed_file_handler(m);
  build_screen_handler(m);
  bind_managed_handlers(m);
  add_logger_traceback();
}
