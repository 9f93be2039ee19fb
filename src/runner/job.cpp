// The job component: the job record, its options, the run of the job file between the
// job-level plugin stages, and the figures taken from the result tree afterwards.
#include <string>

#include "core/runsignals.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

py::handle g_module;  // this module: names it imports are looked up here when used
py::handle g_job_cls;

py::object mod_attr(const char* name) { return g_module.attr(name); }
py::object log() { return mod_attr("logger"); }
using pyhelp::from_import;
using pyhelp::imp;
using pyhelp::truthy;

const std::string kHyphens(80, '-');

// --- options -------------------------------------------------------------------------------

py::object configure_parser(py::object cls, py::object parser, py::object legacy_cli) {
  bool legacy = truthy(legacy_cli);
  py::object argparse = imp("argparse");
  py::object suppress = argparse.attr("SUPPRESS");
  py::none none;

  py::object info = parser.attr("add_argument_group")("Job Information");
  info.attr("add_argument")("jobfile", py::arg("nargs") = "?", py::arg("metavar") = "JOBFILE",
                            py::arg("action") = "store", py::arg("default") = none,
                            py::arg("help") = "target jobfile to be launched");
  info.attr("add_argument")(legacy ? "-job_uid" : "--job-uid", py::arg("dest") = "job_uid",
                            py::arg("type") = pyglue::builtins_attr("str"), py::arg("metavar") = "",
                            py::arg("default") = none,
                            py::arg("help") = "Unique ID identifiying this job run");
  info.attr("add_argument")(legacy ? "-vornik_configuration" : "--vornik-configuration",
                            py::arg("dest") = "vornik_configuration",
                            py::arg("type") = pyglue::builtins_attr("str"), py::arg("metavar") = "",
                            py::arg("default") = none,
                            py::arg("help") = "vornik configuration override file");

  py::object suite = parser.attr("add_argument_group")("Suite Info");
  suite.attr("add_argument")(legacy ? "-test_suite" : "--test-suite",
                             py::arg("dest") = "test_suite", py::arg("action") = "store",
                             py::arg("default") = none, py::arg("help") = suppress);
  suite.attr("add_argument")(legacy ? "-suite_name" : "--suite-name",
                             py::arg("dest") = "suite_name", py::arg("action") = "store",
                             py::arg("default") = none,
                             py::arg("help") = "the suite name of the script.");

  py::object tasks = parser.attr("add_argument_group")("Tasks");
  tasks.attr("add_argument")(
      legacy ? "-task_uids" : "--task-uids", py::arg("dest") = "task_uids",
      py::arg("metavar") = "LOGIC", py::arg("type") = mod_attr("logic_str"),
      py::arg("default") = suppress,
      py::arg("help") = "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\"");
  (void)cls;
  return parser;
}

// --- record --------------------------------------------------------------------------------

py::object generate_uid(py::object jobfile) {
  py::object now = mod_attr("get_time")();
  py::object time = now.attr("strftime")(mod_attr("TIME_FORMAT"));
  py::object stem = imp("pathlib").attr("PurePath")(jobfile).attr("stem");
  return py::str("{name}.{time}").format(py::arg("name") = stem, py::arg("time") = time);
}

std::string fill(const char* fmt, py::handle value) {
  return py::str(fmt).attr("__mod__")(py::make_tuple(value)).cast<std::string>();
}

