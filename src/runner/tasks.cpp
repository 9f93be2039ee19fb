// Tasks: one test script per forked child process, run through a test harness between the
// task-level plugin stages, and the run's registry of tasks.
#include <unistd.h>

#include <csignal>
#include <map>
#include <optional>

#include "core/precopy.hpp"
#include "core/proctree.hpp"
#include "core/slots.hpp"
#include "core/taskrules.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name runtime{"vornik.jobrig", "runtime"};
constexpr pyhelp::Name Component{"vornik.jobrig.base", "Component"};
constexpr pyhelp::Name PluginStage{"vornik.jobrig.plugins.stages", "PluginStage"};
constexpr pyhelp::Name filter_exception{"vornik.jobrig.utils", "filter_exception"};
constexpr pyhelp::Name Passed{"vornik.results", "Passed"};
constexpr pyhelp::Name Aborted{"vornik.results", "Aborted"};
constexpr pyhelp::Name Blocked{"vornik.results", "Blocked"};
constexpr pyhelp::Name Errored{"vornik.results", "Errored"};
constexpr pyhelp::Name TestableId{"vornik.results.context", "TestableId"};
constexpr pyhelp::Name drop_run_handlers{"vornik.utils.sig_handlers", "drop_run_handlers"};
constexpr pyhelp::Name restore_sigint_handler{"vornik.utils.sig_handlers",
                                              "restore_sigint_handler"};
}  // namespace uses

namespace pt = core::proctree;
namespace sl = core::slots;
namespace tr = core::taskrules;

using pyhelp::add;
using pyhelp::attr_or;
using pyhelp::eq;
using pyhelp::imp;
using pyhelp::truthy;

// How long a task process gets after the termination signal before it is killed: one that
// timed out, and one ended with the rest of the run.
constexpr double kKillAfterSeconds = 1.0;
constexpr double kTaskGraceSeconds = 5.0;

// The module's own names (its logger, PluginStage, Task), read from its namespace when used so
// they can be replaced.
pyhelp::Own own("vornik.jobrig.tasks");

py::handle g_process;    // the fork context's process class, base of Task
py::handle g_component;  // the base of TaskManager
py::handle g_noop;       // stands in for start, wait and join of a task that will not run

const char* const kTestbedWarning =
    "Attempting to run task with testbed argument inside jobfile. This may result in pre-job "
    "plugins using a different testbed than intended.\nUse --testbed-file argument to ensure "
    "consistency.";

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

// ---------------------------------------------------------------------------------------------
// Task: the keywords its harness's run declares

// Which of the keywords the task offers the harness's run declares by name. Reading a signature
// parses it, which cost every task child milliseconds: the answer is kept per function, worked
// out in the job process when the task is made, so a child reads it again only when a pre-task
// stage put another function in place. Each kept function is held for the life of the process,
// so its address cannot be reused by another one.
struct Named {
  bool runtime = false, uid = false;
};

// Keyed by the function and whether it is reached bound (a bound method drops its receiver).
std::map<std::pair<PyObject*, bool>, Named>& named_cache() {
  static auto* cache = new std::map<std::pair<PyObject*, bool>, Named>();
  return *cache;
}

Named read_named(py::handle callable) {
  py::object inspect = imp("inspect");
  py::object kinds = inspect.attr("Parameter");
  py::object pos_kw = kinds.attr("POSITIONAL_OR_KEYWORD"), kw_only = kinds.attr("KEYWORD_ONLY");
  Named n;
  for (py::handle p : inspect.attr("signature")(callable).attr("parameters").attr("values")()) {
    py::object kind = p.attr("kind");
    if (!kind.is(pos_kw) && !kind.is(kw_only)) continue;
    std::string name = py::str(p.attr("name"));
    if (name == "runtime") n.runtime = true;
    if (name == "uid") n.uid = true;
  }
  return n;
}

Named named_parameters(py::handle run) {
  bool bound = PyMethod_Check(run.ptr());
  py::object fn = bound ? py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(run.ptr()))
                        : py::reinterpret_borrow<py::object>(run);
  auto key = std::make_pair(fn.ptr(), bound);
  auto found = named_cache().find(key);
  if (found != named_cache().end()) return found->second;
  Named n = read_named(run);
  named_cache().emplace(key, n);
  fn.release();
  return n;
}

