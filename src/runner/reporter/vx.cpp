// The default result reporter: the report server and its client for the whole run, the job
// context, the plugin-stage and plugin-section contexts and the with-block plugin section.
#include <optional>
#include <string>

#include "core/plugin_sections.hpp"
#include "core/results.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
constexpr pyhelp::Name ReportServer{"vornik.reporter", "ReportServer"};
constexpr pyhelp::Name ReportClient{"vornik.reporter", "ReportClient"};
constexpr pyhelp::Name Explorer{"vornik.reporter", "Explorer"};
constexpr pyhelp::Name version{"vornik.info", "__version__"};  // bound as vornik_version
constexpr pyhelp::Name source_hash{"vornik.reporter.utils", "source_hash"};
constexpr pyhelp::Name get_git_info{"vornik.reporter.utils", "get_git_info"};
constexpr pyhelp::Name load_dict_from_cli{"vornik.cli.utils", "load_dict_from_cli"};
constexpr pyhelp::Name Passed{"vornik.results", "Passed"};
constexpr pyhelp::Name Passx{"vornik.results", "Passx"};
constexpr pyhelp::Name Errored{"vornik.results", "Errored"};
constexpr pyhelp::Name Failed{"vornik.results", "Failed"};
constexpr pyhelp::Name Skipped{"vornik.results", "Skipped"};
// Unlike the other names here, bind_imports does not put this one in the module's namespace:
// result_kind fetches it from vornik.results directly. Replacing a TestResult attribute on this
// module therefore has no effect.
constexpr pyhelp::Name TestResult{"vornik.results", "TestResult"};
constexpr pyhelp::Name managed_handlers{"vornik.log", "managed_handlers"};
constexpr pyhelp::Name report_func{"vornik.jobrig.reporter", "report_func"};
constexpr pyhelp::Name Reporter{"vornik.jobrig.reporter.base", "Reporter"};
constexpr pyhelp::Name ContextReporter{"vornik.jobrig.reporter.context", "ContextReporter"};
constexpr pyhelp::Name get_suite_id{"vornik.jobrig.utils", "get_suite_id"};
constexpr pyhelp::Name get_request_id{"vornik.jobrig.utils", "get_request_id"};
}  // namespace uses

