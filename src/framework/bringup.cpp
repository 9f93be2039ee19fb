// Dynamic topology bring-up. Entering the context "brings up" the logical testbed: every device
// marked `logical: true` gets an actual name (logical name, "-", the task id or "job"), and the
// resulting topology is written into the dossier directory as a testbed file, which
// `topology_config` names. No device is started; up and down are logged.
#include <string>

#include "framework/fwglue.hpp"
#include "framework/topology/sources.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Dumper{"vornik.utils.yaml", "Dumper"};
}  // namespace uses

constexpr const char* kModule = "vornik.bringup";
pyhelp::Own own(kModule, kModule);

namespace src = sources;

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Keyword arguments that are not known here raise no error and remain readable in `kwargs`; known
// ones that are absent become None or their default. The outputs that a later enter fills in start
// out empty.
void bringup_init(py::object self, py::kwargs kwargs) {
  py::dict given(kwargs);
  // The default covers only an absent key. A key passed as None comes back as None, which is why
  // the settings below are tested for None again.
  auto get = [&](const char* key, py::object dflt = py::none()) -> py::object {
    return given.contains(key) ? py::object(given[key]) : dflt;
  };
  self.attr("kwargs") = given;
  for (const char* key : {"taskid", "testbed_file", "logical_testbed_file", "dossier_dir",
                          "clean_config", "cli_args"})
    self.attr(key) = get(key);
  // Flags are stored as real booleans, whatever kind of value was passed.
  self.attr("skip_teardown") = py::bool_(truthy(get("skip_teardown", py::bool_(false))));
  self.attr("debug") = py::bool_(truthy(get("debug", py::bool_(false))));
  self.attr("jobrig") = py::bool_(truthy(get("jobrig", py::bool_(false))));
  py::object settings = get("bringup_clean_config", py::dict());
  if (settings.is_none()) settings = py::dict();
  if (!py::isinstance<py::dict>(settings)) {
    throw py::type_error("bringup_clean_config must be a mapping, got " + src::repr(settings));
  }
  self.attr("bringup_clean_config") = settings;
  if (!truthy(self.attr("logical_testbed_file")))
    throw py::value_error("BringUp needs a logical_testbed_file");
  if (!truthy(self.attr("dossier_dir"))) throw py::value_error("BringUp needs a dossier_dir");
  // These four describe the state of the bring-up: enter sets them, and `up` being false makes an
  // exit without an enter do nothing.
  self.attr("topology_config") = py::none();
  self.attr("output_clean_config") = py::none();
  self.attr("devices") = py::dict();  // logical name -> actual name, once up
  self.attr("up") = py::bool_(false);
}

// A name fit for a file name: the task id may come from a user.
std::string file_safe(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  // Both names mean directories, so they can't stand as a file name.
  if (out == "." || out == "..") out = "_";
  return out;
}

// The devices of the logical testbed under their actual names; `names` gets logical -> actual.
py::dict actual_devices(py::object given, const std::string& logical, const std::string& tag,
                        py::dict names) {
  // `names` refers to the caller's own Python dict, so what is added here is visible to enter
  // after the return.
  py::dict devices;
  if (given.is_none()) return devices;
  if (!py::isinstance<py::dict>(given))
    throw py::value_error("logical testbed file " + logical + ": 'devices' must be a mapping");
  for (auto item : py::reinterpret_borrow<py::dict>(given)) {
    // Converting an existing dict shares it instead of copying it, so the edits below reach the
    // topology passed in. That topology must therefore be a private copy, as enter makes it.
    py::dict entry = item.second.is_none()
                         ? py::dict()
                         : py::dict(py::reinterpret_borrow<py::object>(item.second));
    py::object dev = py::reinterpret_borrow<py::object>(item.first);
    if (truthy(entry.attr("get")("logical", false))) {
      // The marker is removed because the entry now stands for an actual device, and the written
      // testbed file should not call it logical.
      entry.attr("pop")("logical");
      // The logical name survives as the alias, so the device can still be found under it; an
      // alias given in the file is kept.
      if (!entry.contains("alias")) entry["alias"] = dev;
      // Logical device "R1" becomes "R1-Task-1" for task "Task-1" and "R1-job" without a task.
      py::str actual(text(dev) + "-" + tag);
      names[dev] = actual;
      dev = actual;
    }
    // This happens when the file holds an actual device "R1-job" beside a logical "R1" and the tag
    // is "job". Without the test, one entry would silently replace the other.
    if (devices.contains(dev)) {
      throw py::value_error("logical testbed file " + logical + ": device " + text(dev) +
                            " would be there twice after the bring-up");
    }
    devices[dev] = entry;
  }
  return devices;
}

// Keys are written in insertion order and in block style, so the file follows the order of the
// logical testbed.
void write_topology(py::object path, py::dict topology) {
  pyhelp::with_file(pyhelp::open_text(path, "w", "utf-8"), [&](py::object f) {
    imp("yaml").attr("dump")(topology, f, py::arg("Dumper") = uses::Dumper.get(),
                             py::arg("default_flow_style") = false, py::arg("sort_keys") = false);
  });
}

