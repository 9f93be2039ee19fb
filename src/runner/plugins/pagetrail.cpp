// The HTML log page: the run's result tree with every second-level section's log excerpt, as
// TaskLog.<job>.html in the dossier directory (and a copy where the option says).
#include <cstdio>
#include <string>

#include "core/excerpt.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"
#include "runner/plugins/excerpt_glue.hpp"

namespace runner {
namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.pagetrail";
constexpr const char* kTemplate = "log_view_template.html";
constexpr const char* kVersionKeys[] = {"swversion", "hwversion", "fwversion", "tstversion"};
constexpr long kLineHeight = 14;

py::handle g_log;
py::handle g_module;

py::object module_name(const char* name) {
  return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

using pyhelp::truthy;

py::object get_overall_result(py::object summary) {
  py::object results = py::module_::import("vornik.results");
  static const char* const kCounts[][2] = {{"failed", "Failed"},   {"errored", "Errored"},
                                           {"aborted", "Aborted"}, {"blocked", "Blocked"},
                                           {"skipped", "Skipped"}};
  py::object result = results.attr("Passed");
  for (const auto& c : kCounts) {
    py::object count = summary.attr(c[0]);
    if (!count.equal(py::int_(0))) result = result + results.attr(c[1]);
  }
  return result;
}

// The interpreter's own duration text (days, H:MM:SS), without the fraction of a second.
std::string convert_seconds_to_hhmmss(py::object seconds) {
  if (seconds.is_none()) return "";  // a record never closed has no run time
  py::object td = py::module_::import("datetime").attr("timedelta")(py::arg("seconds") = seconds);
  std::string text = py::str(td);
  return text.substr(0, text.find('.'));
}

// A record of the tree is a mapping whose keys are also attributes; a field set here must be
// readable both ways.
bool has_field(const py::object& record, const char* name) {
  if (PyDict_Check(record.ptr())) return py::reinterpret_borrow<py::dict>(record).contains(name);
  return py::hasattr(record, name);
}

void set_field(const py::object& record, const char* name, const py::object& value) {
  if (PyDict_Check(record.ptr()))
    record[py::str(name)] = value;
  else
    py::setattr(record, name, value);
}

py::object version_metadata(const py::object& record) {
  py::object extra = record.attr("extra");
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  if (!py::isinstance(extra, mapping))
    throw py::type_error("the extra of section " + std::string(py::repr(record.attr("name"))) +
                         " is not a mapping: " + std::string(py::repr(extra)));
  py::dict meta;
  for (const char* key : kVersionKeys)
    if (truthy(extra.attr("__contains__")(key))) meta[key] = extra[key];
  return meta;
}

// One section's excerpt into the entry of its fullid: position, length, and nothing else read.
void read_excerpt(const py::object& directory, const py::object& section, py::dict& logs) {
  py::object where = section.attr("logs");
  py::object file = where["file"];
  // A section never closed has no length of its own: its log runs to the end of the file.
  py::object begin = where.attr("get")("begin", 0);
  py::object size = where.attr("get")("size", -1);
  if (size.is_none()) size = py::int_(-1);
  py::object path = py::module_::import("os").attr("path").attr("join")(directory, file);
  py::object data = excerpt::read_text(path, begin, size);
  py::object fullid = section.attr("fullid");
  py::object entry = logs.attr("setdefault")(fullid, py::dict());
  std::string text = py::str(data);
  entry["data"] = data;
  entry["height"] =
      py::int_((static_cast<long>(core::excerpt::line_feeds(text)) + 2) * kLineHeight);
}

std::string page_date(py::object stoptime) {
  // A suite never closed (a server that went down) is dated by its start, else by today.
  if (stoptime.is_none()) stoptime = py::module_::import("datetime").attr("datetime").attr("now")();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", stoptime.attr("year").cast<long>(),
                stoptime.attr("month").cast<long>(), stoptime.attr("day").cast<long>());
  return buf;
}

void post_job(py::object self, py::object job) {
  py::object runtime = self.attr("runtime");
  py::object html_logs = runtime.attr("args").attr("html_logs");
  if (html_logs.is_none()) html_logs = py::bool_(true);
  self.attr("html_logs") = html_logs;
  if (!truthy(html_logs)) return;
  py::handle(g_log).attr("info")("Generating HTML report file");

  py::object ts = job.attr("details")();
  py::object directory = runtime.attr("directory");
  py::dict logs;
  for (py::handle task : ts.attr("tasks")) {
    for (py::handle top_h : task.attr("sections")) {
      py::object top = py::reinterpret_borrow<py::object>(top_h);
      py::object meta = version_metadata(top);
      if (py::len(meta) > 0) set_field(top, "metadata", meta);
      for (py::handle child_h : top.attr("sections")) {
        py::object child = py::reinterpret_borrow<py::object>(child_h);
        if (has_field(child, "logs")) read_excerpt(directory, child, logs);
      }
    }
  }

  py::object summary = ts.attr("summary");
  py::dict page_info;
  page_info["testsuite"] = ts;
  page_info["logs"] = logs;
  py::object stoptime = ts.attr("stoptime");
  page_info["date"] = page_date(stoptime.is_none() ? ts.attr("starttime") : stoptime);
  page_info["overall_result"] =
      py::str(module_name("get_overall_result")(summary)).attr("upper")();
  page_info["total_pass"] = summary.attr("passed") + summary.attr("passx");
  page_info["total_fail"] = summary.attr("failed") + summary.attr("errored") +
                            summary.attr("aborted") + summary.attr("blocked");

  // Every value on the page (suite and section names, log text) is escaped for HTML.
  py::object jinja2 = module_name("jinja2");
  py::object loader = jinja2.attr("PackageLoader")("vornik.jobrig", "templates");
  py::object env = jinja2.attr("Environment")(py::arg("loader") = loader,
                                              py::arg("autoescape") = true);
  env.attr("filters")["runtime_formatter"] = module_name("convert_seconds_to_hhmmss");
  py::object text = env.attr("get_template")(kTemplate).attr("render")(**page_info);

  py::object join = py::module_::import("os").attr("path").attr("join");
  py::object name = py::str("TaskLog.%s.html").attr("__mod__")(job.attr("name"));
  py::object page = join(directory, name);
  py::object fh = pyglue::builtins_attr("open")(page, "w");
  try {
    fh.attr("write")(text);
  } catch (...) {
    pyhelp::attempt([&] { fh.attr("close")(); });
    throw;
  }
  fh.attr("close")();

  if (html_logs.is(py::bool_(true))) return;
  py::object target = join(html_logs, name);
  py::object target_dir = py::module_::import("os").attr("path").attr("dirname")(target);
  if (!truthy(py::module_::import("os").attr("path").attr("exists")(target_dir)))
    module_name("makedirs")(target_dir);
  py::module_::import("shutil").attr("copyfile")(page, target);
}

py::object configure_parser(py::object, py::object parser, bool legacy_cli) {
  py::object group = parser.attr("add_argument_group")("HTML Logging");
  group.attr("add_argument")(
      legacy_cli ? "-html_logs" : "--html-logs", py::arg("nargs") = "?",
      py::arg("metavar") = "DIR", py::arg("dest") = "html_logs", py::arg("default") = false,
      py::arg("help") = "Directory to generate HTML logs in addition to any existing log files. "
                        "\nNote - will increase archive size due to log duplication.");
  return parser;
}

void build(py::module_& m) {
  py::object base = py::module_::import("vornik.jobrig.plugins.bases").attr("BasePlugin");
  m.attr("BasePlugin") = base;
  pyglue::ClassBuilder b(m, "PagetrailPlugin", py::make_tuple(base));
  b.doc("Writes the HTML log page TaskLog.<job>.html after the job when asked for.");
  b.def_classmethod("configure_parser", &configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the group 'HTML Logging' with the page option.", py::arg("parser"),
                    py::arg("legacy_cli") = true);
  b.def("post_job", &post_job, "(self, job)", "Writes the HTML log page when asked for.",
        py::arg("job"));
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(pagetrail, m) {
  pyglue::module_setup(m);
  runner::g_module = pyglue::keep(py::reinterpret_borrow<py::object>(m));
  runner::g_log = pyglue::keep(pyglue::logger(runner::kModule));
  m.attr("log") = py::reinterpret_borrow<py::object>(runner::g_log);
  // The page is made with the template engine: without it the module does not load. It is
  // located now and imported at the first page, so a run without one does not pay for it.
  if (py::module_::import("importlib.util").attr("find_spec")("jinja2").is_none()) {
    py::object err = pyglue::builtins_attr("ModuleNotFoundError")(
        "No module named 'jinja2'", py::arg("name") = "jinja2");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
  }
  pyhelp::bind_lazily(m, {{"jinja2", "jinja2", nullptr}});
  m.attr("makedirs") = py::module_::import("vornik.jobrig.utils").attr("makedirs");
  pyglue::def(m, "get_overall_result", &runner::get_overall_result, "(summary)",
              "The run's result from the counts of a suite summary.", py::arg("summary"));
  pyglue::def(m, "convert_seconds_to_hhmmss", &runner::convert_seconds_to_hhmmss, "(seconds)",
              "Duration text ([D day[s], ]H:MM:SS) of a number of seconds.", py::arg("seconds"));
  runner::build(m);
}