namespace runner {
namespace {

using pyhelp::attr_or;
using pyhelp::RunView;
using pyhelp::truthy;

constexpr const char* kModule = "vornik.jobrig.reporter.vx";

// Names the module imports are read from its own namespace at use, so they can be replaced.
pyhelp::Own own(kModule, kModule);

// The handler is looked up on each call, so a log file that changes during the run is seen by the
// next record that names it.
py::object tasklog_file() { return own("managed_handlers").attr("tasklog").attr("logfile"); }

// Stands in for Python's super() without arguments, which a C++ function cannot use because it has
// no enclosing class cell. `cls` must be the class being built, not the type of `self`: with a
// subclass instance, the latter would find the same method again and recurse without end.
py::object super_of(py::handle cls, py::handle self) {
  return pyglue::builtins_attr("super")(cls, self);
}

// ---------------------------------------------------------------- reporter component

const char* const kFields[] = {"image", "release", "branch", "component", "label", "meta",
                               "source_id"};
// What the job takes over from the reporter and both suite records carry when set.
const char* const kJobFields[] = {"image", "release", "branch", "component", "label", "meta"};

const char* const kMetaHelp =
    "Specify some meta information as a dict. Supports a JSON string, a base64 encoded string, "
    "a URL, a file path, or an individual (\"=\" separated) key=value pair. Can be used multiple "
    "times in one command.";

// Each row gives the legacy spelling, the current spelling, the attribute name and the argparse
// keywords. The attribute names must match kFields, because reporter_init reads the parsed
// arguments by those names; no_xml_report is read there separately.
std::vector<pyhelp::Option> reporter_options() {
  // A lambda rather than one shared dict, so each row owns its keywords and a change to one cannot
  // reach the others. The None default is what lets reporter_init copy an option that was not
  // given as an unset field.
  auto text = [] { return py::dict(py::arg("default") = py::none(), py::arg("metavar") = ""); };
  auto help = [](const char* h) { return py::str(h); };
  return {
      {"-image", "--image", "image", text(), help("Specify the image under test")},
      {"-release", "--release", "release", text(), help("Specify the release being tested")},
      {"-branch", "--branch", "branch", text(), help("Specify the branch being tested")},
      {"-component", "--component", "component", text(),
       help("Specify the component being tested")},
      {"-label", "--label", "label", text(), help("Specify the label being tested")},
      {"-meta", "--meta", "meta",
       py::dict(py::arg("action") = "append", py::arg("default") = py::none(),
                py::arg("metavar") = ""),
       help(kMetaHelp)},
      {"-source_id", "--source-id", "source_id", text(),
       help("CYNDER source - eg. https://cynder.example.com/api/sources/1042")},
      {"-no_xml_report", "--no-xml-report", "no_xml_report",
       py::dict(py::arg("action") = "store_true", py::arg("default") = false),
       help("Disable generation of the XML Report")},
  };
}

py::object reporter_configure_parser(py::handle cls, py::object klass, py::object parser,
                                     py::object legacy_cli) {
  // The base class creates the group and this method only adds rows to it, so the same group
  // object goes back to the caller. `klass` is the class the call was made on, which may be a
  // subclass of `cls`.
  py::object group = super_of(cls, klass).attr("configure_parser")(parser, legacy_cli);
  pyhelp::add_options(group, truthy(legacy_cli), reporter_options());
  return group;
}

void reporter_init(py::handle cls, py::object self, py::args args, py::kwargs kwargs) {
  py::dict given;
  // The fields are popped, not just read, so the base initialiser called next does not receive
  // keywords meant for this class. A missing keyword becomes None and is then treated like an
  // empty one.
  for (const char* f : kFields) given[f] = kwargs.contains(f) ? kwargs.attr("pop")(f) : py::none();
  super_of(cls, self).attr("__init__")(*args, **kwargs);
  py::object run_args = RunView::of(self).args();
  for (const char* f : kFields) {
    py::object v = given[f];
    // A truthy keyword wins over the command line, anything else falls back to it: label="" with
    // --label nightly gives "nightly". For meta the fallback stored here is still the raw list of
    // option texts, which the step after the loop replaces with the mapping read from them.
    self.attr(f) = truthy(v) ? v : run_args.attr(f);
  }
  // A meta keyword is taken as it is; the option's texts are read into one mapping.
  if (!truthy(given["meta"]) && truthy(run_args.attr("meta")))
    self.attr("meta") = own("load_dict_from_cli")(run_args.attr("meta"));
  // XML generation is on unless the configuration turns it off, and the command-line option below
  // can only turn it off: with the configuration at true and --no-xml-report given, the result is
  // false.
  self.attr("generate_xml") = own("configuration").attr("get")(own("XML_CONFIG"), true);
  if (truthy(run_args.attr("no_xml_report"))) self.attr("generate_xml") = false;
  // Server and client exist only once start has run. reporter_details relies on this None to tell
  // a reporter that has not started from one that has.
  self.attr("server") = py::none();
  self.attr("client") = py::none();
}

// A server lost mid-run is replaced by one that replays its journal; the run says so once in
// the log and at the top of the report mail.
py::cpp_function on_server_lost(py::object runtime) {
  // The callback is kept by the server and runs long after this function has returned, so it
  // captures the runtime by value, which holds a Python reference to it.
  return py::cpp_function([runtime](py::object why) {
    std::string text = "The report server was lost mid-run (" + py::str(why).cast<std::string>() +
                       "); a fresh server took over from its journal. Tasks running at the loss "
                       "may have lost records.";
    own.logger().attr("error")("%s", text);
    // A run without a mail report still gets the log entry above; only the mail part is skipped.
    py::object report = attr_or(runtime, "mail_report", py::none());
    if (report.is_none()) return;
    // The mail entry is an extra: if inserting it fails, the error is logged and does not travel
    // back into the server code that called on_lost while it was recovering. Position 0 puts the
    // notice before the other contents.
    py::object err = pyhelp::attempt([&] {
                       report.attr("contents").attr("insert")("!!! Report Server Lost !!!", text, 0);
                     }).error;
    if (!err.is_none())
      pyglue::log_exception(own.logger(), "Error when recording the lost report server:", err);
  });
}

// The order matters. The on_lost callback is set before the server starts, so there is no time in
// which a loss would go unreported. The socket path is read after start_server, and the client
// connects last because it needs a listening server at that path.
void reporter_start(py::object self) {
  own.logger().attr("debug")("Creating instance to Reporter Server");
  RunView rt = RunView::of(self);
  py::object server = own("ReportServer")(py::arg("runtimedir") = rt.directory());
  self.attr("server") = server;
  server.attr("on_lost") = on_server_lost(rt.object());
  server.attr("start_server")();
  self.attr("socketpath") = server.attr("_socketpath");
  py::object client = own("ReportClient")(py::arg("socketpath") = self.attr("socketpath"));
  self.attr("client") = client;
  client.attr("connect")();
  client.attr("enable_forked")();
}

// Undoes start in reverse: both reports are requested while the client is still connected and the
// server still runs, then forked use is disabled, the client closed and the server stopped. Moving
// the shutdown up would leave the report requests with nobody to answer them.
void reporter_stop(py::object self) {
  py::object client = self.attr("client");
  client.attr("generate_report")();
  if (truthy(self.attr("generate_xml"))) {
    // A failure in the XML report is logged and the shutdown goes on, so the client is still
    // closed and the server still stopped.
    py::object exc = pyhelp::attempt([&] { client.attr("generate_xml")(); }).error;
    if (!exc.is_none()) pyglue::log_exception(own.logger(), "Error when generating XML:", exc);
  }
  client.attr("disable_forked")();
  client.attr("close")();
  self.attr("server").attr("stop_server")();
}

// Each call wraps the run's client in a new Explorer. stop does not reset the client attribute, so
// None is returned only before start has set it.
py::object reporter_details(py::object self) {
  py::object client = self.attr("client");
  if (client.is_none()) return py::none();
  return own("Explorer")(client);
}

// The class is looked up in the module's namespace at call time, so a replacement put there is
// used. plugin and obj go by keyword because plugin_reporter_init accepts them in no other way.
py::object reporter_plugin(py::object self, py::object plugin, py::object obj) {
  return own("VXPluginReporter")(py::arg("parent") = self, py::arg("plugin") = plugin,
                                 py::arg("obj") = obj);
}

py::object reporter_child(py::object self) { return own("VXJobReporter")(py::arg("parent") = self); }

void build_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXReporter", py::make_tuple(m.attr("Reporter")));
  // Kept for the lambdas below, which hand it to super_of; they hold their own reference to the
  // class for as long as the methods exist.
  py::object cls = b.cls();
  b.doc("The run's reporter: the local report server and the one report client of the run.");
  b.def_classmethod(
      "configure_parser",
      [cls](py::object klass, py::object parser, py::object legacy_cli) {
        return reporter_configure_parser(cls, klass, parser, legacy_cli);
      },
      "(cls, parser, legacy_cli=True)", "Adds the reporter options to the reporter's group.",
      py::arg("parser"), py::arg("legacy_cli") = true);
  b.def("__init__",
        [cls](py::object self, py::args args, py::kwargs kwargs) {
          reporter_init(cls, self, args, kwargs);
        },
        "(self, *args, image=None, release=None, branch=None, component=None, label=None, "
        "meta=None, source_id=None, **kwargs)");
  b.def("start", &reporter_start, "(self)",
        "Starts the report server in the dossier directory and connects the client.");
  b.def("stop", &reporter_stop, "(self)",
        "Generates the reports, closes the client and stops the server.");
  b.def("details", &reporter_details, "(self)", "The run's result tree; None before start.");
  b.def("plugin", &reporter_plugin, "(self, plugin, obj)",
        "A new context for one stage run of `plugin` for `obj`.", py::arg("plugin"),
        py::arg("obj"));
  b.def("child", &reporter_child, "(self)", "The job context.");
}

// ---------------------------------------------------------------- plugin context

void plugin_reporter_init(py::handle cls, py::object self, py::args args, py::kwargs kwargs) {
  // The methods take a bare **kwargs, so the required keyword-only arguments are checked by hand,
  // with the message Python itself would give. The check comes before any attribute is set; when
  // both are missing, "plugin" is the one named.
  for (const char* k : {"plugin", "obj"})
    if (!kwargs.contains(k))
      throw py::type_error(std::string("VXPluginReporter() missing required keyword-only "
                                       "argument: '") + k + "'");
  // Both are taken out of kwargs before the base initialiser runs, so it sees only its own
  // arguments, such as parent.
  py::object plugin = kwargs.attr("pop")("plugin");
  py::object obj = kwargs.attr("pop")("obj");
  super_of(cls, self).attr("__init__")(*args, **kwargs);
  self.attr("plugin") = plugin;
  self.attr("obj") = obj;
  // Read once per context: a configuration change after this point does not affect sections that
  // this context's report method opens.
  self.attr("passx_on_fail") = own("configuration").attr("get")("reporter.plugin.passx_on_fail");
  self.attr("started") = false;
}

py::object plugin_report_func(py::object, py::object name, py::object suppress, py::object type_) {
  return own("report_func")(name, suppress, type_);
}

void plugin_reporter_start(py::object self) {
  py::object plugin = self.attr("plugin");
  py::object obj = self.attr("obj");
  py::dict rec;
  rec["id"] = py::str(plugin.attr("uid"));
  rec["name"] = plugin.attr("name");
  rec["type"] = plugin.attr("context_type");
  // obj may be a task or a job, so both identifiers are probed and whichever is present is sent.
  // An object with neither gives a record without task_id and job_id.
  py::object taskid = attr_or(obj, "taskid");
  if (truthy(taskid)) rec["task_id"] = taskid;
  py::object uid = attr_or(obj, "uid");
  if (truthy(uid)) rec["job_id"] = uid;
  py::object logfile = attr_or(plugin, "logfile");
  // A plugin without a log file of its own is recorded against the current task log, so the
  // opening record has a logfile entry in either case.
  rec["logfile"] = truthy(logfile) ? logfile : tasklog_file();
  py::object client = self.attr("client");
  if (truthy(client)) client.attr("start_plugin")(**rec);
  // Set even when there is no client to send to, so the flag tells that start was called, not that
  // a record reached the server.
  self.attr("started") = true;
}

// Unlike start, this sends a logfile only when the plugin has its own and does not fall back to
// the task log. A result is sent only when the plugin holds errors; otherwise the record closes
// with no result named by this side.
void plugin_reporter_stop(py::object self) {
  py::object plugin = self.attr("plugin");
  py::dict rec;
  py::object logfile = attr_or(plugin, "logfile");
  if (truthy(logfile)) rec["logfile"] = logfile;
  py::object errors = plugin.attr("get_errors")();
  if (truthy(errors))
    rec["result"] = own("Errored").attr("clone")(py::arg("reason") = "Caught error in Plugin",
                                                 py::arg("data") = errors);
  py::object client = self.attr("client");
  if (truthy(client)) client.attr("stop_plugin")(**rec);
  self.attr("started") = false;
}

py::object plugin_reporter_report(py::object self, py::object name, py::args, py::kwargs kwargs) {
  // The context supplies these two itself. Without the check the copy loop below would let a
  // caller's value silently replace the context's, for example sending the section to another
  // client.
  for (const char* k : {"client", "passx_on_fail"})
    if (kwargs.contains(k))
      throw py::type_error(std::string("report() got multiple values for keyword argument '") +
                           k + "'");
  py::dict kw;
  kw["name"] = name;
  kw["client"] = self.attr("client");
  kw["passx_on_fail"] = self.attr("passx_on_fail");
  // The remaining keywords, such as suppress or type_, pass through to plugin_context_init, which
  // rejects unknown ones. Extra positional arguments to report are dropped.
  for (auto item : kwargs) kw[item.first] = item.second;
  return own("VXPluginContext")(**kw);
}

// Serves as the child method of both the plugin context and the section context. Passing `self` as
// parent is what builds the chain of nested sections, through which an inner section can find
// values of its enclosing contexts.
py::object section_child(py::object self, py::object section) {
  return own("VXPluginSectionReporter")(section, py::arg("parent") = self);
}

void build_plugin_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXPluginReporter", py::make_tuple(m.attr("ContextReporter")));
  py::object cls = b.cls();
  b.doc("Records one stage run of one plugin; started only when the stage fails or the plugin "
        "starts it itself.");
  b.def("__init__",
        [cls](py::object self, py::args args, py::kwargs kwargs) {
          plugin_reporter_init(cls, self, args, kwargs);
        },
        "(self, *args, plugin, obj, **kwargs)");
  b.def_classmethod("report_func", &plugin_report_func, "(cls, name, suppress=None, type_=None)",
                    "", py::arg("name"), py::arg("suppress") = py::none(),
                    py::arg("type_") = py::none());
  b.def("start", &plugin_reporter_start, "(self)", "Opens the plugin's record.");
  b.def("stop", &plugin_reporter_stop, "(self)",
        "Closes the plugin's record, Errored when the plugin holds errors.");
  b.def("report", &plugin_reporter_report, "(self, name, *args, **kwargs)",
        "A with-block section named `name`.", py::arg("name"));
  b.def("child", &section_child, "(self, section)", "", py::arg("section"));
}

