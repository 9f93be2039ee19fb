// The clean file loader: merges clean files (local, web or already a mapping) into one clean
// configuration, keyed by the testbed's device names, with templates and image options applied.
#include <string>
#include <vector>

#include "framework/fwglue.hpp"
#include "framework/topology/sources.hpp"

namespace framework {
namespace {

namespace src = sources;

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
bool is_dict(py::handle v) { return py::isinstance<py::dict>(v); }

// Of these three attributes, load reads only `testbed`; it does so at each call, so a testbed set
// later is taken into account.
void loader_init(py::object self, py::object testbed, py::object logical_testbed_file,
                 py::object invoke_clean) {
  self.attr("testbed") = testbed;
  self.attr("logical_testbed_file") = logical_testbed_file;
  self.attr("invoke_clean") = invoke_clean;
}

// A mapping is copied because the later steps rename, pop and replace inside the merged
// configuration, and the caller's own data must not change with it. Other entries go through
// os.fspath, so path objects work as well as strings.
py::object read_entry(py::handle entry) {
  if (is_dict(entry)) return src::deepcopy(entry);
  if (entry.is_none()) throw py::type_error("a clean file entry is None");
  std::string location = text(imp("os").attr("fspath")(entry));
  return src::load_mapping(location, "clean file");
}

// Checks that `key` of the configuration, when present, maps names to mappings (none read as
// an empty mapping).
void check_section(py::dict config, const char* key) {
  if (!config.contains(key)) return;
  py::object section = config[key];
  if (section.is_none()) {
    // An empty section in YAML reads as None; the empty mapping spares later steps a separate
    // case.
    config[key] = py::dict();
    return;
  }
  if (!is_dict(section)) {
    throw py::value_error(std::string("clean configuration: '") + key +
                          "' must be a mapping, got " + src::repr(section));
  }
  py::dict s = py::reinterpret_borrow<py::dict>(section);
  // `s` refers to the same dict as the configuration, so the replacement takes effect there.
  // Giving an existing key a new value is allowed while iterating; adding or removing keys would
  // not be.
  for (auto item : s) {
    if (item.second.is_none()) {
      s[item.first] = py::dict();
    } else if (!is_dict(item.second)) {
      throw py::value_error(std::string("clean configuration: ") + key + " " + text(item.first) +
                            " must be a mapping, got " + src::repr(item.second));
    }
  }
}

// No testbed, or one without devices, gives an empty mapping, which rekey_devices takes as a
// reason to leave the keys alone.
py::dict testbed_devices(py::handle testbed) {
  if (testbed.is_none()) return py::dict();
  py::object devices = attr_or(testbed, "devices", py::dict());
  return devices.is_none() ? py::dict() : py::dict(devices);
}

// The testbed's name for a device key: its own name, or the device whose alias it is.
py::object actual_name(py::dict devices, py::handle key) {
  // A device's own name goes before an alias, so a key that is both stays with the device of that
  // name.
  if (devices.contains(key)) return py::reinterpret_borrow<py::object>(key);
  for (auto item : devices) {
    py::object alias = attr_or(item.second, "alias");
    // The first device with this alias is taken, in the testbed's order.
    if (!alias.is_none() && alias.equal(key)) return py::reinterpret_borrow<py::object>(item.first);
  }
  // A key that the testbed doesn't know is passed through unchanged, not refused.
  return py::reinterpret_borrow<py::object>(key);
}

// Builds a new mapping instead of renaming in place, since the keys of a dict must not change
// while it is iterated.
void rekey_devices(py::dict config, py::dict devices) {
  if (!config.contains("devices") || devices.empty()) return;
  py::dict old = config["devices"];
  py::dict renamed;
  for (auto item : old) {
    py::object name = actual_name(devices, item.first);
    if (renamed.contains(name)) {
      // An entry under the logical name (alias) and one under the actual name, as a bring-up's
      // just-in-time data gives it: one device, the actual name's entry winning key by key.
      bool actual_here = name.equal(item.first);
      // The lower layer is copied because recursive_update writes into its first argument. With
      // {"a": 1, "b": 2} under the alias and {"b": 3} under the actual name, the result is {"a":
      // 1, "b": 3}, whichever entry comes first.
      py::object under = src::deepcopy(actual_here ? renamed[name] : item.second);
      py::object over = actual_here ? py::reinterpret_borrow<py::object>(item.second)
                                    : py::object(renamed[name]);
      renamed[name] = src::recursive_update(under, over);
      continue;
    }
    renamed[name] = item.second;
  }
  config["devices"] = renamed;
}

// A device entry naming `template: NAME` takes the clean data of `templates: NAME`: "merge"
// puts the entry over the template, "override" the template over the entry, "ignore" drops it.
void apply_templates(py::dict config, const std::string& action) {
  // The action is checked first, so a wrong one is reported even when the configuration has no
  // templates.
  if (action != "merge" && action != "override" && action != "ignore") {
    throw py::value_error("clean template action must be merge, override or ignore, got '" +
                          action + "'");
  }
  py::dict templates;
  if (config.contains("templates") && !config["templates"].is_none()) {
    if (!is_dict(config["templates"]))
      throw py::value_error("clean configuration: 'templates' must be a mapping");
    templates = config["templates"];
  }
  if (config.contains("devices")) {
    py::dict devices = config["devices"];
    for (auto item : devices) {
      // This cast does no type check; it relies on check_section having made each device entry a
      // mapping.
      py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
      if (!entry.contains("template")) continue;
      // The reference is removed under each action, "ignore" included, so it doesn't remain among
      // the device's clean data.
      py::object name = entry.attr("pop")("template");
      if (action == "ignore") continue;
      if (!templates.contains(name) || !is_dict(templates[name])) {
        throw py::value_error("clean configuration: device " + text(item.first) +
                              " names template " + src::repr(name) + ", which is not defined");
      }
      // Several devices may name the same template; without a copy, merging one device would
      // change the template for the next.
      py::object tmpl = src::deepcopy(templates[name]);
      // The second argument wins. With template {"a": 1, "b": 2} and entry {"b": 3}, "merge" gives
      // b the value 3 and "override" gives it 2; a is 1 in both.
      py::object merged = action == "merge" ? src::recursive_update(tmpl, entry)
                                            : src::recursive_update(entry, tmpl);
      devices[item.first] = merged;
    }
  }
  // Once applied or ignored, the templates are no longer needed, and the result holds no
  // `templates` section.
  if (config.contains("templates")) PyDict_DelItemString(config.ptr(), "templates");
}

// Images given on the command line replace a device's images; the kinds apply from the widest
// (os, platform, group, JSON sets) to the narrowest (device), so a narrower one wins.
void apply_image_sets(py::dict config, py::dict devices, py::handle image_sets,
                      const std::string& sep) {
  if (!truthy(image_sets)) return;
  if (!is_dict(image_sets)) throw py::type_error("image sets must be a mapping");
  // An empty separator would be found at position 0 of any text, so no image could be split from
  // its name.
  if (sep.empty()) throw py::value_error("the clean image separator is empty");
  py::dict sets = py::reinterpret_borrow<py::dict>(image_sets);
  // The section is created only when an image is really assigned, so image options that match no
  // device don't add an empty `devices`.
  auto entries = [&]() -> py::dict {
    if (!config.contains("devices")) config["devices"] = py::dict();
    return config["devices"];
  };
  auto assign = [&](py::dict images) {
    for (auto item : images) {
      py::dict all = entries();
      if (!all.contains(item.first)) all[item.first] = py::dict();
      // Replaces the whole list, both one from the clean files and one from a wider kind handled
      // earlier.
      all[item.first]["images"] = item.second;
    }
  };
  // The order of this list is the precedence: a device given image A by its os and image B by its
  // own name ends with B alone.
  for (const char* kind : {"os", "platform", "group", "json", "device"}) {
    if (!sets.contains(kind)) continue;
    std::string k = kind;
    py::dict images;
    if (k == "json") {
      for (auto d : sets[kind]) {
        if (!is_dict(d)) throw py::type_error("a JSON image set must be a mapping");
        for (auto item : py::reinterpret_borrow<py::dict>(d)) {
          py::object given = py::reinterpret_borrow<py::object>(item.second);
          // A single image is wrapped through a tuple, because turning a string directly into a
          // list would split it into characters. When several JSON sets name one device, the last
          // one counts.
          images[actual_name(devices, item.first)] =
              py::isinstance<py::list>(given) ? py::list(given) : py::list(py::make_tuple(given));
        }
      }
      assign(images);
      continue;
    }
    for (auto v : sets[kind]) {
      std::string given = text(v);
      // Only the first separator splits: with ":", "R1:flash:img.bin" gives the name "R1" and the
      // image "flash:img.bin". An empty name or an empty image is refused.
      size_t at = given.find(sep);
      if (at == std::string::npos || at == 0 || at + sep.size() == given.size()) {
        throw py::value_error("clean " + k + " image '" + given + "' is not in the form name" +
                              sep + "image");
      }
      py::str key(given.substr(0, at));
      py::str image(given.substr(at + sep.size()));
      std::vector<py::object> targets;
      if (k == "device") {
        // A device named directly is taken even if the testbed doesn't list it; the other kinds
        // can only select among the testbed's devices.
        targets.push_back(actual_name(devices, key));
      } else {
        for (auto d : devices) {
          py::object attr = attr_or(d.second, k == "group" ? "groups" : kind);
          // A device may belong to several groups, so a group is looked up by membership, while os
          // and platform must be equal to the given name.
          bool match = !attr.is_none() && (k == "group" ? attr.contains(key) : attr.equal(key));
          if (match) targets.push_back(py::reinterpret_borrow<py::object>(d.first));
        }
      }
      for (auto& t : targets) {
        // Images of the same kind add up in the order given, so two images for one os both reach
        // its devices.
        if (!images.contains(t)) images[t] = py::list();
        images[t].cast<py::list>().append(image);
      }
    }
    assign(images);
  }
}

// The order of the steps matters. Sections are checked before anything casts their entries,
// devices are renamed before templates and images look them up, and images come last so that no
// template can replace what the command line gave.
py::object load(py::object self, py::args clean_files, py::object image_sets,
                py::object clean_separator, py::object clean_template_action) {
  py::dict config;
  // The merge changes `config` in place, with a later file winning over an earlier one.
  for (auto entry : clean_files) src::recursive_update(config, read_entry(entry));
  for (const char* key : {"cleaners", "devices"}) check_section(config, key);
  if (config.contains("bringup") && !config["bringup"].is_none() && !is_dict(config["bringup"]))
    throw py::value_error("clean configuration: 'bringup' must be a mapping");
  py::dict devices = testbed_devices(self.attr("testbed"));
  rekey_devices(config, devices);
  // Without an action the templates are not touched: `templates` and each device's `template` stay
  // in the result.
  if (!clean_template_action.is_none()) apply_templates(config, text(clean_template_action));
  apply_image_sets(config, devices, image_sets,
                   clean_separator.is_none() ? ":" : text(clean_separator));
  return config;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(loader, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "PurgoFileLoader", py::tuple(), py::object(), py::dict(),
                         "vornik.clean.loader");
  b.doc("Loads clean files into one clean configuration for a testbed.");
  // Everything after self is keyword-only, through the "*" in the text and py::kw_only in the
  // binding; the two must agree.
  b.def("__init__", loader_init, "(self, *, testbed=None, logical_testbed_file=None, "
        "invoke_clean=False)", "", py::kw_only(), py::arg("testbed") = py::none(),
        py::arg("logical_testbed_file") = py::none(), py::arg("invoke_clean") = false);
  b.def("load", load,
        "(self, *clean_files, image_sets=None, clean_separator=':', clean_template_action=None)",
        "The clean files (paths, http(s) addresses or mappings) merged in order, device "
        "entries keyed by the testbed's device names, templates applied when an action is "
        "given, and the image options applied.",
        py::arg("image_sets") = py::none(), py::arg("clean_separator") = ":",
        py::arg("clean_template_action") = py::none());
}
