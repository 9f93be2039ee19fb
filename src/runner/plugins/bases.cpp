// The base class of every plugin: runs one stage of one plugin and keeps its errors.
#include "core/stages.hpp"
#include "core/textsig.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

#include <unistd.h>

#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Component{"vornik.jobrig.base", "Component"};
constexpr pyhelp::Name PluginStage{"vornik.jobrig.plugins.stages", "PluginStage"};
constexpr pyhelp::Name TestableId{"vornik.results.context", "TestableId"};
constexpr pyhelp::Name filter_exception{"vornik.jobrig.utils", "filter_exception"};
}  // namespace uses

namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.bases";

py::handle g_log;  // the module logger, for the life of the process

// What every stage run uses, fetched once at import (handles live as long as the process): a
// task process runs every plugin's stages, and looking these up each time cost it.
struct Names {
  py::handle plugin_stage, testable_id, ismethod, signature, pos_only, pos_kw;
  // Attribute names read on every stage run.
  py::handle enabled, errors, index, context_type, uid, started, record;
};
Names g;

void fetch_names() {
  py::object inspect = pyhelp::imp("inspect");
  py::object param = inspect.attr("Parameter");
  g.plugin_stage = pyglue::keep(uses::PluginStage.get());
  g.testable_id = pyglue::keep(uses::TestableId.get());
  g.ismethod = pyglue::keep(inspect.attr("ismethod"));
  g.signature = pyglue::keep(inspect.attr("signature"));
  g.pos_only = pyglue::keep(param.attr("POSITIONAL_ONLY"));
  g.pos_kw = pyglue::keep(param.attr("POSITIONAL_OR_KEYWORD"));
  auto text = [](const char* t) { return pyglue::keep(py::str(t)); };
  g.enabled = text("enabled");
  g.errors = text("errors");
  g.index = text("index");
  g.context_type = text("context_type");
  g.uid = text("uid");
  g.started = text("started");
  g.record = text("_jobrig_writes");
}

py::object stage_cls() { return py::reinterpret_borrow<py::object>(g.plugin_stage); }

using pyhelp::truthy;

// A stage member, from a member or its value text; a text that is no value raises.
py::object normalise(py::handle stage) {
  if (Py_TYPE(stage.ptr()) == (PyTypeObject*)g.plugin_stage.ptr())
    return py::reinterpret_borrow<py::object>(stage);
  return stage_cls()(stage);
}

using core::stages::Stage;

// What a stage run needs of its stage, worked out once per member: every task process runs
// every plugin's two task stages, and reading the member's value, building its context type and
// its error key once per plugin cost it. Entries live as long as the process.
struct StageInfo {
  py::handle member;        // the stage member
  py::handle name;          // its value text, which is also its name
  Stage stage;
  py::handle context_type;  // one text object per context type
  std::string uid_prefix;   // "{context type}-"
  bool task_scope;
  bool pre_task;
  long key_pid = -1;        // the process the error key was made in (a task stage's carries it)
  py::handle key;
};

py::object context_type_text(const std::string& ctype);

std::deque<StageInfo>& stage_table() {
  static auto* table = new std::deque<StageInfo>();
  return *table;
}

// The entry of a stage given as a member or as its value text; a text that is no value raises.
StageInfo& stage_info(py::handle stage) {
  py::object member = normalise(stage);
  for (StageInfo& s : stage_table())
    if (s.member.ptr() == member.ptr()) return s;
  // The first run of this stage in the process (a member's name is its value).
  Stage st(py::str(member.attr("value")));
  std::string ctype = st.context_type();
  StageInfo s{member.inc_ref(), py::str(st.value()).release(), st,
              context_type_text(ctype), ctype + "-", st.scope() == "task",
              st.value() == "pre_task"};
  stage_table().push_back(std::move(s));
  return stage_table().back();
}

// The stage's key in an error mapping, as the base class computes it; a task stage's key is
// made again in each process, the parent's copy is left as it is (freeing it would write to its
// page).
py::object stage_key(StageInfo& s) {
  long pid = static_cast<long>(::getpid());
  if (s.key_pid != pid) {
    s.key = py::str(s.stage.error_key(pid)).release();
    s.key_pid = pid;
  }
  return py::reinterpret_borrow<py::object>(s.key);
}

