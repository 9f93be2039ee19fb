// The default result reporter: the report server and its client for the whole run, the job
// context, the plugin-stage and plugin-section contexts and the with-block plugin section.
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

constexpr const char* kModule = "vornik.jobrig.reporter.vx";

py::handle g_log;  // the module logger, for the life of the process

// Names the module imports are looked up in its own dictionary at use, so they can be replaced.
py::object M(const char* name) { return pyglue::late(kModule, name); }

using pyhelp::truthy;

py::object opt_attr(py::handle obj, const char* name) { return pyhelp::attr_or(obj, name); }

using pyhelp::from_import;

py::object tasklog_file() { return M("managed_handlers").attr("tasklog").attr("logfile"); }

py::object super_of(py::handle cls, py::handle self) {
  return pyglue::builtins_attr("super")(cls, self);
}

// ---------------------------------------------------------------- reporter component

const char* const kFields[] = {"image", "release", "branch", "component", "label", "meta",
                               "source_id"};

struct Option {
  const char* legacy;
  const char* current;
  const char* dest;
  const char* help;
};

const char* const kMetaHelp =
    "Specify some meta information as a dict. Supports a JSON string, a base64 encoded string, "
    "a URL, a file path, or an individual (\"=\" separated) key=value pair. Can be used multiple "
    "times in one command.";

const Option kOptions[] = {
    {"-image", "--image", "image", "Specify the image under test"},
    {"-release", "--release", "release", "Specify the release being tested"},
    {"-branch", "--branch", "branch", "Specify the branch being tested"},
    {"-component", "--component", "component", "Specify the component being tested"},
    {"-label", "--label", "label", "Specify the label being tested"},
    {"-meta", "--meta", "meta", kMetaHelp},
    {"-source_id", "--source-id", "source_id",
     "CYNDER source - eg. https://cynder.example.com/api/sources/1042"},
    {"-no_xml_report", "--no-xml-report", "no_xml_report", "Disable generation of the XML Report"},
};

