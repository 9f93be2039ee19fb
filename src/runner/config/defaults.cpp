// The default plugin and component tables, as the YAML text the run-time reads at start-up.
#include <string>

#include "pyglue/pyglue.hpp"

namespace {

// Turns two constant tables, plugins and components, into one YAML text while the module is
// imported, and publishes it as a Python string. A plugin or component is added by adding a row;
// build_text walks the rows in table order and needs no change.
struct PluginEntry {
  const char* name;
  int order;
  const char* module;
};

// In text order, which is also ascending order.
const PluginEntry kPlugins[] = {
    {"LogWarnings", 10, "vornik.jobrig.plugins.logs"},
    {"DossierSymlinkPlugin", 20, "vornik.jobrig.plugins.dossier"},
    {"CopyJobfileToDossier", 30, "vornik.jobrig.plugins.debug"},
    {"CopyManifestFileToDossier", 31, "vornik.jobrig.plugins.debug"},
    {"LiveviewPlugin", 35, "vornik.jobrig.plugins.logs"},
    {"JobLogPlugin", 40, "vornik.jobrig.plugins.logs"},
    {"TaskLogPlugin", 50, "vornik.jobrig.plugins.logs"},
    {"ArchiveConfigPlugin", 55, "vornik.jobrig.plugins.debug"},
    {"TestbedPlugin", 60, "vornik.jobrig.plugins.testbed"},
    {"EnvironmentDebugPlugin", 70, "vornik.jobrig.plugins.debug"},
    {"PurgoPlugin", 90, "vornik.jobrig.plugins.purgo"},
    {"TaskResultsPlugin", 100, "vornik.jobrig.plugins.dossier"},
    {"RerunPlugin", 110, "vornik.jobrig.plugins.rerun"},
    {"RetryPlugin", 115, "vornik.jobrig.plugins.retry"},
    {"TestxmlPlugin", 120, "vornik.jobrig.plugins.testxml"},
    {"PagetrailPlugin", 130, "vornik.jobrig.plugins.pagetrail"},
    {"ReplayPlugin", 140, "vornik.jobrig.plugins.replay"},
    {"TipsPlugin", 150, "vornik.jobrig.plugins.tips"},
};

// Each row pairs the key under "components:" with the dotted path written as its class.
const char* const kComponents[][2] = {
    {"dossier", "vornik.jobrig.dossier.Dossier"},
    {"reporter", "vornik.jobrig.reporter.vx.VXReporter"},
    {"mailbot", "vornik.jobrig.email.MailBot"},
    {"job", "vornik.jobrig.job.Job"},
};

// YAML nests by indentation, so names get four spaces and their fields eight. The first row gives
// "    LogWarnings:", then "        order: 10", "        enabled: True" and the module line.
std::string build_text() {
  std::string t = "\nplugins:\n";
  for (const auto& p : kPlugins) {
    // The std::string conversion is needed: two plain C strings cannot be joined with +.
    t += "    " + std::string(p.name) + ":\n";
    t += "        order: " + std::to_string(p.order) + "\n";
    t += "        enabled: True\n";
    t += "        module: " + std::string(p.module) + "\n";
  }
  t += "components:\n";
  for (const auto& c : kComponents) {
    t += "    " + std::string(c[0]) + ":\n";
    t += "        class: " + std::string(c[1]) + "\n";
  }
  return t;
}

}  // namespace

PYGLUE_MODULE(defaults, m) {
  pyglue::module_setup(m);
  m.attr("DEFAULT_CONFIGURATION") = py::str(build_text());
}