// Whether the instance itself holds the attribute (a stage method set on one plugin object).
bool has_own(py::handle self, py::handle name) {
  PyObject** dp = _PyObject_GetDictPtr(self.ptr());
  if (!dp || !*dp) return false;
  return PyDict_Contains(*dp, name.ptr()) == 1;
}

// The base class's own methods, set when the class is made; a plugin that takes one of them
// unchanged is served without a call through its attribute.
struct BaseAttrs {
  py::handle fmt_stage_name;  // the classmethod object in the class's dictionary
};
BaseAttrs g_base;

// Whether `self` gets `name` unchanged from the base: neither its class nor the object itself
// replaced it. The class's look-up goes through the interpreter's per-class attribute cache.
bool inherits(py::handle self, py::handle name, py::handle base_attr) {
  PyTypeObject* t = Py_TYPE(self.ptr());
  if (t->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(t, name.ptr()) != base_attr.ptr()) return false;
  return !has_own(self, name);
}

// The stage key the plugin itself computes, so a plugin class may refine it.
py::object key_of(py::handle self, py::handle stage) {
  static py::handle name = pyglue::keep(py::str("fmt_stage_name"));
  if (inherits(self, name, g_base.fmt_stage_name)) return stage_key(stage_info(stage));
  return py::str(self.attr(name)(stage));
}

// Positional parameters of a stage method, its receiver included: a bound method is counted on
// its function, so the receiver is there; a parameter with a default counts, a collector of
// further positional arguments, keyword-only ones and a collector of keywords do not.
// Counts are kept per function object: reading a C++ method's signature parses its text, which
// cost every task child about a millisecond per stage method. Each counted function is held for
// the life of the process, so its address cannot be reused by another one.
std::unordered_map<PyObject*, int>& counted() {
  static auto* counts = new std::unordered_map<PyObject*, int>();
  return *counts;
}

int positional_parameters(py::handle member) {
  py::object target = py::reinterpret_borrow<py::object>(member);
  if (truthy(g.ismethod(target))) target = target.attr("__func__");
  auto found = counted().find(target.ptr());
  if (found != counted().end()) return found->second;
  // A C++ method's text is read here: the interpreter's reading tokenizes it, about 1.5 ms each
  // at the start of a run.
  std::optional<int> plain;
  if (PyCFunction_Check(target.ptr())) {
    py::object text = pyhelp::attr_or(target, "__text_signature__", py::none());
    if (py::isinstance<py::str>(text))
      plain = core::textsig::positional_count(py::str(text).cast<std::string>());
  }
  int n = 0;
  if (plain) {
    n = *plain;
  } else {
    py::object sig = g.signature(target);
    for (py::handle p : sig.attr("parameters").attr("values")()) {
      py::object kind = p.attr("kind");
      if (kind.is(g.pos_only) || kind.is(g.pos_kw)) ++n;
    }
  }
  counted().emplace(target.release().ptr(), n);
  return n;
}