void build_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXReporter", py::make_tuple(m.attr("Reporter")));
  py::object cls = b.cls();
  b.doc("The run's reporter: the local report server and the one report client of the run.");

  b.def_classmethod(
      "configure_parser",
      [cls](py::object klass, py::object parser, py::object legacy_cli) {
        py::object group = super_of(cls, klass).attr("configure_parser")(parser, legacy_cli);
        bool legacy = truthy(legacy_cli);
        for (const Option& o : kOptions) {
          const char* form = legacy ? o.legacy : o.current;
          std::string dest = o.dest;
          if (dest == "no_xml_report") {
            group.attr("add_argument")(form, py::arg("dest") = o.dest,
                                       py::arg("action") = "store_true",
                                       py::arg("default") = false, py::arg("help") = o.help);
          } else if (dest == "meta") {
            group.attr("add_argument")(form, py::arg("dest") = o.dest,
                                       py::arg("action") = "append", py::arg("default") = py::none(),
                                       py::arg("metavar") = "", py::arg("help") = o.help);
          } else {
            group.attr("add_argument")(form, py::arg("dest") = o.dest,
                                       py::arg("default") = py::none(), py::arg("metavar") = "",
                                       py::arg("help") = o.help);
          }
        }
        return group;
      },
      "(cls, parser, legacy_cli=True)", "Adds the reporter options to the reporter's group.",
      py::arg("parser"), py::arg("legacy_cli") = true);

  b.def("__init__",
        [cls](py::object self, py::args args, py::kwargs kwargs) {
          py::dict given;
          for (const char* f : kFields) {
            given[f] = kwargs.contains(f) ? kwargs.attr("pop")(f) : py::none();
          }
          super_of(cls, self).attr("__init__")(*args, **kwargs);
          py::object run_args = self.attr("runtime").attr("args");
          for (const char* f : kFields) {
            py::object v = given[f];
            self.attr(f) = truthy(v) ? v : run_args.attr(f);
          }
          // A meta keyword is taken as it is; the option's texts are read into one mapping.
          if (!truthy(given["meta"]) && truthy(run_args.attr("meta")))
            self.attr("meta") = M("load_dict_from_cli")(run_args.attr("meta"));
          py::object xml = M("configuration").attr("get")(M("XML_CONFIG"), true);
          self.attr("generate_xml") = xml;
          if (truthy(run_args.attr("no_xml_report"))) self.attr("generate_xml") = false;
          self.attr("server") = py::none();
          self.attr("client") = py::none();
        },
        "(self, *args, image=None, release=None, branch=None, component=None, label=None, "
        "meta=None, source_id=None, **kwargs)");

  b.def("start",
        [](py::object self) {
          py::handle(g_log).attr("debug")("Creating instance to Reporter Server");
          py::object server =
              M("ReportServer")(py::arg("runtimedir") = self.attr("runtime").attr("directory"));
          self.attr("server") = server;
          // A server lost mid-run is replaced by one that replays its journal; the run says so
          // once in the log and at the top of the report mail.
          py::object runtime = self.attr("runtime");
          server.attr("on_lost") = py::cpp_function([runtime](py::object why) {
            std::string text = "The report server was lost mid-run (" +
                               py::str(why).cast<std::string>() +
                               "); a fresh server took over from its journal. Tasks running at "
                               "the loss may have lost records.";
            py::handle(g_log).attr("error")("%s", text);
            py::object report = pyhelp::attr_or(runtime, "mail_report", py::none());
            if (!report.is_none()) {
              py::object err = pyhelp::attempt([&] {
                report.attr("contents").attr("insert")("!!! Report Server Lost !!!", text, 0);
              }).error;
              if (!err.is_none())
                pyglue::log_exception(g_log, "Error when recording the lost report server:", err);
            }
          });
          server.attr("start_server")();
          self.attr("socketpath") = server.attr("_socketpath");
          py::object client = M("ReportClient")(py::arg("socketpath") = self.attr("socketpath"));
          self.attr("client") = client;
          client.attr("connect")();
          client.attr("enable_forked")();
        },
        "(self)", "Starts the report server in the dossier directory and connects the client.");

  b.def("stop",
        [](py::object self) {
          py::object client = self.attr("client");
          client.attr("generate_report")();
          if (truthy(self.attr("generate_xml"))) {
            py::object exc = pyhelp::attempt([&] { client.attr("generate_xml")(); }).error;
            if (!exc.is_none()) pyglue::log_exception(g_log, "Error when generating XML:", exc);
          }
          client.attr("disable_forked")();
          client.attr("close")();
          self.attr("server").attr("stop_server")();
        },
        "(self)", "Generates the reports, closes the client and stops the server.");

  b.def("details",
        [](py::object self) -> py::object {
          py::object client = self.attr("client");
          if (client.is_none()) return py::none();
          return M("Explorer")(client);
        },
        "(self)", "The run's result tree; None before start.");

  b.def("plugin",
        [](py::object self, py::object plugin, py::object obj) {
          return M("VXPluginReporter")(py::arg("parent") = self, py::arg("plugin") = plugin,
                                       py::arg("obj") = obj);
        },
        "(self, plugin, obj)", "A new context for one stage run of `plugin` for `obj`.",
        py::arg("plugin"), py::arg("obj"));

  b.def("child", [](py::object self) { return M("VXJobReporter")(py::arg("parent") = self); },
        "(self)", "The job context.");
}

// ---------------------------------------------------------------- plugin context