void job_init(py::object self, py::object runtime, py::object jobfile, py::object job_uid) {
  if (!truthy(jobfile)) jobfile = runtime.attr("args").attr("jobfile");
  if (!truthy(job_uid)) job_uid = runtime.attr("args").attr("job_uid");

  py::object os = imp("os");
  py::object ospath = os.attr("path");
  py::object error = runtime.attr("parser").attr("error");
  if (!truthy(jobfile))
    error("Did you forget to provide a jobfile?");
  else if (!truthy(ospath.attr("isfile")(jobfile)))
    error(fill("The provided jobfile '%s' does not exist.", jobfile));
  else if (!truthy(os.attr("access")(jobfile, os.attr("R_OK"))))
    error(fill("Jobfile '%s' cannot be read: invalid permissions", jobfile));

  py::object args = runtime.attr("args");
  py::object test_suite = args.attr("test_suite");
  if (truthy(test_suite)) {
    log().attr("warning")(
        "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead");
    args.attr("suite_name") = test_suite;
  }

  pyglue::builtins_attr("super")(g_job_cls, self).attr("__init__")(runtime);

  self.attr("job_type") = "jobrig";
  self.attr("uid") = truthy(job_uid) ? job_uid : self.attr("generate_uid")(jobfile);
  py::object name = ospath.attr("splitext")(ospath.attr("basename")(jobfile))[py::int_(0)];
  self.attr("name") = name;
  py::object suite_name = args.attr("suite_name");
  self.attr("suite_name") = truthy(suite_name) ? suite_name : name;
  self.attr("file") = ospath.attr("abspath")(jobfile);
  self.attr("rerun_dict") = py::none();
  self.attr("rerun_condition") = py::list();
  self.attr("results") = mod_attr("ResultCounter")();
  self.attr("section_results") = mod_attr("ResultCounter")();
  for (const char* field : {"starttime", "stoptime", "elapsedtime", "testbed", "testbed_file",
                            "image", "release", "branch", "meta", "job_result"})
    py::setattr(self, field, py::none());
}

// --- figures -------------------------------------------------------------------------------

void update_job(py::object self) {
  py::object suite = self.attr("details")();
  if (!truthy(suite)) return;

  self.attr("results").attr("update")(suite.attr("summary"));
  self.attr("starttime") = suite.attr("starttime");
  self.attr("stoptime") = suite.attr("stoptime");
  py::object elapsed = suite.attr("runtime");
  self.attr("elapsedtime") = elapsed;

  py::object seconds = imp("math").attr("ceil")(pyglue::builtins_attr("float")(elapsed));
  self.attr("formatted_elapsedtime") =
      py::str(imp("datetime").attr("timedelta")(py::arg("seconds") = seconds));

  py::object total = py::int_(0);
  py::list tasks(suite.attr("tasks"));
  for (py::handle task : tasks) {
    py::object result = task.attr("result");
    if (result.is_none()) continue;
    PyObject* sum = PyNumber_Add(total.ptr(), result.ptr());
    if (!sum) throw py::error_already_set();
    total = py::reinterpret_steal<py::object>(sum);
  }
  self.attr("job_result") = py::str(total).attr("upper")();

  py::object configuration = mod_attr("configuration");
  py::list names;
  if (truthy(configuration.attr("get")("report.sections")))
    for (py::handle word : configuration.attr("get")("report.sections").attr("split")())
      names.append(word.attr("lower")());
  log().attr("debug")("Reporting section names: %s", names);

  py::dict counts;
  for (py::handle task : tasks) {
    for (py::handle top : task.attr("sections")) {
      for (py::handle section : top.attr("sections")) {
        py::object type = section.attr("type");
        py::object result = section.attr("result");
        log().attr("debug")("Section type: %s, section result: %s", py::str(type), py::str(result));
        if (py::len(names) > 0 && !names.contains(type.attr("lower")())) continue;
        py::str key(result);
        counts[key] = counts.attr("get")(key, 0) + py::int_(1);
      }
    }
  }
  self.attr("section_results").attr("update")(counts);
}

// --- run -----------------------------------------------------------------------------------

// The exception that a C++ catch holds, as the Python object, its traceback attached.
py::object caught(py::error_already_set& e) {
  py::object value = e.value();
  if (e.trace() && value.attr("__traceback__").is_none())
    PyException_SetTraceback(value.ptr(), e.trace().ptr());
  return value;
}

void insert_entry(py::object runtime, const std::string& title, py::object text) {
  runtime.attr("mail_report").attr("contents").attr("insert")(title, text, 0);
}