// Worked out in the job process for the harness's Main.run as a task child will reach it (bound
// to a Main); a harness whose run cannot be read that way is left to the child, which reports it.
void learn_harness(py::handle harness) {
  py::object err = pyhelp::attempt([&] {
    py::object main = harness.attr("Main");
    py::object fn;
    if (PyType_CheckExact(main.ptr())) {
      // A class of the plain metaclass: the look-up through its bases, without a bound method,
      // is what inspect.getattr_static finds; the common case (known already) ends here.
      static py::handle name = pyglue::keep(py::str("run"));
      PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(main.ptr()), name.ptr());
      if (!found) return;
      if (PyFunction_Check(found) && named_cache().contains({found, true})) return;
      fn = py::reinterpret_borrow<py::object>(found);
    } else {
      fn = py::module_::import("inspect").attr("getattr_static")(main, "run");
    }
    if (!PyFunction_Check(fn.ptr()) && !PyInstanceMethod_Check(fn.ptr())) return;
    if (PyInstanceMethod_Check(fn.ptr()))
      fn = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(fn.ptr()));
    py::object bound = py::reinterpret_steal<py::object>(PyMethod_New(fn.ptr(), main.ptr()));
    if (!bound) throw py::error_already_set();
    named_parameters(bound);
  }).error;
  (void)err;
}

// ---------------------------------------------------------------------------------------------
// Task: making one

std::string taskid_of(py::handle self) { return py::str(self.attr("taskid")); }

void set_noop(py::handle self) {
  py::setattr(self, "join", g_noop);
  py::setattr(self, "start", g_noop);
  py::setattr(self, "wait", g_noop);
}

// Texts as the core's rules take them; any text goes through unchanged, lone surrogates too.
std::string text_of(py::handle text) {
  return py::bytes(text.attr("encode")("utf-8", "surrogatepass"));
}

py::str text_from(const std::string& text) {
  return py::bytes(text).attr("decode")("utf-8", "surrogatepass");
}

py::str task_id(py::handle manager, py::object given) {
  std::optional<std::string> id;
  std::uint64_t registered = 0, skipped = 0;
  if (truthy(given)) {
    if (!py::isinstance<py::str>(given))
      raise(PyExc_TypeError, "task id must be text, not " + type_name(given));
    id = text_of(given);
  } else {
    registered = manager.attr("count").cast<std::uint64_t>();
    skipped = manager.attr("skipped_task_count").cast<std::uint64_t>();
  }
  return text_from(tr::task_id(id, registered, skipped));
}

// The rerun selection's task ids and scripts; an id or a script that is not text matches no
// task.
std::vector<tr::RerunEntry> rerun_selection(py::handle rerun) {
  std::vector<tr::RerunEntry> out;
  for (py::handle key : rerun) {
    py::object script = rerun[key][py::str("testscript")];
    if (py::isinstance<py::str>(key) && py::isinstance<py::str>(script))
      out.push_back({text_of(key), text_of(script)});
  }
  return out;
}

// The test script as an absolute text path.
py::object script_path(py::handle testscript) {
  py::object os = imp("os");
  py::object path = os.attr("fspath")(testscript);
  if (!py::isinstance<py::str>(path))
    raise(PyExc_TypeError, "testscript must be a text path, not " + type_name(path));
  return os.attr("path").attr("abspath")(path);
}

void count_skipped(py::handle manager) {
  manager.attr("skipped_task_count") = add(manager.attr("skipped_task_count"), py::int_(1));
}

// A task the task-uid filter rejects never initialises its process base.
bool rejected_by_uid_filter(py::handle self, pyhelp::RunView rt, py::handle manager,
                            py::str tid) {
  py::object predicate = attr_or(rt.args(), "task_uids", py::none());
  if (!truthy(predicate) || truthy(predicate(tid))) return false;
  std::string id = py::str(tid);
  own.logger().attr("debug")("Task ID " + id + " not matching " +
                             py::str(predicate).cast<std::string>() + ", not executing task " + id);
  set_noop(self);
  count_skipped(manager);
  return true;
}

// Whether the rerun selection leaves this task out; rerun_skip says so on the task.
bool rerun_skips(py::handle self, pyhelp::RunView rt, py::str tid, py::handle script) {
  bool skip = false;
  self.attr("rerun_skip") = false;
  py::object rerun = rt.job().attr("rerun_dict");
  if (!rerun.is_none()) {
    skip = !tr::rerun_selected(rerun_selection(rerun), text_of(tid), text_of(script));
    self.attr("rerun_skip") = skip;
  }
  return skip;
}

// Registers the task with its manager; a harness that can compile the script ahead does so
// here, once, instead of in every task process.
void register_task(py::object self, py::handle manager, py::str tid, py::handle script) {
  // Ids need not be unique, but a second task of the same id is easily a slip of the job file.
  if (manager.attr("_taskids").contains(tid))
    own.logger().attr("warning")(
        "Task id %s is already used by another task of this run; each is recorded as a task "
        "of its own and both write to the same task log",
        tid);
  manager.attr("register")(self);
  py::object precompile = attr_or(self.attr("harness"), "_precompile", py::none());
  if (!precompile.is_none()) precompile(script);
}

