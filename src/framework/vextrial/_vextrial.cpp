// The test harness: imports a test script, runs its sections in order and reports each one.
//
// A script marks its sections with the decorators below. Top-level sections run in the order
// common_setup, testcases (in definition order), common_cleanup; a class section's marked methods
// are its child sections. A failed check is Failed, a skip Skipped, any other error Errored.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/pyhelp.hpp"
#include "framework/vextrial/retry_mark.hpp"
#include "pyglue/pyglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Passed{"vornik.results", "Passed"};
constexpr pyhelp::Name Failed{"vornik.results", "Failed"};
constexpr pyhelp::Name Errored{"vornik.results", "Errored"};
constexpr pyhelp::Name Skipped{"vornik.results", "Skipped"};
constexpr pyhelp::Name Blocked{"vornik.results", "Blocked"};
constexpr pyhelp::Name Aborted{"vornik.results", "Aborted"};
constexpr pyhelp::Name TaskLogHandler{"vornik.log", "TaskLogHandler"};
}  // namespace uses

constexpr const char* kModule = "vornik.vextrial";
pyhelp::Own own(kModule, kModule);
constexpr const char* kKind = "__vextrial_kind__";
constexpr const char* kGroups = "__vextrial_groups__";

py::handle g_failed_exc;   // SectionFailed
py::handle g_skipped_exc;  // SectionSkipped

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// The section mark of `obj`; null when it has none (or cannot be asked, as hasattr sees it).
// Every item of a script's namespace and of a section class's bases is asked: a miss raises no
// AttributeError here, and the name is made once.
py::object mark_of(py::handle obj) {
  static PyObject* name = PyUnicode_InternFromString(kKind);
  PyObject* found = nullptr;
  if (_PyObject_LookupAttr(obj.ptr(), name, &found) < 0) PyErr_Clear();
  return py::reinterpret_steal<py::object>(found);
}

// Records an interrupted run on the way out: a reporting failure is logged, so the interrupt or
// exit request itself goes on unchanged.
template <class F>
void record_interrupt(F&& f) {
  py::object err = pyhelp::attempt(std::forward<F>(f)).error;
  if (!err.is_none()) pyglue::log_exception(own.logger(), "Could not record the interruption", err);
}

// ---------------------------------------------------------------------------------------------
// Script decorators

py::object mark(py::object obj, const char* kind, py::object groups) {
  if (!PyCallable_Check(obj.ptr())) {
    throw py::type_error(std::string("@") + kind + " marks a function or a class, got " +
                         text(py::repr(obj)));
  }
  py::setattr(obj, kKind, py::str(kind));
  if (!groups.is_none()) py::setattr(obj, kGroups, groups);
  return obj;
}

py::tuple group_tuple(py::object groups) {
  if (groups.is_none()) return py::tuple();
  if (py::isinstance<py::str>(groups)) return py::make_tuple(groups);
  py::tuple out = py::tuple(py::list(py::iterable(groups)));
  for (auto g : out) {
    if (!py::isinstance<py::str>(g)) {
      throw py::type_error("testcase groups must be texts, got " + text(py::repr(g)));
    }
  }
  return out;
}

void def_decorators(py::module_& m) {
  for (const char* kind : {"common_setup", "common_cleanup", "subsection", "test"}) {
    std::string k = kind;
    pyglue::def(
        m, kind, [k](py::object obj) { return mark(obj, k.c_str(), py::none()); }, "(obj)",
        "Marks a " + k + " section.", py::arg("obj"));
  }
  // @testcase and @testcase(groups=[...]).
  pyglue::def(
      m, "testcase",
      [](py::object obj, py::object groups) -> py::object {
        py::tuple gs = group_tuple(groups);
        if (!obj.is_none()) return mark(obj, "testcase", gs);
        return py::cpp_function([gs](py::object o) { return mark(o, "testcase", gs); },
                                py::name("testcase"), py::doc("testcase(obj)\n--\n\n"));
      },
      "(obj=None, *, groups=None)",
      "Marks a testcase; with groups (texts) it names the groups the testcase belongs to.",
      py::arg("obj") = py::none(), py::kw_only(), py::arg("groups") = py::none());

  pyglue::def(
      m, "skip",
      [](py::object reason) {
        PyErr_SetObject(g_skipped_exc.ptr(), reason.ptr());
        throw py::error_already_set();
      },
      "(reason='')", "Ends the current section as Skipped.", py::arg("reason") = "");
  pyglue::def(
      m, "fail",
      [](py::object reason) {
        PyErr_SetObject(g_failed_exc.ptr(), reason.ptr());
        throw py::error_already_set();
      },
      "(reason='')", "Ends the current section as Failed.", py::arg("reason") = "");
}