// ---------------------------------------------------------------- plugin section context

void add_name_and_description(py::dict& rec, py::handle section) {
  // Missing or empty values leave the key out instead of sending an empty text. Both start and
  // stop call this, so a name or description changed while the section ran is sent again with its
  // new value.
  for (const char* k : {"name", "description"}) {
    py::object v = attr_or(section, k);
    if (truthy(v)) rec[k] = py::str(v);
  }
}

void section_reporter_start(py::object self) {
  py::object section = self.attr("section");
  py::object source = section.attr("source");
  py::dict rec;
  rec["id"] = py::str(section.attr("uid"));
  py::dict xref;
  xref["file"] = source.attr("name");
  xref["line"] = source.attr("location");
  rec["xref"] = xref;
  // The record's type is the section's Python class name, so renaming a section class changes what
  // is reported.
  rec["type"] = py::type::of(section).attr("__name__");
  add_name_and_description(rec, section);
  py::object mine = attr_or(section, "logfile");
  // Storing the section's own log file on the context makes it the value that this section and the
  // sections nested in it find; without one, nothing is stored and the lookup below goes outwards.
  if (truthy(mine)) self.attr("logfile") = mine;
  // Own value, else the nearest enclosing context's.
  py::object logfile = attr_or(self, "logfile");
  if (truthy(logfile)) rec["logfile"] = logfile;
  self.attr("client").attr("start_section")(**rec);
}