void task_init(py::object self, py::object testscript, py::object taskid,
               py::object test_harness, py::object runtime, py::kwargs kwargs) {
  if (runtime.is_none()) runtime = uses::runtime.get();
  pyhelp::RunView rt(runtime);
  self.attr("runtime") = runtime;
  py::object manager = rt.tasks();
  self.attr("manager") = manager;
  if (!truthy(rt.job())) raise(PyExc_RuntimeError, "Cannot start a task when no job is running.");

  self.attr("_slot") = py::int_(sl::Store::shared().make_slot());
  py::object script = script_path(testscript);
  self.attr("testscript") = script;
  self.attr("harness") = imp("importlib").attr("import_module")(test_harness);
  learn_harness(self.attr("harness"));

  py::str tid = task_id(manager, taskid);
  if (rejected_by_uid_filter(self, rt, manager, tid)) return;
  bool skip = rerun_skips(self, rt, tid, script);
  g_process.attr("__init__")(self, py::arg("name") = tid, py::arg("kwargs") = kwargs);
  if (skip) {
    count_skipped(manager);
    set_noop(self);
    own.logger().attr("info")("%s does not meet rerun conditions. Therefore, it will be skipped.",
                              tid);
    return;
  }
  register_task(self, manager, tid, script);
}

// ---------------------------------------------------------------------------------------------
// The task's result and error, shared by every process of the run
//
// A value stored in any process is what every later read in any process gives. Each task has a
// slot in the run's slot store, made in the job process before the fork; the common path (the
// task process stores its result, the job process reads it after the wait) costs no round trip
// to the shared manager. A namespace of the shared manager (_shared_ns) is made only when
// something asks for it; from then on the values live in it, and the slot names it, so every
// process finds the same one.

sl::Entry entry_of(const char* name) {
  return std::string(name) == "result" ? sl::Entry::result : sl::Entry::error;
}

std::string pickled(py::handle value) {
  static py::handle dumps = pyglue::keep(imp("pickle").attr("dumps"));
  return py::bytes(dumps(value)).cast<std::string>();
}

py::object unpickled(const std::string& bytes) {
  static py::handle loads = pyglue::keep(imp("pickle").attr("loads"));
  return loads(py::bytes(bytes));
}

std::uint64_t slot_of(py::handle self) { return self.attr("_slot").cast<std::uint64_t>(); }

py::object own_dict(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("__dict__"); }

// The namespace this process knows for the task: its own handle, else the one the slot names.
py::object known_ns(py::object self) {
  py::dict d = own_dict(self);
  if (d.contains("_ns_local")) return d["_ns_local"];
  auto named = sl::Store::shared().get(slot_of(self), sl::Entry::ns);
  if (!named) return py::none();
  py::object ns = unpickled(*named);
  pyhelp::pin_for_the_run(ns);
  d["_ns_local"] = ns;
  return ns;
}

// The task's namespace, made now (holding what the slot held) when there is none yet.
py::object shared_ns(py::object self) {
  py::object ns = known_ns(self);
  if (!ns.is_none()) return ns;
  ns = self.attr("runtime").attr("synchro").attr("Namespace")();
  pyhelp::pin_for_the_run(ns);
  sl::Store::Snapshot at;
  if (auto other = sl::Store::shared().publish_ns(slot_of(self), pickled(ns), at)) {
    ns = unpickled(*other);  // another process made one first
    pyhelp::pin_for_the_run(ns);
  } else {
    for (const char* name : {"result", "error"})
      if (auto& v = at.value[unsigned(entry_of(name))]) py::setattr(ns, name, unpickled(*v));
  }
  own_dict(self)["_ns_local"] = ns;
  return ns;
}

void set_shared_ns(py::object self, py::object ns) {
  own_dict(self)["_ns_local"] = ns;
  // A handle of the shared manager is named in the slot for every process; anything else is
  // this process's own.
  static py::handle proxy = pyglue::keep(imp("multiprocessing.managers").attr("BaseProxy"));
  if (PyObject_IsInstance(ns.ptr(), proxy.ptr()) == 1)
    sl::Store::shared().put(slot_of(self), sl::Entry::ns, pickled(ns));
}

void set_shared(py::object self, const char* name, py::object value) {
  py::object ns = known_ns(self);
  if (ns.is_none()) {
    if (sl::Store::shared().put_unless_ns(slot_of(self), entry_of(name), pickled(value))) return;
    ns = known_ns(self);
  }
  py::setattr(ns, name, value);
}

// What was stored, when anything was.
std::optional<py::object> stored(py::object self, const char* name) {
  // Only a missing attribute means nothing was stored: a namespace that cannot be read fails.
  auto from_ns = [&](py::handle ns) -> std::optional<py::object> {
    static py::handle missing = pyglue::keep(pyglue::builtins_attr("object")());
    py::object v = attr_or(ns, name, py::reinterpret_borrow<py::object>(missing));
    if (v.is(missing)) return std::nullopt;
    return v;
  };
  py::object ns = known_ns(self);
  if (!ns.is_none()) return from_ns(ns);
  auto v = sl::Store::shared().get(slot_of(self), entry_of(name));
  if (!v) {
    // A namespace named between the two looks holds the value.
    ns = known_ns(self);
    if (!ns.is_none()) return from_ns(ns);
    return std::nullopt;
  }
  return unpickled(*v);
}

