// General helpers: the clock and the installed packages.
#include "framework/fwglue.hpp"

PYGLUE_MODULE(utils, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(
      m, "get_time", []() { return imp("datetime").attr("datetime").attr("now")(); }, "()",
      "The current local time.");
  pyglue::def(
      m, "get_pip_pkgs",
      []() {
        py::list out;
        py::object dists = imp("importlib.metadata").attr("distributions")();
        for (auto d : dists) {
          py::dict rec;
          py::object meta = d.attr("metadata");
          rec["name"] = py::str(meta.attr("get")("Name", ""));
          rec["version"] = py::str(d.attr("version"));
          py::object loc = d.attr("locate_file")("");
          rec["path"] = py::str("(") + py::str(loc) + py::str(")");
          out.append(rec);
        }
        return out;
      },
      "()", "The installed packages: mappings with name, version and path.");
}
