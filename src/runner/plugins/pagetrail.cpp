// The HTML log page: the run's result tree with every second-level section's log excerpt, as
// TaskLog.<job>.html in the dossier directory (and a copy where the option says).
#include <cstdio>
#include <string>

#include "core/excerpt.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"
#include "runner/plugins/excerpt_glue.hpp"
#include "runner/plugins/report_plugin.hpp"

// Framework names this file uses, looked up at each use (with BasePlugin and makedirs, bound
// by report_plugin.hpp).
namespace uses {
constexpr pyhelp::Name Passed{"vornik.results", "Passed"};
constexpr pyhelp::Name Failed{"vornik.results", "Failed"};
constexpr pyhelp::Name Errored{"vornik.results", "Errored"};
constexpr pyhelp::Name Aborted{"vornik.results", "Aborted"};
constexpr pyhelp::Name Blocked{"vornik.results", "Blocked"};
constexpr pyhelp::Name Skipped{"vornik.results", "Skipped"};
}  // namespace uses

namespace runner {
namespace {

constexpr const char* kTemplate = "log_view_template.html";
constexpr const char* kVersionKeys[] = {"swversion", "hwversion", "fwversion", "tstversion"};
constexpr long kLineHeight = 14;

pyhelp::Own own("vornik.jobrig.plugins.pagetrail", "vornik.jobrig.plugins.pagetrail");

using pyhelp::truthy;

py::object get_overall_result(py::object summary) {
  static const struct {
    const char* count;
    const pyhelp::Name& result;
  } kCounts[] = {{"failed", uses::Failed},
                 {"errored", uses::Errored},
                 {"aborted", uses::Aborted},
                 {"blocked", uses::Blocked},
                 {"skipped", uses::Skipped}};
  py::object result = uses::Passed.get();
  for (const auto& c : kCounts) {
    py::object count = summary.attr(c.count);
    if (!count.equal(py::int_(0))) result = result + c.result.get();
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

// A suite never closed (a server that went down) is dated by its start, else by today.
std::string page_date(py::handle ts) {
  py::object when = ts.attr("stoptime");
  if (when.is_none()) when = ts.attr("starttime");
  if (when.is_none()) when = py::module_::import("datetime").attr("datetime").attr("now")();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", when.attr("year").cast<long>(),
                when.attr("month").cast<long>(), when.attr("day").cast<long>());
  return buf;
}

// The version metadata of every top-level section, and the log excerpts of their children by
// fullid.
py::dict collect_logs(py::handle ts, const py::object& directory) {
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
  return logs;
}

py::dict page_info(py::object ts, py::dict logs) {
  py::object summary = ts.attr("summary");
  py::dict info;
  info["testsuite"] = ts;
  info["logs"] = logs;
  info["date"] = page_date(ts);
  info["overall_result"] = py::str(own("get_overall_result")(summary)).attr("upper")();
  info["total_pass"] = summary.attr("passed") + summary.attr("passx");
  info["total_fail"] = summary.attr("failed") + summary.attr("errored") + summary.attr("aborted") +
                       summary.attr("blocked");
  return info;
}

// Every value on the page (suite and section names, log text) is escaped for HTML.
py::object render_page(const py::dict& info) {
  py::object jinja2 = own("jinja2");
  py::object loader = jinja2.attr("PackageLoader")("vornik.jobrig", "templates");
  py::object env =
      jinja2.attr("Environment")(py::arg("loader") = loader, py::arg("autoescape") = true);
  env.attr("filters")["runtime_formatter"] = own("convert_seconds_to_hhmmss");
  return env.attr("get_template")(kTemplate).attr("render")(**info);
}

// The copy where the option names a directory (made when missing).
void copy_page(py::handle page, py::handle html_logs, py::handle name) {
  py::object path = py::module_::import("os").attr("path");
  py::object target = path.attr("join")(html_logs, name);
  py::object target_dir = path.attr("dirname")(target);
  if (!truthy(path.attr("exists")(target_dir))) own("makedirs")(target_dir);
  py::module_::import("shutil").attr("copyfile")(page, target);
}

void post_job(py::object self, py::object job) {
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object html_logs = rt.arg("html_logs");
  if (html_logs.is_none()) html_logs = py::bool_(true);
  self.attr("html_logs") = html_logs;
  if (!truthy(html_logs)) return;
  own.logger().attr("info")("Generating HTML report file");

  py::object ts = job.attr("details")();
  py::object directory = rt.directory();
  py::object text = render_page(page_info(ts, collect_logs(ts, directory)));

  py::object name = pyhelp::percent("TaskLog.%s.html", py::object(job.attr("name")));
  py::object page = py::module_::import("os").attr("path").attr("join")(directory, name);
  pyhelp::write_text(page, text);
  if (!html_logs.is(py::bool_(true))) copy_page(page, html_logs, name);
}

py::object configure_parser(py::object, py::object parser, bool legacy_cli) {
  return report_plugin::add_group(
      parser, "HTML Logging", legacy_cli,
      {{"-html_logs", "--html-logs", "html_logs",
        py::dict(py::arg("nargs") = "?", py::arg("metavar") = "DIR", py::arg("default") = false),
        py::str("Directory to generate HTML logs in addition to any existing log files. "
                "\nNote - will increase archive size due to log duplication.")}});
}

void build(py::module_& m) {
  report_plugin::define(
      m, own,
      {"PagetrailPlugin",
       "Writes the HTML log page TaskLog.<job>.html after the job when asked for.",
       &configure_parser, "Adds the group 'HTML Logging' with the page option.", &post_job,
       "Writes the HTML log page when asked for."});
}

// The page is made with the template engine: without it the module does not load. It is
// located now and imported at the first page, so a run without one does not pay for it.
void require_jinja2(py::module_& m) {
  if (py::module_::import("importlib.util").attr("find_spec")("jinja2").is_none()) {
    py::object err = pyglue::builtins_attr("ModuleNotFoundError")("No module named 'jinja2'",
                                                                  py::arg("name") = "jinja2");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
  }
  pyhelp::bind_lazily(m, {{"jinja2", "jinja2", nullptr}});
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(pagetrail, m) {
  using namespace runner;
  pyglue::module_setup(m);
  report_plugin::begin_module(m, own);
  require_jinja2(m);
  pyglue::def(m, "get_overall_result", &get_overall_result, "(summary)",
              "The run's result from the counts of a suite summary.", py::arg("summary"));
  pyglue::def(m, "convert_seconds_to_hhmmss", &convert_seconds_to_hhmmss, "(seconds)",
              "Duration text ([D day[s], ]H:MM:SS) of a number of seconds.", py::arg("seconds"));
  build(m);
}