py::object shared_value(py::object self, const char* name, py::object dflt) {
  std::optional<py::object> v = stored(self, name);
  return v ? *v : dflt;
}

// ---------------------------------------------------------------------------------------------
// The end of a task process, as the job process sees it

std::string quoted_task(py::handle self) { return "Task '" + taskid_of(self) + "'"; }

// The report client of the job process, when the run has one that takes these records.
py::object report_op(py::object self, const char* op) {
  py::object reporter = attr_or(pyhelp::RunView::of(self).object(), "reporter", py::none());
  if (reporter.is_none()) return py::none();
  py::object client = attr_or(reporter, "client", py::none());
  if (client.is_none()) return py::none();
  return attr_or(client, op, py::none());
}

// A task's end is still recorded locally when the report server cannot be told.
void tell_server(py::object self, const char* op, py::dict kw) {
  py::object fn = report_op(self, op);
  if (fn.is_none()) return;
  py::object err = pyhelp::attempt([&] { pyhelp::call_with_mapping(fn, py::tuple(), kw); }).error;
  if (!err.is_none())
    own.logger().attr("warning")("The report server was not told about the end of task %s: %s",
                          self.attr("taskid"), err);
}

// Records why the job process ends the task's process, before any signal goes out: the report
// server closes what the process leaves open with this reason.
void note_cause(py::object self, const std::string& cause, pid_t pid) {
  if (attr_or(self, "_end_cause", py::none()).is_none()) self.attr("_end_cause") = cause;
  py::dict kw;
  kw["task_id"] = self.attr("taskid");
  kw["pid"] = pid;
  kw["reason"] = self.attr("_end_cause");
  tell_server(self, "task_cause", kw);
}

// Why a reaped task process did not end soundly (no result stored, a non-zero exit, a signal,
// or ended by the job process); none when it did.
std::optional<std::string> unsound_end(py::object self, int code, bool has_result) {
  py::object given = attr_or(self, "_end_cause", py::none());
  if (!given.is_none()) return std::string(py::str(given));
  if (code < 0)
    return quoted_task(self) + " ended by signal " + std::to_string(-code) +
           " before reporting a result";
  if (code != 0 || !has_result)
    return quoted_task(self) + " exited with status " + std::to_string(code) +
           " before reporting a result";
  return std::nullopt;
}

// Stores Aborted (rolled up with what the task stored) and the cause after the stored
// traceback.
void store_aborted(py::object self, const std::optional<py::object>& result,
                   const std::string& cause) {
  py::object aborted = uses::Aborted.get().attr("clone")(cause);
  py::object rolled = aborted;
  if (result) {
    py::object sum;
    py::object err = pyhelp::attempt([&] { sum = add(*result, aborted); }).error;
    if (err.is_none()) rolled = sum;
  }
  std::string error = cause;
  std::optional<py::object> tb = stored(self, "error");
  if (tb && truthy(*tb)) {
    std::string text = py::str(*tb);
    if (text.back() != '\n') text += '\n';
    error = text + "\n" + cause;
  }
  set_shared(self, "result", rolled);
  set_shared(self, "error", py::str(error));
}

// Once the task process has ended and been reaped: a process that did not end soundly reads
// Aborted, its cause added to the stored traceback. Done once, in the process that started the
// task.
void settle(py::object self) {
  py::object popen = attr_or(self, "_popen", py::none());
  if (popen.is_none() || truthy(attr_or(self, "_settled", py::bool_(false)))) return;
  // A task child's copy of another task is not the one to report that task's end.
  py::object parent = attr_or(self, "_parent_pid", py::none());
  if (!parent.is_none() && parent.cast<long>() != static_cast<long>(::getpid())) return;
  py::object rc = popen.attr("poll")();
  if (rc.is_none()) return;
  self.attr("_settled") = true;
  std::optional<py::object> result = stored(self, "result");
  std::optional<std::string> cause = unsound_end(self, rc.cast<int>(), result.has_value());
  if (!cause) return;
  store_aborted(self, result, *cause);

  py::object os_path = imp("os").attr("path");
  py::dict kw;
  kw["task_id"] = self.attr("taskid");
  kw["pid"] = popen.attr("pid");
  kw["reason"] = *cause;
  kw["name"] = os_path.attr("splitext")(os_path.attr("basename")(self.attr("testscript")))[py::int_(0)];
  kw["testscript"] = self.attr("testscript");
  tell_server(self, "task_ended", kw);
}

