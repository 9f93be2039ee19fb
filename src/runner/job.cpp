// The job component: the job record, its options, the run of the job file between the
// job-level plugin stages, and the figures taken from the result tree afterwards.
#include <string>
#include <vector>

#include "core/figures.hpp"
#include "core/runsignals.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name PluginStage{"vornik.jobrig.plugins.stages", "PluginStage"};
constexpr pyhelp::Name Component{"vornik.jobrig.base", "Component"};
constexpr pyhelp::Name ResultCounter{"vornik.results", "ResultCounter"};
constexpr pyhelp::Name MetaClassFactory{"vornik.datastructures", "MetaClassFactory"};
constexpr pyhelp::Name logic_str{"vornik.datastructures.logic", "logic_str"};
constexpr pyhelp::Name get_time{"vornik.utils.utils", "get_time"};
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
constexpr pyhelp::Name FlexImporter{"vornik.utils.import_utils.flex", "FlexImporter"};
constexpr pyhelp::Name filter_exception{"vornik.jobrig.utils", "filter_exception"};
constexpr pyhelp::Name SignalInterrupt{"vornik.utils.sig_handlers", "SignalInterrupt"};
}  // namespace uses

pyhelp::Own own("vornik.jobrig.job");  // names it imports are looked up here when used
// Set once when the module is built and then passed to super() in job_init, because a C++ function
// has no implicit class for a bare super() to find. A py::handle owns no reference by itself.
py::handle g_job_cls;

using pyhelp::imp;
using pyhelp::percent;
using pyhelp::truthy;

const std::string kHyphens(80, '-');

// --- options -------------------------------------------------------------------------------

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
  // Bound as a classmethod, so the unnamed first parameter is the class. The legacy flag goes
  // unchanged to each option group.
  bool legacy = truthy(legacy_cli);
  py::object suppress = imp("argparse").attr("SUPPRESS");
  py::object str = pyglue::builtins_attr("str");
  py::none none;

  // nargs "?" makes the job file optional for argparse. A missing one arrives as None and is
  // reported later by check_jobfile, which also covers a job file passed directly to the
  // constructor.
  pyhelp::add_options(
      parser.attr("add_argument_group")("Job Information"), legacy,
      {
          {"jobfile", "jobfile", nullptr,
           py::dict(py::arg("nargs") = "?", py::arg("metavar") = "JOBFILE",
                    py::arg("action") = "store", py::arg("default") = none),
           py::str("target jobfile to be launched")},
          {"-job_uid", "--job-uid", "job_uid",
           py::dict(py::arg("type") = str, py::arg("metavar") = "", py::arg("default") = none),
           py::str("Unique ID identifiying this job run")},
          {"-vornik_configuration", "--vornik-configuration", "vornik_configuration",
           py::dict(py::arg("type") = str, py::arg("metavar") = "", py::arg("default") = none),
           py::str("vornik configuration override file")},
      });
  // SUPPRESS stands in the help position for --test-suite, which keeps the old option out of the
  // help output while it still parses.
  pyhelp::add_options(
      parser.attr("add_argument_group")("Suite Info"), legacy,
      {
          {"-test_suite", "--test-suite", "test_suite",
           py::dict(py::arg("action") = "store", py::arg("default") = none), suppress},
          {"-suite_name", "--suite-name", "suite_name",
           py::dict(py::arg("action") = "store", py::arg("default") = none),
           py::str("the suite name of the script.")},
      });
  // Here SUPPRESS is the default instead: argparse then leaves task_uids off the parsed arguments
  // when the option is not given, so a reader must allow for the attribute being absent.
  pyhelp::add_options(
      parser.attr("add_argument_group")("Tasks"), legacy,
      {
          {"-task_uids", "--task-uids", "task_uids",
           py::dict(py::arg("metavar") = "LOGIC", py::arg("type") = own("logic_str"),
                    py::arg("default") = suppress),
           py::str("Logic string to match task UIDs to run eg: \"Or('Task-[12]')\"")},
      });
  return parser;
}

// --- record --------------------------------------------------------------------------------

py::object generate_uid(py::object jobfile) {
  py::object now = own("get_time")();
  py::object time = now.attr("strftime")(own("TIME_FORMAT"));
  // PurePath works on the text alone and drops only the last suffix: "tests/smoke.v2.py" gives the
  // stem "smoke.v2". TIME_FORMAT ends in %f, the microseconds, which keeps apart two runs of one
  // file started within the same second.
  py::object stem = imp("pathlib").attr("PurePath")(jobfile).attr("stem");
  return py::str("{name}.{time}").format(py::arg("name") = stem, py::arg("time") = time);
}