// A just-in-time clean configuration may come with the bring-up settings (`jit_clean`), its
// device keys logical names: handed back under the actual names.
py::object jit_clean_config(py::object self, py::dict names) {
  py::object jit = self.attr("bringup_clean_config").attr("get")("jit_clean");
  if (!truthy(jit)) return py::none();
  if (!py::isinstance<py::dict>(jit)) throw py::type_error("jit_clean must be a mapping");
  // The renaming works on a copy, so the settings kept on the object still have the logical names.
  py::dict out = src::deepcopy(jit);
  if (out.contains("devices") && py::isinstance<py::dict>(out["devices"])) {
    py::dict renamed;
    for (auto item : py::reinterpret_borrow<py::dict>(out["devices"])) {
      // A key that is no logical device, such as one already under its actual name, stays as it
      // is.
      py::object key = names.contains(item.first) ? py::object(names[item.first])
                                                  : py::reinterpret_borrow<py::object>(item.first);
      renamed[key] = item.second;
    }
    out["devices"] = renamed;
  }
  return out;
}

// Loads the logical testbed, renames its devices, writes the result and only then records it on
// the object. An exception on the way leaves `devices`, `topology_config` and `up` as they were,
// so after a failed first enter an exit finds nothing to tear down.
py::object enter(py::object self) {
  std::string logical = text(imp("os").attr("fspath")(self.attr("logical_testbed_file")));
  // Names and entries are changed below, so the work is done on a copy of the loaded mapping.
  py::dict topology = src::deepcopy(src::load_mapping(logical, "logical testbed file"));
  py::object taskid = self.attr("taskid");
  std::string tag = truthy(taskid) ? text(taskid) : "job";
  py::dict head;
  if (topology.contains("testbed") && py::isinstance<py::dict>(topology["testbed"]))
    head = topology["testbed"];
  // A testbed named "lab" becomes "lab-Task-1" for task "Task-1"; one without a name and without a
  // task becomes "dynamic-job".
  std::string name = head.contains("name") && truthy(head["name"]) ? text(head["name"]) : "dynamic";
  head["name"] = name + "-" + tag;
  topology["testbed"] = head;

  py::dict names;
  // An absent `devices` section becomes an empty mapping. The call also fills `names`, which the
  // clean configuration below needs.
  topology["devices"] = actual_devices(topology.attr("get")("devices"), logical, tag, names);

  // Only the file name uses the cleaned task id; testbed and device names carry it unchanged. Task
  // "a/b" writes "testbed_a_b.dynamic.yaml", and no task writes "testbed.dynamic.yaml".
  std::string suffix = truthy(taskid) ? "_" + file_safe(text(taskid)) : "";
  py::object path =
      imp("os.path").attr("join")(self.attr("dossier_dir"), "testbed" + suffix + ".dynamic.yaml");
  write_topology(path, topology);

  py::object jit = jit_clean_config(self, names);
  if (!jit.is_none()) self.attr("output_clean_config") = jit;
  self.attr("devices") = names;
  self.attr("topology_config") = path;
  // Set after the file is written and the other results are stored, since exit_ relies on
  // `topology_config` once this is true.
  self.attr("up") = py::bool_(true);
  own.logger().attr("info")("Dynamic topology %s is up (devices %s); topology written to %s",
                            head["name"], names, path);
  return self;
}

void set_skip_teardown(py::object self) { self.attr("skip_teardown") = py::bool_(true); }

// Each path returns False, so an exception raised inside the with block goes on to the caller.
py::object exit_(py::object self, py::object, py::object, py::object) {
  if (!truthy(self.attr("up"))) {
    own.logger().attr("debug")("No dynamic topology to tear down");
    return py::bool_(false);
  }
  py::object name = imp("os.path").attr("basename")(self.attr("topology_config"));
  // `up` stays true on this path, because the topology is meant to outlive the context.
  if (truthy(self.attr("skip_teardown"))) {
    own.logger().attr("info")("Leaving the dynamic topology of %s up: teardown skipped", name);
    return py::bool_(false);
  }
  // Tearing down only clears the flag and logs; the written testbed file, `topology_config` and
  // `devices` stay for later readers.
  self.attr("up") = py::bool_(false);
  own.logger().attr("info")("Dynamic topology of %s torn down", name);
  return py::bool_(false);
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(bringup, m) {
  using namespace framework;
  pyglue::module_setup(m);
  own.bind(m);
  pyglue::ClassBuilder b(m, "BringUp", py::tuple(), py::object(), py::dict(), kModule);
  b.doc("A dynamic topology brought up from a logical testbed for the life of the context.");
  b.def("__init__", bringup_init, "(self, **kwargs)");
  b.def("__enter__", enter, "(self)");
  // The defaults let the method be called by hand without exception details.
  b.def("__exit__", exit_, "(self, exc_type=None, exc_value=None, traceback=None)", "",
        py::arg("exc_type") = py::none(), py::arg("exc_value") = py::none(),
        py::arg("traceback") = py::none());
  b.def("set_skip_teardown", set_skip_teardown, "(self)",
        "A later exit leaves the topology up.");
}