// Whether the user asked for an interactive debugger in the task.
bool wants_pdb(py::object self) {
  if (truthy(self.attr("kwargs").attr("get")("pdb", false))) return true;
  py::object argv = py::module_::import("sys").attr("argv");
  return argv.contains("-pdb") || argv.contains("--pdb");
}

// The interactive debugger reads the terminal: a task process whose input is not descriptor 0
// opens it again.
void reopen_input_for_pdb(py::handle logger) {
  py::object sys = imp("sys");
  if (eq(py::object(sys.attr("stdin").attr("fileno")()), py::int_(0))) return;
  try {
    sys.attr("stdin") = pyglue::builtins_attr("open")(0);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    logger.attr("warning")("stdin could not be opened for pdb");
  }
}

// Runs the harness between the task-level stages; a blocking pre-task stage keeps it from
// running.
void run_between_stages(py::object self) {
  py::object plugins = pyhelp::RunView::of(self).plugins();
  plugins.attr("run")(self, py::arg("stage") = own("PluginStage").attr("pre_task"));
  if (truthy(plugins.attr("has_errors")(py::arg("stage") = own("PluginStage").attr("pre_task")))) {
    self.attr("result") = add(self.attr("result"), uses::Blocked.get());
    return;
  }
  py::object err = pyhelp::attempt([&] {
    py::object result = pyhelp::call_with_mapping(self.attr("_run"), py::tuple(), self.attr("kwargs"));
    self.attr("result") = result;
  }).error;
  if (!err.is_none()) self.attr("error_handler")(err);
  plugins.attr("run")(self, py::arg("stage") = own("PluginStage").attr("post_task"));
}

void task_run(py::object self) {
  // The task and everything it started go with the job process, also when that is killed.
  py::object parent = attr_or(self, "_parent_pid", py::none());
  pt::end_with_parent(parent.is_none() ? 0 : parent.cast<pid_t>());
  // Orphaned descendants (a script's daemon, say) stay in this process's tree for terminate.
  pt::adopt_orphans();
  // The job process's own handling of termination and hang-up is not the task's.
  uses::drop_run_handlers();
  uses::restore_sigint_handler();
  py::object logger = own.logger();
  logger.attr("info")("Starting task execution: %s", self.attr("taskid"));
  logger.attr("info")("    test harness = %s", self.attr("harness").attr("__name__"));
  logger.attr("info")("    testscript   = %s", self.attr("testscript"));
  if (wants_pdb(self)) reopen_input_for_pdb(logger);
  run_between_stages(self);
  logger.attr("info")("Finished task execution: %s", self.attr("taskid"));
  // Now and then a task process tells the job process which pages it wrote (see task_start).
  core::precopy::report_written();
}

void task_error_handler(py::object self, py::object e) {
  py::object tb = uses::filter_exception(py::type::of(e), e, e.attr("__traceback__"));
  self.attr("error") = tb;
  std::string base = py::str(imp("os").attr("path").attr("basename")(
      self.attr("testscript")));
  std::string reason = "Caught error during task execution: " + taskid_of(self) + ": " + base;
  std::string message = reason + "\n" + py::str(tb).cast<std::string>();
  self.attr("result") =
      uses::Errored.get().attr("clone")(py::arg("reason") = reason, py::arg("data") = tb);
  pyhelp::RunView::of(self).client().attr("add_detail")(py::arg("detail") = message);
  own.logger().attr("error")(message);
}

py::object task_inner_run(py::object self, py::kwargs kw) {
  py::dict kwargs(kw);
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  if (!kwargs.contains("testbed")) kwargs["testbed"] = rt.job().attr("testbed");
  if (!kwargs.contains("dossier_dir")) kwargs["dossier_dir"] = rt.directory();

  py::object harness = self.attr("harness");
  py::object reporter =
      harness.attr("VXReporter")(py::arg("client") = rt.client(), py::arg("dossier_dir") = rt.directory(),
                                 py::arg("task_id") = self.attr("taskid"));
  py::object main = harness.attr("Main")();
  py::object run = main.attr("run");

  Named named = named_parameters(run);
  if (named.runtime && !kwargs.contains("runtime")) kwargs["runtime"] = rt.object();
  if (named.uid && !kwargs.contains("uid")) kwargs["uid"] = self.attr("uid");

  for (const char* word : {"testable", "reporter"})
    if (kwargs.contains(word))
      raise(PyExc_TypeError,
            std::string("harness run() got multiple values for keyword argument '") + word + "'");
  kwargs["testable"] = self.attr("testscript");
  kwargs["reporter"] = reporter;
  return pyhelp::call_with_mapping(run, py::tuple(), kwargs);
}

