// The topology loader: makes testbed objects from a testbed file (local or web), a mapping in
// the same layout, or a loader source naming a function that returns one.
#include <string>

#include "framework/fwglue.hpp"
#include "framework/topology/sources.hpp"

namespace framework {
namespace {

constexpr const char* kModule = "vornik.topology.loader";

namespace src = sources;

// Filled while the module is set up, before any Python call can reach the functions that read
// them.
py::handle g_testbed_cls, g_device_cls, g_api_cls;  // process lifetime

// Borrowing adds a reference of its own, so releasing the returned object leaves the one behind
// the handle intact.
py::object cls(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
bool is_dict(py::handle v) { return py::isinstance<py::dict>(v); }

// A mapping under `key` of `data`, none counting as empty; anything else is refused by name.
py::dict sub_mapping(py::dict data, const char* key, const std::string& where) {
  if (!data.contains(key) || data[key].is_none()) return py::dict();
  py::object v = data[key];
  if (!is_dict(v)) {
    throw py::value_error(where + ": '" + key + "' must be a mapping, got " + src::repr(v));
  }
  // This is the caller's mapping and not a copy; a change made through it shows in the data it
  // came from. An absent key gives a fresh dict with no such link.
  return py::reinterpret_borrow<py::dict>(v);
}

// One management entry (an interface address "ip/prefix" or a gateway address) or a list of
// them, as the interpreter's ipaddress objects.
py::object parse_addresses(py::handle value, bool interface, const std::string& where) {
  py::object ipaddress = imp("ipaddress");
  py::object make = ipaddress.attr(interface ? "ip_interface" : "ip_address");
  auto one = [&](py::handle v) -> py::object {
    try {
      return make(text(v));
    } catch (py::error_already_set& e) {
      // The errors ipaddress raises for bad addresses and masks are ValueErrors; anything else
      // passes through unchanged.
      if (!e.matches(PyExc_ValueError)) throw;
      throw py::value_error(where + ": " + src::repr(v) + " is not an " +
                            (interface ? "interface address" : "address"));
    }
  };
  // A list stays a list and a single entry stays single, so readers of `management` have to handle
  // both forms. One bad entry refuses the whole list.
  if (py::isinstance<py::list>(value)) {
    py::list out;
    for (auto v : value) out.append(one(v));
    return out;
  }
  return one(value);
}

py::dict parse_management(py::handle value, const std::string& where) {
  if (!is_dict(value)) {
    throw py::value_error(where + ": 'management' must be a mapping, got " + src::repr(value));
  }
  py::dict given = py::reinterpret_borrow<py::dict>(value);
  py::dict out;
  // Other keys under management are not carried into the result.
  for (const char* part : {"address", "gateway"}) {
    py::dict families = sub_mapping(given, part, where + " management");
    // sub_mapping gives an empty dict for an absent part and for one without a value. This test
    // tells them apart: the absent part gets no key, the empty one gets an empty mapping.
    if (!given.contains(part)) continue;
    py::dict parsed;
    for (auto item : families) {
      std::string family = text(item.first);
      if (family != "ipv4" && family != "ipv6") {
        throw py::value_error(where + " management " + part + ": unknown family '" + family +
                              "' (ipv4 or ipv6)");
      }
      // An address may carry a prefix and is parsed as an interface; a gateway is a bare address.
      parsed[item.first] = parse_addresses(item.second, std::string(part) == "address",
                                           where + " management " + part + " " + family);
    }
    out[part] = parsed;
  }
  return out;
}

void device_init(py::object self, py::object name, py::object data, py::object testbed) {
  std::string where = "device " + text(name);
  // A device listed in the file with nothing under it arrives as None and is valid, with every
  // setting at its default.
  if (data.is_none()) data = py::dict();
  if (!is_dict(data)) throw py::value_error(where + " must be a mapping, got " + src::repr(data));
  py::dict d = py::reinterpret_borrow<py::dict>(data);
  self.attr("name") = py::str(name);
  self.attr("testbed") = testbed;
  self.attr("alias") =
      d.contains("alias") && !d["alias"].is_none() ? py::str(d["alias"]) : py::str(name);
  // Values become text, so an unquoted YAML number such as 9000 is stored as '9000'; an absent key
  // and an empty one both give None.
  for (const char* key : {"os", "type", "platform"})
    self.attr(key) = d.contains(key) && !d[key].is_none() ? py::object(py::str(d[key])) : py::none();
  py::list groups;
  if (d.contains("groups") && !d["groups"].is_none()) {
    if (!py::isinstance<py::list>(d["groups"]))
      throw py::value_error(where + ": 'groups' must be a list, got " + src::repr(d["groups"]));
    // The names are copied into a new list, while the three mappings below stay shared with the
    // given data.
    for (auto g : d["groups"]) groups.append(py::str(g));
  }
  self.attr("groups") = groups;
  self.attr("clean") = sub_mapping(d, "clean", where);
  self.attr("connections") = sub_mapping(d, "connections", where);
  self.attr("custom") = sub_mapping(d, "custom", where);
  // Only a device that has management data carries the attribute.
  if (d.contains("management") && !d["management"].is_none())
    self.attr("management") = parse_management(d["management"], where);
  self.attr("api") = cls(g_api_cls)(self);
}

py::str device_repr(py::object self) {
  return py::str("<Device {!r}>").format(self.attr("name"));
}

// The newest image (by name) in the testbed's image directory (server `images`, key
// `directory`) whose name holds the branch and the target and matches the pattern.
py::object lookup_default_image(py::object self, py::object branch, py::object target,
                                py::object regex) {
  py::object device = self.attr("device");
  std::string where = "device " + text(device.attr("name"));
  // None and an empty text both mean that this filter is not applied.
  std::string b = branch.is_none() ? "" : text(branch);
  std::string t = target.is_none() ? "" : text(target);
  std::string r = regex.is_none() ? "" : text(regex);
  py::object testbed = device.attr("testbed");
  py::object directory = py::none();
  if (!testbed.is_none()) {
    // A testbed built directly may hold servers of any type, so the type is checked before
    // reading. A missing server, a missing key and a device without a testbed all end in the error
    // below.
    py::object images = testbed.attr("servers").attr("get")("images", py::dict());
    if (is_dict(images)) directory = images.attr("get")("directory");
  }
  if (!truthy(directory)) {
    throw py::value_error(where + ": no default image without an image directory "
                          "(servers: images: directory: ...)");
  }
  py::object os = imp("os");
  py::object path = os.attr("path");
  py::object search = imp("re").attr("search");
  // The names ascend and each match replaces the one before, so the last match wins. They compare
  // as text: image-9 sorts after image-10 and would be picked.
  py::list names = pyglue::builtins_attr("sorted")(os.attr("listdir")(directory));
  py::object found = py::none();
  for (auto n : names) {
    std::string name = text(n);
    if (!b.empty() && name.find(b) == std::string::npos) continue;
    if (!t.empty() && name.find(t) == std::string::npos) continue;
    // search() matches anywhere in the name; a pattern has to bring its own ^ and $ to cover all
    // of it.
    if (!r.empty() && search(r, name).is_none()) continue;
    py::object full = path.attr("join")(directory, n);
    // Directories are passed over even when their name matches. Asking the file system last spares
    // that call for names already ruled out.
    if (truthy(path.attr("isfile")(full))) found = full;
  }
  if (found.is_none()) {
    // The exception is set in the interpreter first, because error_already_set picks up the one
    // that is pending when it is constructed.
    PyErr_SetString(PyExc_LookupError,
                    (where + ": no default image in " + text(directory) + " for branch '" + b +
                     "', target '" + t + "', pattern '" + r + "'")
                        .c_str());
    throw py::error_already_set();
  }
  return found;
}

void testbed_init(py::object self, py::object name, py::object devices, py::object servers,
                  py::object raw_config) {
  self.attr("name") = name;
  // Each testbed without devices gets a dict of its own; a given one is stored as it is, and build
  // depends on that.
  self.attr("devices") = devices.is_none() ? py::dict() : devices;
  self.attr("servers") = servers.is_none() ? py::dict() : servers;
  self.attr("raw_config") = raw_config.is_none() ? py::dict() : raw_config;
}

py::str testbed_repr(py::object self) {
  return py::str("<Testbed {!r} devices={!r}>")
      .format(self.attr("name"), py::list(self.attr("devices")));
}

// A testbed object from a mapping in the testbed file layout.
py::object build(py::object data, const std::string& default_name, const std::string& where) {
  if (data.is_none()) data = py::dict();
  if (!is_dict(data)) throw py::value_error(where + " must hold a mapping, got " + src::repr(data));
  py::dict d = py::reinterpret_borrow<py::dict>(data);
  py::dict head = sub_mapping(d, "testbed", where);
  // An empty name falls back to the default just like a missing one.
  py::object name = head.contains("name") && truthy(head["name"]) ? py::object(py::str(head["name"]))
                                                                  : py::object(py::str(default_name));
  py::dict servers;
  for (auto item : sub_mapping(d, "servers", where)) {
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    // A server with nothing under it becomes an empty mapping, so `servers` as built here holds
    // mappings under text keys.
    if (value.is_none()) value = py::dict();
    if (!is_dict(value)) {
      throw py::value_error(where + ": server " + text(item.first) + " must be a mapping, got " +
                            src::repr(value));
    }
    servers[py::str(item.first)] = value;
  }
  // The testbed has to exist before its devices, since each device keeps a reference to it. It
  // starts with an empty dict, which is then filled in place through the attribute.
  py::object testbed = cls(g_testbed_cls)(name, py::dict(), servers, d);
  py::dict devices = testbed.attr("devices");
  for (auto item : sub_mapping(d, "devices", where)) {
    py::str dev_name(item.first);
    // The key is the text form of the name, so a device written as the number 7 is found under
    // '7'.
    devices[dev_name] = cls(g_device_cls)(dev_name, item.second, testbed);
  }
  return testbed;
}

std::string stem_of(const std::string& location) {
  py::object path = imp("os.path");
  std::string tail = location;
  if (src::is_web(location)) {
    // Taking the path part drops a query: an address ending in lab.yaml?rev=2 gives "lab", where a
    // plain split would keep the query in the extension or the name.
    tail = imp("urllib.parse").attr("urlsplit")(location).attr("path").cast<std::string>();
  }
  std::string stem = text(path.attr("splitext")(path.attr("basename")(tail))[py::int_(0)]);
  // An address whose path ends in a slash has no last part, so the stem is empty and the fixed
  // name steps in.
  return stem.empty() ? "testbed" : stem;
}

// "module:function word ...": the function is called with the further words and returns a
// testbed object or a mapping in the testbed file layout.
py::object from_source(const std::string& source) {
  // Shell quoting applies, though no shell runs: lab:make "rack 2" 4 gives the words lab:make,
  // rack 2 and 4. The function receives its arguments as texts.
  py::list words = imp("shlex").attr("split")(source);
  if (py::len(words) == 0) throw py::value_error("empty testbed loader source");
  std::string target = text(words[0]);
  size_t colon = target.find(':');
  // Refuses "make" (no colon), ":make" (no module) and "lab:" (no function).
  if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) {
    throw py::value_error("testbed loader source must begin with module:function, got '" +
                          target + "'");
  }
  py::object module = imp("importlib").attr("import_module")(target.substr(0, colon));
  py::object fn = module;
  // The part after the colon may be dotted: lab:Maker.build reads Maker from the module and then
  // build from Maker.
  py::list parts = py::str(target.substr(colon + 1)).attr("split")(".");
  for (auto p : parts) fn = fn.attr(p);
  py::list rest;
  for (size_t i = 1; i < py::len(words); ++i) rest.append(words[i]);
  py::object made = fn(*py::tuple(rest));
  // A finished testbed is returned untouched. Anything else goes through build, where None becomes
  // an empty testbed and a value that is not a mapping is refused with the source named.
  if (py::isinstance(made, cls(g_testbed_cls))) return made;
  return build(made, "testbed", "testbed loader source '" + source + "'");
}

py::object load(py::object testbed, py::object source) {
  if (!source.is_none()) {
    if (!testbed.is_none()) throw py::type_error("load() takes a testbed or source=, not both");
    return from_source(text(source));
  }
  if (testbed.is_none()) throw py::type_error("load() needs a testbed file, address or mapping");
  // Loading a testbed object returns the same object, so callers may pass either form. This test
  // and the one for mappings come before fspath, which raises TypeError for both.
  if (py::isinstance(testbed, cls(g_testbed_cls))) return testbed;
  if (is_dict(testbed)) return build(testbed, "testbed", "testbed mapping");
  // Accepts path objects as well as texts; a web address is a text and passes through unchanged.
  std::string location = text(imp("os").attr("fspath")(testbed));
  py::object data = src::load_mapping(location, "testbed file");
  return build(data, stem_of(location), "testbed file " + location);
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(loader, m) {
  using namespace framework;
  pyglue::module_setup(m);

  pyglue::ClassBuilder api(m, "DeviceApi", py::tuple(), py::object(), py::dict(), kModule);
  api.doc("Operations of one device.");
  api.def(
      "__init__", [](py::object self, py::object device) { self.attr("device") = device; },
      "(self, device)", "", py::arg("device"));
  api.def("lookup_default_image", lookup_default_image,
          "(self, branch='', target='', regex='')",
          "Path of the newest image in the testbed's image directory whose name holds `branch` "
          "and `target` and matches `regex`; LookupError when none does.",
          py::arg("branch") = "", py::arg("target") = "", py::arg("regex") = "");
  g_api_cls = pyglue::keep(api.cls());

  pyglue::ClassBuilder dev(m, "Device", py::tuple(), py::object(), py::dict(), kModule);
  dev.doc("One device of a testbed.");
  dev.def("__init__", device_init, "(self, name, data=None, testbed=None)", "", py::arg("name"),
          py::arg("data") = py::none(), py::arg("testbed") = py::none());
  dev.def("__repr__", device_repr, "(self)");
  g_device_cls = pyglue::keep(dev.cls());

  pyglue::ClassBuilder tb(m, "Testbed", py::tuple(), py::object(), py::dict(), kModule);
  tb.doc("A testbed: its name, devices by name, servers by name and the mapping it came from.");
  tb.def("__init__", testbed_init, "(self, name, devices=None, servers=None, raw_config=None)", "",
         py::arg("name"), py::arg("devices") = py::none(), py::arg("servers") = py::none(),
         py::arg("raw_config") = py::none());
  tb.def("__repr__", testbed_repr, "(self)");
  g_testbed_cls = pyglue::keep(tb.cls());

  // `source` can be given by keyword only, so a single positional text is taken as a file or
  // address and never as module:function.
  pyglue::def(m, "load", load, "(testbed=None, *, source=None)",
              "The testbed object of a testbed file path, an http(s) address, a mapping in the "
              "testbed file layout, or (source=) a loader source 'module:function [words]'.",
              py::arg("testbed") = py::none(), py::kw_only(), py::arg("source") = py::none());
}