// The three exception arguments are accepted but not used: the outcome comes from the section
// object alone. If the section has a result attribute it is sent even when it is None; if it has
// none, the key is left out.
void section_reporter_stop(py::object self, py::object, py::object, py::object) {
  py::object section = self.attr("section");
  py::dict rec;
  rec["id"] = py::str(section.attr("uid"));
  if (py::hasattr(section, "result")) rec["result"] = section.attr("result");
  add_name_and_description(rec, section);
  self.attr("client").attr("stop_section")(**rec);
}

void build_section_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXPluginSectionReporter", py::make_tuple(m.attr("ContextReporter")));
  py::object cls = b.cls();
  b.doc("Records one section that a plugin stage reports; sections nest.");
  b.def("__init__",
        [cls](py::object self, py::object section, py::args args, py::kwargs kwargs) {
          super_of(cls, self).attr("__init__")(*args, **kwargs);
          self.attr("section") = section;
        },
        "(self, section, *args, **kwargs)", "", py::arg("section"));
  b.def("start", &section_reporter_start, "(self)");
  b.def("stop", &section_reporter_stop, "(self, type_=None, val=None, tb=None)", "",
        py::arg("type_") = py::none(), py::arg("val") = py::none(), py::arg("tb") = py::none());
  b.def("child", &section_child, "(self, section)", "", py::arg("section"));
}