void task_start(py::object self) {
  // The process class drops its keyword mapping once it has forked; the task's kwargs stay
  // readable in the job process.
  py::object kwargs = attr_or(self, "_kwargs", py::none());
  // What the job process holds stays out of the child's cyclic collector: its passes would
  // otherwise write to every inherited object's page. Unfrozen at once in the job process.
  py::object gc = imp("gc");
  gc.attr("freeze")();
  // The pages task processes are known to write are copied here, beside the task process, from
  // the moment of the fork: a copy made there costs it several times more.
  core::precopy::arm();
  try {
    g_process.attr("start")(self);
  } catch (...) {
    gc.attr("unfreeze")();
    throw;
  }
  gc.attr("unfreeze")();
  if (!kwargs.is_none() && !py::hasattr(self, "_kwargs")) self.attr("_kwargs") = kwargs;
  // Pinned while it cannot have been reaped: a later look at the same process id can tell
  // whether it still is this task's process.
  py::object pid = self.attr("pid");
  if (!pid.is_none()) {
    self.attr("_proc") = py::cast(pt::Child::pin(pid.cast<pid_t>()));
    core::precopy::started(pid.cast<pid_t>());
  }
}

// The task's process as pinned at its start; none before it.
pt::Child* process_of(py::handle self) {
  py::object proc = attr_or(self, "_proc", py::none());
  return proc.is_none() ? nullptr : proc.cast<pt::Child*>();
}

// Once the task process is reaped its pipe ends are of no further use; without closing them a
// run with many tasks runs out of descriptors.
void release_ended(py::object self) {
  py::object popen = self.attr("_popen");
  if (popen.is_none() || popen.attr("returncode").is_none()) return;
  py::object fin = attr_or(popen, "finalizer", py::none());
  if (!fin.is_none()) fin();
  if (pt::Child* proc = process_of(self)) proc->release();
}

void end_task(py::object task, double grace);

void task_wait(py::object self, py::object max_runtime) {
  self.attr("join")(max_runtime);
  if (truthy(self.attr("is_alive")())) {
    std::string text = quoted_task(self) + " has exceeded its max runtime of '" +
                       py::str(max_runtime).cast<std::string>() +
                       "' seconds. It has been terminated forcefully.";
    if (attr_or(self, "_end_cause", py::none()).is_none()) self.attr("_end_cause") = text;
    // The error reaches the caller only once the task process is gone: one that ignores the
    // termination signal is killed after a second.
    end_task(self, kKillAfterSeconds);
    release_ended(self);
    raise(PyExc_TimeoutError, text);
  }
  settle(self);
  release_ended(self);
}

// Whether the task's process is still the one this task started (alive or not yet reaped).
using Owner = pt::Child::Owner;

Owner own_process(py::object self, pid_t& pid) {
  py::object popen = attr_or(self, "_popen", py::none());
  if (popen.is_none() || !popen.attr("returncode").is_none()) return Owner::gone;
  pid = popen.attr("pid").cast<pid_t>();
  pt::Child* proc = process_of(self);
  // Not pinned, or no /proc at start: the process class decides.
  return proc ? proc->owner(pid) : Owner::unknown;
}

void task_terminate(py::object self) {
  // A task never started has no process; one already reaped may have had its id reused. Either
  // way nothing here may be signalled.
  if (attr_or(self, "_popen", py::none()).is_none()) return;
  pid_t pid = 0;
  std::vector<pt::Process> procs;
  Owner owner = own_process(self, pid);
  if (owner == Owner::same) procs = process_of(self)->descendants(pid);
  if (owner != Owner::gone) note_cause(self, quoted_task(self) + " was terminated", pid);

  std::string id = taskid_of(self);
  py::object logger = own.logger();
  for (auto& p : procs) {
    logger.attr("debug")("terminating task " + id + " child process: " + p.name());
    p.signal(SIGTERM);
  }
  std::vector<std::size_t> alive;
  {
    py::gil_scoped_release nogil;
    alive = pt::wait_all(procs, std::chrono::milliseconds(1000));
  }
  for (std::size_t i : alive) {
    logger.attr("debug")("killing task " + id + " child process: " + procs[i].name());
    procs[i].signal(SIGKILL);
  }
  if (own_process(self, pid) != Owner::gone) g_process.attr("terminate")(self);
}

// Kills the task process while it is still the one this task started.
void kill_own(py::object self) {
  pid_t pid = 0;
  if (own_process(self, pid) != Owner::gone) g_process.attr("kill")(self);
}

// Ends a started task's process: the termination signal, `grace` seconds to go, then killed
// while it is still the task's own; reaped and settled either way.
void end_task(py::object task, double grace) {
  task.attr("terminate")();
  task.attr("join")(grace);
  if (truthy(task.attr("is_alive")())) {
    kill_own(task);
    task.attr("join")();
  }
  settle(task);
}

// Task's properties.
py::object task_kwargs(py::object self) { return self.attr("_kwargs"); }
py::object task_taskid(py::object self) { return self.attr("name"); }
py::object task_uid(py::object self) { return uses::TestableId(self.attr("name")); }