void call_main(py::object self, py::object runtime) {
  py::object module =
      mod_attr("FlexImporter")(mod_attr("MODULE_PREFIX")).attr("load")(self.attr("file"));
  py::object main;
  try {
    main = module.attr("main");
  } catch (py::error_already_set& e) {
    if (!pyglue::is_ordinary(e)) throw;
    std::string msg = fill(
        "Jobfile '%s' did not define main().\nEach jobfile must define a main() function as entry "
        "point",
        self.attr("name"));
    py::object err = pyglue::builtins_attr("RuntimeError")(msg);
    err.attr("__context__") = caught(e);
    pyglue::reraise(err);
  }
  py::object argdesc = imp("inspect").attr("getfullargspec")(main);
  py::list params(argdesc.attr("args"));
  for (py::handle kw : argdesc.attr("kwonlyargs")) params.append(kw);
  if (params.contains("runtime"))
    main(py::arg("runtime") = runtime);
  else
    main();
}

void handle_interrupt(py::object runtime, py::object exc) {
  log().attr("warning")("Ctrl+C keyboard interrupt detected...");
  log().attr("warning")("Aborting run & cleaning up as fast as possible...");
  py::object signame = pyhelp::attr_or(exc, "signame", py::none());
  if (!signame.is_none()) log().attr("warning")("Interrupted by %s", signame);
  insert_entry(runtime, "Execution Interrupted", py::str("Jobfile aborted due to Ctrl+C input"));
}

void handle_error(py::object self, py::object runtime, py::object exc) {
  py::object tb = mod_attr("filter_exception")(py::type::of(exc), exc, exc.attr("__traceback__"));
  std::string text = "Caught error in jobfile '" + py::str(self.attr("file")).cast<std::string>() +
                     "':\n\n" + py::str(tb).cast<std::string>();
  log().attr("error")(text);
  insert_entry(runtime, "!!! Exception Occurred !!!", py::str(text));
}

void dangling_tasks(py::object runtime) {
  py::object tasks = runtime.attr("tasks");
  if (py::len(py::list(tasks.attr("active"))) == 0) return;
  std::string text = "The following dangling tasks have been found:\n";
  for (py::handle task : py::list(tasks.attr("active"))) {
    std::string id = py::str(task.attr("taskid"));
    text += "    - " + id + ": " + py::str(task.attr("testscript")).cast<std::string>() + "\n";
    // The task reads Aborted with this cause once the sweep below has ended it.
    if (pyhelp::attr_or(task, "_end_cause", py::none()).is_none())
      task.attr("_end_cause") = "Task '" + id + "' was terminated as a dangling task";
  }
  text += "\nThese tasks have been forcifully terminated. ";
  text += "Did you forget to call task.wait()?";
  tasks.attr("terminate")();
  log().attr("error")(text);
  insert_entry(runtime, "!!! Dangling Tasks Detected !!!", py::str(text));
}

void task_errors(py::object runtime) {
  py::list errors(runtime.attr("tasks").attr("errors"));
  for (size_t i = errors.size(); i-- > 0;) {
    py::handle task = errors[i];
    insert_entry(runtime, fill("!!! Exception in Task - %s !!!", task.attr("name")),
                 task.attr("error"));
  }
}