// ---------------------------------------------------------------- with-block section

void set_result(py::object self, const char* kind, py::object reason, py::object data) {
  // The data of a result is either None or a mapping, so any other value is wrapped: data=5
  // becomes {"value": 5}, while {"a": 1} and None are passed on unchanged. An empty list is
  // wrapped too, because the test is for None and not for truth.
  if (!data.is_none() && !py::isinstance<py::dict>(data)) {
    py::dict wrapped;
    wrapped["value"] = data;
    data = wrapped;
  }
  // Only stored here; nothing is sent until plugin_context_exit runs. A later call in the same
  // block replaces the earlier result, and an exception leaving the block replaces both.
  self.attr("result") = own(kind).attr("clone")(reason, py::arg("data") = data);
}

// The kind of a result value; none for a value that is no result.
std::optional<core::Result> result_kind(py::handle value) {
  if (!pyhelp::is_instance(value, uses::TestResult.get())) return std::nullopt;
  // The cast is direct, so the numeric codes of the Python results and the values of core::Result
  // must stay in step.
  return static_cast<core::Result>(value.attr("code").cast<int>());
}

void plugin_context_init(py::object self, py::object name, py::object client, py::object suppress,
                         py::object passx_on_fail, py::object type_) {
  self.attr("name") = name;
  self.attr("client") = client;
  self.attr("suppress") = suppress;
  self.attr("type") = type_;
  // None means that the block has not decided its result yet. plugin_context_exit tests for it
  // before it falls back to Passed.
  self.attr("result") = py::none();
  self.attr("passx_on_fail") = passx_on_fail;
}