py::object task_result(py::object self) {
  settle(self);
  return shared_value(self, "result", uses::Passed.get());
}
void set_task_result(py::object self, py::object v) { set_shared(self, "result", v); }

py::object task_error(py::object self) {
  settle(self);
  return shared_value(self, "error", py::none());
}
void set_task_error(py::object self, py::object v) { set_shared(self, "error", v); }

void build_task(py::module_& m) {
  pyglue::ClassBuilder b(m, "Task", py::make_tuple(g_process));
  b.doc("A test script run through a test harness in a forked child process of its own.");
  b.def("__init__", task_init,
        "(self, testscript, taskid=None, test_harness='vornik.vextrial', runtime=None, **kwargs)",
        "", py::arg("testscript"), py::arg("taskid") = py::none(),
        py::arg("test_harness") = "vornik.vextrial", py::arg("runtime") = py::none());
  b.def_property("kwargs", task_kwargs,
                 "The task keywords handed to the harness (the process's own mapping).");
  b.def_property("taskid", task_taskid, "The task id: the process name.");
  b.def_property("uid", task_uid, "A new identifier made from the task id.");
  b.def_property_rw("result", task_result, set_task_result,
                    "The task result, shared with the task process; Passed until one is stored.");
  b.def_property_rw("error", task_error, set_task_error,
                    "The traceback text of the task's error, shared with the task process; None "
                    "until set.");
  b.def_property_rw("_shared_ns", &shared_ns, &set_shared_ns,
                    "The task's namespace of the shared manager, made on first use; once made, "
                    "the result and the error live in it.");
  b.def("run", task_run, "(self)", "Entry point of the task process.");
  b.def("error_handler", task_error_handler, "(self, e)",
        "Turns an ordinary error of the harness into an Errored result.", py::arg("e"));
  b.def("_run", task_inner_run, "(self, **kwargs)", "Runs the harness on the test script.");
  b.def("start", task_start, "(self)", "Forks the task process.");
  b.def("wait", task_wait, "(self, max_runtime=None)",
        "Waits for the task process; terminates it and raises TimeoutError after max_runtime "
        "seconds.",
        py::arg("max_runtime") = py::none());
  b.def("terminate", task_terminate, "(self)",
        "Terminates the task's descendants (killing those still alive after 1 second), then the "
        "task process.");
}

// The task's process as the job process holds it from the fork on (Task._proc).
void build_task_process(py::module_& m) {
  py::class_<pt::Child>(m, "_TaskProcess")
      .def_property_readonly("pid", &pt::Child::pid)
      .def_property("start_time", &pt::Child::start_time, &pt::Child::set_start_time);
}

// ---------------------------------------------------------------------------------------------
// TaskManager

py::list tasks_of(py::handle self) { return self.attr("_tasks"); }

py::object make_task(py::object runtime, py::args args, py::kwargs kwargs) {
  py::dict kw(kwargs);
  // The fourth positional parameter is the run-time: adding the keyword then would collide.
  if (!runtime.is_none() && !kw.contains("runtime") && py::len(args) < 4) kw["runtime"] = runtime;
  return pyhelp::call_with_mapping(own("Task"), args, kw);
}

py::object pop_max_runtime(py::kwargs& kwargs) {
  if (!kwargs.contains("max_runtime")) return py::none();
  return kwargs.attr("pop")("max_runtime");
}

py::object start_and_wait(py::object task, py::object max_runtime) {
  task.attr("start")();
  task.attr("wait")(max_runtime);
  return task.attr("result");
}

void manager_init(py::object self, py::args args, py::kwargs kwargs) {
  py::tuple all = py::make_tuple(self).attr("__add__")(args);
  pyhelp::call_with_mapping(g_component.attr("__init__"), all, kwargs);
  self.attr("_tasks") = py::list();
  self.attr("_taskids") = py::set();  // the ids registered, for the warning on a second one
  self.attr("skipped_task_count") = 0;
}

py::object manager_iter(py::object self) { return tasks_of(self).attr("__iter__")(); }
std::size_t manager_len(py::object self) { return py::len(tasks_of(self)); }

py::object manager_getitem(py::object self, py::object index) {
  py::list tasks = tasks_of(self);
  if (PyLong_Check(index.ptr()) || PySlice_Check(index.ptr()))
    return tasks.attr("__getitem__")(index);
  for (py::handle t : tasks)
    if (eq(py::object(t.attr("taskid")), index)) return py::reinterpret_borrow<py::object>(t);
  raise(PyExc_ValueError, "No such task known: " + py::str(index).cast<std::string>());
}

std::string manager_error_str(py::object self) {
  auto n = py::len(self.attr("errors"));
  return n > 0 ? "(" + std::to_string(n) + " failed to run)" : "";
}

