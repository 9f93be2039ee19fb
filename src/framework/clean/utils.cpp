// Clean helpers: the logical-router test, device-name rewriting of cleaner definitions, the
// device group syntax, image sets from the command line and saving a clean configuration.
#include <string>

#include "framework/fwglue.hpp"
#include "framework/topology/sources.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Dumper{"vornik.utils.yaml", "Dumper"};
}  // namespace uses

namespace src = sources;

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// A logical testbed is a testbed file in which some devices say `logical: true`.
bool testbed_config_contains_logical_routers(py::object logical_testbed_file) {
  // Without a logical testbed file there is nothing to read, and the answer is no.
  if (!truthy(logical_testbed_file)) return false;
  std::string location = text(imp("os").attr("fspath")(logical_testbed_file));
  py::object data = src::load_mapping(location, "logical testbed file");
  py::object devices = data.attr("get")("devices");
  if (devices.is_none()) return false;
  if (!py::isinstance<py::dict>(devices)) {
    throw py::value_error("logical testbed file " + location + ": 'devices' must be a mapping");
  }
  for (auto item : py::reinterpret_borrow<py::dict>(devices)) {
    // Entries that are not mappings are passed over, since they can't carry the marker.
    if (py::isinstance<py::dict>(item.second) &&
        truthy(item.second.attr("get")("logical", false)))
      return true;
  }
  return false;
}

// Logical name (a device's alias) -> actual device name, for the devices whose names differ.
py::dict actual_names(py::handle testbed) {
  py::dict out;
  py::object devices = attr_or(testbed, "devices", py::dict());
  if (devices.is_none()) return out;
  // The cast is unchecked, so the testbed's `devices` has to be a real dict.
  for (auto item : py::reinterpret_borrow<py::dict>(devices)) {
    py::object alias = attr_or(item.second, "alias");
    // If two devices share an alias, the later one is kept.
    if (!alias.is_none() && !alias.equal(item.first)) out[alias] = item.first;
  }
  return out;
}

// Changes the lists the caller passed in and returns nothing. Definitions are handled in turn, so
// when one is refused, those before it are already rewritten.
void update_cleandefs_with_actual_device_names(py::object testbed, py::args cleandefs) {
  py::dict names = actual_names(testbed);
  py::object devices = attr_or(testbed, "devices", py::dict());
  for (auto def : cleandefs) {
    if (!py::isinstance<py::dict>(def)) {
      throw py::type_error("a cleaner definition must be a mapping, got " + src::repr(def));
    }
    py::object listed = def.attr("get")("devices");
    // A definition without a device list has nothing to rename.
    if (listed.is_none()) continue;
    if (!py::isinstance<py::list>(listed)) {
      throw py::type_error("a cleaner's 'devices' must be a list, got " + src::repr(listed));
    }
    // Borrowing keeps this the same list object, so the assignments below show up in the
    // definition itself.
    py::list l = py::reinterpret_borrow<py::list>(listed);
    for (size_t i = 0; i < py::len(l); ++i) {
      py::object name = l[i];
      // A name that is an actual device is left alone even if it is also another device's alias. A
      // name that is neither stays as written.
      if (!devices.contains(name) && names.contains(name)) l[i] = names[name];
    }
  }
}

// "[[dev1, dev2], dev3]": groups cleaned one after another; plain words: one group. None when
// nothing is named.
py::object validate_clean_devices(py::object words) {
  std::string given = words.is_none() ? "" : text(words);
  std::string t = given;
  // For a text of blanks only, the search returns npos and this erases everything; the next line
  // then computes npos + 1, which wraps to 0 and is harmless on an empty string.
  t.erase(0, t.find_first_not_of(" \t\n"));
  t.erase(t.find_last_not_of(" \t\n") + 1);
  if (t.empty()) return py::none();
  py::list groups;
  if (t[0] != '[') {
    py::list group;
    // Commas count as blanks here: "dev1, dev2 dev3" gives the single group ["dev1", "dev2",
    // "dev3"].
    for (auto w : py::str(t).attr("replace")(",", " ").attr("split")()) group.append(w);
    groups.append(group);
    return groups;
  }
  py::object parsed;
  try {
    // Every scalar stays text: a device named "no" or "1e3" keeps its name.
    parsed = imp("yaml").attr("load")(py::str(t), py::arg("Loader") = imp("yaml").attr("BaseLoader"));
  } catch (py::error_already_set& e) {
    // Only YAML errors are turned into a message about the option; anything else goes on
    // unchanged.
    if (!e.matches(imp("yaml").attr("YAMLError"))) throw;
    throw py::value_error("clean devices '" + given + "' are not a list such as "
                          "[[dev1, dev2], dev3]");
  }
  if (!py::isinstance<py::list>(parsed)) {
    throw py::value_error("clean devices '" + given + "' are not a list such as "
                          "[[dev1, dev2], dev3]");
  }
  // A nested list becomes one group and a bare name becomes a group of its own: "[[dev1, dev2],
  // dev3]" gives [["dev1", "dev2"], ["dev3"]].
  for (auto item : parsed) {
    py::list group;
    if (py::isinstance<py::list>(item)) {
      for (auto name : item) {
        if (py::isinstance<py::list>(name) || py::isinstance<py::dict>(name) || name.is_none()) {
          throw py::value_error("clean devices '" + given + "': a group holds device names "
                                "only, got " + src::repr(name));
        }
        group.append(py::str(name));
      }
    } else if (py::isinstance<py::dict>(item) || item.is_none()) {
      throw py::value_error("clean devices '" + given + "': not a device name: " +
                            src::repr(item));
    } else {
      group.append(py::str(item));
    }
    groups.append(group);
  }
  // An empty list, "[]", counts as naming nothing, the same as an empty text.
  if (py::len(groups) == 0) return py::none();
  return groups;
}

