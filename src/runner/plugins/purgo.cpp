// The clean plugin: prepares the clean configuration, brings dynamic topologies up and down and
// cleans the devices, once for the job or in every task's process.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.purgo";

py::handle g_module;  // names this module imports are looked up here when used

using pyhelp::attr_or;
using pyhelp::from_import;
using pyhelp::imp;
using pyhelp::truthy;

py::object M(const char* name) { return g_module.attr(name); }
py::object log() { return M("logger"); }
py::object args_of(py::handle self) { return self.attr("runtime").attr("args"); }
py::object run_arg(py::handle self, const char* name) { return args_of(self).attr(name); }
py::object runtime_of(py::handle self) { return self.attr("runtime"); }

bool py_eq(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_instance(py::handle obj, py::handle type) {
  int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_mapping(py::handle obj) { return is_instance(obj, imp("collections.abc").attr("Mapping")); }

// "fmt" % (value,): the interpreter's percent formatting of one value.
py::str percent(const char* fmt, py::handle value) {
  return py::str(fmt).attr("__mod__")(py::make_tuple(value));
}

py::str pformat(py::handle obj) { return imp("pprint").attr("pformat")(obj); }

py::object join_path(py::handle dir, py::handle name) {
  return imp("os").attr("path").attr("join")(dir, name);
}

// The entries of an optional list as a tuple of positional arguments (none when it is false).
py::tuple entries_of(py::handle list) {
  if (!truthy(list)) return py::tuple();
  return py::tuple(py::reinterpret_borrow<py::object>(list));
}

// Secrets (credentials written into a web address, values of secret names) stay out of logs and
// records; the values themselves still go to the loader and to BringUp as given.
py::str mask_credentials(py::handle text) { return pyhelp::masked_text(text); }

py::list masked_entries(py::handle entries) {
  py::list out;
  for (py::handle e : entries) {
    if (py::isinstance<py::str>(e))
      out.append(mask_credentials(e));
    else
      out.append(e);
  }
  return out;
}

// fn(*args, **mapping), with the interpreter's rules for the mapping.
py::object call_with_mapping(py::handle fn, py::tuple args, py::handle mapping) {
  if (!py::hasattr(mapping, "keys")) {
    std::string what = py::str(py::type::of(mapping).attr("__name__"));
    PyErr_Format(PyExc_TypeError, "%U() argument after ** must be a mapping, not %s",
                 py::str(attr_or(fn, "__qualname__", py::str("function"))).ptr(), what.c_str());
    throw py::error_already_set();
  }
  py::dict kw;
  if (PyDict_Merge(kw.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `from module import name`, where only an import error means "not installed".
py::object optional_import(const char* module, const char* name) {
  py::object mod =
      pyglue::builtins_attr("__import__")(module, py::arg("fromlist") = py::make_tuple(name));
  py::object value = attr_or(mod, name, py::none());
  if (value.is_none() && !py::hasattr(mod, name)) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return value;
}

// Binds an optional name; the flag says whether it could be imported.
void try_optional(py::module_& m, const char* module, const char* name, const char* flag) {
  try {
    m.attr(name) = optional_import(module, name);
    m.attr(flag) = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr(flag) = false;
  }
}

// ------------------------------------------------------------------------------ options

py::object configure_parser(py::object cls, py::object parser, py::object legacy_cli) {
  (void)cls;
  bool legacy = truthy(legacy_cli);
  py::object str = pyglue::builtins_attr("str");
  py::object suppress = M("parser_module").attr("SUPPRESS");
  py::none none;
  auto w = [legacy](const char* old_form, const char* new_form) {
    return legacy ? old_form : new_form;
  };

  py::object clean = parser.attr("add_argument_group")("Clean");
  clean.attr("add_argument")(
      w("-clean_file", "--clean-file"), py::arg("dest") = "clean_files", py::arg("nargs") = "+",
      py::arg("metavar") = "FILE",
      py::arg("help") =
          "Specify clean file location(s). Multiple clean files can be specified by "
          "separating them with spaces.");
  clean.attr("add_argument")(
      w("-clean_devices", "--clean-devices"), py::arg("dest") = "clean_devices",
      py::arg("type") = str, py::arg("nargs") = "*", py::arg("default") = none,
      py::arg("metavar") = "",
      py::arg("help") =
          "Specify list of devices to clean, separated by spaces.  To clean groups "
          "of devices sequentially, specify as \"[[dev1, dev2], dev3]\".");
  clean.attr("add_argument")(w("-clean_scope", "--clean-scope"), py::arg("dest") = "clean_scope",
                             py::arg("choices") = py::make_tuple(M("JOB_SCOPE"), M("TASK_SCOPE")),
                             py::arg("default") = M("JOB_SCOPE"),
                             py::arg("help") = "Specify whether clean runs before job or per task");
  clean.attr("add_argument")(
      w("-invoke_clean", "--invoke-clean"), py::arg("dest") = "invoke_clean",
      py::arg("action") = "store_true",
      py::arg("help") = "Clean is only invoked if this parameter is specified.");
  clean.attr("add_argument")(
      w("-clean_template_action", "--clean-template-action"),
      py::arg("dest") = "clean_template_action",
      py::arg("choices") =
          py::make_tuple(M("MERGE_TEMPLATE"), M("OVERRIDE_TEMPLATE"), M("IGNORE_TEMPLATE")),
      py::arg("default") = M("OVERRIDE_TEMPLATE"),
      py::arg("help") =
          "Specify whether to merge the user clean configuration on top of the "
          "template,override the user clean configuration with the template or "
          "ignore the template.");
  auto image_option = [&](const char* old_form, const char* new_form, const char* dest,
                          py::object help) {
    clean.attr("add_argument")(w(old_form, new_form), py::arg("dest") = dest,
                               py::arg("action") = "append", py::arg("type") = str,
                               py::arg("nargs") = "+", py::arg("default") = none,
                               py::arg("metavar") = "", py::arg("help") = help);
  };
  image_option("-clean_image", "--clean-image", "device_image_deprecated", suppress);
  image_option("-clean_platform", "--clean-platform", "os_image_deprecated", suppress);
  clean.attr("add_argument")(w("-clean_separator", "--clean-separator"),
                             py::arg("dest") = "clean_separator", py::arg("type") = str,
                             py::arg("default") = ":", py::arg("metavar") = "",
                             py::arg("help") = suppress);
  image_option("-clean_device_image", "--clean-device-image", "device_image",
               py::str("list of clean images per device in format device:/path/to/image.bin"));
  image_option("-clean_os_image", "--clean-os-image", "os_image",
               py::str("list of clean images per OS in format os:/path/to/image.bin"));
  image_option("-clean_group_image", "--clean-group-image", "group_image",
               py::str("list of clean images per group in format group:/path/to/image.bin"));
  image_option("-clean_platform_image", "--clean-platform-image", "platform_image",
               py::str("list of clean images per platform in format platform:/path/to/image.bin"));
  image_option("-clean_image_json", "--clean-image-json", "image_set",
               py::str("dictionary of clean images in JSON string"));

  py::object bringup = parser.attr("add_argument_group")("Bringup");
  bringup.attr("add_argument")(
      w("-logical_testbed_file", "--logical-testbed-file"),
      py::arg("dest") = "logical_testbed_file", py::arg("action") = "store", py::arg("type") = str,
      py::arg("metavar") = "", py::arg("help") = "Specify logical testbed file location");
  bringup.attr("add_argument")(w("-skip_teardown", "--skip-teardown"),
                               py::arg("dest") = "skip_teardown", py::arg("action") = "store_true",
                               py::arg("default") = false,
                               py::arg("help") = "Skip teardown of the topology");
  bringup.attr("add_argument")(
      w("-skip_teardown_on_failure", "--skip-teardown-on-failure"),
      py::arg("dest") = "skip_teardown_on_failure", py::arg("action") = "store_true",
      py::arg("default") = false,
      py::arg("help") = "Skip teardown of the topology only if success rate is not 100%%");

  // Installed bring-up workers add their own options; a broken one must not break the run.
  py::object entries = imp("importlib.metadata")
                           .attr("entry_points")(py::arg("group") = M("BRENVIK_WORKER_ENTRYPOINT"));
  for (py::handle entry : entries) {
    pyhelp::attempt([&] {
      py::object worker = entry.attr("load")();
      worker.attr("configure_parser")(parser, legacy_cli);
    });
  }
  return parser;
}

// ------------------------------------------------------------------------ preparation

// Raises unless `path` is a regular file this process may read. A web address given here fails
// the test, and its error is logged and recorded: credentials in it are masked.
void verify_file(py::handle path, const char* missing, const char* unreadable) {
  py::object os = imp("os");
  if (!truthy(os.attr("path").attr("isfile")(path))) {
    PyErr_SetObject(PyExc_FileNotFoundError, percent(missing, mask_credentials(path)).ptr());
    throw py::error_already_set();
  }
  if (!truthy(os.attr("access")(path, os.attr("R_OK")))) {
    PyErr_SetObject(PyExc_PermissionError, percent(unreadable, mask_credentials(path)).ptr());
    throw py::error_already_set();
  }
}

void copy_into_dossier(py::handle self, py::handle source, const std::string& name) {
  py::object dest = join_path(runtime_of(self).attr("directory"), py::str(name));
  imp("shutil").attr("copyfile")(source, dest);
}

void prepare_clean(py::object self, py::object job, py::object task, py::object reporter) {
  (void)job;
  (void)reporter;
  py::object logger = log();
  logger.attr("debug")("Preparing clean");
  py::object args = args_of(self);
  py::object run_files = args.attr("clean_files");
  py::object run_logical = args.attr("logical_testbed_file");
  bool in_task = truthy(task);
  if (in_task) {
    py::object kwargs = task.attr("kwargs");
    self.attr("clean_files") = kwargs.attr("get")("clean_files", run_files);
    self.attr("logical_testbed_file") = kwargs.attr("get")("logical_testbed_file", run_logical);
  } else {
    self.attr("clean_files") = run_files;
    self.attr("logical_testbed_file") = run_logical;
  }
  std::string suffix = in_task ? "_" + std::string(py::str(task.attr("taskid"))) : "";

  py::object logical = self.attr("logical_testbed_file");
  if (truthy(logical)) {
    logger.attr("debug")("Verifying logical testbed file...");
    verify_file(logical, "the provided logical testbed file %s does not exist",
                "the provided logical testbed file %s is not readable");
    logger.attr("info")("The logical testbed file exists and is readable.");
    copy_into_dossier(self, logical, "testbed" + suffix + ".logical.yaml");
  }

  py::object files = self.attr("clean_files");
  if (truthy(files)) {
    logger.attr("debug")("Verifying clean files...");
    py::list entries(files);
    size_t count = entries.size();
    for (size_t i = 0; i < count; ++i) {
      py::object entry = entries[i];
      std::string text = py::str(entry);
      if (text.rfind("http", 0) == 0) continue;  // the loader fetches web addresses itself
      verify_file(entry, "the provided clean file %s does not exist",
                  "the provided clean file %s is not readable");
      logger.attr("info")("Clean file %s exists and is readable.", entry);
      std::string name = count == 1
                             ? "testbed" + suffix + ".clean.yaml"
                             : "testbed" + suffix + ".clean" + std::to_string(i + 1) + ".yaml";
      copy_into_dossier(self, entry, name);
    }
  }

  if (truthy(args.attr("device_image_deprecated")))
    logger.attr("warning")(
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
  if (truthy(args.attr("os_image_deprecated")))
    logger.attr("warning")(
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");

  self.attr("image_sets") = M("get_image_sets")(args);
  py::object loader =
      M("PurgoFileLoader")(py::arg("testbed") = runtime_of(self).attr("job").attr("testbed"),
                           py::arg("logical_testbed_file") = logical,
                           py::arg("invoke_clean") = args.attr("invoke_clean"));
  self.attr("clean_config") =
      loader.attr("load")(*entries_of(files), py::arg("image_sets") = self.attr("image_sets"),
                          py::arg("clean_separator") = args.attr("clean_separator"));
  py::object config = self.attr("clean_config");

  logger.attr("info")(M("banner")("Bringup/Clean Information"));
  logger.attr("info")(pformat(config) + py::str("\n"));
  py::object copy = imp("copy").attr("deepcopy")(config);
  self.attr("file_name") = py::str("testbed" + suffix + ".clean.extended.yaml");
  py::object save = M("save_clean_config_to_file");
  save(copy, runtime_of(self).attr("directory"), py::arg("file_name") = self.attr("file_name"));

  py::object from_config = config.attr("get")("clean_devices");
  py::object from_args = args.attr("clean_devices");
  if (!from_args.is_none()) {
    self.attr("clean_devices") = from_args;
  } else if (!from_config.is_none()) {
    py::list one;
    one.append(py::isinstance<py::str>(from_config) ? from_config : py::str(from_config));
    self.attr("clean_devices") = one;
  } else {
    self.attr("clean_devices") = py::none();
  }
}

// ----------------------------------------------------------------------------- stages

bool scope_is(py::handle self, const char* constant) {
  return py_eq(run_arg(self, "clean_scope"), M(constant));
}

py::object tasklog_file() { return M("managed_handlers").attr("tasklog").attr("logfile"); }

void pre_job(py::object self, py::object job, py::object reporter) {
  if (!scope_is(self, "JOB_SCOPE")) return;
  self.attr("prepare_clean")(py::arg("job") = job, py::arg("reporter") = reporter);
  // A run whose job log is switched off has no file to name; that must not stop the job.
  py::object logfile = tasklog_file();
  self.attr("logfile") =
      logfile.is_none() ? logfile : py::object(imp("os").attr("path").attr("basename")(logfile));
  self.attr("do_bringup_clean_logic")(py::arg("reporter") = reporter);
}

void pre_task(py::object self, py::object task, py::object reporter) {
  if (!scope_is(self, "TASK_SCOPE")) return;
  self.attr("prepare_clean")(py::arg("task") = task, py::arg("reporter") = reporter);
  self.attr("logfile") = tasklog_file();
  self.attr("do_bringup_clean_logic")(py::arg("task") = task, py::arg("reporter") = reporter);
}

void post_job(py::object self, py::object job) {
  if (!scope_is(self, "JOB_SCOPE")) return;
  py::object logger = log();
  py::object err = pyhelp::attempt([&] { self.attr("create_topology_graph")(); }).error;
  if (!err.is_none())
    logger.attr("error")("!!! UNABLE TO MAP NETWORK TOPOLOGY !!!", py::arg("exc_info") = err);

  py::object rate = job.attr("results").attr("get")("success_rate", 0);
  if (truthy(run_arg(self, "skip_teardown_on_failure")) && !py_eq(rate, py::int_(100))) {
    logger.attr("warning")(
        py::str("Skipping teardown due to failure(s) in the job. Success rate: ") + py::str(rate));
    py::object bringup = self.attr("bringup");
    if (!bringup.is_none()) bringup.attr("set_skip_teardown")();
  }
  self.attr("undo_bringup_if_required")();
}

void post_task(py::object self, py::object task) {
  py::object logger = log();
  if (truthy(M("INTERNAL"))) {
    py::object err = pyhelp::attempt([&] { M("add_clean_usage_data")(self, task); }).error;
    if (!err.is_none())
      logger.attr("debug")(
          percent("Encountered an unexpected error while adding clean telemetry data: %s", err));
  }

  if (scope_is(self, "TASK_SCOPE")) {
    py::object err = pyhelp::attempt([&] {
      py::object taskid = task.attr("taskid");
      self.attr("create_topology_graph")(taskid);
    }).error;
    if (!err.is_none() && truthy(task))
      task.attr("manager").attr("register_message")(
          py::str("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION {} !!!").attr("format")(err));
  }

  py::object err = pyhelp::attempt([&] {
    if (scope_is(self, "TASK_SCOPE")) self.attr("undo_bringup_if_required")();
  }).error;
  if (!err.is_none() && truthy(task))
    task.attr("manager").attr("register_message")("!!! Bringup Teardown Failed !!!", "");
}

// ------------------------------------------------------------------------- enrichment

// The address entries of one management mapping, ipv4 first.
py::list address_entries(py::handle address_dict) {
  py::list out;
  for (const char* family : {"ipv4", "ipv6"}) {
    py::object value = address_dict.attr("get")(family);
    if (!truthy(value)) continue;
    if (py::isinstance<py::list>(value)) {
      for (py::handle v : value) out.append(v);
    } else {
      out.append(value);
    }
  }
  return out;
}

void update_device_recovery_info(py::object self, py::object device, py::object clean_data) {
  py::object recovery = clean_data.attr("setdefault")("device_recovery", py::dict());
  py::object tftp_boot = recovery.attr("setdefault")("tftp_boot", py::dict());
  py::object management = attr_or(device, "management", py::dict());
  py::object address = management.attr("get")("address");
  py::object addresses = truthy(address) ? py::object(address_entries(address)) : py::none();
  py::object gateway = management.attr("get")("gateway");
  py::object gateways = truthy(gateway) ? py::object(address_entries(gateway)) : py::none();

  py::list ip_address;
  py::object subnet_mask = py::str("");
  py::object gateway_text = py::str("");
  if (truthy(addresses)) {
    py::object first = addresses[py::int_(0)];
    ip_address.append(py::str(first.attr("ip")));
    subnet_mask = py::str(first.attr("netmask"));
  }
  if (truthy(gateways)) gateway_text = py::str(gateways[py::int_(0)]);
  py::object tftp_server = runtime_of(self)
                               .attr("testbed")
                               .attr("servers")
                               .attr("get")("tftp", py::dict())
                               .attr("get")("address", "");

  tftp_boot[py::str("image")] = clean_data.attr("get")("images", py::list());
  tftp_boot[py::str("ip_address")] = ip_address;
  tftp_boot[py::str("gateway")] = gateway_text;
  tftp_boot[py::str("subnet_mask")] = subnet_mask;
  tftp_boot[py::str("tftp_server")] = tftp_server;
}

py::object update_clean_data(py::object self, py::object clean_config) {
  py::object testbed = runtime_of(self).attr("testbed");
  py::object devices = attr_or(testbed, "devices", py::dict());
  py::object mapping_type = imp("collections.abc").attr("Mapping");
  for (py::handle item : devices.attr("items")()) {
    py::object name = item[py::int_(0)];
    py::object device = item[py::int_(1)];
    py::list images;
    py::object entries = device.attr("clean").attr("get")("images", py::list());
    if (truthy(entries)) {
      for (py::handle entry : entries) {
        if (!is_instance(entry, mapping_type)) continue;
        py::object attrs = entry.attr("get")("attributes", py::dict());
        if (!truthy(attrs)) continue;
        images.append(device.attr("api").attr("lookup_default_image")(
            py::arg("branch") = attrs.attr("get")("default_image_branch", ""),
            py::arg("target") = attrs.attr("get")("default_image_build_target", ""),
            py::arg("regex") = attrs.attr("get")("default_image_pattern", "")));
      }
    }
    py::object config_devices = clean_config.attr("get")("devices", py::dict());
    if (!truthy(config_devices)) continue;
    for (py::handle entry : config_devices.attr("items")()) {
      if (!py_eq(entry[py::int_(0)], name)) continue;
      py::object clean_data = entry[py::int_(1)];
      if (!truthy(clean_data.attr("get")("images"))) clean_data[py::str("images")] = images;
      self.attr("_update_device_recovery_info")(device, clean_data);
    }
  }
  return clean_config;
}

// --------------------------------------------------------------------- bring-up, tear-down

void load_actual_testbed_configuration(py::object self) {
  log().attr("debug")("Bringup phase complete. Now loading testbed config.");
  py::object config = self.attr("bringup").attr("topology_config");
  runtime_of(self).attr("job").attr("testbed") = M("loader").attr("load")(config);
}

// Writes `data` as YAML under `path`; readers only ever see a whole file, even when tasks side
// by side write the same name.
void write_yaml_whole(py::object data, py::object path) {
  py::object os = imp("os");
  // One writer per process: the process id keeps side-by-side tasks off each other's file.
  py::object tmp_name = py::str("{}.{}.tmp").attr("format")(path, os.attr("getpid")());
  py::object tmp = pyglue::builtins_attr("open")(tmp_name, "w");
  try {
    try {
      imp("yaml").attr("dump")(data, tmp);
    } catch (...) {
      tmp.attr("close")();
      throw;
    }
    tmp.attr("close")();
    os.attr("replace")(tmp_name, path);
  } catch (...) {
    pyhelp::attempt([&] { os.attr("unlink")(tmp_name); });
    throw;
  }
}

void do_bringup_if_required(py::object self, py::object task) {
  py::object logger = log();
  py::object logical = self.attr("logical_testbed_file");
  if (!truthy(logical)) {
    logger.attr("debug")("Skipping dynamic bringup since no logical testbed has been specified.");
    return;
  }
  if (!truthy(M("testbed_config_contains_logical_routers")(logical))) {
    logger.attr("debug")(
        "Skipping dynamic bringup since the logical testbed contains no logical devices.");
    return;
  }
  py::object runtime = runtime_of(self);
  py::object args = runtime.attr("args");
  py::object taskid = truthy(task) ? py::object(task.attr("taskid")) : py::object(py::none());

  py::object settings = py::dict();
  try {
    py::object workers = self.attr("clean_config")[py::str("bringup")];
    py::object first =
        pyglue::builtins_attr("next")(pyglue::builtins_attr("iter")(workers.attr("keys")()));
    settings = workers[first];
  } catch (py::error_already_set& e) {
    if (!(e.matches(PyExc_KeyError) || e.matches(PyExc_StopIteration) ||
          e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError)))
      throw;
    logger.attr("debug")("Could not find bringup configuration.");
    settings = py::dict();
  }

  py::dict core;
  core["taskid"] = taskid;
  core["skip_teardown"] = args.attr("skip_teardown");
  core["jobrig"] = true;
  core["bringup_clean_config"] = settings;
  core["clean_config"] = self.attr("clean_config");
  core["testbed_file"] = runtime.attr("job").attr("testbed_file");
  core["logical_testbed_file"] = logical;
  core["dossier_dir"] = runtime.attr("directory");
  core["debug"] = self.attr("debug");
  core["cli_args"] = args;

  py::object task_kwargs = attr_or(task, "kwargs", py::dict());
  py::object kwset =
      M("recursive_update")(task_kwargs.attr("get")("bringup_override_kwargs", py::dict()), core);
  logger.attr("debug")(mask_credentials(py::str("BringUp kwargs: ") + py::str(kwset)));

  self.attr("bringup") = call_with_mapping(M("BringUp"), py::tuple(), kwset);
  py::object bringup = self.attr("bringup");
  bringup.attr("__enter__")();
  self.attr("load_actual_testbed_configuration")();

  py::object output = bringup.attr("output_clean_config");
  if (!truthy(output)) return;
  logger.attr("info")("Just-in-time clean configuration detected.  Merging ...");
  py::object base = M("YamlLoader")().attr("load")(*entries_of(self.attr("clean_files")));
  py::object err = pyhelp::attempt([&] {
    M("recursive_update")(base, output);
    write_yaml_whole(base, join_path(runtime.attr("directory"), py::str("testbed.jit_clean.yaml")));
    py::object loader =
        M("PurgoFileLoader")(py::arg("testbed") = runtime.attr("job").attr("testbed"),
                             py::arg("invoke_clean") = args.attr("invoke_clean"));
    self.attr("clean_config") = loader.attr("load")(base);
    logger.attr("debug")(M("banner")("Merged Clean Information"));
    logger.attr("debug")(pformat(self.attr("clean_config")) + py::str("\n"));
  }).error;
  if (!err.is_none())
    logger.attr("exception")(
        py::str("Just-in-time clean configuration could not be merged : {}.").attr("format")(err),
        py::arg("exc_info") = err);
}

void undo_bringup_if_required(py::object self) {
  py::object bringup = self.attr("bringup");
  if (truthy(bringup)) bringup.attr("__exit__")(py::none(), py::none(), py::none());
}

void create_topology_graph(py::object self, py::object taskid) {
  if (!truthy(M("grapher_available"))) return;
  py::object runtime = runtime_of(self);
  py::object err = pyhelp::attempt([&] {
    py::object testbed = runtime.attr("job").attr("testbed");
    if (!truthy(testbed)) return;
    M("TopologyGrapher")
    (testbed, py::arg("task_id") = taskid, py::arg("view_graph") = false,
     py::arg("save_dir") = runtime.attr("directory"), py::arg("clean_dot") = true,
     py::arg("file_format") = "pdf")
        .attr("topo_grapher")();
  }).error;
  if (err.is_none()) return;
  py::object where =
      join_path(runtime.attr("directory"), runtime.attr("job").attr("testbed").attr("name"));
  log().attr("warning")(
      py::str("The grapher has failed, if any files named {} were created, they are corrupted")
          .attr("format")(where));
}

// -------------------------------------------------------------------------- clean run

void do_clean(py::object self, py::object task) {
  py::object logger = log();
  py::object testbed = runtime_of(self).attr("testbed");
  if (!truthy(testbed)) {
    logger.attr("debug")("Skipping clean since no testbed was found.");
    return;
  }
  logger.attr("debug")(M("banner")("Clean Information"));
  logger.attr("debug")(pformat(self.attr("clean_config")) + py::str("\n"));
  py::object clean_devices = self.attr("clean_devices");
  if (clean_devices.is_none()) {
    self.attr("engine").attr("clean_testbed")(testbed, py::arg("task") = task,
                                              py::arg("lcl_logger") = logger);
    return;
  }
  py::object groups = M("validate_clean_devices")(py::str(" ").attr("join")(clean_devices));
  if (groups.is_none()) return;  // refused: no engine and no device is needed
  py::object devices;  // looked up on the first name only
  py::list chosen;
  for (py::handle group : groups) {
    py::list members;
    for (py::handle name : group) {
      if (!devices) devices = testbed.attr("devices");
      if (devices.contains(name)) members.append(devices[name]);
    }
    chosen.append(members);
  }
  self.attr("engine").attr("clean")(py::arg("devices") = chosen, py::arg("task") = task,
                                    py::arg("lcl_logger") = logger);
}

// Everything after the bring-up: reload against the actual testbed, enrich, save, clean.
// `cleaners_found` tells the caller whether a later step, not a missing `cleaners`, stopped it.
void clean_after_bringup(py::object self, py::object task, py::object reporter,
                         bool& cleaners_found) {
  py::object runtime = runtime_of(self);
  py::object args = runtime.attr("args");
  py::tuple defs(self.attr("clean_config")[py::str("cleaners")].attr("values")());
  cleaners_found = true;
  M("update_cleandefs_with_actual_device_names")(*(py::make_tuple(runtime.attr("testbed")) + defs));

  py::object loader =
      M("PurgoFileLoader")(py::arg("testbed") = runtime.attr("testbed"),
                           py::arg("logical_testbed_file") = self.attr("logical_testbed_file"));
  self.attr("clean_config") = loader.attr("load")(
      *entries_of(self.attr("clean_files")), py::arg("image_sets") = self.attr("image_sets"),
      py::arg("clean_template_action") = args.attr("clean_template_action"));
  self.attr("clean_config") =
      self.attr("_update_clean_data")(py::arg("clean_config") = self.attr("clean_config"));
  py::object config = self.attr("clean_config");

  py::object action = args.attr("clean_template_action");
  if (py_eq(action, M("OVERRIDE_TEMPLATE")) || py_eq(action, M("MERGE_TEMPLATE"))) {
    log().attr("info")(M("banner")("Bringup/Clean Information after applying clean templates"));
    log().attr("info")(pformat(config) + py::str("\n"));
  }
  py::object save = M("save_clean_config_to_file");
  save(config, runtime.attr("directory"), py::arg("file_name") = self.attr("file_name"));
  call_with_mapping(M("PurgoEngine").attr("update_testbed"),
                    py::make_tuple(runtime.attr("testbed")), config[py::str("devices")]);

  if (!truthy(args.attr("invoke_clean"))) {
    log().attr("debug")("Skipping clean since the -invoke_clean parameter was not specified.");
    return;
  }
  reporter.attr("start")();
  py::object files = self.attr("clean_files");
  if (truthy(files))
    reporter.attr("client").attr("add_extra")(py::arg("clean_files") = masked_entries(files));
  self.attr("engine") = M("PurgoEngine")
                            .attr("from_cleandefs")(*defs, py::arg("debug_") = self.attr("debug"),
                                                    py::arg("reporter") = reporter);
  self.attr("do_clean")(py::arg("task") = task);
}

void do_bringup_clean_logic(py::object self, py::object task, py::object reporter) {
  py::object err = pyhelp::attempt([&] {
    self.attr("do_bringup_if_required")(task);
    bool cleaners_found = false;
    py::object inner =
        pyhelp::attempt([&] { clean_after_bringup(self, task, reporter, cleaners_found); }).error;
    if (inner.is_none()) return;
    if (is_instance(inner, PyExc_KeyError) || is_instance(inner, PyExc_TypeError) ||
        is_instance(inner, PyExc_AttributeError)) {
      // The same line covers errors of the clean itself; their traceback keeps them findable.
      log().attr("debug")("Skipping clean since no cleaners have been defined in the clean_file.",
                          py::arg("exc_info") = cleaners_found ? inner : py::object(py::none()));
      return;
    }
    pyglue::reraise(inner);
  }).error;
  if (err.is_none()) return;
  self.attr("undo_bringup_if_required")();
  pyglue::reraise(err);
}

// ------------------------------------------------------------------------------ class

void build(py::module_& m) {
  pyglue::ClassBuilder b(m, "PurgoPlugin", py::make_tuple(M("BasePlugin")));
  py::object cls = b.cls();
  b.doc("Cleans devices and brings dynamic topologies up and down, for the job or per task.");

  b.def_classmethod("configure_parser", &configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the clean and bring-up options, then those of every bring-up worker.",
                    py::arg("parser"), py::arg("legacy_cli") = true);
  b.def(
      "__init__",
      [cls](py::object self, py::args args, py::kwargs kwargs) {
        pyglue::builtins_attr("super")(cls, self).attr("__init__")(*args, **kwargs);
        self.attr("bringup") = py::none();
        self.attr("clean_config") = py::none();
        self.attr("clean_devices") = py::none();
        py::object argv = imp("sys").attr("argv");
        self.attr("debug") = truthy(argv.attr("__contains__")("-pdb"));
      },
      "(self, *args, **kwargs)");
  b.def("prepare_clean", &prepare_clean, "(self, job=None, task=None, reporter=None)",
        "Chooses, verifies, copies and loads the clean inputs.", py::arg("job") = py::none(),
        py::arg("task") = py::none(), py::arg("reporter") = py::none());
  b.def("pre_job", &pre_job, "(self, job, reporter)", "", py::arg("job"), py::arg("reporter"));
  b.def("post_job", &post_job, "(self, job)", "", py::arg("job"));
  b.def("pre_task", &pre_task, "(self, task, reporter)", "", py::arg("task"), py::arg("reporter"));
  b.def("post_task", &post_task, "(self, task)", "", py::arg("task"));
  b.def("_update_device_recovery_info", &update_device_recovery_info, "(self, device, clean_data)",
        "Fills the device's TFTP boot recovery data.", py::arg("device"), py::arg("clean_data"));
  b.def("_update_clean_data", &update_clean_data, "(self, clean_config)",
        "Adds default images and recovery data from the testbed; returns the configuration.",
        py::arg("clean_config"));
  b.def("do_bringup_clean_logic", &do_bringup_clean_logic, "(self, task=None, reporter=None)",
        "Brings the topology up when required, then reloads, enriches and runs the clean.",
        py::arg("task") = py::none(), py::arg("reporter") = py::none());
  b.def("do_bringup_if_required", &do_bringup_if_required, "(self, task=None)",
        "Brings the dynamic topology up when the logical testbed holds logical routers.",
        py::arg("task") = py::none());
  b.def("load_actual_testbed_configuration", &load_actual_testbed_configuration, "(self)",
        "Replaces the job's testbed with the one the bring-up produced.");
  b.def("create_topology_graph", &create_topology_graph, "(self, taskid='')",
        "Draws the job's testbed into the dossier directory when the grapher is installed.",
        py::arg("taskid") = "");
  b.def("undo_bringup_if_required", &undo_bringup_if_required, "(self)",
        "Leaves the bring-up context, if any.");
  b.def("do_clean", &do_clean, "(self, task=None)", "Runs the clean engine.",
        py::arg("task") = py::none());
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(purgo, m) {
  using namespace runner;
  pyglue::module_setup(m);
  g_module = m.ptr();

  m.attr("BasePlugin") = from_import("vornik.jobrig.plugins.bases", "BasePlugin");
  m.attr("BringUp") = from_import("vornik.bringup", "BringUp");
  for (const char* name :
       {"testbed_config_contains_logical_routers", "update_cleandefs_with_actual_device_names",
        "validate_clean_devices", "get_image_sets", "save_clean_config_to_file"})
    m.attr(name) = from_import("vornik.clean.utils", name);
  m.attr("PurgoFileLoader") = from_import("vornik.clean.loader", "PurgoFileLoader");
  m.attr("loader") = from_import("vornik.topology", "loader");
  m.attr("PurgoEngine") = from_import("vornik.purgo.engine", "PurgoEngine");
  m.attr("managed_handlers") = from_import("vornik.log", "managed_handlers");
  m.attr("banner") = from_import("vornik.log.utils", "banner");
  m.attr("parser_module") = imp("vornik.utils.parser");
  m.attr("recursive_update") = from_import("vornik.utils.dicts", "recursive_update");
  m.attr("YamlLoader") = from_import("vornik.utils.yaml", "Loader");

  try_optional(m, "plotvane", "TopologyGrapher", "grapher_available");
  try_optional(m, "velmar.libs.halvern.telemetry", "add_clean_usage_data", "INTERNAL");

  m.attr("logger") = pyglue::logger(kModule);
  m.attr("JOB_SCOPE") = "job";
  m.attr("TASK_SCOPE") = "task";
  m.attr("IGNORE_TEMPLATE") = "ignore";
  m.attr("MERGE_TEMPLATE") = "merge";
  m.attr("OVERRIDE_TEMPLATE") = "override";
  m.attr("BRENVIK_WORKER_ENTRYPOINT") = "brenvik.worker";

  build(m);
}