py::object plugin_context_enter(py::object self) {
  py::dict rec;
  // The section's name doubles as its id in the opening record; the closing record sends no id at
  // all.
  rec["id"] = self.attr("name");
  rec["type"] = self.attr("type");
  rec["logfile"] = tasklog_file();
  self.attr("client").attr("start_section")(**rec);
  return self;
}

py::object plugin_context_exit(py::object self, py::object exc_type, py::object exc_value,
                               py::object) {
  py::object client = self.attr("client");
  // An exception takes precedence over a result set inside the block. A ValueError with the text
  // "bad port" gives the reason "ValueError: bad port"; when there is no exception value, the
  // reason is the class name alone.
  if (truthy(exc_type)) {
    std::string reason = py::str(exc_type.attr("__name__"));
    if (truthy(exc_value)) reason += ": " + std::string(py::str(exc_value));
    self.attr("result") = own("Errored").attr("clone")(reason);
  } else if (self.attr("result").is_none()) {
    // With no exception and no result set here, the client is asked whether the open section
    // already holds one. If it does, self.result stays None and the closing record omits the key,
    // so no Passed is sent over the held result. For example, a held Failed gives an empty record.
    py::object held = client.attr("get_section")().attr("get")("result");
    if (held.is_none()) self.attr("result") = own("Passed");
  }
  py::dict rec;
  py::object result = self.attr("result");
  if (!result.is_none()) {
    // The check comes last so that it covers a result set in the block as well as the Errored made
    // from an exception. The result attribute is updated too, so code that reads it after the
    // block sees the same value that was sent.
    if (core::closes_passx(result_kind(result), truthy(self.attr("passx_on_fail")))) {
      result = own("Passx");
      self.attr("result") = result;
    }
    rec["result"] = result;
  }
  client.attr("stop_section")(**rec);
  // Python swallows the exception when __exit__ returns a true value. With the default of False
  // the section is recorded as Errored and the exception still reaches the caller.
  return self.attr("suppress");
}

void build_plugin_context(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXPluginContext");
  b.doc("A named section around a block of a plugin stage; leaving the block decides its result.");
  b.def("__init__", &plugin_context_init,
        "(self, name, client, suppress=False, passx_on_fail=False, type_='PluginSection')", "",
        py::arg("name"), py::arg("client"), py::arg("suppress") = false,
        py::arg("passx_on_fail") = false, py::arg("type_") = "PluginSection");
  b.def("__enter__", &plugin_context_enter, "(self)");
  b.def("__exit__", &plugin_context_exit, "(self, exc_type, exc_value, exc_tb)", "",
        py::arg("exc_type"), py::arg("exc_value"), py::arg("exc_tb"));
  // Pairs a method name with the name of the result it sets. The result is kept as a name, so
  // set_result looks it up in the module's namespace on each call.
  struct Kind {
    const char* method;
    const char* result;
  };
  for (Kind k : {Kind{"errored", "Errored"}, Kind{"failed", "Failed"}, Kind{"skipped", "Skipped"}}) {
    // The method outlives this loop, so the lambda captures this pointer by value; it points to a
    // string literal, which stays valid for the whole program. A reference to k would dangle.
    const char* result = k.result;
    b.def(k.method,
          [result](py::object self, py::object reason, py::object data) {
            set_result(self, result, reason, data);
          },
          "(self, reason=None, data=None)", "", py::arg("reason") = py::none(),
          py::arg("data") = py::none());
  }
}