void build_plugin_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXPluginReporter", py::make_tuple(m.attr("ContextReporter")));
  py::object cls = b.cls();
  b.doc("Records one stage run of one plugin; started only when the stage fails or the plugin "
        "starts it itself.");

  b.def("__init__",
        [cls](py::object self, py::args args, py::kwargs kwargs) {
          for (const char* k : {"plugin", "obj"})
            if (!kwargs.contains(k))
              throw py::type_error(std::string("VXPluginReporter() missing required "
                                               "keyword-only argument: '") + k + "'");
          py::object plugin = kwargs.attr("pop")("plugin");
          py::object obj = kwargs.attr("pop")("obj");
          super_of(cls, self).attr("__init__")(*args, **kwargs);
          self.attr("plugin") = plugin;
          self.attr("obj") = obj;
          self.attr("passx_on_fail") =
              M("configuration").attr("get")("reporter.plugin.passx_on_fail");
          self.attr("started") = false;
        },
        "(self, *args, plugin, obj, **kwargs)");

  b.def_classmethod("report_func",
                    [](py::object, py::object name, py::object suppress, py::object type_) {
                      return M("report_func")(name, suppress, type_);
                    },
                    "(cls, name, suppress=None, type_=None)", "", py::arg("name"),
                    py::arg("suppress") = py::none(), py::arg("type_") = py::none());

  b.def("start",
        [](py::object self) {
          py::object plugin = self.attr("plugin");
          py::object obj = self.attr("obj");
          py::dict rec;
          rec["id"] = py::str(plugin.attr("uid"));
          rec["name"] = plugin.attr("name");
          rec["type"] = plugin.attr("context_type");
          py::object taskid = opt_attr(obj, "taskid");
          if (truthy(taskid)) rec["task_id"] = taskid;
          py::object uid = opt_attr(obj, "uid");
          if (truthy(uid)) rec["job_id"] = uid;
          py::object logfile = opt_attr(plugin, "logfile");
          rec["logfile"] = truthy(logfile) ? logfile : tasklog_file();
          py::object client = self.attr("client");
          if (truthy(client)) client.attr("start_plugin")(**rec);
          self.attr("started") = true;
        },
        "(self)", "Opens the plugin's record.");

  b.def("stop",
        [](py::object self) {
          py::object plugin = self.attr("plugin");
          py::dict rec;
          py::object logfile = opt_attr(plugin, "logfile");
          if (truthy(logfile)) rec["logfile"] = logfile;
          py::object errors = plugin.attr("get_errors")();
          if (truthy(errors))
            rec["result"] = M("Errored").attr("clone")(py::arg("reason") = "Caught error in Plugin",
                                                       py::arg("data") = errors);
          py::object client = self.attr("client");
          if (truthy(client)) client.attr("stop_plugin")(**rec);
          self.attr("started") = false;
        },
        "(self)", "Closes the plugin's record, Errored when the plugin holds errors.");

  b.def("report",
        [](py::object self, py::object name, py::args, py::kwargs kwargs) {
          for (const char* k : {"client", "passx_on_fail"})
            if (kwargs.contains(k))
              throw py::type_error(std::string("report() got multiple values for keyword "
                                               "argument '") + k + "'");
          py::dict kw;
          kw["name"] = name;
          kw["client"] = self.attr("client");
          kw["passx_on_fail"] = self.attr("passx_on_fail");
          for (auto item : kwargs) kw[item.first] = item.second;
          return M("VXPluginContext")(**kw);
        },
        "(self, name, *args, **kwargs)", "A with-block section named `name`.", py::arg("name"));

  b.def("child",
        [](py::object self, py::object section) {
          return M("VXPluginSectionReporter")(section, py::arg("parent") = self);
        },
        "(self, section)", "", py::arg("section"));
}

// ---------------------------------------------------------------- plugin section context

void add_name_and_description(py::dict& rec, py::handle section) {
  for (const char* k : {"name", "description"}) {
    py::object v = opt_attr(section, k);
    if (truthy(v)) rec[k] = py::str(v);
  }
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

  b.def("start",
        [](py::object self) {
          py::object section = self.attr("section");
          py::object source = section.attr("source");
          py::dict rec;
          rec["id"] = py::str(section.attr("uid"));
          py::dict xref;
          xref["file"] = source.attr("name");
          xref["line"] = source.attr("location");
          rec["xref"] = xref;
          rec["type"] = py::type::of(section).attr("__name__");
          add_name_and_description(rec, section);
          py::object own = opt_attr(section, "logfile");
          if (truthy(own)) self.attr("logfile") = own;
          // Own value, else the nearest enclosing context's.
          py::object logfile = opt_attr(self, "logfile");
          if (truthy(logfile)) rec["logfile"] = logfile;
          self.attr("client").attr("start_section")(**rec);
        },
        "(self)");

  b.def("stop",
        [](py::object self, py::object, py::object, py::object) {
          py::object section = self.attr("section");
          py::dict rec;
          rec["id"] = py::str(section.attr("uid"));
          if (py::hasattr(section, "result")) rec["result"] = section.attr("result");
          add_name_and_description(rec, section);
          self.attr("client").attr("stop_section")(**rec);
        },
        "(self, type_=None, val=None, tb=None)", "", py::arg("type_") = py::none(),
        py::arg("val") = py::none(), py::arg("tb") = py::none());

  b.def("child",
        [](py::object self, py::object section) {
          return M("VXPluginSectionReporter")(section, py::arg("parent") = self);
        },
        "(self, section)", "", py::arg("section"));
}

// ---------------------------------------------------------------- with-block section

void set_result(py::object self, const char* kind, py::object reason, py::object data) {
  if (!data.is_none() && !py::isinstance<py::dict>(data)) {
    py::dict wrapped;
    wrapped["value"] = data;
    data = wrapped;
  }
  self.attr("result") = M(kind).attr("clone")(reason, py::arg("data") = data);
}

