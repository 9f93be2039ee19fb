// The run-time of one run: the command line, the components, the plugins and the order in which
// a run starts, runs and stops.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "core/proctree.hpp"
#include "core/runsignals.hpp"
#include "framework/fwglue.hpp"
#include "framework/jobrig/run_manager.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Component{"vornik.jobrig.base", "Component"};
constexpr pyhelp::Name Parser{"vornik.utils.parser", "Parser"};
constexpr pyhelp::Name login_name{"vornik.jobrig.reporter.base", "login_name"};
constexpr pyhelp::Name NestedAttrDict{"vornik.datastructures", "NestedAttrDict"};
constexpr pyhelp::Name AttrDict{"vornik.datastructures", "AttrDict"};
constexpr pyhelp::Name DEFAULT_CONFIGURATION{"vornik.jobrig.config.defaults",
                                             "DEFAULT_CONFIGURATION"};
constexpr pyhelp::Name read_yaml_file{"vornik.configuration._configuration", "read_yaml_file"};
constexpr pyhelp::Name recursive_update{"vornik.utils.dicts", "recursive_update"};
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
constexpr pyhelp::Name managed_handlers{"vornik.log", "managed_handlers"};
constexpr pyhelp::Name TaskLogHandler{"vornik.log", "TaskLogHandler"};
constexpr pyhelp::Name install_run_handlers{"vornik.utils.sig_handlers", "install_run_handlers"};
constexpr pyhelp::Name RunManager{"vornik.jobrig.main", "_RunManager"};
constexpr pyhelp::Name TextEmailReport{"vornik.jobrig.email", "TextEmailReport"};
constexpr pyhelp::Name TaskManager{"vornik.jobrig.tasks", "TaskManager"};
constexpr pyhelp::Name version_main{"vornik.cli.version", "main"};
constexpr pyhelp::Name viewer_main{"vornik.log.viewer", "main"};
constexpr pyhelp::Name runtime{"vornik.jobrig", "runtime"};
constexpr pyhelp::Name start_early_check{"vornik.jobrig.plugins.debug", "_start_early_check"};
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name run_from_reporter{"vornik.jobrig.plugins.bases", "_run_from_reporter"};
}  // namespace uses

const char* kLogger = "vornik.jobrig.main";
pyhelp::Own own(kLogger, kLogger);
const char* kProg = "vornik run job";
// Slots the run cannot do without; the mail sender falls back to a pass-through context.
const char* const kRequired[] = {"dossier", "reporter", "job"};

// Imports "a.b.C" and returns C; an ordinary error becomes a warning naming `what` and the path,
// and the result is none.
py::object import_class(const std::string& path, const std::string& what) {
  py::object cls = py::none();
  py::object err = pyhelp::attempt([&] {
    auto dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0) throw py::value_error("not a dotted class path");
    py::object mod = imp("importlib").attr("import_module")(path.substr(0, dot));
    cls = mod.attr(path.substr(dot + 1).c_str());
  }).error;
  if (!err.is_none()) {
    own.logger().attr("warning")("Skipping %s: cannot import %s: %s: %s", what, path,
                          py::type::of(err).attr("__name__"), err);
    return py::none();
  }
  return cls;
}

// True when the class has a configure_parser of its own (not Component's empty one).
bool has_own_parser(py::object cls) {
  py::object fn = attr_or(cls, "configure_parser", py::none());
  if (fn.is_none()) return false;
  py::object base_fn = uses::Component.get().attr("__dict__")["configure_parser"].attr("__func__");
  return !attr_or(fn, "__func__", py::none()).is(base_fn);
}

// ---------------------------------------------------------------- plugin manager

struct PluginEntry {
  std::string name;
  py::object cls;
  bool enabled;
  py::object parser;  // the plugin's own parser, or none
};

py::list plugin_list(py::object self) { return self.attr("_plugins"); }

// Imports the plugin table's classes in ascending order; unusable entries are skipped.
void pm_load(py::object self, py::object table) {
  self.attr("_plugins") = py::list();
  py::list entries;
  py::list names(table.attr("keys")());
  for (auto n : names) {
    std::string name = py::str(n);
    py::object entry = table[n];
    if (!py::isinstance<py::dict>(entry) || !entry.contains("module")) {
      own.logger().attr("warning")("Skipping plugin %s: its table entry has no module", name);
      continue;
    }
    py::object order = entry.attr("get")("order", 0);
    if (!py::isinstance<py::int_>(order) && !py::isinstance<py::float_>(order)) {
      own.logger().attr("warning")("Skipping plugin %s: its order %r is not a number", name, order);
      continue;
    }
    py::object cls =
        import_class(py::str(entry["module"]).cast<std::string>() + "." + name, "plugin " + name);
    if (cls.is_none()) continue;
    py::object enabled = entry.attr("get")("enabled", true);
    entries.append(py::make_tuple(order, name, cls, py::bool_(truthy(enabled))));
  }
  // Ascending order; equal orders keep table order (sorted is stable).
  py::object key = imp("operator").attr("itemgetter")(0);
  self.attr("_classes") = imp("builtins").attr("sorted")(entries, py::arg("key") = key);
}