// A job file that is not given, does not exist or cannot be read ends the run.
void check_jobfile(const pyhelp::RunView& rt, py::object jobfile) {
  py::object os = imp("os");
  py::object error = rt.object().attr("parser").attr("error");
  // The tests form one chain, so only the first failure is reported. isfile accepts regular files
  // only, so a directory ends in the second branch.
  if (!truthy(jobfile))
    error("Did you forget to provide a jobfile?");
  else if (!truthy(os.attr("path").attr("isfile")(jobfile)))
    error(percent("The provided jobfile '%s' does not exist.", jobfile));
  else if (!truthy(os.attr("access")(jobfile, os.attr("R_OK"))))
    error(percent("Jobfile '%s' cannot be read: invalid permissions", jobfile));
}

// An argument passed by the caller wins over the command line; None or an empty value falls back
// to the parsed option. The check comes before any attribute of the job is set.
void job_init(py::object self, py::object runtime, py::object jobfile, py::object job_uid) {
  pyhelp::RunView rt(runtime);
  if (!truthy(jobfile)) jobfile = rt.arg("jobfile");
  if (!truthy(job_uid)) job_uid = rt.arg("job_uid");
  check_jobfile(rt, jobfile);

  py::object test_suite = rt.arg("test_suite");
  if (truthy(test_suite)) {
    own.logger().attr("warning")(
        "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead");
    // Written back into the shared arguments, not a local, so the suite_name lookup further down
    // and other readers of the arguments see it. When both options are given, the --test-suite
    // value replaces the other.
    rt.args().attr("suite_name") = test_suite;
  }

  // The base initialiser runs before the assignments below, so the values set here stand over what
  // it may have set under the same names.
  pyglue::builtins_attr("super")(g_job_cls, self).attr("__init__")(runtime);

  py::object ospath = imp("os").attr("path");
  self.attr("job_type") = "jobrig";
  // Called through self, so a subclass can supply its own generate_uid.
  self.attr("uid") = truthy(job_uid) ? job_uid : self.attr("generate_uid")(jobfile);
  // The directory and the last suffix are removed: "/jobs/smoke.v2.py" becomes "smoke.v2". This
  // name is also the suite name when none is given.
  py::object name = ospath.attr("splitext")(ospath.attr("basename")(jobfile))[py::int_(0)];
  self.attr("name") = name;
  py::object suite_name = rt.arg("suite_name");
  self.attr("suite_name") = truthy(suite_name) ? suite_name : name;
  self.attr("file") = ospath.attr("abspath")(jobfile);
  self.attr("rerun_dict") = py::none();
  self.attr("rerun_condition") = py::list();
  self.attr("results") = own("ResultCounter")();
  self.attr("section_results") = own("ResultCounter")();
  // These start as None so that they can be read before update_job has run, and they stay None if
  // it finds no result tree.
  for (const char* field : {"starttime", "stoptime", "elapsedtime", "testbed", "testbed_file",
                            "image", "release", "branch", "meta", "job_result"})
    py::setattr(self, field, py::none());
}

// --- figures -------------------------------------------------------------------------------

// Texts go to the core and back with every code point kept (lone surrogates too).
std::string text_of(py::handle text) {
  // str() is applied first, so objects that are not strings are accepted too. A plain UTF-8 encode
  // would raise on a lone surrogate; from_text must use the same error mode to reverse this.
  return std::string(py::bytes(py::str(text).attr("encode")("utf-8", "surrogatepass")));
}

py::str from_text(const std::string& text) {
  return py::bytes(text).attr("decode")("utf-8", "surrogatepass");
}

// The upper-case text of the roll-up of the tasks' results (0 when none has one).
py::object job_result(const py::list& tasks) {
  py::object total = py::int_(0);
  for (py::handle task : tasks) {
    py::object result = task.attr("result");
    // A task without a result is skipped and does not affect the roll-up.
    if (!result.is_none()) total = pyhelp::add(total, result);
  }
  // Only letters change: "passed" would become "PASSED", while the "0" of a run without results
  // stays as it is.
  return py::str(total).attr("upper")();
}

// The section types that `report.sections` selects, in lower case (none configured: empty).
py::list section_names() {
  py::object configuration = own("configuration");
  py::list names;
  // The truth test comes first so that split() is not called on an unset value. split() without
  // arguments cuts at runs of whitespace, so "Setup  Testcase" yields "setup" and "testcase".
  if (truthy(configuration.attr("get")("report.sections")))
    for (py::handle word : configuration.attr("get")("report.sections").attr("split")())
      names.append(word.attr("lower")());
  own.logger().attr("debug")("Reporting section names: %s", names);
  return names;
}