// Runs `f`; returns whatever it raised (C++ errors turned into Python ones), else None.
template <class F>
py::object catch_all(F&& f) {
  try {
    f();
    return py::none();
  } catch (py::error_already_set& e) {
    return caught(e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set err;
    return caught(err);
  }
}

bool is_instance(py::handle obj, PyObject* type) {
  return PyObject_IsInstance(obj.ptr(), type) == 1;
}

void run(py::object self) {
  py::object runtime = self.attr("runtime");
  py::object plugins = runtime.attr("plugins");
  py::object stages = mod_attr("PluginStage");

  log().attr("info")("Starting job run: %s", self.attr("name"));
  log().attr("info")("Dossier directory: %s", runtime.attr("directory"));
  log().attr("info")(kHyphens);

  plugins.attr("run")(self, py::arg("stage") = stages.attr("pre_job"));
  py::object context = runtime.attr("reporter").attr("child")();
  context.attr("start")(self);

  if (truthy(plugins.attr("has_errors")(py::arg("stage") = stages.attr("pre_job")))) {
    context.attr("stop")();
    self.attr("update_job")();
  } else {
    py::object exc = py::none();
    auto& signals = core::runsignals::state();
    if (int sig = core::runsignals::received()) {
      // A termination or hang-up signal held until pre_job ended: the job file does not start.
      exc = imp("vornik.utils.sig_handlers").attr("SignalInterrupt")(sig);
      log().attr("warning")("Job file not started: the run received %s", exc.attr("signame"));
    } else {
      // Only while the job file runs may such a signal be raised as an interrupt.
      exc = catch_all([&] {
        signals.jobfile = true;
        try {
          call_main(self, runtime);
        } catch (...) {
          signals.jobfile = false;
          throw;
        }
        signals.jobfile = false;
      });
    }
    py::object pending = py::none();
    if (!exc.is_none()) {
      if (is_instance(exc, PyExc_KeyboardInterrupt))
        pending = catch_all([&] { handle_interrupt(runtime, exc); });
      else if (is_instance(exc, PyExc_Exception))
        pending = catch_all([&] { handle_error(self, runtime, exc); });
      else
        pending = exc;  // exit requests and the like leave after the clean-up below
    }
    dangling_tasks(runtime);
    task_errors(runtime);
    if (!pending.is_none()) pyglue::reraise(pending);

    context.attr("stop")();
    self.attr("update_job")();
    plugins.attr("run")(self, py::arg("stage") = stages.attr("post_job"));
  }

  log().attr("info")(kHyphens);
  log().attr("info")("Job finished. Wrapping up...");
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(job, m) {
  using namespace runner;
  pyglue::module_setup(m);
  g_module = m.ptr();

  m.attr("__jobrig_infra__") = true;
  m.attr("logger") = pyglue::logger("vornik.jobrig.job");
  m.attr("MODULE_PREFIX") = "vornik.jobrig.jobs.";
  m.attr("TIME_FORMAT") = "%Y%b%d_%H:%M:%S.%f";

  m.attr("PluginStage") = from_import("vornik.jobrig.plugins.stages", "PluginStage");
  m.attr("Component") = from_import("vornik.jobrig.base", "Component");
  m.attr("ResultCounter") = from_import("vornik.results", "ResultCounter");
  m.attr("MetaClassFactory") = from_import("vornik.datastructures", "MetaClassFactory");
  m.attr("logic_str") = from_import("vornik.datastructures.logic", "logic_str");
  m.attr("get_time") = from_import("vornik.utils.utils", "get_time");
  m.attr("configuration") = from_import("vornik.configuration", "configuration");
  m.attr("FlexImporter") = from_import("vornik.utils.import_utils.flex", "FlexImporter");
  m.attr("filter_exception") = from_import("vornik.jobrig.utils", "filter_exception");

  pyglue::ClassBuilder b(m, "Job", py::make_tuple(m.attr("Component")), m.attr("MetaClassFactory"));
  g_job_cls = pyglue::keep(b.cls());
  b.doc("The job of a run: its record, options, run and figures.");
  b.def_property(
      "report", [](py::object self) { return self.attr("runtime").attr("mail_report"); },
      "The run's report mail.");
  b.def_classmethod("configure_parser", configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the job's options to `parser` and returns it.", py::arg("parser"),
                    py::arg("legacy_cli") = true);
  b.def("__init__", job_init, "(self, runtime, jobfile=None, job_uid=None)", "", py::arg("runtime"),
        py::arg("jobfile") = py::none(), py::arg("job_uid") = py::none());
  b.def_staticmethod("generate_uid", generate_uid, "(jobfile)",
                     "A new job uid: the job file's stem, a dot and the current time.",
                     py::arg("jobfile"));
  b.def(
      "details", [](py::object self) { return self.attr("runtime").attr("details")(); }, "(self)",
      "The run's result tree, or a false value.");
  b.def("update_job", update_job, "(self)", "Copies the run's figures from the result tree.");
  b.def("run", run, "(self)", "Runs the job file between the job-level plugin stages.");
}