void pm_configure_parser(py::object self, py::object parser, bool legacy) {
    py::dict own;
  for (auto e : py::list(self.attr("_classes"))) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(e);
    py::object cls = t[2];
    std::string name = py::str(t[1]);
    if (!has_own_parser(cls)) continue;
    cls.attr("configure_parser")(parser, legacy);
    py::object p = uses::Parser(py::arg("prog") = name, py::arg("add_help") = false);
    cls.attr("configure_parser")(p, legacy);
    own[py::str(name)] = p;
  }
  self.attr("_parsers") = own;
}

void pm_create(py::object self) {
  py::object runtime = self.attr("runtime");
  py::list plugins = plugin_list(self);
  py::list classes = self.attr("_classes");
  // Construction first, in ascending order: a plugin reads len(runtime.plugins) as its index.
  for (auto e : classes) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(e);
    py::object plugin = t[2](runtime);
    plugin.attr("enabled") = t[3];
    plugins.append(plugin);
  }
  py::dict own = self.attr("_parsers");
  for (size_t i = 0; i < py::len(plugins); ++i) {
    py::object plugin = plugins[i];
    py::object name = py::tuple(classes[i])[1];
    plugin.attr("parser") = own.contains(name) ? py::object(own[name]) : py::object(py::none());
    plugin.attr("parse_args")();
  }
}

py::handle g_lazy_context;  // the class of a plugin context made on first use

// Whether `obj` gets `name` unchanged from `base_attr`: neither its class nor the object itself
// replaced it. The class's look-up goes through the interpreter's per-class attribute cache.
bool inherits(py::handle obj, py::handle name, py::handle base_attr) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  if (t->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(t, name.ptr()) != base_attr.ptr()) return false;
  PyObject** dp = _PyObject_GetDictPtr(obj.ptr());
  return !dp || !*dp || PyDict_Contains(*dp, name.ptr()) != 1;
}

// The plugin base's own `run` and `has_errors`, and its entry that runs a stage from the run's
// reporter; none when the base cannot be imported. Fetched once, held for the life of the
// process.
struct BaseEntries {
  py::handle run, run_from_reporter, has_errors;
};

const BaseEntries* base_entries() {
  static const BaseEntries* entries = []() -> const BaseEntries* {
    py::object err = pyhelp::attempt([] { uses::BasePlugin.get(); }).error;
    if (!err.is_none()) return nullptr;
    py::object methods = uses::BasePlugin.get().attr("__dict__");
    return new BaseEntries{pyglue::keep(methods["run"]),
                           pyglue::keep(uses::run_from_reporter.get()),
                           pyglue::keep(methods["has_errors"])};
  }();
  return entries;
}

// Every plugin's `run` is called. One that takes the base's `run` unchanged is run through the
// base's entry, which makes the stage's context only when the stage needs it (a task process
// runs 18 plugins twice, and most have no method for the stage); any other gets a context made
// on first use.
void pm_run(py::object self, py::object obj, py::object stage) {
  static py::handle run_name = pyglue::keep(py::str("run"));
  py::object reporter = self.attr("runtime").attr("reporter");
  const BaseEntries* base = base_entries();
  py::handle lazy = g_lazy_context;
  for (auto p : py::list(plugin_list(self))) {
    if (base && inherits(p, run_name, base->run))
      base->run_from_reporter(p, obj, stage, reporter);
    else
      p.attr("run")(obj, stage, lazy(reporter, p, obj));
  }
}

// Most stage runs need no context of their own (a disabled plugin, one without the stage's
// method): it is made from the reporter only when something first uses it, and then stands in
// for it whole (its attributes, its class).
struct LazyContext {
  py::object reporter, plugin, obj, real;
};

LazyContext& lazy_of(py::handle self) {
  return py::reinterpret_borrow<py::object>(self).attr("_jobrig_lazy").cast<LazyContext&>();
}

py::object lazy_real(py::handle self) {
  LazyContext& c = lazy_of(self);
  if (!c.real) c.real = c.reporter.attr("plugin")(c.plugin, c.obj);
  return c.real;
}

void lazy_init(py::object self, py::object reporter, py::object plugin, py::object obj) {
  auto st = std::make_unique<LazyContext>();
  st->reporter = reporter;
  st->plugin = plugin;
  st->obj = obj;
  PyObject_GenericSetAttr(self.ptr(), py::str("_jobrig_lazy").ptr(), py::cast(std::move(st)).ptr());
}

// Another lazy context compares as the context it stands for.
py::object real_of(py::object other) {
  return pyhelp::attr_or(py::type::of(other), "_jobrig_resolve", py::none()).is_none()
             ? other
             : lazy_real(other);
}