void build_plugin_context(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXPluginContext");
  b.doc("A named section around a block of a plugin stage; leaving the block decides its result.");

  b.def("__init__",
        [](py::object self, py::object name, py::object client, py::object suppress,
           py::object passx_on_fail, py::object type_) {
          self.attr("name") = name;
          self.attr("client") = client;
          self.attr("suppress") = suppress;
          self.attr("type") = type_;
          self.attr("result") = py::none();
          self.attr("passx_on_fail") = passx_on_fail;
        },
        "(self, name, client, suppress=False, passx_on_fail=False, type_='PluginSection')", "",
        py::arg("name"), py::arg("client"), py::arg("suppress") = false,
        py::arg("passx_on_fail") = false, py::arg("type_") = "PluginSection");

  b.def("__enter__",
        [](py::object self) {
          py::dict rec;
          rec["id"] = self.attr("name");
          rec["type"] = self.attr("type");
          rec["logfile"] = tasklog_file();
          self.attr("client").attr("start_section")(**rec);
          return self;
        },
        "(self)");

  b.def("__exit__",
        [](py::object self, py::object exc_type, py::object exc_value, py::object) {
          py::object client = self.attr("client");
          if (truthy(exc_type)) {
            std::string reason = py::str(exc_type.attr("__name__"));
            if (truthy(exc_value)) reason += ": " + std::string(py::str(exc_value));
            self.attr("result") = M("Errored").attr("clone")(reason);
          } else if (self.attr("result").is_none()) {
            py::object held = client.attr("get_section")().attr("get")("result");
            if (held.is_none()) self.attr("result") = M("Passed");
          }
          py::dict rec;
          py::object result = self.attr("result");
          if (!result.is_none()) {
            if (truthy(self.attr("passx_on_fail")) && result.not_equal(M("Passed")) &&
                result.not_equal(M("Skipped"))) {
              result = M("Passx");
              self.attr("result") = result;
            }
            rec["result"] = result;
          }
          client.attr("stop_section")(**rec);
          return self.attr("suppress");
        },
        "(self, exc_type, exc_value, exc_tb)", "", py::arg("exc_type"), py::arg("exc_value"),
        py::arg("exc_tb"));

  struct Kind {
    const char* method;
    const char* result;
  };
  for (Kind k : {Kind{"errored", "Errored"}, Kind{"failed", "Failed"}, Kind{"skipped", "Skipped"}}) {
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

void build_job_reporter(py::module_& m) {
  pyglue::ClassBuilder b(m, "VXJobReporter", py::make_tuple(m.attr("ContextReporter")));
  b.doc("Brackets the job file's run as one test suite on the report server.");

  b.def("start",
        [](py::object self, py::object job) {
          self.attr("job") = job;
          for (const char* f : {"image", "release", "branch", "component", "label", "meta"})
            job.attr(f) = self.attr(f);
          py::object file = job.attr("file");
          job.attr("file_hash") = M("source_hash")(file);
          py::object runtime = self.attr("runtime");
          py::object name = job.attr("name");
          py::object suite_name = job.attr("suite_name");

          py::dict rec;
          rec["job_type"] = job.attr("job_type");
          rec["name"] = name;
          rec["id"] = job.attr("uid");
          rec["suite_name"] = truthy(suite_name) ? suite_name : name;
          rec["cli"] = runtime.attr("env").attr("argv").attr("all");
          rec["jobfile"] = file;
          rec["jobfile_hash"] = job.attr("file_hash");
          rec["vornikpath"] = py::module_::import("sys").attr("prefix");
          rec["vornikversion"] = M("vornik_version");
          rec["host"] = runtime.attr("env").attr("host").attr("name");
          rec["submitter"] = self.attr("submitter");
          rec["user"] = py::module_::import("getpass").attr("getuser")();
          // No zip is made with no_archive: the record names none.
          py::object dossier = runtime.attr("dossier");
          rec["archivefile"] = truthy(opt_attr(dossier, "no_archive"))
                                   ? py::object(py::none())
                                   : py::object(dossier.attr("archive_file"));
          py::object testbed = job.attr("testbed_file");
          if (truthy(testbed)) rec["testbed"] = testbed;
          for (const char* f : {"image", "release", "branch", "component", "label", "meta"}) {
            py::object v = job.attr(f);
            if (truthy(v)) rec[f] = v;
          }
          py::object source_id = self.attr("source_id");
          if (truthy(source_id)) rec["source_id"] = source_id;
          if (truthy(M("configuration").attr("get")(M("REPORT_GIT_INFO"), true))) {
            py::object xref = M("get_git_info")(file, job.attr("file_hash"));
            if (truthy(xref)) rec["xref"] = xref;
          }
          self.attr("client").attr("start_testsuite")(**rec);
        },
        "(self, job)", "Opens the test suite of `job`.", py::arg("job"));

  b.def("stop",
        [](py::object self) {
          py::object job = self.attr("job");
          py::object runtime = self.attr("runtime");
          py::object client = self.attr("client");
          py::dict rec;
          rec["name"] = job.attr("name");
          rec["num_tasks"] = runtime.attr("tasks").attr("count");
          for (const char* f : {"image", "release", "branch", "component", "label", "meta"}) {
            py::object v = job.attr(f);
            if (truthy(v)) rec[f] = v;
          }
          py::object testbed = opt_attr(job, "testbed");
          if (truthy(testbed)) {
            py::object tb_name = opt_attr(testbed, "name");
            if (truthy(tb_name)) rec["testbed"] = tb_name;
          }

          py::object pair = M("get_request_id")();
          py::list values = py::list(pair);
          if (values.size() != 2) {
            if (values.size() < 2)
              throw py::value_error("not enough values to unpack (expected 2, got " +
                                    std::to_string(values.size()) + ")");
            throw py::value_error("too many values to unpack (expected 2)");
          }
          client.attr("add_testsuite_extra")(py::arg("request_id") = values[0],
                                             py::arg("backend") = values[1]);
          py::object suite_id =
              M("get_suite_id")(py::arg("jobfile") = job.attr("file"), py::arg("runtime") = runtime);
          client.attr("add_testsuite_extra")(py::arg("suite_id") = suite_id);

          // Whatever stops the suite record from closing, close everything still open.
          try {
            client.attr("stop_testsuite")(**rec);
          } catch (py::error_already_set& e) {
            py::object exc = e.value();
            if (e.trace() && exc.attr("__traceback__").is_none())
              PyException_SetTraceback(exc.ptr(), e.trace().ptr());
            pyglue::log_exception(g_log, "Problem stopping testsuite... Stopping all contexts.",
                                  exc);
            client.attr("stop_open_contexts")();
          }
          self.attr("job") = py::none();
        },
        "(self)", "Sends the suite's extras and closes its test suite.");

  b.def("child", [](py::object) { return py::none(); }, "(self)", "The job context nests nothing.");
}

void import_names(py::module_& m) {
  m.attr("configuration") = from_import("vornik.configuration", "configuration");
  for (const char* n : {"ReportServer", "ReportClient", "Explorer"})
    m.attr(n) = from_import("vornik.reporter", n);
  m.attr("vornik_version") = from_import("vornik.info", "__version__");
  for (const char* n : {"source_hash", "get_git_info"})
    m.attr(n) = from_import("vornik.reporter.utils", n);
  m.attr("load_dict_from_cli") = from_import("vornik.cli.utils", "load_dict_from_cli");
  for (const char* n : {"Passed", "Passx", "Errored", "Failed", "Skipped"})
    m.attr(n) = from_import("vornik.results", n);
  m.attr("managed_handlers") = from_import("vornik.log", "managed_handlers");
  m.attr("report_func") = from_import("vornik.jobrig.reporter", "report_func");
  m.attr("Reporter") = from_import("vornik.jobrig.reporter.base", "Reporter");
  m.attr("ContextReporter") = from_import("vornik.jobrig.reporter.context", "ContextReporter");
  for (const char* n : {"get_suite_id", "get_request_id"})
    m.attr(n) = from_import("vornik.jobrig.utils", n);
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(vx, m) {
  using namespace runner;
  pyglue::module_setup(m);
  import_names(m);
  m.attr("XML_CONFIG") = "report.xml";
  m.attr("MAX_WAIT_TIME_DEFAULT_SECS") = 3;
  m.attr("MAX_WAIT_TIME") = "interaction.max_wait_time";
  m.attr("REPORT_GIT_INFO") = "report.git_info";
  g_log = pyglue::keep(pyglue::logger(kModule));
  m.attr("log") = py::reinterpret_borrow<py::object>(g_log);
  build_reporter(m);
  build_plugin_reporter(m);
  build_section_reporter(m);
  build_plugin_context(m);
  build_job_reporter(m);
}