// Counted in the job process, the task stages cost the forked children nothing. A method whose
// signature cannot be read is left for the stage run, which reports the error.
void count_stage_methods(py::handle self) {
  for (const char* name : {"pre_job", "post_job", "pre_task", "post_task"}) {
    try {
      py::object member = pyhelp::attr_or(self, name, py::none());
      if (!member.is_none() && PyCallable_Check(member.ptr())) positional_parameters(member);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

// One text object per context type for the life of the process: a task process then frees no
// plugin's own copy of the job stage's text when it sets its own, and touches no page for that.
py::object context_type_text(const std::string& ctype) {
  static auto* texts = new std::unordered_map<std::string, PyObject*>();
  auto found = texts->find(ctype);
  if (found == texts->end()) found = texts->emplace(ctype, py::str(ctype).release().ptr()).first;
  return py::reinterpret_borrow<py::object>(found->second);
}

// The task process answers has_errors(pre_task) from the writes it made itself: asking the
// shared manager costs a round trip per plugin in every task child. Each error still goes to the
// shared mapping when it is stored. The record lives on the mapping object, tagged with the
// process that made it, so a forked child starts with none; writes whose effect on a key is not
// known here (popitem, setdefault, update) leave the record unusable and the manager is asked.
py::handle g_module_obj;  // this module, for the life of the process

struct Writes {
  long pid = 0;
  bool unknown = false;
  py::dict values;
};

// This process's record of its writes to `proxy`, or none while it has made none. Read from the
// object's own dictionary: a failed attribute look-up would make an error object per plugin.
Writes* own_writes(py::handle proxy) {
  PyObject** dp = _PyObject_GetDictPtr(proxy.ptr());
  if (!dp || !*dp) return nullptr;
  PyObject* held = PyDict_GetItemWithError(*dp, g.record.ptr());
  if (!held) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  Writes& w = py::handle(held).cast<Writes&>();
  return w.pid == static_cast<long>(::getpid()) ? &w : nullptr;
}

Writes& writes_of(py::handle proxy) {
  if (Writes* w = own_writes(proxy)) return *w;
  auto fresh = std::make_unique<Writes>();
  fresh->pid = static_cast<long>(::getpid());
  py::object obj = py::cast(std::move(fresh));
  py::setattr(proxy, g.record, obj);
  return obj.cast<Writes&>();
}

// Proxy class -> its recording class, and the recording classes themselves.
std::unordered_map<PyObject*, PyObject*>& recording_classes() {
  static auto* classes = new std::unordered_map<PyObject*, PyObject*>();
  return *classes;
}

std::unordered_set<PyObject*>& recording_set() {
  static auto* set = new std::unordered_set<PyObject*>();
  return *set;
}

bool is_recording(py::handle obj) {
  return recording_set().count(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))) > 0;
}

// A subclass of the proxy's own class whose writes also land in the process's record.
py::object recording_class(py::handle base) {
  auto found = recording_classes().find(base.ptr());
  if (found != recording_classes().end()) return py::reinterpret_borrow<py::object>(found->second);
  std::string name = "_Recording" + py::str(base.attr("__name__")).cast<std::string>();
  py::dict ns;
  ns["__module__"] = kModule;
  ns["__qualname__"] = name;
  ns["__slots__"] = py::tuple();
  py::object cls = pyglue::builtins_attr("type")(name, py::make_tuple(base), ns);
  auto method = [&](const char* mname, auto&& f, const char* sig) {
    std::string doc = std::string(mname) + sig + "\n--\n\n";
    py::setattr(cls, mname,
                py::cpp_function(std::forward<decltype(f)>(f), py::name(mname), py::is_method(cls),
                                 py::doc(doc.c_str())));
  };
  py::object b = py::reinterpret_borrow<py::object>(base);
  method("__setitem__", [b](py::object self, py::object k, py::object v) {
           b.attr("__setitem__")(self, k, v);
           writes_of(self).values[k] = v;
         }, "(self, key, value)");
  method("__delitem__", [b](py::object self, py::object k) {
           b.attr("__delitem__")(self, k);
           Writes& w = writes_of(self);
           if (w.values.contains(k)) PyDict_DelItem(w.values.ptr(), k.ptr());
           else w.unknown = true;
         }, "(self, key)");
  method("pop", [b](py::object self, py::args args) {
           py::object r = b.attr("pop")(self, *args);
           Writes& w = writes_of(self);
           if (py::len(args) > 0 && w.values.contains(args[0]))
             PyDict_DelItem(w.values.ptr(), args[0].ptr());
           else
             w.unknown = true;
           return r;
         }, "(self, *args)");
  method("clear", [b](py::object self) {
           b.attr("clear")(self);
           writes_of(self).values.clear();
         }, "(self)");
  for (const char* other : {"update", "setdefault", "popitem"}) {
    if (!py::hasattr(b, other)) continue;
    std::string oname = other;
    method(other, [b, oname](py::object self, py::args args, py::kwargs kwargs) {
             py::object r = b.attr(oname.c_str())(self, *args, **kwargs);
             writes_of(self).unknown = true;
             return r;
           }, "(self, *args, **kwargs)");
  }
  g_module_obj.attr(name.c_str()) = cls;
  recording_classes().emplace(base.ptr(), cls.inc_ref().ptr());
  recording_set().insert(cls.ptr());
  return cls;
}

// A mapping of the shared manager gets the recording class; any other mapping stays as it is
// (a plain one answers at once anyway).
void record_writes(py::handle errors) {
  static py::handle proxy_base =
      pyglue::keep(py::module_::import("multiprocessing.managers").attr("BaseProxy"));
  PyTypeObject* t = Py_TYPE(errors.ptr());
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
  if (PyObject_IsInstance(errors.ptr(), proxy_base.ptr()) != 1) return;
  if (is_recording(errors)) return;
  py::object cls = recording_class(reinterpret_cast<PyObject*>(t));
  py::setattr(errors, "__class__", cls);
}

// The answer from this process's own writes; none when they do not tell it. A process that
// has written nothing to the mapping knows at once: no key of its own is there.
std::optional<bool> own_answer(py::handle errors, py::handle key) {
  if (!is_recording(errors)) return std::nullopt;
  Writes* w = own_writes(errors);
  if (!w) return false;
  if (w->unknown) return std::nullopt;
  PyObject* value = PyDict_GetItemWithError(w->values.ptr(), key.ptr());
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  return truthy(value);
}

// The context of one stage run, made only when the stage needs it: for a method that takes it
// (the method gets the context itself), or to record an error. Most task stage methods take
// none, and making a context cost a task process about a tenth of a millisecond each. The plugin
// manager hands either the run's reporter, which makes the context, or a context made on first
// use (for a plugin with a `run` of its own); any other context handed in is used as it is.
class StageContext {
 public:
  static StageContext given(py::object context) {
    StageContext c;
    py::object type = py::type::of(context);
    c.resolve_ = pyhelp::attr_or(type, "_jobrig_resolve", py::none());
    if (!c.resolve_.is_none()) c.peek_ = pyhelp::attr_or(type, "_jobrig_made", py::none());
    c.given_ = std::move(context);
    return c;
  }
  static StageContext from_reporter(py::object reporter, py::handle plugin, py::handle obj) {
    StageContext c;
    c.reporter_ = std::move(reporter);
    c.plugin_ = plugin;
    c.obj_ = obj;
    return c;
  }

  // The context, made now if it is not yet.
  py::object get() {
    if (given_) return resolve_.is_none() ? given_ : resolve_(given_);
    if (!made_) made_ = reporter_.attr("plugin")(plugin_, obj_);
    return made_;
  }
  // Whether a context was made and is started. A handed one made on first use is asked each
  // time: whoever holds it may have made it meanwhile.
  bool started() const {
    py::object ctx = made_;
    if (given_) {
      if (resolve_.is_none()) ctx = given_;
      else ctx = peek_.is_none() ? resolve_(given_) : peek_(given_);
    }
    return ctx && !ctx.is_none() && truthy(ctx.attr(g.started));
  }

 private:
  py::object given_, resolve_, peek_, reporter_, made_;
  py::handle plugin_, obj_;
};

// ---------------------------------------------------------------------------- BasePlugin

void init_plugin(py::handle cls, py::object self, py::object runtime) {
  pyglue::builtins_attr("super")(cls, self).attr("__init__")(runtime);
  pyhelp::RunView rt(runtime);
  self.attr("index") = py::len(rt.plugins()) + 1;
  self.attr("enabled") = true;
  self.attr("errors") = rt.synchro().attr("dict")();
  pyhelp::pin_for_the_run(self.attr("errors"));
  record_writes(self.attr("errors"));
  count_stage_methods(self);
}

py::object plugin_name(py::object self) { return py::type::of(self).attr("__name__"); }

// The same stage forms as `run`: a member, or its value text.
py::object fmt_stage_name(py::object, py::object stage) { return stage_key(stage_info(stage)); }

void error_handler(py::object self, py::object stage, py::object e) {
  py::object key = key_of(self, stage);
  py::object errors = self.attr(g.errors);
  errors[key] =
      uses::filter_exception(py::type::of(e), e, pyhelp::attr_or(e, "__traceback__", py::none()));
  py::object text = errors[key];
  g_log.attr("error")("Caught error in plugin '%s':\n\n%s", self.attr("name"), text);
}

bool has_errors(py::object self, py::object stage) {
  py::object errors = self.attr(g.errors);
  if (stage.is_none()) return py::len(errors) > 0;
  py::object key = key_of(self, stage);
  if (stage_info(stage).pre_task)
    if (auto own = own_answer(errors, key)) return *own;
  return truthy(errors.attr("get")(key));
}

py::object get_errors(py::object self, py::object stage) {
  py::object errors = self.attr(g.errors);
  if (stage.is_none()) {
    // One request to the shared manager for a consistent snapshot.
    py::dict snapshot(errors.attr("copy")());
    if (snapshot.empty()) return py::none();
    return py::repr(snapshot);
  }
  py::object text = errors.attr("get")(key_of(self, stage));
  if (!truthy(text)) return py::none();
  return text;
}

void parse_args(py::object self) {
  py::object parser = pyhelp::attr_or(self, "parser", py::none());
  if (!truthy(parser)) return;
  py::list argv = pyhelp::imp("sys").attr("argv");
  py::list words;
  for (size_t i = 1; i < argv.size(); ++i) words.append(argv[i]);
  py::tuple parsed = parser.attr("parse_known_args")(words);
  self.attr("args") = parsed[0];
  py::list rest;
  if (argv.size() > 0) rest.append(argv[0]);
  for (py::handle w : py::list(parsed[1])) rest.append(w);
  // In place: whoever holds the list sees what the later plugins parse.
  argv.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), rest);
}