py::object lazy_resolve(py::object self) { return lazy_real(self); }
// The context when something made it already, else none.
py::object lazy_made(py::object self) {
  LazyContext& c = lazy_of(self);
  return c.real ? c.real : py::none();
}
py::object lazy_getattr(py::object self, py::object name) {
  return py::getattr(lazy_real(self), name);
}
void lazy_setattr(py::object self, py::object name, py::object value) {
  py::setattr(lazy_real(self), name, value);
}
void lazy_delattr(py::object self, py::object name) { py::delattr(lazy_real(self), name); }
py::str lazy_repr(py::object self) { return py::repr(lazy_real(self)); }
bool lazy_bool(py::object self) { return pyhelp::truthy(lazy_real(self)); }
py::str lazy_str(py::object self) { return py::str(lazy_real(self)); }
py::ssize_t lazy_hash(py::object self) { return py::hash(lazy_real(self)); }
py::object lazy_eq(py::object self, py::object other) {
  return lazy_real(self).attr("__eq__")(real_of(other));
}
py::object lazy_ne(py::object self, py::object other) {
  return lazy_real(self).attr("__ne__")(real_of(other));
}
py::object lazy_enter(py::object self) { return lazy_real(self).attr("__enter__")(); }
py::object lazy_exit(py::object self, py::args args) {
  return lazy_real(self).attr("__exit__")(*args);
}

void build_lazy_context(py::module_& m) {
  py::class_<LazyContext>(m, "_LazyContextState");
  // The class is given its __class__ when it is made: a type refuses one set later.
  py::dict ns;
  ns["__class__"] = pyglue::builtins_attr("property")(py::cpp_function(
      [](py::object self) { return py::type::of(lazy_real(self)); }, py::name("__class__"),
      py::doc("The class of the context itself.")));
  pyglue::ClassBuilder b(m, "_LazyPluginContext", py::tuple(), py::object(), ns);
  b.doc("A plugin stage's context, made from the reporter on first use.");
  b.def("__init__", &lazy_init, "(self, reporter, plugin, obj)", "", py::arg("reporter"),
        py::arg("plugin"), py::arg("obj"));
  b.def("_jobrig_resolve", &lazy_resolve, "(self)",
        "The context itself, made now if it is not yet.");
  b.def("_jobrig_made", &lazy_made, "(self)", "The context if it is made already, else None.");
  b.def("__getattr__", &lazy_getattr, "(self, name)", "", py::arg("name"));
  b.def("__setattr__", &lazy_setattr, "(self, name, value)", "", py::arg("name"),
        py::arg("value"));
  b.def("__delattr__", &lazy_delattr, "(self, name)", "", py::arg("name"));
  b.def("__repr__", &lazy_repr, "(self)");
  b.def("__bool__", &lazy_bool, "(self)");
  b.def("__str__", &lazy_str, "(self)");
  b.def("__hash__", &lazy_hash, "(self)");
  b.def("__eq__", &lazy_eq, "(self, other)", "", py::arg("other"));
  b.def("__ne__", &lazy_ne, "(self, other)", "", py::arg("other"));
  for (const char* dunder : {"__iter__", "__len__"}) {
    std::string n = dunder;
    b.def(dunder, [n](py::object self) { return lazy_real(self).attr(n.c_str())(); }, "(self)");
  }
  for (const char* dunder : {"__getitem__", "__contains__"}) {
    std::string n = dunder;
    b.def(
        dunder, [n](py::object self, py::object key) { return lazy_real(self).attr(n.c_str())(key); },
        "(self, key)", "", py::arg("key"));
  }
  b.def("__enter__", &lazy_enter, "(self)");
  b.def("__exit__", &lazy_exit, "(self, *args)");
  g_lazy_context = pyglue::keep(b.cls());
}