// ---------------------------------------------------------------- job context

void add_job_fields(py::dict& rec, py::handle job) {
  // Reads from the job, not from the reporter, so job_reporter_start must have copied the fields
  // first. Unset fields are left out of the record. The closing record reads them again and so
  // picks up changes made to the job during the run.
  for (const char* f : kJobFields) {
    py::object v = job.attr(f);
    if (truthy(v)) rec[f] = v;
  }
}

py::dict testsuite_start_record(py::object self, py::object job) {
  RunView rt = RunView::of(self);
  py::object name = job.attr("name");
  py::object suite_name = job.attr("suite_name");
  py::object env = rt.object().attr("env");
  py::dict rec;
  rec["job_type"] = job.attr("job_type");
  rec["name"] = name;
  rec["id"] = job.attr("uid");
  // The suite name falls back to the job's name: a job "smoke" with an empty suite_name is
  // recorded with "smoke" in both places.
  rec["suite_name"] = truthy(suite_name) ? suite_name : name;
  rec["cli"] = env.attr("argv").attr("all");
  rec["jobfile"] = job.attr("file");
  rec["jobfile_hash"] = job.attr("file_hash");
  rec["vornikpath"] = pyhelp::imp("sys").attr("prefix");
  rec["vornikversion"] = own("vornik_version");
  rec["host"] = env.attr("host").attr("name");
  rec["submitter"] = self.attr("submitter");
  rec["user"] = pyhelp::imp("getpass").attr("getuser")();
  // No zip is made with no_archive: the record names none.
  py::object dossier = rt.object().attr("dossier");
  // The archive's name is read only when an archive is made. The casts give both branches of the
  // conditional one type, which C++ requires.
  rec["archivefile"] = truthy(attr_or(dossier, "no_archive"))
                           ? py::object(py::none())
                           : py::object(dossier.attr("archive_file"));
  py::object testbed = job.attr("testbed_file");
  if (truthy(testbed)) rec["testbed"] = testbed;
  add_job_fields(rec, job);
  py::object source_id = self.attr("source_id");
  // The source id comes from the reporter side because it is not one of the fields copied to the
  // job; only the opening record carries it.
  if (truthy(source_id)) rec["source_id"] = source_id;
  // Git information is collected unless the configuration turns it off. The lookup needs
  // job.file_hash, which job_reporter_start sets before it builds this record. An empty answer
  // leaves xref out.
  if (truthy(own("configuration").attr("get")(own("REPORT_GIT_INFO"), true))) {
    py::object xref = own("get_git_info")(job.attr("file"), job.attr("file_hash"));
    if (truthy(xref)) rec["xref"] = xref;
  }
  return rec;
}

void job_reporter_start(py::object self, py::object job) {
  self.attr("job") = job;
  // The copy is unconditional: a value already on the job is overwritten, even by None. It must
  // come before testsuite_start_record, which reads these fields and the file hash back from the
  // job.
  for (const char* f : kJobFields) job.attr(f) = self.attr(f);
  job.attr("file_hash") = own("source_hash")(job.attr("file"));
  py::dict rec = testsuite_start_record(self, job);
  self.attr("client").attr("start_testsuite")(**rec);
}