// The counts of the selected sections of the counted level (the children of each task's
// top-level sections), each logged as it is read.
py::dict section_counts(const py::list& tasks, const py::list& names) {
  // The Python tree is first flattened into plain C++ strings, then counted by the core, and the
  // counts are turned back into a dict keyed by result text.
  std::vector<std::string> wanted;
  for (py::handle n : names) wanted.push_back(text_of(n));
  std::vector<core::figures::Section> seen;
  for (py::handle task : tasks) {
    for (py::handle top : task.attr("sections")) {
      // Only this second level is recorded. The top-level sections serve as containers and are not
      // counted themselves, and anything nested deeper is not visited.
      for (py::handle section : top.attr("sections")) {
        py::object type = section.attr("type");
        py::str result(section.attr("result"));
        own.logger().attr("debug")("Section type: %s, section result: %s", py::str(type), result);
        // The lower-case form is asked for only when there is a list to match it against.
        std::string lowered = wanted.empty() ? "" : text_of(type.attr("lower")());
        seen.push_back({lowered, text_of(result)});
      }
    }
  }
  py::dict counts;
  for (const auto& [result, n] : core::figures::count_sections(wanted, seen))
    counts[from_text(result)] = py::int_(n);
  return counts;
}

void update_job(py::object self) {
  py::object suite = self.attr("details")();
  // Without a result tree nothing is touched, so the job keeps the values it had. Both branches of
  // run rely on this when the tree is missing or empty.
  if (!truthy(suite)) return;

  self.attr("results").attr("update")(suite.attr("summary"));
  self.attr("starttime") = suite.attr("starttime");
  self.attr("stoptime") = suite.attr("stoptime");
  py::object elapsed = suite.attr("runtime");
  self.attr("elapsedtime") = elapsed;

  // Rounded up to whole seconds so the text has no fraction: 61.2 becomes 62 and prints as
  // "0:01:02". The exact value stays in elapsedtime.
  py::object seconds = imp("math").attr("ceil")(pyglue::builtins_attr("float")(elapsed));
  self.attr("formatted_elapsedtime") =
      py::str(imp("datetime").attr("timedelta")(py::arg("seconds") = seconds));

  // Held as a list because it is walked twice, once for the overall result and once for the
  // section counts; a one-pass iterable would be used up by the first.
  py::list tasks(suite.attr("tasks"));
  self.attr("job_result") = job_result(tasks);
  py::list names = section_names();
  self.attr("section_results").attr("update")(section_counts(tasks, names));
}

// --- run -----------------------------------------------------------------------------------

void insert_entry(const pyhelp::RunView& rt, py::str title, py::object text) {
  // Each entry goes in at position 0, ahead of those already there, so the entry inserted last is
  // read first. Callers that need a given order must insert backwards.
  rt.mail_report().attr("contents").attr("insert")(title, text, 0);
}

void call_main(py::object self, const pyhelp::RunView& rt) {
  // Loading takes place inside the attempt made by run_jobfile, so an error while loading is
  // recorded the same way as one raised by main().
  py::object module =
      own("FlexImporter")(own("MODULE_PREFIX")).attr("load")(self.attr("file"));
  pyhelp::Outcome found = pyhelp::attempt([&] { return py::object(module.attr("main")); });
  if (!found.ok()) {
    py::str msg = percent(
        "Jobfile '%s' did not define main().\nEach jobfile must define a main() function as entry "
        "point",
        py::object(self.attr("name")));
    py::object err = pyglue::builtins_attr("RuntimeError")(msg);
    // Keeps the original lookup error attached, as Python does for a raise inside an except block,
    // so the traceback can show both.
    err.attr("__context__") = found.error;
    pyglue::reraise(err);
  }
  py::object main = found.value;
  py::object argdesc = imp("inspect").attr("getfullargspec")(main);
  py::list params(argdesc.attr("args"));
  // Keyword-only parameters are listed apart from the others, so both lists are joined:
  // main(runtime) and main(*, runtime) each receive it. A main(**kwargs) does not name it and is
  // called without arguments.
  for (py::handle kw : argdesc.attr("kwonlyargs")) params.append(kw);
  if (params.contains("runtime"))
    main(py::arg("runtime") = rt.object());
  else
    main();
}

