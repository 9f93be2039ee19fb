// General helpers: the clock and the installed packages.
#include "framework/fwglue.hpp"

namespace {

// The first header `name` (any case) of a package's metadata text, as the mail parser gives it
// (folded lines kept with their line end); none when the header block has none.
py::object header(const std::string& text, const std::string& name) {
  std::size_t pos = 0;
  std::string found;
  bool have = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // the header block ends
    if (line[0] == ' ' || line[0] == '\t') {
      if (have) found += "\n" + line;
      continue;
    }
    if (have) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) break;  // no header: the parser ends the block here too
    std::string key = line.substr(0, colon);
    if (key.size() != name.size() ||
        !std::equal(key.begin(), key.end(), name.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      continue;
    std::size_t v = line.find_first_not_of(" \t", colon + 1);
    found = v == std::string::npos ? "" : line.substr(v);
    have = true;
  }
  if (!have) return py::none();
  return py::str(found);
}

}  // namespace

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
          // Only two headers are wanted: read from the metadata text directly, not through
          // the mail parser, which cost a whole run tens of milliseconds.
          py::object text = py::none();
          for (const char* file : {"METADATA", "PKG-INFO", ""}) {
            text = d.attr("read_text")(file);
            if (pyhelp::truthy(text)) break;
          }
          std::string body = text.is_none() ? std::string() : text.cast<std::string>();
          py::object name = header(body, "Name"), version = header(body, "Version");
          rec["name"] = name.is_none() ? py::str("") : py::str(name);
          rec["version"] = py::str(version);
          py::object loc = d.attr("locate_file")("");
          rec["path"] = py::str("(") + py::str(loc) + py::str(")");
          out.append(rec);
        }
        return out;
      },
      "()", "The installed packages: mappings with name, version and path.");
}