// ---------------------------------------------------------------------------------------------
// Log positions: byte offsets in the task's log file. That is the file of the run's task-log
// handler when it has one; otherwise the harness writes TaskLog.<task id> in the dossier
// directory itself for the length of the run.

py::object shared_tasklog() {
  py::object log_pkg;
  try {
    log_pkg = py::module_::import("vornik.log");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();
  }
  py::object handlers = pyhelp::attr_or(log_pkg, "managed_handlers", py::none());
  if (handlers.is_none()) return py::none();
  return pyhelp::attr_or(handlers, "tasklog", py::none());
}

py::object file_of(py::handle handler) {
  if (handler.is_none()) return py::none();
  py::object file = pyhelp::attr_or(handler, "logfile", py::none());
  if (file.is_none() || !py::bool_(file)) return py::none();
  // Buffered lines must be in the file before its size counts as a position.
  static PyObject* flush_name = PyUnicode_InternFromString("flush");
  PyObject* flush = nullptr;
  if (_PyObject_LookupAttr(handler.ptr(), flush_name, &flush) < 0) PyErr_Clear();  // as hasattr
  if (flush) py::reinterpret_steal<py::object>(flush)();
  PyObject* path = PyOS_FSPath(file.ptr());  // os.fspath
  if (!path) throw py::error_already_set();
  return py::str(py::reinterpret_steal<py::object>(path));
}

class TaskLog {
 public:
  TaskLog(py::object dossier_dir, py::object task_id) {
    shared_ = shared_tasklog();
    if (!file_of(shared_).is_none()) return;
    if (dossier_dir.is_none() || task_id.is_none()) return;
    py::object os_path = py::module_::import("os.path");
    if (!py::bool_(os_path.attr("isdir")(dossier_dir))) return;
    std::string name = "TaskLog." + text(task_id);
    if (name.find('/') != std::string::npos) return;  // never outside the dossier directory
    py::object path = os_path.attr("join")(dossier_dir, name);
    own_ = uses::TaskLogHandler(path);
    py::module_::import("logging").attr("getLogger")().attr("addHandler")(own_);
  }
  ~TaskLog() {
    if (!own_) return;
    try {
      py::module_::import("logging").attr("getLogger")().attr("removeHandler")(own_);
      own_.attr("close")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing the harness's task log");
    }
  }
  TaskLog(const TaskLog&) = delete;
  TaskLog& operator=(const TaskLog&) = delete;

  // The current log file, flushed; None when there is none.
  py::object file() const { return file_of(own_ ? own_ : shared_); }

 private:
  py::object shared_;  // the run's task-log handler, when there is one
  py::object own_;
};