void handle_interrupt(const pyhelp::RunView& rt, py::object exc) {
  own.logger().attr("warning")("Ctrl+C keyboard interrupt detected...");
  own.logger().attr("warning")("Aborting run & cleaning up as fast as possible...");
  // A plain KeyboardInterrupt carries no signame, so the attribute is optional and the line naming
  // the signal is left out.
  py::object signame = pyhelp::attr_or(exc, "signame", py::none());
  if (!signame.is_none()) own.logger().attr("warning")("Interrupted by %s", signame);
  insert_entry(rt, "Execution Interrupted", py::str("Jobfile aborted due to Ctrl+C input"));
}

void handle_error(py::object self, const pyhelp::RunView& rt, py::object exc) {
  // The filtered traceback is used for both the log and the mail, so the two show the same text.
  py::object tb = own("filter_exception")(py::type::of(exc), exc, exc.attr("__traceback__"));
  std::string text = "Caught error in jobfile '" + py::str(self.attr("file")).cast<std::string>() +
                     "':\n\n" + py::str(tb).cast<std::string>();
  own.logger().attr("error")(text);
  insert_entry(rt, "!!! Exception Occurred !!!", py::str(text));
}

void dangling_tasks(const pyhelp::RunView& rt) {
  py::object tasks = rt.tasks();
  if (py::len(py::list(tasks.attr("active"))) == 0) return;
  std::string text = "The following dangling tasks have been found:\n";
  // Iterates over a list built from the active tasks, not over the live collection. The text is
  // put together before terminate() is called, while the tasks still count as active.
  for (py::handle task : py::list(tasks.attr("active"))) {
    std::string id = py::str(task.attr("taskid"));
    text += "    - " + id + ": " + py::str(task.attr("testscript")).cast<std::string>() + "\n";
    // The task reads Aborted with this cause once the sweep below has ended it.
    if (pyhelp::attr_or(task, "_end_cause", py::none()).is_none())
      task.attr("_end_cause") = "Task '" + id + "' was terminated as a dangling task";
  }
  text += "\nThese tasks have been forcifully terminated. ";
  text += "Did you forget to call task.wait()?";
  // Must follow the loop above: by now each listed task has an end cause, either its own earlier
  // one, which is kept, or the one set there.
  tasks.attr("terminate")();
  own.logger().attr("error")(text);
  insert_entry(rt, "!!! Dangling Tasks Detected !!!", py::str(text));
}

void task_errors(const pyhelp::RunView& rt) {
  py::list errors(rt.tasks().attr("errors"));
  // Walks backwards because insert_entry puts each entry in front: for errors A and B, B goes in
  // first and A lands above it, so the mail lists them in task order. The test compares before it
  // decrements, so an empty list ends at once despite the unsigned index.
  for (size_t i = errors.size(); i-- > 0;) {
    py::handle task = errors[i];
    insert_entry(rt, percent("!!! Exception in Task - %s !!!", py::object(task.attr("name"))),
                 task.attr("error"));
  }
}

// What the job file raised (none when it ran through); a termination or hang-up signal held
// until pre_job ended keeps the job file from starting.
py::object run_jobfile(py::object self, const pyhelp::RunView& rt) {
  if (int sig = core::runsignals::received()) {
    // The exception is returned, not raised, so run handles it through record_failure like one
    // that came from the job file, and the clean-up still follows.
    py::object exc = uses::SignalInterrupt(sig);
    own.logger().attr("warning")("Job file not started: the run received %s",
                                 exc.attr("signame"));
    return exc;
  }
  // Only while the job file runs may such a signal be raised as an interrupt.
  auto& signals = core::runsignals::state();
  // Keep::all matters here: exit requests and interrupts must also come back as a value, since
  // record_failure decides what happens to them.
  return pyhelp::attempt(
             [&] {
               signals.jobfile = true;
               try {
                 call_main(self, rt);
               } catch (...) {
                 // The flag is cleared on the failing path as well, before the exception goes
                 // further; otherwise a signal could still be raised as an interrupt during the
                 // recording and clean-up.
                 signals.jobfile = false;
                 throw;
               }
               signals.jobfile = false;
             },
             pyhelp::Keep::all)
      .error;
}