// The image options of the run, flattened: texts "name<separator>image" by kind, and the
// parsed JSON image dictionaries.
py::dict get_image_sets(py::object args) {
  py::dict sets;
  // Each pair holds the key in the result and the attribute of the run arguments it is read from.
  // The keys are the kinds that the clean file loader looks for in its image sets.
  const std::pair<const char*, const char*> kinds[] = {
      {"device", "device_image"}, {"os", "os_image"}, {"group", "group_image"},
      {"platform", "platform_image"}, {"json", "image_set"}};
  py::object loads = imp("json").attr("loads");
  for (auto [kind, dest] : kinds) {
    py::list flat;
    // Missing arguments or a missing option give an empty list, so the result has all five kinds
    // in any case.
    py::object given = args.is_none() ? py::none() : attr_or(args, dest);
    if (!given.is_none()) {
      for (auto entry : given) {
        // An option's entries may be strings or lists of strings; [["a:1", "b:2"], "c:3"] becomes
        // ["a:1", "b:2", "c:3"]. A string is wrapped first, since listing it directly would give
        // its characters.
        py::list values = py::isinstance<py::str>(entry) ? py::list(py::make_tuple(entry))
                                                         : py::list(py::reinterpret_borrow<py::object>(entry));
        for (auto v : values) {
          if (std::string(kind) != "json") {
            flat.append(py::str(v));
            continue;
          }
          // Stays None when parsing fails, so broken JSON and valid JSON that is not an object,
          // such as a number, meet the same error below.
          py::object image = py::none();
          try {
            image = loads(v);
          } catch (py::error_already_set& e) {
            // The json module's decode error is a ValueError; other kinds, such as the TypeError
            // for a value that is no text, are passed on.
            if (!e.matches(PyExc_ValueError)) throw;
          }
          if (!py::isinstance<py::dict>(image)) {
            throw py::value_error("clean image JSON " + src::repr(v) +
                                  " is not a JSON object of device images");
          }
          flat.append(image);
        }
      }
    }
    sets[kind] = flat;
  }
  return sets;
}

void save_clean_config_to_file(py::object clean_config, py::object directory,
                               py::object file_name) {
  py::object path = imp("os.path");
  std::string name = file_name.is_none() ? "" : text(file_name);
  // The base name of "a/b" is "b", which differs from the given text, so a name with a directory
  // part is refused. No name at all is refused too.
  if (name.empty() || name == "." || name == ".." || text(path.attr("basename")(name)) != name) {
    throw py::value_error("clean configuration file name must be a bare file name, got " +
                          src::repr(file_name));
  }
  py::object target = path.attr("join")(directory, name);
  // Looked up before the file is opened: opening for writing empties an existing file, so a failed
  // lookup here leaves the older one intact.
  py::object dumper = uses::Dumper.get();
  pyhelp::with_file(pyhelp::open_text(target, "w", "utf-8"), [&](py::object f) {
    // Keys keep the order of the configuration instead of being sorted.
    imp("yaml").attr("dump")(clean_config, f, py::arg("Dumper") = dumper,
                             py::arg("default_flow_style") = false,
                             py::arg("sort_keys") = false);
  });
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(utils, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(m, "testbed_config_contains_logical_routers",
              testbed_config_contains_logical_routers, "(logical_testbed_file)",
              "True when the logical testbed file holds a device marked `logical: true`.",
              py::arg("logical_testbed_file"));
  // Only `testbed` gets a py::arg; the definitions arrive through the function's py::args
  // parameter.
  pyglue::def(m, "update_cleandefs_with_actual_device_names",
              update_cleandefs_with_actual_device_names, "(testbed, *cleandefs)",
              "Rewrites, in place, the device names of each cleaner definition's `devices` "
              "list that are a testbed device's alias to that device's actual name.",
              py::arg("testbed"));
  pyglue::def(m, "validate_clean_devices", validate_clean_devices, "(clean_devices)",
              "The device groups named by '[[dev1, dev2], dev3]' or by plain words (one "
              "group), in cleaning order; None when nothing is named.",
              py::arg("clean_devices"));
  pyglue::def(m, "get_image_sets", get_image_sets, "(args)",
              "The clean image options of the run arguments, by kind: device, os, group, "
              "platform (texts 'name:image') and json (mappings).",
              py::arg("args"));
  pyglue::def(m, "save_clean_config_to_file", save_clean_config_to_file,
              "(clean_config, directory, file_name)",
              "Writes the clean configuration as YAML into `directory` under the bare "
              "`file_name`, replacing an older file.",
              py::arg("clean_config"), py::arg("directory"), py::arg("file_name"));
}