long long file_size(py::handle path) {
  struct stat st;
  if (path.is_none() || ::stat(text(path).c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

// ---------------------------------------------------------------------------------------------
// VXReporter: the task's records on the report client.

void build_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXReporter", py::tuple(), py::object(), py::dict(), kModule);
  b.doc("Sends a task's records and its sections' records through the report client.");
  b.def(
      "__init__",
      [](py::object self, py::object client, py::object dossier_dir, py::object task_id) {
        self.attr("client") = client;
        self.attr("dossier_dir") = dossier_dir;
        self.attr("task_id") = task_id;
      },
      "(self, client, dossier_dir=None, task_id=None)", "", py::arg("client"),
      py::arg("dossier_dir") = py::none(), py::arg("task_id") = py::none());
  b.def(
      "start_task",
      [](py::object self, py::object name, py::object testscript, py::kwargs extra) {
        extra["id"] = self.attr("task_id");
        extra["name"] = name;
        extra["testscript"] = testscript;
        self.attr("client").attr("start_task")(**extra);
      },
      "(self, name, testscript, **extra)", "", py::arg("name"), py::arg("testscript"));
  b.def(
      "stop_task",
      [](py::object self, py::object res, py::kwargs extra) {
        extra["id"] = self.attr("task_id");
        extra["result"] = res;
        self.attr("client").attr("stop_task")(**extra);
      },
      "(self, result, **extra)", "", py::arg("result"));
  b.def(
      "start_section",
      [](py::object self, py::kwargs record) {
        self.attr("client").attr("start_section")(**record);
      },
      "(self, **record)");
  b.def(
      "stop_section",
      [](py::object self, py::kwargs record) {
        self.attr("client").attr("stop_section")(**record);
      },
      "(self, **record)");
}

// ---------------------------------------------------------------------------------------------
// The run of one script.

struct Section {
  std::string kind;  // common_setup, testcase, common_cleanup, subsection, test
  std::string id;
  py::object obj;  // the marked function or class
  py::tuple groups;
};

const char* type_of(const std::string& kind) {
  if (kind == "common_setup") return "CommonSetup";
  if (kind == "common_cleanup") return "CommonCleanup";
  if (kind == "testcase") return "Testcase";
  if (kind == "subsection") return "Subsection";
  return "TestSection";
}

bool is_bad(py::handle res) {
  std::string t = text(res);
  return t == "failed" || t == "errored" || t == "aborted" || t == "blocked";
}

struct RetryPolicy {
  bool on = false;
  int retries = 0;
  double wait = 0;
  bool all_testcases = true;
  std::vector<std::string> sections;
  std::vector<std::string> results;

  bool applies(const Section& s) const {
    if (!on) return false;
    if (all_testcases) return s.kind == "testcase";
    for (auto& id : sections)
      if (id == s.id) return true;
    return false;
  }
  bool wants(py::handle res) const {
    std::string t = text(res);
    for (auto& r : results)
      if (r == t) return true;
    return false;
  }
};

RetryPolicy retry_policy(py::object runtime) {
  RetryPolicy p;
  if (runtime.is_none()) return p;
  py::object data = pyhelp::attr_or(runtime, "retry_data", py::none());
  if (data.is_none() || !py::bool_(data)) return p;
  auto get = [&](const char* key, py::object dflt) {
    py::object v = data.attr("get")(key);
    return v.is_none() ? dflt : v;
  };
  p.on = true;
  p.retries = get("retries", py::int_(3)).cast<int>();
  p.wait = get("retry_wait", py::int_(10)).cast<double>();
  // A single text names one section or result, not its letters.
  auto texts = [](py::object v) {
    return py::isinstance<py::str>(v) ? py::list(py::make_tuple(v)) : py::list(py::iterable(v));
  };
  py::object sections = get("sections", py::none());
  if (!sections.is_none()) {
    p.all_testcases = false;
    for (auto s : texts(sections)) p.sections.push_back(text(s));
  }
  py::object results = get("section_results", py::make_tuple("failed", "errored"));
  for (auto r : texts(results)) p.results.push_back(text(py::str(r).attr("lower")()));
  return p;
}

class ScriptRun {
 public:
  ScriptRun(const TaskLog& tasklog, py::object reporter, py::dict params, py::object uids,
            py::object groups, RetryPolicy retry)
      : tasklog_(tasklog),
        reporter_(std::move(reporter)),
        params_(std::move(params)),
        uids_(std::move(uids)),
        groups_(std::move(groups)),
        retry_(std::move(retry)),
        log_(own.logger()),
        passed_(uses::Passed.get()) {}

  // Runs every selected top-level section; returns the roll-up of their final results.
  py::object run(const std::vector<Section>& top) {
    py::object total = py::int_(0);
    bool setup_bad = false;
    std::string setup_id;
    for (const Section& s : top) {
      if (!selected(s)) {
        log_.attr("info")("Section %s is not selected to run", s.id);
        continue;
      }
      py::object res;
      if (s.kind == "testcase" && setup_bad) {
        res = report_blocked(s, s.id, setup_id + " did not pass");
      } else {
        res = run_with_retry(s);
      }
      if (s.kind == "common_setup" && is_bad(res)) {
        setup_bad = true;
        setup_id = s.id;
      }
      total = total + res;
    }
    if (PyLong_Check(total.ptr())) return uses::Skipped.get().attr("clone")("no section ran");
    return total;
  }

 private:
  bool selected(const Section& s) {
    if (!uids_.is_none() && !py::bool_(uids_(s.id))) return false;
    if (s.kind != "testcase" || groups_.is_none()) return true;
    if (PyCallable_Check(groups_.ptr())) return py::bool_(groups_(*s.groups));
    py::set wanted;
    if (py::isinstance<py::str>(groups_))
      wanted.add(groups_);
    else
      for (auto g : py::iterable(groups_)) wanted.add(g);
    for (auto g : s.groups)
      if (wanted.contains(g)) return true;
    return false;
  }

  py::object run_with_retry(const Section& s) {
    py::object res = run_section(s, s.id);
    if (!retry_.applies(s)) return res;
    for (int attempt = 1; attempt <= retry_.retries && retry_.wants(res); ++attempt) {
      log_.attr("info")("Section %s ended %s; retry %s of %s in %s seconds", s.id, text(res),
                        attempt, retry_.retries, retry_.wait);
      if (retry_.wait > 0) py::module_::import("time").attr("sleep")(retry_.wait);
      res = run_section(s, vextrial::retry_id(s.id, attempt));
    }
    return res;
  }

  struct Open {
    py::object logfile;
    long long begin = 0;
  };

  Open open(const Section& s, const std::string& id) {
    Open o;
    o.logfile = tasklog_.file();
    py::dict rec;
    rec["id"] = id;
    rec["name"] = s.id;
    rec["type"] = type_of(s.kind);
    if (!o.logfile.is_none()) {
      o.begin = file_size(o.logfile);
      py::dict logs;
      logs["file"] = o.logfile;
      logs["begin"] = o.begin;
      rec["logfile"] = o.logfile;
      rec["logs"] = logs;
    }
    reporter_.attr("start_section")(**rec);
    log_.attr("info")("Starting section %s", id);
    return o;
  }

  void close(const Open& o, const std::string& id, py::object res) {
    log_.attr("info")("Section %s result: %s", id, text(res).c_str());
    py::dict rec;
    rec["id"] = id;
    rec["result"] = res;
    if (!o.logfile.is_none()) {
      tasklog_.file();  // flushes
      py::dict logs;
      logs["size"] = file_size(o.logfile) - o.begin;
      rec["logs"] = logs;
    }
    reporter_.attr("stop_section")(**rec);
  }

  py::object report_blocked(const Section& s, const std::string& id, const std::string& why) {
    Open o = open(s, id);
    py::object res = uses::Blocked.get().attr("clone")(why);
    log_.attr("info")("Section %s is blocked: %s", id, why);
    close(o, id, res);
    return res;
  }

  // One attempt of a section, with its child sections; always closes its record. An interrupt
  // or exit request closes it Aborted and goes on up unchanged.
  py::object run_section(const Section& s, const std::string& id) {
    Open o = open(s, id);
    py::object res;
    try {
      res = body(s);
    } catch (py::error_already_set& e) {
      if (pyglue::is_ordinary(e)) throw;  // body() turns ordinary errors into results
      record_interrupt([&] { close(o, id, uses::Aborted.get().attr("clone")("interrupted")); });
      throw;
    }
    close(o, id, res);
    return res;
  }

  py::object body(const Section& s) {
    bool is_class = PyType_Check(s.obj.ptr());
    py::object target;
    py::object err = pyhelp::attempt([&] {
      target = is_class ? s.obj() : s.obj;
      if (!is_class) call(target, s.id);
    }).error;
    if (!err.is_none()) return classify(err, s.id);
    if (!is_class) return passed_;

    std::vector<Section> children;
    err = pyhelp::attempt([&] { children = child_sections(target); }).error;
    if (!err.is_none()) return classify(err, s.id);
    if (children.empty()) return uses::Skipped.get().attr("clone")("no child sections");
    py::object total = py::int_(0);
    std::string bad_child;
    for (const Section& c : children) {
      std::string cid = c.id;
      py::object res;
      if (!bad_child.empty()) {
        res = report_blocked(c, cid, bad_child + " did not pass");
      } else {
        res = run_section(c, cid);
        // Later steps of the common setup rely on the earlier ones; cleanup steps all run.
        if (s.kind == "common_setup" && is_bad(res)) bad_child = cid;
      }
      total = total + res;
    }
    return total;
  }

  std::vector<Section> child_sections(py::object instance) {
    // Marked methods in definition order; a subclass's override keeps the base's place.
    py::list mro(py::type::of(instance).attr("__mro__"));
    std::vector<std::string> names;
    py::dict seen;
    for (size_t i = mro.size(); i-- > 0;) {
      // Nothing in object's own namespace can carry a mark.
      if (mro[i].ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
      py::dict d = mro[i].attr("__dict__");
      for (auto item : d) {
        if (!py::isinstance<py::str>(item.first)) continue;
        bool marked = bool(mark_of(item.second));
        std::string name = item.first.cast<std::string>();
        if (seen.contains(item.first)) {
          if (!marked) seen[item.first] = py::bool_(false);
          continue;
        }
        if (marked) {
          names.push_back(name);
          seen[item.first] = py::bool_(true);
        }
      }
    }
    std::vector<Section> out;
    for (auto& name : names) {
      py::object fn = py::getattr(instance, name.c_str());
      py::object marked = mark_of(fn);
      if (!marked) continue;
      std::string kind = marked.cast<std::string>();
      if (kind != "subsection" && kind != "test") {
        throw py::type_error("@" + kind + " cannot mark the method '" + name +
                             "'; use @subsection or @test for child sections");
      }
      out.push_back({kind, name, fn, py::tuple()});
    }
    return out;
  }

  // Calls a section body, filling its parameters by name from the run's parameters.
  void call(py::object fn, const std::string& id) {
    if (takes_nothing(fn)) {
      fn();
      return;
    }
    py::object inspect = py::module_::import("inspect");
    py::object sig = inspect.attr("signature")(fn);
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::list args;
    py::dict kwargs;
    for (auto p : py::iterable(sig.attr("parameters").attr("values")())) {
      std::string name = p.attr("name").cast<std::string>();
      std::string kind = text(p.attr("kind").attr("name"));
      if (kind == "VAR_POSITIONAL") continue;
      if (kind == "VAR_KEYWORD") {
        for (auto item : params_)
          if (!kwargs.contains(item.first)) kwargs[item.first] = item.second;
        continue;
      }
      py::object value;
      if (name == "parameters")
        value = params_;
      else if (params_.contains(name))
        value = params_[name.c_str()];
      else if (!py::object(p.attr("default")).is(empty))
        continue;
      else {
        py::list known(params_);
        known.append("parameters");
        throw py::type_error("section " + id + " asks for the parameter '" + name +
                             "', which this run does not provide (known: " +
                             text(py::str(", ").attr("join")(known)) + ")");
      }
      if (kind == "POSITIONAL_ONLY")
        args.append(value);
      else
        kwargs[name.c_str()] = value;
    }
    fn(*args, **kwargs);
  }

  // A plain function (or method) without parameters: no need to read its signature.
  static bool takes_nothing(py::handle fn) {
    int own = 0;
    py::handle func = fn;
    if (PyMethod_Check(fn.ptr())) {
      func = PyMethod_GET_FUNCTION(fn.ptr());
      own = 1;
    }
    if (!PyFunction_Check(func.ptr())) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func.ptr()));
    return code->co_argcount == own && code->co_kwonlyargcount == 0 &&
           (code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) == 0;
  }

  py::object classify(py::object err, const std::string& id) {
    if (pyhelp::is_instance(err, g_skipped_exc)) {
      std::string why = text(err);
      log_.attr("info")("Section %s skipped: %s", id, why);
      return uses::Skipped.get().attr("clone")(why);
    }
    if (pyhelp::is_instance(err, PyExc_AssertionError)) {
      std::string why = text(err);
      if (why.empty()) {
        py::list frames =
            py::module_::import("traceback").attr("extract_tb")(err.attr("__traceback__"));
        why = "assertion failed";
        if (frames.size()) {
          py::object last = frames[frames.size() - 1];
          why += " (" + text(last.attr("filename")) + ":" + text(last.attr("lineno")) + ")";
        }
      }
      log_.attr("error")("Section %s failed: %s", id, why);
      return uses::Failed.get().attr("clone")(why);
    }
    std::string tb = pyglue::format_exception(err);
    pyglue::log_exception(log_, "Section " + id + " caught an error", err);
    std::string why = text(py::type::of(err).attr("__name__"));
    std::string msg = text(err);
    if (!msg.empty()) why += ": " + msg;
    return uses::Errored.get().attr("clone")(why, py::arg("data") = tb);
  }

  const TaskLog& tasklog_;
  py::object reporter_;
  py::dict params_;
  py::object uids_;
  py::object groups_;
  RetryPolicy retry_;
  py::object log_;
  py::object passed_;
};

// ---------------------------------------------------------------------------------------------
// Script loading

// Scripts compiled ahead in the job process, by the file name the loader compiles under. A task
// process forked later takes the code from here instead of compiling the script again; it still
// reads the file, and compiles afresh when the text is not the one compiled here.
struct Compiled {
  py::object source;
  py::object code;
};
std::unordered_map<std::string, Compiled>& compiled() {
  static auto* scripts = new std::unordered_map<std::string, Compiled>();
  return *scripts;
}

py::object script_spec(const std::string& name, const std::string& path) {
  return py::module_::import("importlib.util").attr("spec_from_file_location")(name, path);
}

// Specs made ahead, by script path: a spec is made from the module name (itself made from the
// path) and the path alone, its loader chosen by the file name, so a task process can import
// with the one made here instead of making its own.
std::unordered_map<std::string, py::object>& specs() {
  static auto* made = new std::unordered_map<std::string, py::object>();
  return *made;
}

std::string script_modname(const std::string& path) {
  py::object os_path = py::module_::import("os.path");
  std::string stem = text(os_path.attr("splitext")(os_path.attr("basename")(path))[py::int_(0)]);
  std::string clean;
  for (char c : stem) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return "vornik.vextrial.scripts." + clean;
}

// The file as stat saw it when its text was last found compiled here.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static std::optional<FileStamp> of(const std::string& filename) {
    struct stat st;
    if (::stat(filename.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
           same(ctime, o.ctime);
  }
};

// Per script path as tasks name it: the file it compiles under and its stamp then. A task made
// while the file is unchanged skips reading and comparing it again; a change stat cannot see
// costs its task processes no more than a compile, as each compares the text it reads.
struct Checked {
  std::string filename;
  FileStamp stamp;
};
std::unordered_map<std::string, Checked>& checked() {
  static auto* scripts = new std::unordered_map<std::string, Checked>();
  return *scripts;
}

// Compiles the script now, so that the task processes forked afterwards need not. Anything out of
// the ordinary (no such file, a syntax error, a warning the compiler gives) leaves the script to
// the task process, which then meets it as it always did.
void precompile(const std::string& path) {
  if (auto seen = checked().find(path); seen != checked().end()) {
    auto now = FileStamp::of(seen->second.filename);
    if (now && *now == seen->second.stamp && compiled().contains(seen->second.filename)) return;
    checked().erase(seen);
  }
  py::object spec = script_spec(script_modname(path), path);
  if (spec.is_none()) return;
  py::object loader = spec.attr("loader");
  py::object machinery = py::module_::import("importlib.machinery");
  if (!py::isinstance(loader, machinery.attr("SourceFileLoader"))) return;
  specs()[path] = spec;
  std::string filename = text(loader.attr("path"));
  pyhelp::attempt([&] {
    // Taken before the read: a change after it shows as another stamp next time.
    std::optional<FileStamp> stamp = FileStamp::of(filename);
    py::object data = loader.attr("get_data")(filename);
    auto keep_stamp = [&] {
      if (stamp) checked()[path] = Checked{filename, *stamp};
    };
    auto found = compiled().find(filename);
    if (found != compiled().end() && found->second.source.equal(data)) {
      keep_stamp();
      return;
    }
    py::object warnings = py::module_::import("warnings");
    py::object caught = warnings.attr("catch_warnings")(py::arg("record") = true);
    py::object code;
    py::list seen = caught.attr("__enter__")();
    try {
      warnings.attr("simplefilter")("always");
      code = pyglue::builtins_attr("compile")(data, filename, "exec", py::arg("dont_inherit") = true);
    } catch (...) {
      caught.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    caught.attr("__exit__")(py::none(), py::none(), py::none());
    if (py::len(seen) == 0) {
      compiled()[filename] = Compiled{data, code};
      keep_stamp();
    }
  });
}

// The code compiled ahead for this loader's file, when the text it read is still that one.
void use_precompiled(py::object loader) {
  if (compiled().empty()) return;
  py::object machinery = py::module_::import("importlib.machinery");
  if (!py::isinstance(loader, machinery.attr("SourceFileLoader"))) return;
  auto found = compiled().find(text(loader.attr("path")));
  if (found == compiled().end()) return;
  Compiled ready = found->second;
  py::object own = py::type::of(loader).attr("source_to_code");
  loader.attr("source_to_code") = py::cpp_function(
      [ready, own, loader](py::object data, py::object path, py::kwargs kw) -> py::object {
        if (ready.source.equal(data) && kw.empty()) return ready.code;
        PyObject* r = PyObject_Call(own.ptr(), py::make_tuple(loader, data, path).ptr(), kw.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      });
}

py::object import_script(const std::string& path, std::string& modname) {
  modname = script_modname(path);
  auto ahead = specs().find(path);
  py::object module = ahead != specs().end() ? pyhelp::import_spec(modname, ahead->second, use_precompiled)
                                             : pyhelp::import_file(modname, path, use_precompiled);
  if (module.is_none()) throw py::value_error("cannot import a test script from " + path);
  return module;
}

std::vector<Section> top_sections(py::object module) {
  std::vector<Section> setup, tests, cleanup;
  std::string setup_name, cleanup_name;  // as the script names them, for messages
  std::unordered_set<PyObject*> seen;  // by identity: a section bound to two names runs once
  py::dict ns = module.attr("__dict__");
  for (auto item : ns) {
    py::object marked = mark_of(item.second);
    if (!marked) continue;
    py::object obj = py::reinterpret_borrow<py::object>(item.second);
    if (!seen.insert(obj.ptr()).second) continue;
    std::string kind = marked.cast<std::string>();
    std::string id = item.first.cast<std::string>();
    if (kind == "subsection" || kind == "test") continue;  // a stray child is no section of ours
    if (kind == "common_setup") {
      if (!setup.empty()) {
        throw py::value_error("the test script has more than one common_setup: " + setup_name +
                              " and " + id);
      }
      setup_name = id;
      setup.push_back({kind, "common_setup", obj, py::tuple()});
    } else if (kind == "common_cleanup") {
      if (!cleanup.empty()) {
        throw py::value_error("the test script has more than one common_cleanup: " + cleanup_name +
                              " and " + id);
      }
      cleanup_name = id;
      cleanup.push_back({kind, "common_cleanup", obj, py::tuple()});
    } else {
      py::tuple groups = pyhelp::attr_or(obj, kGroups, py::tuple());
      tests.push_back({kind, id, obj, groups});
    }
  }
  std::vector<Section> out = std::move(setup);
  out.insert(out.end(), tests.begin(), tests.end());
  out.insert(out.end(), cleanup.begin(), cleanup.end());
  return out;
}

// The test script's absolute path and its name (the file name without its suffix).
std::pair<std::string, std::string> script_path_and_name(py::object testable) {
  py::object os = py::module_::import("os");
  std::string path = text(os.attr("path").attr("abspath")(os.attr("fspath")(testable)));
  py::object os_path = os.attr("path");
  std::string name = text(os_path.attr("splitext")(os_path.attr("basename")(path))[py::int_(0)]);
  return {path, name};
}

// The script could not be run at all: the task record ends Errored and the error goes on to the
// caller, which keeps its traceback.
[[noreturn]] void script_not_run(py::object reporter, const std::string& path, py::object err) {
  std::string tb = pyglue::format_exception(err);
  pyglue::log_exception(own.logger(), "The test script " + path + " could not be run", err);
  py::object res = uses::Errored.get().attr("clone")(
      "The test script could not be run: " + text(err), py::arg("data") = tb);
  reporter.attr("stop_task")(res);
  pyglue::reraise(err);
}

py::object main_run(py::object self, py::object testable, py::object reporter, py::object runtime,
                    py::object uid, py::object uids, py::object groups, py::kwargs keywords) {
  (void)self;
  if (!uids.is_none() && !PyCallable_Check(uids.ptr())) {
    throw py::type_error("uids must be a callable over section uids, got " + text(py::repr(uids)));
  }
  if (!groups.is_none() && !PyCallable_Check(groups.ptr())) group_tuple(groups);  // checks texts
  auto [path, name] = script_path_and_name(testable);
  RetryPolicy retry = retry_policy(runtime);

  py::dict params;
  for (auto item : keywords) params[item.first] = item.second;
  if (!runtime.is_none()) params["runtime"] = runtime;
  if (!uid.is_none()) params["uid"] = uid;

  py::object log_ = own.logger();
  TaskLog tasklog(pyhelp::attr_or(reporter, "dossier_dir", py::none()),
                  pyhelp::attr_or(reporter, "task_id", py::none()));
  py::object logfile = tasklog.file();
  py::dict extra;
  if (!logfile.is_none()) extra["logfile"] = logfile;
  reporter.attr("start_task")(name, path, **extra);
  log_.attr("info")("Running test script %s", path);

  std::string modname;
  py::object total;
  py::object err;
  try {
    err = pyhelp::attempt([&] {
      py::object module = import_script(path, modname);
      std::vector<Section> top = top_sections(module);
      if (top.empty()) log_.attr("warning")("The test script %s has no sections", path);
      total = ScriptRun(tasklog, reporter, params, uids, groups, retry).run(top);
    }).error;
  } catch (py::error_already_set&) {
    // An interrupt or exit request: the task record ends Aborted on the way out.
    record_interrupt(
        [&] { reporter.attr("stop_task")(uses::Aborted.get().attr("clone")("interrupted")); });
    throw;
  }
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modname.empty() && modules.contains(modname)) {
    PyDict_DelItemString(modules.ptr(), modname.c_str());
  }
  if (!err.is_none()) script_not_run(reporter, path, err);
  log_.attr("info")("Test script %s result: %s", path, text(total));
  reporter.attr("stop_task")(total);
  return total;
}

void build_main(py::module_& m) {
  pyglue::ClassBuilder b(m, "Main", py::tuple(), py::object(), py::dict(), kModule);
  b.doc("Runs one test script and reports it; see run().");
  b.def(
      "__init__", [](py::object) {}, "(self)");
  b.def("run", main_run,
        "(self, testable, reporter, runtime=None, uid=None, uids=None, groups=None, **parameters)",
        "Imports the test script `testable` as a fresh module, runs its sections and returns the "
        "task's rolled-up result. `uids` (a callable over top-level section ids) and `groups` (a "
        "callable over a testcase's groups, or group names) select what runs; "
        "`runtime.retry_data` sets section retries; the other keywords are the parameters the "
        "sections ask for by name.",
        py::arg("testable"), py::arg("reporter"), py::arg("runtime") = py::none(),
        py::arg("uid") = py::none(), py::arg("uids") = py::none(), py::arg("groups") = py::none());
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_vextrial, m) {
  using namespace framework;
  pyglue::module_setup(m);
  own.bind(m);
  py::object failed = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "vornik.vextrial.SectionFailed", "A failed check: the section ends Failed.",
      PyExc_AssertionError, nullptr));
  py::object skipped = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "vornik.vextrial.SectionSkipped", "The section ends Skipped.", PyExc_Exception, nullptr));
  g_failed_exc = pyglue::keep(failed);
  g_skipped_exc = pyglue::keep(skipped);
  m.attr("SectionFailed") = failed;
  m.attr("SectionSkipped") = skipped;
  def_decorators(m);
  build_reporter(m);
  build_main(m);
  pyglue::def(m, "_precompile", [](const std::string& path) { precompile(path); }, "(path)",
              "Compiles a test script ahead for the task processes forked later.", py::arg("path"));
}