// A task stage replaces the uid a job stage left (one without a parent), which the task process
// got from the job process: it stays referenced instead, as freeing it would write to its
// pages (the object, its dictionary, its text) in every task process, for a process that ends
// soon after anyway.
void keep_job_uid(py::handle self) {
  PyObject** dp = _PyObject_GetDictPtr(self.ptr());
  if (!dp || !*dp) return;
  PyObject* old = PyDict_GetItemWithError(*dp, g.uid.ptr());
  if (!old) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  if (Py_TYPE(old) != reinterpret_cast<PyTypeObject*>(g.testable_id.ptr())) return;
  PyObject** odp = _PyObject_GetDictPtr(old);
  PyObject* parent = odp && *odp ? PyDict_GetItemString(*odp, "parent") : nullptr;
  if (parent == Py_None) Py_INCREF(old);
}

// The plugin's context_type and uid for this stage run, set before the stage method is called.
void describe_stage_run(py::handle self, py::handle obj, const StageInfo& st) {
  if (st.task_scope) keep_job_uid(self);
  py::setattr(self, g.context_type, st.context_type);
  py::str uid_text(st.uid_prefix + std::string(py::str(self.attr(g.index))));
  py::handle testable = g.testable_id;
  // Positional: the same (text, parent) the class declares, without a keyword to parse.
  py::setattr(self, g.uid, st.task_scope ? testable(uid_text, obj) : testable(uid_text));
}