// Records what the job file raised in the mail report; returns what must still leave the run
// after the clean-up (exit requests and the like, or an error of the recording itself).
py::object record_failure(py::object self, const pyhelp::RunView& rt, py::object exc) {
  if (exc.is_none()) return exc;
  // KeyboardInterrupt does not derive from Exception in Python, so it needs its own test. A
  // ValueError that is recorded without trouble yields none and the run goes on; a SystemExit
  // matches neither test and is handed back unchanged.
  if (pyhelp::is_instance(exc, PyExc_KeyboardInterrupt))
    return pyhelp::attempt([&] { handle_interrupt(rt, exc); }, pyhelp::Keep::all).error;
  if (pyhelp::is_instance(exc, PyExc_Exception))
    return pyhelp::attempt([&] { handle_error(self, rt, exc); }, pyhelp::Keep::all).error;
  return exc;
}

void run(py::object self) {
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object plugins = rt.plugins();
  py::object stages = own("PluginStage");

  own.logger().attr("info")("Starting job run: %s", self.attr("name"));
  own.logger().attr("info")("Dossier directory: %s", rt.directory());
  own.logger().attr("info")(kHyphens);

  plugins.attr("run")(self, py::arg("stage") = stages.attr("pre_job"));
  py::object context = rt.reporter().attr("child")();
  context.attr("start")(self);

  // When pre_job had errors, the job file and the post_job stage are both skipped, but the
  // reporter is still stopped and the figures are still copied.
  if (truthy(plugins.attr("has_errors")(py::arg("stage") = stages.attr("pre_job")))) {
    context.attr("stop")();
    self.attr("update_job")();
  } else {
    py::object pending = record_failure(self, rt, run_jobfile(self, rt));
    // Runs whether or not the job file failed. Ending the tasks before task_errors reads the error
    // list lets it include errors present after the termination, and places the task entries above
    // this one in the mail.
    dangling_tasks(rt);
    task_errors(rt);
    // Held back until here so that leftover tasks are ended and the mail entries are written
    // first. From this point the post_job stage is not reached.
    if (!pending.is_none()) pyglue::reraise(pending);

    context.attr("stop")();
    // The figures are read after the reporter has stopped and before post_job, so plugins of that
    // stage find the result and times already on the job.
    self.attr("update_job")();
    plugins.attr("run")(self, py::arg("stage") = stages.attr("post_job"));
  }

  own.logger().attr("info")(kHyphens);
  own.logger().attr("info")("Job finished. Wrapping up...");
}

// --- the module ----------------------------------------------------------------------------

py::object report(py::object self) { return pyhelp::RunView::of(self).mail_report(); }

py::object details(py::object self) {
  // The tree belongs to the runtime. update_job reaches it through this method on self, so an
  // override also changes where the figures come from.
  return pyhelp::RunView::of(self).object().attr("details")();
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(job, m) {
  using namespace runner;
  pyglue::module_setup(m);
  // Comes before the uses of own(...) below, which look up names such as Component in this module.
  own.bind(m);

  m.attr("__jobrig_infra__") = true;
  m.attr("logger") = pyglue::logger("vornik.jobrig.job");
  m.attr("MODULE_PREFIX") = "vornik.jobrig.jobs.";
  m.attr("TIME_FORMAT") = "%Y%b%d_%H:%M:%S.%f";
  // SignalInterrupt is not bound here; run_jobfile calls it directly through its uses entry. The
  // other names are read through own(...), so they must be on the module.
  pyhelp::bind(m, {uses::PluginStage, uses::Component, uses::ResultCounter, uses::MetaClassFactory,
                   uses::logic_str, uses::get_time, uses::configuration, uses::FlexImporter,
                   uses::filter_exception});

  pyglue::ClassBuilder b(m, "Job", py::make_tuple(own("Component")), own("MetaClassFactory"));
  // The global is a bare handle, so the class goes through keep before it is stored for job_init.
  g_job_cls = pyglue::keep(b.cls());
  b.doc("The job of a run: its record, options, run and figures.");
  b.def_property("report", report, "The run's report mail.");
  b.def_classmethod("configure_parser", configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the job's options to `parser` and returns it.", py::arg("parser"),
                    py::arg("legacy_cli") = true);
  // The None defaults are what job_init takes as the sign to consult the command line.
  b.def("__init__", job_init, "(self, runtime, jobfile=None, job_uid=None)", "", py::arg("runtime"),
        py::arg("jobfile") = py::none(), py::arg("job_uid") = py::none());
  b.def_staticmethod("generate_uid", generate_uid, "(jobfile)",
                     "A new job uid: the job file's stem, a dot and the current time.",
                     py::arg("jobfile"));
  b.def("details", details, "(self)", "The run's result tree, or a false value.");
  b.def("update_job", update_job, "(self)", "Copies the run's figures from the result tree.");
  b.def("run", run, "(self)", "Runs the job file between the job-level plugin stages.");
}
