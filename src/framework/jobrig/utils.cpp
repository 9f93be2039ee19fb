// Run-time helpers: traceback text, directories, request and suite ids, downloads.
#include <cctype>
#include <cstdlib>

#include "framework/fwglue.hpp"

namespace framework {
namespace {

std::string filter_exception(py::object type, py::object value, py::object tb) {
  py::list lines = imp("traceback").attr("format_exception")(type, value, tb);
  return py::str("").attr("join")(lines).cast<std::string>();
}

py::object makedirs(py::args parts) {
  if (py::len(parts) == 0) throw py::type_error("makedirs() needs a directory path");
  py::object os = imp("os");
  py::object path = os.attr("path").attr("join")(*parts);
  os.attr("makedirs")(path, py::arg("exist_ok") = true);
  return path;
}

// The first environment variable whose name holds "_REQUEST_ID" names the requesting backend.
py::tuple get_request_id() {
  py::object environ = imp("os").attr("environ");
  py::list names = imp("builtins").attr("sorted")(environ);
  for (auto n : names) {
    std::string name = n.cast<std::string>();
    auto pos = name.find("_REQUEST_ID");
    if (pos == std::string::npos) continue;
    std::string backend = name.substr(0, pos);
    for (auto& c : backend) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return py::make_tuple(environ[n], backend.empty() ? py::object(py::none()) : py::str(backend));
  }
  return py::make_tuple(py::none(), py::none());
}

// Stable across runs of the same job file under the same suite: the suite name and a short
// digest of the job file's absolute path.
py::object get_suite_id(py::object jobfile, py::object runtime) {
  py::object os = imp("os");
  std::string suite;
  py::object job = runtime.is_none() ? py::none() : attr_or(runtime, "job", py::none());
  if (truthy(job)) {
    py::object name = attr_or(job, "suite_name", py::none());
    if (truthy(name)) suite = py::str(name);
  }
  if (suite.empty()) {
    py::object name = run_arg(runtime, "suite_name");
    if (truthy(name)) suite = py::str(name);
  }
  if (jobfile.is_none()) return suite.empty() ? py::object(py::none()) : py::str(suite);
  py::object path = os.attr("path").attr("abspath")(os.attr("fspath")(jobfile));
  if (suite.empty()) {
    py::object stem =
        os.attr("path").attr("splitext")(os.attr("path").attr("basename")(path))[py::int_(0)];
    suite = py::str(stem);
  }
  py::object digest = imp("hashlib").attr("sha1")(path.attr("encode")("utf-8")).attr("hexdigest")();
  return py::str(suite + "-" + digest[py::slice(0, 12, 1)].cast<std::string>());
}

// Scheme, host and port: the origin a token was given for.
py::tuple origin(py::object url) {
  py::object parts = imp("urllib.parse").attr("urlsplit")(url);
  std::string scheme = py::str(parts.attr("scheme").attr("lower")());
  py::object port = parts.attr("port");
  if (port.is_none()) port = py::int_(scheme == "https" ? 443 : 80);
  return py::make_tuple(scheme, parts.attr("hostname"), port);
}

// A redirect keeps the token only on the origin it was given for: another host never sees it.
py::object redirect_request(py::object self, py::object req, py::object fp, py::object code,
                            py::object msg, py::object headers, py::object newurl) {
  py::object base = imp("urllib.request").attr("HTTPRedirectHandler");
  py::object next = base.attr("redirect_request")(self, req, fp, code, msg, headers, newurl);
  if (!next.is_none() && !origin(req.attr("full_url")).equal(origin(next.attr("full_url"))))
    next.attr("remove_header")("Authorization");
  return next;
}

// The redirect handler class, made at the first download: the web client is a costly import
// that most runs never use.
py::object token_redirect_handler() {
  py::object mod = imp("vornik.jobrig.utils");
  py::object cls = pyhelp::attr_or(mod, "_TokenRedirectHandler", py::none());
  if (!cls.is_none()) return cls;
  cls = imp("builtins").attr("type")(
      "_TokenRedirectHandler", py::make_tuple(imp("urllib.request").attr("HTTPRedirectHandler")),
      py::dict(py::arg("__module__") = "vornik.jobrig.utils"));
  cls.attr("redirect_request") = py::cpp_function(
      &redirect_request, py::name("redirect_request"), py::is_method(cls),
      py::doc("redirect_request(self, req, fp, code, msg, headers, newurl)\n--\n\n"));
  mod.attr("_TokenRedirectHandler") = cls;
  return cls;
}

// Fetches `url` into `filename` and returns its text (empty when nothing was served); only web
// addresses are accepted.
py::object download_file_contents(py::object url, py::object filename, py::object auth_token) {
  std::string u = py::str(url);
  py::object parsed = imp("urllib.parse").attr("urlsplit")(u);
  std::string scheme = py::str(parsed.attr("scheme"));
  if (scheme != "http" && scheme != "https") throw py::value_error("not a web address: " + u);
  py::object request = imp("urllib.request");
  py::dict headers;
  if (truthy(auth_token)) headers["Authorization"] = py::str("token ") + py::str(auth_token);
  py::object req = request.attr("Request")(u, py::arg("headers") = headers);
  py::object handler = token_redirect_handler()();
  py::object resp = request.attr("build_opener")(handler).attr("open")(req);
  py::object data = pyhelp::with_file(resp, [](py::object r) { return r.attr("read")(); });
  // The file gets the bytes as served: an archive must not pass through a text decoder.
  if (!filename.is_none()) {
    pyhelp::with_file(imp("builtins").attr("open")(filename, "wb"),
                      [&](py::object fh) { fh.attr("write")(data); });
  }
  return data.attr("decode")("utf-8", "replace");
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(utils, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(m, "filter_exception", &filter_exception, "(type, value, tb)",
              "The traceback text of an exception triple.", py::arg("type"), py::arg("value"),
              py::arg("tb"));
  pyglue::def(m, "makedirs", &makedirs, "(*parts)",
              "Creates the directory at the joined path, missing parents included; returns it.");
  pyglue::def(m, "get_request_id", &get_request_id, "()",
              "(request id, backend) from the first *_REQUEST_ID environment variable.");
  pyglue::def(m, "get_suite_id", &get_suite_id, "(jobfile=None, runtime=None)",
              "The suite id of a job file.", py::arg("jobfile") = py::none(),
              py::arg("runtime") = py::none());
  pyglue::def(m, "download_file_contents", &download_file_contents,
              "(url, filename=None, auth_token=None)",
              "Downloads a web address into a file and returns the text.", py::arg("url"),
              py::arg("filename") = py::none(), py::arg("auth_token") = py::none());
}