// The request id and backend the run was started for, as the pair get_request_id returns.
py::list request_pair() {
  py::list values = py::list(own("get_request_id")());
  // The checks come before the caller indexes the pair and raise the errors of a Python two-name
  // assignment: a single value gives "expected 2, got 1".
  if (values.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " +
                          std::to_string(values.size()) + ")");
  if (values.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  return values;
}

// Needs a preceding start, which sets the job attribute. The request id, backend and suite id are
// sent as extras while the suite is still open, and only then is it closed.
void job_reporter_stop(py::object self) {
  py::object job = self.attr("job");
  RunView rt = RunView::of(self);
  py::object client = self.attr("client");
  py::dict rec;
  rec["name"] = job.attr("name");
  rec["num_tasks"] = rt.tasks().attr("count");
  add_job_fields(rec, job);
  // The opening record puts the testbed file under this key; here it is the name of the job's
  // testbed object, when it has one.
  py::object testbed = attr_or(job, "testbed");
  if (truthy(testbed)) {
    py::object tb_name = attr_or(testbed, "name");
    if (truthy(tb_name)) rec["testbed"] = tb_name;
  }
  py::list pair = request_pair();
  client.attr("add_testsuite_extra")(py::arg("request_id") = pair[0], py::arg("backend") = pair[1]);
  py::object suite_id =
      own("get_suite_id")(py::arg("jobfile") = job.attr("file"), py::arg("runtime") = rt.object());
  client.attr("add_testsuite_extra")(py::arg("suite_id") = suite_id);
  // Whatever stops the suite record from closing, close everything still open.
  py::object exc = pyhelp::attempt([&] { client.attr("stop_testsuite")(**rec); }, pyhelp::Keep::all)
                       .error;
  // The failure is logged and not raised again, so the cleanup of open contexts and the reset of
  // the job below still take place.
  if (!exc.is_none()) {
    pyglue::log_exception(own.logger(), "Problem stopping testsuite... Stopping all contexts.", exc);
    client.attr("stop_open_contexts")();
  }
  // Drops the reference to the finished job, so this context does not keep it alive and the next
  // start begins without one.
  self.attr("job") = py::none();
}

void build_job_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXJobReporter", py::make_tuple(m.attr("ContextReporter")));
  b.doc("Brackets the job file's run as one test suite on the report server.");
  b.def("start", &job_reporter_start, "(self, job)", "Opens the test suite of `job`.",
        py::arg("job"));
  b.def("stop", &job_reporter_stop, "(self)", "Sends the suite's extras and closes its test suite.");
  // Returning None tells the caller that there is no nested context, in contrast to the plugin and
  // section contexts, which return a new one.
  b.def("child", [](py::object) { return py::none(); }, "(self)", "The job context nests nothing.");
}

// The names the module imports at load (a user or a test replaces them here).
void bind_imports(py::module_& m) {
  pyhelp::bind(m, {uses::configuration, uses::ReportServer, uses::ReportClient, uses::Explorer});
  // Bound by hand because its name in this module differs from its name in vornik.info.
  m.attr("vornik_version") = uses::version.get();
  pyhelp::bind(m, {uses::source_hash, uses::get_git_info, uses::load_dict_from_cli, uses::Passed,
                   uses::Passx, uses::Errored, uses::Failed, uses::Skipped,
                   uses::managed_handlers, uses::report_func, uses::Reporter,
                   uses::ContextReporter, uses::get_suite_id, uses::get_request_id});
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(vx, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  // Must run before the builders below: they take Reporter and ContextReporter from the module as
  // base classes. Those are read once, so replacing either name later does not change classes
  // already built, while names read through own at call time can be replaced at any moment.
  bind_imports(m);
  // This and REPORT_GIT_INFO hold configuration keys, not settings. reporter_init and
  // testsuite_start_record read them from the module on each use, so they must stay defined under
  // these names.
  m.attr("XML_CONFIG") = "report.xml";
  m.attr("MAX_WAIT_TIME_DEFAULT_SECS") = 3;
  m.attr("MAX_WAIT_TIME") = "interaction.max_wait_time";
  m.attr("REPORT_GIT_INFO") = "report.git_info";
  m.attr("log") = own.logger();
  // The builders can run in any order, since none of these classes derives from another and they
  // find each other by name only when called.
  build_reporter(m);
  build_plugin_reporter(m);
  build_section_reporter(m);
  build_plugin_context(m);
  build_job_reporter(m);
}