// A plugin that takes the base's has_errors unchanged is asked through the base's function
// itself: no bound method and no keyword to parse, once per plugin in every task process.
bool pm_has_errors(py::object self, py::object stage) {
  static py::handle name = pyglue::keep(py::str("has_errors"));
  const BaseEntries* base = stage.is_none() ? nullptr : base_entries();
  for (auto p : plugin_list(self)) {
    py::object r;
    if (stage.is_none())
      r = p.attr(name)();
    else if (base && inherits(p, name, base->has_errors))
      r = base->has_errors(p, stage);
    else
      r = p.attr(name)(py::arg("stage") = stage);
    if (truthy(r)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- run-time parts

// The command line as shown in reports, mails and env.txt: secrets masked by the one rule.
py::list masked_argv(py::object words) { return pyhelp::masked_words(words); }

py::object make_env() {
  py::object sys = imp("sys");
  py::object platform = imp("platform");
  py::dict python, argv, host, env;
  python["name"] = platform.attr("python_implementation")();
  python["version"] = platform.attr("python_version")();
  // What platform.architecture() gives for the running interpreter, without running `file` on
  // it: the width of its pointers.
  python["architecture"] =
      py::str(std::to_string(imp("struct").attr("calcsize")("P").cast<int>() * 8) + "bit");
  python["executable"] = sys.attr("executable");
  py::object shown = masked_argv(sys.attr("argv"));
  argv["all"] = imp("shlex").attr("join")(shown);
  argv["args"] = shown;
  host["name"] = imp("socket").attr("gethostname")();
  py::object distro = py::none();
  py::object err = pyhelp::attempt(
      [&] { distro = platform.attr("freedesktop_os_release")().attr("get")("PRETTY_NAME"); }).error;
  host["distro"] = distro;
  host["architecture"] = platform.attr("machine")();
  env["prefix"] = sys.attr("prefix");
  env["python"] = python;
  env["argv"] = argv;
  env["user"] = uses::login_name();
  env["host"] = host;
  env["pid"] = getpid();
  return uses::NestedAttrDict(env);
}

// The component and plugin tables: the defaults with the user's file merged in.
py::object merged_tables(py::object user_file) {
  py::object yaml = imp("yaml");
  // libyaml's safe loader: the same tables, a twentieth of the pure Python loader's time.
  py::object loader = attr_or(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
  py::dict tables =
      yaml.attr("load")(uses::DEFAULT_CONFIGURATION.get(), py::arg("Loader") = loader);
  if (truthy(user_file)) {
    py::dict user = uses::read_yaml_file(user_file);
    for (const char* section : {"plugins", "components"}) {
      if (user.contains(section) && !user[section].is_none() &&
          !py::isinstance<py::dict>(user[section]))
        throw py::value_error("configuration file " + py::str(user_file).cast<std::string>() +
                              ": '" + section + "' must be a mapping");
    }
    uses::recursive_update(tables, user);
    // An entry set to null in the user's file removes it from the table.
    for (const char* section : {"plugins", "components"}) {
      if (!tables.contains(section) || !py::isinstance<py::dict>(tables[section])) continue;
      py::dict sect = tables[section].cast<py::dict>();
      for (auto k : py::list(sect.attr("keys")()))
        if (sect[k].is_none()) PyDict_DelItem(sect.ptr(), k.ptr());
    }
  }
  py::object AttrDict = uses::AttrDict.get();
  py::object out = AttrDict();
  for (auto kv : tables) {
    py::object v = py::reinterpret_borrow<py::object>(kv.second);
    if (py::isinstance<py::dict>(v)) {
      py::object sect = AttrDict();
      for (auto e : v.cast<py::dict>()) {
        py::object ev = py::reinterpret_borrow<py::object>(e.second);
        sect[e.first] = py::isinstance<py::dict>(ev) ? AttrDict(ev) : ev;
      }
      v = sect;
    } else if (v.is_none()) {
      v = AttrDict();
    }
    out[kv.first] = v;
  }
  return out;
}

// Builds the parser from every component's and plugin's configure_parser.
// The run-time's own options.
std::vector<pyhelp::Option> run_time_options() {
  return {
      {"-jobrig_configuration", "--jobrig-configuration", "jobrig_configuration",
       py::dict(py::arg("metavar") = "FILE", py::arg("default") = py::none()),
       py::str("YAML file merged into the plugin and component tables "
               "(default: $JOBRIG_CONFIGURATION)")},
      {"-loglevel", "--loglevel", "loglevel",
       py::dict(py::arg("metavar") = "LEVEL", py::arg("default") = py::none()),
       py::str("level of the screen and log output: DEBUG, INFO "
               "(default), WARNING, ERROR or a number")},
  };
}

py::object build_parser(py::object self, py::object components, bool legacy) {
    py::object parser = uses::Parser(
      py::arg("prog") = kProg, py::arg("description") = "Runs one job file with its plugins.",
      py::arg("formatter_class") = imp("argparse").attr("RawDescriptionHelpFormatter"),
      py::arg("epilog") =
          "Option forms: " + std::string(legacy ? "legacy (-word_word)" : "current (--word-word)") +
          "; set VORNIK_LEGACY_CLI=0 (or configuration key cli.legacy: false) "
          "for the current forms.");
  pyhelp::add_options(parser.attr("add_argument_group")("Run-time"), legacy, run_time_options());
  for (auto kv : components.cast<py::dict>()) {
    py::object cls = py::reinterpret_borrow<py::object>(kv.second);
    if (!cls.is_none() && py::hasattr(cls, "configure_parser"))
      cls.attr("configure_parser")(parser, legacy);
  }
  self.attr("plugins").attr("configure_parser")(parser, legacy);
  return parser;
}

// The user configuration file named before the whole parser exists.
py::object pre_parse_user_file(py::list argv, bool legacy) {
    py::object pre = uses::Parser(py::arg("prog") = kProg, py::arg("add_help") = false);
  pyhelp::add_options(pre, legacy, {{"-jobrig_configuration", "--jobrig-configuration",
                                      "jobrig_configuration", py::dict(py::arg("default") = py::none()),
                                      py::object()}});
  py::object ns = pre.attr("parse_known_args")(argv)[py::int_(0)];
  py::object path = ns.attr("jobrig_configuration");
  if (!truthy(path)) path = imp("os").attr("environ").attr("get")("JOBRIG_CONFIGURATION");
  return py::make_tuple(pre, path);
}

// The framework configuration, read from $VORNIK_CONFIGURATION when first imported. A file that
// cannot be read (the module names it in a ValueError) is a command-line error; the option forms
// depend on it, so not even the help can be shown.
py::object framework_configuration() {
  py::object cfg;
  py::object err =
      pyhelp::attempt([&] { cfg = uses::configuration.get(); }).error;
  if (err.is_none()) return cfg;
  if (!PyErr_GivenExceptionMatches(err.ptr(), PyExc_ValueError)) pyglue::reraise(err);
  py::object parser = uses::Parser(py::arg("prog") = kProg,
                                   py::arg("usage") = "%(prog)s JOBFILE [options]",
                                   py::arg("add_help") = false);
  parser.attr("error")(py::str(err));
  return py::none();  // not reached: error() exits
}

void setup_logging() {
  py::object logging = imp("logging");
  py::object root = logging.attr("getLogger")();
  py::object screen = uses::managed_handlers.get().attr("screen");
  root.attr("addHandler")(screen);
  if (root.attr("level").cast<int>() == logging.attr("WARNING").cast<int>() ||
      root.attr("level").cast<int>() == 0)
    root.attr("setLevel")(logging.attr("INFO"));
}

// What the run left behind (a task's daemon, say) is ended before the archive, each with one
// warning line, also in the job log when the run has one.
void sweep_leftovers(py::object self) {
  std::vector<pid_t> keep;
  py::object manager = attr_or(self, "synchro", py::none());
  py::object process = manager.is_none() ? py::object(py::none()) : attr_or(manager, "_process", py::none());
  if (!process.is_none() && !attr_or(process, "pid", py::none()).is_none())
    keep.push_back(process.attr("pid").cast<pid_t>());
  std::vector<core::proctree::Swept> ended;
  {
    py::gil_scoped_release nogil;
    ended = core::proctree::sweep(keep, std::chrono::milliseconds(1000));
  }
  if (ended.empty()) return;
  py::object handler = py::none();
  py::object logger = own.logger();
  py::object job = attr_or(self, "job", py::none());
  py::object dir = attr_or(self, "directory", py::none());
  if (!job.is_none() && !dir.is_none()) {
    py::object path = imp("os").attr("path").attr("join")(
        dir, "JobLog." + py::str(attr_or(job, "name", py::str(""))).cast<std::string>());
    if (truthy(imp("os").attr("path").attr("isfile")(path))) {
      handler = uses::TaskLogHandler(path);
      logger.attr("addHandler")(handler);
    }
  }
  for (auto& p : ended)
    logger.attr("warning")("Ended process %d left behind by the run: %s", p.pid, p.command);
  if (!handler.is_none()) {
    logger.attr("removeHandler")(handler);
    handler.attr("close")();
  }
}

// A run that received a termination or hang-up signal says so in its exit status, although its
// end steps ran.
int ended_by_signal(int status) {
  int sig = core::runsignals::received();
  return sig ? 128 + sig : status;
}

// The installation check is a second interpreter: it is started at the top of the run and the
// environment plugin takes it over in pre_job. Every way the run goes without that ends it.
const char* kDebugModule = "vornik.jobrig.plugins.debug";

void start_early_check() { pyhelp::attempt([] { uses::start_early_check(); }); }

py::object debug_module() { return imp("sys").attr("modules").attr("get")(kDebugModule); }

void discard_early_check() {
  py::object debug = debug_module();
  if (!debug.is_none()) pyhelp::attempt([&] { debug.attr("_discard_early_check")(); });
}

// Whether the plugin table has the environment plugin, enabled: the one that takes the check.
bool table_takes_early_check(py::object tables) {
  bool takes = false;
  pyhelp::attempt([&] {
    py::object plugins = tables.attr("get")("plugins");
    if (!py::isinstance<py::dict>(plugins)) return;
    py::object entry = plugins.attr("get")("EnvironmentDebugPlugin");
    takes = py::isinstance<py::dict>(entry) &&
            py::str(entry.attr("get")("module")).equal(py::str(kDebugModule)) &&
            truthy(entry.attr("get")("enabled", true));
  });
  return takes;
}

// ---------------------------------------------------------------- one run, step by step

// The tables, the command line and the components of a run, as the steps below pass them on.
struct RunSetup {
  py::object cfg;    // the framework configuration
  bool legacy;       // the option form
  py::dict classes;  // slot -> component class (none when unusable), in table order
  py::object parser;
};

// Logging, the run's process tree and its signals, before anything of the run is made.
void prepare_process() {
  setup_logging();
  // What a task leaves behind is adopted here rather than by init, so the end of the run can
  // find it.
  core::proctree::adopt_orphans();
  // Termination and hang-up take the interrupt path of the job file; at any other time they are
  // held, and the end steps run in every case.
  uses::install_run_handlers();
}

// The component and plugin tables, with the user's file the command line or the environment
// names; a file that cannot be used is a command-line error.
py::object load_tables(py::object self, py::list argv, bool legacy) {
  py::tuple pre = pre_parse_user_file(argv, legacy);
  py::object user_file = pre[1];
  py::object tables;
  py::object err = pyhelp::attempt([&] { tables = merged_tables(user_file); }).error;
  if (!err.is_none()) pre[0].attr("error")(py::str(err));
  self.attr("configuration") = tables;
  if (!table_takes_early_check(tables)) discard_early_check();
  return tables;
}

// Component classes, in table order.
py::dict component_classes(py::object tables) {
  py::dict classes;
  py::object comps = tables.attr("get")("components", py::dict());
  for (auto kv : comps.cast<py::dict>()) {
    std::string slot = py::str(kv.first);
    py::object entry = py::reinterpret_borrow<py::object>(kv.second);
    py::object path =
        py::isinstance<py::dict>(entry) ? entry.attr("get")("class") : py::object(py::none());
    if (!truthy(path)) {
      own.logger().attr("warning")("Skipping component %s: its table entry names no class", slot);
      classes[py::str(slot)] = py::none();
      continue;
    }
    classes[py::str(slot)] = import_class(py::str(path), "component " + slot);
  }
  return classes;
}

// The parser of every component and plugin, and the run's arguments.
void parse_command_line(py::object self, RunSetup& run, py::list argv) {
  run.parser = build_parser(self, run.classes, run.legacy);
  self.attr("parser") = run.parser;
  // Checked before the full parse: without the job component the job file would be reported as
  // an unrecognized argument. The help and the known options still come first.
  for (const char* slot : kRequired) {
    if (!run.classes.contains(slot) || run.classes[slot].is_none()) {
      run.parser.attr("parse_known_args")(argv);
      run.parser.attr("error")(std::string("no usable '") + slot +
                               "' component (see the warning above); name one in the components "
                               "table");
    }
  }
  self.attr("args") = run.parser.attr("parse_args")(argv);
}

void apply_loglevel(py::object self, py::object parser) {
  py::object level = run_arg(self, "loglevel");
  if (!truthy(level)) return;
  py::object logging = imp("logging");
  std::string text = py::str(level);
  py::object value = py::none();
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    value = py::int_(std::stoi(text));
  else if (py::isinstance<py::int_>(logging.attr("getLevelName")(py::str(level).attr("upper")())))
    value = logging.attr("getLevelName")(py::str(level).attr("upper")());
  if (value.is_none()) parser.attr("error")("invalid log level: '" + text + "'");
  logging.attr("getLogger")().attr("setLevel")(value);
}

void apply_configuration_file(py::object self, const RunSetup& run) {
  py::object override_file = run_arg(self, "vornik_configuration");
  if (!truthy(override_file)) return;
  py::object e = pyhelp::attempt([&] { run.cfg.attr("load")(override_file); }).error;
  if (!e.is_none()) run.parser.attr("error")(py::str(e));
}

// The shared manager serves this run only: it goes when the run's process goes, also when that
// process is killed and no exit hook of its own runs.
void start_manager(py::object self) {
  py::object ctx = imp("multiprocessing").attr("get_context")("fork");
  py::object manager = uses::RunManager(py::arg("ctx") = ctx);
  // Stopped by the run alone: a signal to the whole process group leaves it serving the run's
  // end steps.
  manager.attr("start")(py::cpp_function([] {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  }));
  self.attr("synchro") = manager;
}

// The environment record is made when the run-time is; again only when what it records has
// changed since.
void refresh_env(py::object self) {
  py::object env = attr_or(self, "env", py::none());
  bool same = false;
  if (!env.is_none()) {
    // The record holds the arguments as shown, so they are compared in that form.
    pyhelp::attempt([&] {
      same = py::list(env.attr("argv").attr("args"))
                 .equal(py::list(masked_argv(imp("sys").attr("argv")))) &&
             env.attr("pid").cast<long>() == static_cast<long>(getpid());
    }).error;
  }
  if (!same) self.attr("env") = make_env();
}

// The components in table order, then the plugins.
void make_components(py::object self, py::dict classes) {
  py::object ospath = imp("os").attr("path");
  py::object given_dir = run_arg(self, "dossier_dir");
  bool dir_existed = truthy(given_dir) && truthy(ospath.attr("isdir")(given_dir));
  try {
    for (auto kv : classes) {
      std::string slot = py::str(kv.first);
      py::object cls = py::reinterpret_borrow<py::object>(kv.second);
      if (cls.is_none()) continue;
      py::object obj = cls(self);
      py::setattr(self, slot.c_str(), obj);
      if (slot == "dossier") self.attr("directory") = obj.attr("dossier_dir");
    }
  } catch (py::error_already_set&) {
    // A command line rejected by a later component (a missing job file, say) leaves no empty
    // dossier directory behind; one that already held anything, or existed, stays.
    py::object dir = attr_or(self, "directory", py::none());
    if (!dir.is_none() && !dir_existed) pyhelp::attempt([&] { imp("os").attr("rmdir")(dir); });
    throw;
  }
  self.attr("plugins").attr("create")();
  py::object debug = debug_module();
  if (!debug.is_none())
    pyhelp::attempt([&] { debug.attr("_discard_unclaimed_early_check")(self.attr("plugins")); });
}

// After the job: reporter stopped (after post_job), what the run left behind ended, archive
// made, run record cleaned up. `guarded`: each step's error is logged and the next step runs
// (the job's own error is the one that goes on).
void end_steps(py::object self, py::object reporter, bool guarded) {
  auto step = [&](const char* what, auto&& f) {
    if (!guarded) return f();
    py::object e = pyhelp::attempt(f).error;
    if (!e.is_none())
      pyglue::log_exception(own.logger(), std::string("Error when ") + what + ":", e);
  };
  step("stopping the reporter", [&] { reporter.attr("stop")(); });
  step("ending what the run left behind", [&] {
    discard_early_check();
    sweep_leftovers(self);
  });
  step("making the archive", [&] {
    self.attr("archive") = self.attr("dossier").attr("make_archive")();
    if (!self.attr("archive").is_none())
      own.logger().attr("info")("Archive: %s", self.attr("archive"));
  });
  step("cleaning up the run record", [&] { self.attr("dossier").attr("cleanup")(); });
}

// The reporter started, the job run inside the mail sender's context, the end steps; the exit
// status.
int run_inside_mail_sender(py::object self) {
  py::object mailbot = attr_or(self, "mailbot", py::none());
  py::object context = mailbot.is_none() ? imp("contextlib").attr("nullcontext")() : mailbot;
  py::object reporter = self.attr("reporter");
  reporter.attr("start")();
  context.attr("__enter__")();
  try {
    try {
      self.attr("job").attr("run")();
    } catch (...) {
      // The end steps run whatever the job did; the job's error is the one that goes on.
      end_steps(self, reporter, true);
      throw;
    }
    end_steps(self, reporter, false);
  } catch (py::error_already_set& e) {
    py::object value = e.value();
    bool swallow =
        truthy(context.attr("__exit__")(py::type::of(value), value, value.attr("__traceback__")));
    if (swallow) return ended_by_signal(1);
    throw;
  }
  context.attr("__exit__")(py::none(), py::none(), py::none());
  return ended_by_signal(0);
}

// One run, in the order: tables, parser, arguments, shared manager, components, plugins,
// reporter start, job run inside the mail sender, reporter stop, archive, clean-up.
int run_execute(py::object self, py::list argv) {
  prepare_process();
  RunSetup run;
  run.cfg = framework_configuration();
  // Nothing from here to pre_job changes the environment or the working directory; should a
  // user's component or plugin do so, pre_job starts the check again.
  start_early_check();
  run.legacy = legacy_cli_setting();
  py::object tables = load_tables(self, argv, run.legacy);
  run.classes = component_classes(tables);
  self.attr("plugins").attr("load")(tables.attr("get")("plugins", py::dict()));
  parse_command_line(self, run, argv);
  apply_loglevel(self, run.parser);
  apply_configuration_file(self, run);
  start_manager(self);
  refresh_env(self);
  // The run report, made before the components: the job writes its error records into it and
  // the mail sender formats it when the run ends.
  self.attr("mail_report") = uses::TextEmailReport(self);
  make_components(self, run.classes);
  return run_inside_mail_sender(self);
}

int execute(py::object self, py::list argv) {
  int status;
  try {
    status = run_execute(self, argv);
  } catch (...) {
    // Parser errors and exits, a failed component or reporter start, an interrupt: the error in
    // flight goes on, not one from ending the check.
    try {
      discard_early_check();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  discard_early_check();
  return status;
}

// ---------------------------------------------------------------- the module's classes

// The run's manager classes are made on first use: the installation check imports this module
// and needs no manager.
py::object module_getattr(py::handle mod, py::str name) {
  std::string wanted = name;
  if (wanted == "_RunManager" || wanted == "_RunServer") {
    py::module_ self = py::reinterpret_borrow<py::module_>(mod);
    run_manager::manager_class(self);
    return self.attr(name);
  }
  PyErr_Format(PyExc_AttributeError, "module 'vornik.jobrig.main' has no attribute '%s'",
               wanted.c_str());
  throw py::error_already_set();
}

void bind_manager_lazily(py::module_& m) {
  py::handle mod = m.ptr();
  m.attr("__getattr__") =
      py::cpp_function([mod](py::str name) { return module_getattr(mod, name); },
                       py::name("__getattr__"), py::doc("__getattr__(name)\n--\n\n"));
}

void pm_init(py::object self, py::object runtime) {
  self.attr("runtime") = runtime;
  self.attr("_plugins") = py::list();
  self.attr("_classes") = py::list();
  self.attr("_parsers") = py::dict();
}

size_t pm_len(py::object self) { return py::len(plugin_list(self)); }
py::iterator pm_iter(py::object self) { return py::iter(plugin_list(self)); }
py::object pm_getitem(py::object self, py::object i) { return plugin_list(self)[i]; }

void build_plugin_manager(py::module_& m) {
  pyglue::ClassBuilder pm(m, "PluginManager");
  pm.doc("The run's plugins, in ascending table order.");
  pm.def("__init__", &pm_init, "(self, runtime)", "", py::arg("runtime"));
  pm.def("load", &pm_load, "(self, table)",
         "Imports the classes of a plugin table (name -> order, enabled, module); an entry that "
         "cannot be imported is skipped with a warning.",
         py::arg("table"));
  pm.def("configure_parser", &pm_configure_parser, "(self, parser, legacy_cli=True)",
         "Lets every plugin class add its options to `parser` and to a parser of its own.",
         py::arg("parser"), py::arg("legacy_cli") = true);
  pm.def("create", &pm_create, "(self)",
         "Constructs the plugins in ascending order, then gives each its parser and calls "
         "parse_args.");
  pm.def("run", &pm_run, "(self, obj, stage)",
         "Runs `stage` of every plugin for the job or task `obj`.", py::arg("obj"),
         py::arg("stage"));
  pm.def("has_errors", &pm_has_errors, "(self, stage=None)",
         "True when any plugin has errors (of `stage`, when given).",
         py::arg("stage") = py::none());
  pm.def("__len__", &pm_len, "(self)");
  pm.def("__iter__", &pm_iter, "(self)");
  pm.def("__getitem__", &pm_getitem, "(self, index)", "", py::arg("index"));
}

void rt_init(py::object self) {
  self.attr("args") = imp("argparse").attr("Namespace")();
  self.attr("parser") = py::none();
  self.attr("directory") = py::none();
  self.attr("dossier") = py::none();
  self.attr("env") = make_env();
  self.attr("synchro") = py::none();
  self.attr("plugins") = own("PluginManager")(self);
  self.attr("reporter") = py::none();
  self.attr("mailbot") = py::none();
  self.attr("job") = py::none();
  self.attr("mail_report") = py::none();
  self.attr("configuration") = uses::AttrDict();
  self.attr("archive") = py::none();
}

py::object rt_getattr(py::object self, std::string name) {
  // The task manager is made on first use: its module is heavy and imports this one.
  if (name == "tasks") {
    py::object tm = uses::TaskManager(self);
    self.attr("__dict__")["tasks"] = tm;
    return tm;
  }
  throw py::attribute_error("'JobrigRuntime' object has no attribute '" + name + "'");
}

py::object rt_testbed(py::object self) {
  py::object job = attr_or(self, "job", py::none());
  return truthy(job) ? attr_or(job, "testbed", py::none()) : py::object(py::none());
}

py::object rt_details(py::object self) {
  py::object reporter = self.attr("reporter");
  if (reporter.is_none()) return py::none();
  return reporter.attr("details")();
}

int rt_main(py::object self, py::object argv) { return execute(self, command_words(argv)); }

void build_runtime(py::module_& m) {
  pyglue::ClassBuilder rt(m, "JobrigRuntime");
  rt.doc("The run-time of one run; `main` drives a whole run from the command line.");
  rt.def("__init__", &rt_init, "(self)");
  rt.def("__getattr__", &rt_getattr, "(self, name)", "", py::arg("name"));
  rt.def_property("testbed", &rt_testbed, "The current job's testbed, none before one is loaded.");
  rt.def("details", &rt_details, "(self)", "The reporter's result tree, or none.");
  rt.def("main", &rt_main, "(self, argv=None)",
         "Runs one job: `argv` is what follows 'vornik run job' (default: the process arguments "
         "after the program name).",
         py::arg("argv") = py::none());
}

// The command line: 'run job ...', 'version ...' or 'logs view ...'.
int command_main(py::object argv) {
  py::list words = command_words(argv);
  if (py::len(words) >= 1 && py::str(words[0]).equal(py::str("version")))
    return uses::version_main(words[py::slice(1, std::nullopt, 1)]).cast<int>();
  auto command = [&](const char* a, const char* b) {
    return py::len(words) >= 2 && py::str(words[0]).equal(py::str(a)) &&
           py::str(words[1]).equal(py::str(b));
  };
  if (command("logs", "view"))
    return uses::viewer_main(words[py::slice(2, std::nullopt, 1)]).cast<int>();
  if (!command("run", "job")) {
    py::print(
        "usage: vornik run job JOBFILE [options]\n"
        "       vornik run job --help\n"
        "       vornik version check\n"
        "       vornik logs view (DOSSIER_DIR | --archive FILE) [options]",
        py::arg("file") = imp("sys").attr("stderr"));
    return 2;
  }
  py::object runtime = uses::runtime.get();
  try {
    return runtime.attr("main")(words[py::slice(2, std::nullopt, 1)]).cast<int>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    py::print("vornik run job: interrupted", py::arg("file") = imp("sys").attr("stderr"));
    return 130;
  }
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(main, m) {
  using namespace framework;
  pyglue::module_setup(m);
  own.bind(m);
  build_lazy_context(m);
  bind_manager_lazily(m);
  build_plugin_manager(m);
  build_runtime(m);
  pyglue::def(m, "main", &command_main, "(argv=None)",
              "The command line: 'run job JOBFILE [options]', 'version check' or 'logs view (DIR "
              "| --archive FILE) [options]'.",
              py::arg("argv") = py::none());
}
