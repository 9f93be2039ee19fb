// The clean engine. No device is touched here: cleaning a device records, on the device object
// (`clean_history`) and on the engine (`history`), what each cleaner would do, and logs it.
#include <string>

#include "framework/fwglue.hpp"
#include "framework/topology/sources.hpp"

// Framework names this file uses: none beyond the topology helpers it includes.

namespace framework {
namespace {

// Keeps a list of cleaner definitions and matches them against devices by name. The constructor
// checks the definitions; update_testbed puts clean data on the devices, and has to run before a
// cleaning that should see it. clean_testbed wraps all devices in one group and hands it to clean,
// which passes each device to clean_device, where the records are made.
constexpr const char* kModule = "vornik.purgo.engine";

// The second argument makes logger() fetch the logger by this name instead of reading a `logger`
// attribute of the module.
pyhelp::Own own(kModule, kModule);

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

void engine_init(py::object self, py::object cleaners, py::object debug, py::object reporter) {
  // A list passed in is kept as the same object, not copied, so later changes by the caller reach
  // the engine; other iterables become a new list.
  py::list defs = cleaners.is_none() ? py::list() : py::list(cleaners);
  for (auto def : defs) {
    if (!py::isinstance<py::dict>(def)) {
      throw py::type_error("a cleaner definition must be a mapping, got " + sources::repr(def));
    }
    // A missing key reads as None and passes. A bare string is rejected here, since `contains` on
    // it would later match parts of device names.
    for (const char* key : {"devices", "steps"}) {
      py::object v = def.attr("get")(key);
      if (!v.is_none() && !py::isinstance<py::list>(v)) {
        throw py::type_error(std::string("a cleaner's '") + key + "' must be a list, got " +
                             sources::repr(v));
      }
    }
  }
  self.attr("cleaners") = defs;
  self.attr("debug") = py::bool_(truthy(debug));
  self.attr("reporter") = reporter;
  self.attr("history") = py::list();
}

// Calls cls rather than a fixed type, so a subclass builds its own kind and the definitions pass
// through the checks of __init__.
py::object from_cleandefs(py::object cls, py::args cleandefs, py::object debug_,
                          py::object reporter) {
  return cls(py::list(cleandefs), py::arg("debug") = debug_, py::arg("reporter") = reporter);
}

// Replaces a device's whole `clean` value without merging. A name the testbed lacks is skipped
// with a debug message, so the remaining devices still get their data.
void update_testbed(py::object, py::object testbed, py::kwargs devices) {
  py::dict known = testbed.attr("devices");
  for (auto item : devices) {
    if (!known.contains(item.first)) {
      own.logger().attr("debug")("No testbed device %s for its clean data", item.first);
      continue;
    }
    py::setattr(known[item.first], "clean", item.second);
  }
}

py::object log_of(py::object lcl_logger) {
  return lcl_logger.is_none() ? own.logger() : lcl_logger;
}

void clean_device(py::object self, py::object device, py::object task, py::object log) {
  py::object device_name = device.attr("name");
  std::string name = text(device_name);
  // None when there is no task or it has no taskid.
  py::object taskid = task.is_none() ? py::object(py::none()) : attr_or(task, "taskid");
  py::object clean = attr_or(device, "clean", py::dict());
  // Clean data that is not a dict counts as having no images.
  py::object images = py::isinstance<py::dict>(clean) ? clean.attr("get")("images", py::list())
                                                      : py::object(py::list());
  py::list cleaners = self.attr("cleaners");
  bool any = false;
  for (size_t i = 0; i < py::len(cleaners); ++i) {
    py::dict def = cleaners[i];
    py::object targets = def.attr("get")("devices");
    // No `devices` key means the cleaner takes every device, while an empty list matches none. The
    // name must equal an entry exactly.
    if (!targets.is_none() && !targets.contains(device_name)) continue;
    any = true;
    py::object steps = def.attr("get")("steps", py::make_tuple("clean"));
    py::dict record;
    record["device"] = device_name;
    // The position in the full list, skipped cleaners included: if only the second of two applies,
    // the record holds 1.
    record["cleaner"] = py::int_(i);
    record["steps"] = py::list(steps);
    // Copied for each record, so later edits of the device's clean data leave the history as it
    // was.
    record["images"] = sources::deepcopy(images);
    record["task"] = taskid;
    // Created at the first match only, so a device no cleaner applied to may lack the attribute;
    // repeated cleanings add to it.
    if (!py::hasattr(device, "clean_history")) device.attr("clean_history") = py::list();
    device.attr("clean_history").cast<py::list>().append(record);
    // The same dict object sits in both histories, so a change made through one shows in the
    // other.
    self.attr("history").cast<py::list>().append(record);
    log.attr("info")("Cleaning device %s: cleaner %s, steps %s, images %s", name, i,
                     record["steps"], record["images"]);
  }
  if (!any) log.attr("info")("No cleaner applies to device %s", name);
}

// Expects groups of devices, not a flat list. A device found in two groups is recorded twice, and
// an exception ends the run with the earlier records kept.
void clean(py::object self, py::object devices, py::object task, py::object lcl_logger) {
  py::object log = log_of(lcl_logger);
  for (auto group : devices) {
    for (auto device : group)
      clean_device(self, py::reinterpret_borrow<py::object>(device), task, log);
  }
}

void clean_testbed(py::object self, py::object testbed, py::object task, py::object lcl_logger) {
  py::list all(testbed.attr("devices").attr("values")());
  py::list groups;
  groups.append(all);
  clean(self, groups, task, lcl_logger);
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(engine, m) {
  using namespace framework;
  pyglue::module_setup(m);
  own.bind(m);
  pyglue::ClassBuilder b(m, "PurgoEngine", py::tuple(), py::object(), py::dict(), kModule);
  b.doc(
      "Cleans testbed devices with the cleaner definitions of a clean configuration "
      "(recorded and logged, never applied to a device).");
  b.def("__init__", engine_init, "(self, cleaners=None, debug=False, reporter=None)", "",
        py::arg("cleaners") = py::none(), py::arg("debug") = false,
        py::arg("reporter") = py::none());
  b.def_classmethod("from_cleandefs", from_cleandefs,
                    "(cls, *cleandefs, debug_=False, reporter=None)",
                    "An engine for the given cleaner definitions.", py::arg("debug_") = false,
                    py::arg("reporter") = py::none());
  b.def_classmethod("update_testbed", update_testbed, "(cls, testbed, **devices)",
                    "Gives each named testbed device its clean data (its `clean`).");
  b.def("clean_testbed", clean_testbed, "(self, testbed, task=None, lcl_logger=None)",
        "Cleans every device of the testbed.", py::arg("testbed"), py::arg("task") = py::none(),
        py::arg("lcl_logger") = py::none());
  b.def("clean", clean, "(self, *, devices, task=None, lcl_logger=None)",
        "Cleans the device groups one after another, in order.", py::kw_only(), py::arg("devices"),
        py::arg("task") = py::none(), py::arg("lcl_logger") = py::none());
}