// The plugin's method for the stage, or none. Most plugins have no method for a given stage:
// the class's attribute cache tells without making a bound method.
py::object stage_method(py::handle self, py::handle name) {
  if (Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr &&
      !_PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()) && !has_own(self, name))
    return py::none();
  py::object member = pyhelp::attr_or(self, name, py::none());
  if (!truthy(member)) return py::none();
  return member;
}

// Calls the stage method inside the plugin context; an ordinary error is handed to the
// plugin's error_handler, anything else goes on once the context is stopped.
void call_in_context(py::handle self, py::handle member, py::handle obj, py::handle stage,
                     StageContext& context) {
  try {
    int n = 0;
    py::object exc = pyhelp::attempt([&] { n = positional_parameters(member); }).error;
    if (exc.is_none()) {
      // Made outside the guard: a reporter that cannot make a context is no error of the stage.
      py::object ctx = n >= 3 ? context.get() : py::object();
      exc = pyhelp::attempt([&] {
        if (n >= 3)
          member(obj, ctx);
        else if (n == 2)
          member(obj);
        else
          member();
      }).error;
    }
    if (!exc.is_none()) {
      py::object ctx = context.get();
      if (!truthy(ctx.attr(g.started))) ctx.attr("start")();
      self.attr("error_handler")(stage, exc);
    }
  } catch (...) {
    // The error in flight goes on; a context that then fails to stop is only logged.
    py::object err = pyhelp::attempt([&] {
      if (context.started()) context.get().attr("stop")();
    }).error;
    if (!err.is_none()) pyglue::log_exception(g_log, "Could not stop the plugin context:", err);
    throw;
  }
  if (context.started()) context.get().attr("stop")();
}