void manager_terminate(py::object self) {
  for (py::handle t : py::list(tasks_of(self))) {
    // A task never started has no process to end or to wait for.
    if (attr_or(t, "_popen", py::none()).is_none()) continue;
    // A task process that ignores the termination signal would hold the end of the run for
    // ever: after a grace period it is killed.
    end_task(py::reinterpret_borrow<py::object>(t), kTaskGraceSeconds);
  }
}

void manager_register(py::object self, py::object task) {
  tasks_of(self).append(task);
  py::object id = attr_or(task, "taskid", py::none());
  if (!id.is_none()) self.attr("_taskids").attr("add")(id);
}

void manager_register_message(py::object self, py::object message, py::object details) {
  if (details.is_none())
    own.logger().attr("warning")("%s", message);
  else
    own.logger().attr("warning")("%s\n%s", message, details);
}

// The registered tasks for which `keep` holds.
template <class Keep>
py::tuple tasks_where(py::object self, Keep keep) {
  py::list out;
  for (py::handle t : tasks_of(self))
    if (keep(t)) out.append(t);
  return py::tuple(out);
}

py::tuple manager_active(py::object self) {
  return tasks_where(self, [](py::handle t) { return truthy(t.attr("is_alive")()); });
}

py::tuple manager_errors(py::object self) {
  return tasks_where(self, [](py::handle t) { return truthy(t.attr("error")); });
}

py::object manager_result(py::object self) {
  py::object acc = py::int_(0);
  for (py::handle t : tasks_of(self)) acc = add(acc, t.attr("result"));
  return acc;
}

py::object manager_task(py::object self, py::args args, py::kwargs kwargs) {
  return make_task(self.attr("runtime"), args, kwargs);
}

py::object manager_run(py::object self, py::args args, py::kwargs kwargs) {
  py::object max_runtime = pop_max_runtime(kwargs);
  return start_and_wait(make_task(self.attr("runtime"), args, kwargs), max_runtime);
}

void build_manager(py::module_& m) {
  g_component = pyglue::keep(uses::Component.get());
  pyglue::ClassBuilder b(m, "TaskManager", py::make_tuple(g_component), py::type::of(g_component));
  b.doc("The run's registry of tasks (runtime.tasks).");
  b.def("__init__", manager_init, "(self, *args, **kwargs)");
  b.def("__iter__", manager_iter, "(self)");
  b.def("__len__", manager_len, "(self)");
  b.def("__getitem__", manager_getitem, "(self, index)", "", py::arg("index"));
  b.def_property("error_str", manager_error_str,
                 "'(N failed to run)' when N tasks stored an error, else ''.");
  b.def_property("count", manager_len, "The number of registered tasks.");
  b.def("terminate", manager_terminate, "(self)",
        "Terminates every registered task and waits for each, in registration order.");
  b.def("register", manager_register, "(self, task)", "", py::arg("task"));
  b.def("register_message", manager_register_message, "(self, message, details=None)",
        "Shows a message handed over by a plugin of a task.", py::arg("message"),
        py::arg("details") = py::none());
  b.def_property("active", manager_active, "The registered tasks whose process is alive.");
  b.def_property("errors", manager_errors, "The registered tasks that stored an error.");
  b.def_property("result", manager_result,
                 "The roll-up of every registered task's result; 0 without tasks.");
  b.def("Task", manager_task, "(self, *args, **kwargs)",
        "A new task on this manager's run-time; not started.");
  b.def("run", manager_run, "(self, *args, max_runtime=None, **kwargs)",
        "Creates a task, starts it, waits for it and returns its result.");
}

// The package-level run: a task on the package's run-time.
py::object module_run(py::args args, py::kwargs kwargs) {
  py::object max_runtime = pop_max_runtime(kwargs);
  if (kwargs.contains("testbed")) own.logger().attr("warning")(kTestbedWarning);
  return start_and_wait(make_task(py::none(), args, kwargs), max_runtime);
}

void noop(py::args, py::kwargs) {}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(tasks, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  m.attr("__jobrig_infra__") = true;
  py::object ctx = imp("multiprocessing").attr("get_context")("fork");
  m.attr("multiprocessing") = ctx;
  g_process = pyglue::keep(ctx.attr("Process"));
  m.attr("logger") = pyglue::logger("vornik.jobrig.tasks");
  pyhelp::bind(m, {uses::PluginStage});
  // Imported here, once, so that no forked child loads it again for itself.
  imp("vornik.utils.sig_handlers");
  g_noop = pyglue::keep(
      pyglue::function(m, "noop", noop, "(*args, **kwargs)", "Does nothing: the task will not run."));
  build_task(m);
  build_task_process(m);
  build_manager(m);
  pyglue::def(m, "run", module_run, "(*args, max_runtime=None, **kwargs)",
              "Runs a task on the package-level run-time and returns its result.");
}