void run_stage(py::handle self, py::handle obj, py::handle stage, StageContext& context) {
  if (!truthy(self.attr(g.enabled))) {
    // A text stage has no member name yet; name it by the text itself.
    g_log.attr("debug")("Plugin %r disabled - skipping %s", self,
                        pyhelp::attr_or(stage, "name", py::reinterpret_borrow<py::object>(stage)));
    return;
  }
  const StageInfo& st = stage_info(stage);
  describe_stage_run(self, obj, st);
  py::object member = stage_method(self, st.name);
  if (member.is_none()) return;  // the stage's context is then never made
  g_log.attr("debug")("Running plugin %r: %s", self, st.name);
  call_in_context(self, member, obj, st.member, context);
  g_log.attr("debug")("Finished running plugin %r: %s", self, st.name);
}

void run(py::object self, py::object obj, py::object stage, py::object reporter) {
  StageContext context = StageContext::given(std::move(reporter));
  run_stage(self, obj, stage, context);
}

// The plugin manager's way to run a plugin whose `run` is this class's: it hands the run's
// reporter, and the stage's context is made from it only when the stage needs one.
void run_from_reporter(py::object self, py::object obj, py::object stage, py::object reporter) {
  StageContext context = StageContext::from_reporter(std::move(reporter), self, obj);
  run_stage(self, obj, stage, context);
}

void build(py::module_& m) {
  pyglue::ClassBuilder b(m, "BasePlugin", py::make_tuple(uses::Component.get()));
  py::object cls = b.cls();
  b.doc("Base class of every plugin. Stage methods are found by the stage's value and called "
        "with as many of (job or task, plugin context) as they declare.");
  b.def("__init__", [cls](py::object self, py::object rt) { init_plugin(cls, self, rt); },
        "(self, runtime)", "", py::arg("runtime"));
  b.def_property("name", plugin_name, "The name of the plugin's class.");
  b.def_classmethod("fmt_stage_name", fmt_stage_name, "(cls, stage)",
                    "The key of a stage in the error mapping; task stages carry the process id.",
                    py::arg("stage"));
  b.def("error_handler", error_handler, "(self, stage, e)",
        "Stores the traceback text of `e` under the stage key and logs it.", py::arg("stage"),
        py::arg("e"));
  b.def("has_errors", has_errors, "(self, stage=None)", "", py::arg("stage") = py::none());
  b.def("get_errors", get_errors, "(self, stage=None)", "", py::arg("stage") = py::none());
  b.def("parse_args", parse_args, "(self)", "Takes this plugin's options out of the process arguments.");
  b.def("run", run, "(self, obj, stage, reporter)",
        "Runs one stage of this plugin for a job or a task; an ordinary error is recorded.",
        py::arg("obj"), py::arg("stage"), py::arg("reporter"));
  g_base.fmt_stage_name = pyglue::keep(cls.attr("__dict__")["fmt_stage_name"]);
  pyglue::def(m, "_run_from_reporter", run_from_reporter, "(plugin, obj, stage, reporter)",
              "Runs `stage` of a plugin whose run is BasePlugin.run, making its context from "
              "the run's reporter only when the stage needs one.",
              py::arg("plugin"), py::arg("obj"), py::arg("stage"), py::arg("reporter"));
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(bases, m) {
  pyglue::module_setup(m);
  m.attr("__jobrig_infra__") = true;
  runner::g_log = pyglue::keep(pyglue::logger(runner::kModule));
  runner::fetch_names();
  runner::g_module_obj = m.ptr();
  py::class_<runner::Writes>(m, "_Writes");
  m.attr("log") = py::reinterpret_borrow<py::object>(runner::g_log);
  runner::build(m);
}
