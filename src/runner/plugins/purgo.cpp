// The clean plugin: prepares the clean configuration, brings dynamic topologies up and down and
// cleans the devices, once for the job or in every task's process.
#include <string>
#include <vector>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

// Framework names this file uses, looked up at each use.
namespace uses {
// An entry pairs a module with a name in it. bind_imports puts these names into the plugin's
// module, and the code reads them back by string through own("..."), so a name added here also
// needs a bind there.
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name BringUp{"vornik.bringup", "BringUp"};
constexpr pyhelp::Name testbed_config_contains_logical_routers{
    "vornik.clean.utils", "testbed_config_contains_logical_routers"};
constexpr pyhelp::Name update_cleandefs_with_actual_device_names{
    "vornik.clean.utils", "update_cleandefs_with_actual_device_names"};
constexpr pyhelp::Name validate_clean_devices{"vornik.clean.utils", "validate_clean_devices"};
constexpr pyhelp::Name get_image_sets{"vornik.clean.utils", "get_image_sets"};
constexpr pyhelp::Name save_clean_config_to_file{"vornik.clean.utils", "save_clean_config_to_file"};
constexpr pyhelp::Name PurgoFileLoader{"vornik.clean.loader", "PurgoFileLoader"};
constexpr pyhelp::Name loader{"vornik.topology", "loader"};  // a submodule
constexpr pyhelp::Name PurgoEngine{"vornik.purgo.engine", "PurgoEngine"};
constexpr pyhelp::Name managed_handlers{"vornik.log", "managed_handlers"};
constexpr pyhelp::Name banner{"vornik.log.utils", "banner"};
constexpr pyhelp::Name recursive_update{"vornik.utils.dicts", "recursive_update"};
constexpr pyhelp::Name YamlLoader{"vornik.utils.yaml", "Loader"};  // bound as YamlLoader
constexpr const char* parser_module = "vornik.utils.parser";       // bound as parser_module
}  // namespace uses

namespace runner {
namespace {

using pyhelp::attr_or;
using pyhelp::eq;
using pyhelp::imp;
using pyhelp::RunView;
using pyhelp::truthy;

// Lookups go by string, for the imported names as well as for the constants of set_constants. A
// misspelt name therefore compiles and shows up when the line runs.
pyhelp::Own own("vornik.jobrig.plugins.purgo");

py::object logger() { return own.logger(); }
py::object run_arg(py::handle self, const char* name) { return RunView::of(self).arg(name); }
// The testbed the run works on now (the bring-up replaces the job's).
py::object run_testbed(py::handle self) { return RunView::of(self).object().attr("testbed"); }

py::str pformat(py::handle obj) { return imp("pprint").attr("pformat")(obj); }

py::object join_path(py::handle dir, py::handle name) {
  return imp("os").attr("path").attr("join")(dir, name);
}

// The entries of an optional list as a tuple of positional arguments (none when it is false).
py::tuple entries_of(py::handle list) {
  // None and an empty list both end here, so the loaders are then called without a positional
  // argument.
  if (!truthy(list)) return py::tuple();
  // The value has to be a list or another sequence of entries: ["a.yaml", "b.yaml"] becomes two
  // arguments, while a bare string would be split into its characters.
  return py::tuple(py::reinterpret_borrow<py::object>(list));
}

// Secrets (credentials written into a web address, values of secret names) stay out of logs and
// records; the values themselves still go to the loader and to BringUp as given.
py::str mask_credentials(py::handle text) { return pyhelp::masked_text(text); }

py::list masked_entries(py::handle entries) {
  // A new list is filled so that the caller's entries keep their real values; entries that are not
  // strings are passed on as they are.
  py::list out;
  for (py::handle e : entries) {
    if (py::isinstance<py::str>(e))
      out.append(mask_credentials(e));
    else
      out.append(e);
  }
  return out;
}

// `from module import name`, where only an import error means "not installed".
py::object optional_import(const char* module, const char* name) {
  // With a non-empty fromlist, __import__ returns the module at the end of a dotted path. Without
  // it, "velmar.libs.halvern.telemetry" would give the top package "velmar", and the name would be
  // looked up in the wrong place.
  py::object mod =
      pyglue::builtins_attr("__import__")(module, py::arg("fromlist") = py::make_tuple(name));
  py::object value = attr_or(mod, name, py::none());
  // None may be the attribute's real value, so hasattr decides whether it is absent. A module that
  // lacks the name ends as an ImportError, which try_optional handles like a module that is not
  // installed.
  if (value.is_none() && !py::hasattr(mod, name)) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return value;
}

// Binds an optional name; the flag says whether it could be imported.
void try_optional(py::module_& m, const char* module, const char* name, const char* flag) {
  // The name is bound before its flag is set. When the import fails, only the flag is written and
  // the name stays unbound, so users such as create_topology_graph and post_task have to test the
  // flag first.
  try {
    m.attr(name) = optional_import(module, name);
    m.attr(flag) = true;
  } catch (py::error_already_set& e) {
    // ModuleNotFoundError is a subclass of ImportError and matches too. Another kind of error
    // raised while the module runs its own code goes on and stops the load of this plugin.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr(flag) = false;
  }
}

// ------------------------------------------------------------------------------ options

// An image option: appended lists of words, none by default.
pyhelp::Option image_option(const char* legacy, const char* current, const char* dest,
                            py::object help) {
  // "append" together with nargs "+" gives a list of lists: the option given once with a and b and
  // again with c yields [["a", "b"], ["c"]]. Not given at all, it stays None.
  return {
      legacy, current, dest,
      py::dict(py::arg("action") = "append", py::arg("type") = pyglue::builtins_attr("str"),
               py::arg("nargs") = "+", py::arg("default") = py::none(), py::arg("metavar") = ""),
      std::move(help)};
}

// The third string of an entry is the attribute under which the later steps read the value from
// the parsed arguments, for instance clean_files in choose_inputs. Renaming one means changing its
// readers too. The choices and defaults come from the module's constants, so those have to be set
// before this runs.
std::vector<pyhelp::Option> clean_options() {
  py::object str = pyglue::builtins_attr("str");
  // Takes the place of a help text for the two deprecated image options and the separator. They
  // are still accepted: warn_deprecated_images looks at the first two, and load_clean_config
  // passes the separator to the loader.
  py::object suppress = own("parser_module").attr("SUPPRESS");
  auto text = [](const char* help) { return py::str(help); };
  return {
      {"-clean_file", "--clean-file", "clean_files",
       py::dict(py::arg("nargs") = "+", py::arg("metavar") = "FILE"),
       text("Specify clean file location(s). Multiple clean files can be specified by "
            "separating them with spaces.")},
      {"-clean_devices", "--clean-devices", "clean_devices",
       py::dict(py::arg("type") = str, py::arg("nargs") = "*", py::arg("default") = py::none(),
                py::arg("metavar") = ""),
       text("Specify list of devices to clean, separated by spaces.  To clean groups "
            "of devices sequentially, specify as \"[[dev1, dev2], dev3]\".")},
      {"-clean_scope", "--clean-scope", "clean_scope",
       py::dict(py::arg("choices") = py::make_tuple(own("JOB_SCOPE"), own("TASK_SCOPE")),
                py::arg("default") = own("JOB_SCOPE")),
       text("Specify whether clean runs before job or per task")},
      {"-invoke_clean", "--invoke-clean", "invoke_clean",
       py::dict(py::arg("action") = "store_true"),
       text("Clean is only invoked if this parameter is specified.")},
      {"-clean_template_action", "--clean-template-action", "clean_template_action",
       py::dict(py::arg("choices") = py::make_tuple(own("MERGE_TEMPLATE"), own("OVERRIDE_TEMPLATE"),
                                                    own("IGNORE_TEMPLATE")),
                py::arg("default") = own("OVERRIDE_TEMPLATE")),
       text("Specify whether to merge the user clean configuration on top of the "
            "template,override the user clean configuration with the template or "
            "ignore the template.")},
      image_option("-clean_image", "--clean-image", "device_image_deprecated", suppress),
      image_option("-clean_platform", "--clean-platform", "os_image_deprecated", suppress),
      {"-clean_separator", "--clean-separator", "clean_separator",
       py::dict(py::arg("type") = str, py::arg("default") = ":", py::arg("metavar") = ""),
       suppress},
      image_option("-clean_device_image", "--clean-device-image", "device_image",
                   text("list of clean images per device in format device:/path/to/image.bin")),
      image_option("-clean_os_image", "--clean-os-image", "os_image",
                   text("list of clean images per OS in format os:/path/to/image.bin")),
      image_option("-clean_group_image", "--clean-group-image", "group_image",
                   text("list of clean images per group in format group:/path/to/image.bin")),
      image_option("-clean_platform_image", "--clean-platform-image", "platform_image",
                   text("list of clean images per platform in format platform:/path/to/image.bin")),
      image_option("-clean_image_json", "--clean-image-json", "image_set",
                   text("dictionary of clean images in JSON string")),
  };
}

// The doubled percent sign in the last help text is needed because argparse applies % formatting
// to help; the user sees "100%".
std::vector<pyhelp::Option> bringup_options() {
  return {
      {"-logical_testbed_file", "--logical-testbed-file", "logical_testbed_file",
       py::dict(py::arg("action") = "store", py::arg("type") = pyglue::builtins_attr("str"),
                py::arg("metavar") = ""),
       py::str("Specify logical testbed file location")},
      {"-skip_teardown", "--skip-teardown", "skip_teardown",
       py::dict(py::arg("action") = "store_true", py::arg("default") = false),
       py::str("Skip teardown of the topology")},
      {"-skip_teardown_on_failure", "--skip-teardown-on-failure", "skip_teardown_on_failure",
       py::dict(py::arg("action") = "store_true", py::arg("default") = false),
       py::str("Skip teardown of the topology only if success rate is not 100%%")},
  };
}

// Installed bring-up workers add their own options; a broken one must not break the run.
void add_worker_options(py::object parser, py::object legacy_cli) {
  py::object entries =
      imp("importlib.metadata")
          .attr("entry_points")(py::arg("group") = own("BRENVIK_WORKER_ENTRYPOINT"));
  for (py::handle entry : entries) {
    // Loading and configuring share one attempt per worker, so a failure in either moves on to the
    // next worker. The outcome is dropped, and options a worker added before it failed stay on the
    // parser.
    pyhelp::attempt([&] {
      py::object worker = entry.attr("load")();
      worker.attr("configure_parser")(parser, legacy_cli);
    });
  }
}

py::object configure_parser(py::object cls, py::object parser, py::object legacy_cli) {
  (void)cls;
  bool legacy = truthy(legacy_cli);
  // This is the bound method, not a group: each call below makes a new group with its own title.
  py::object group = parser.attr("add_argument_group");
  pyhelp::add_options(group("Clean"), legacy, clean_options());
  pyhelp::add_options(group("Bringup"), legacy, bringup_options());
  // Workers get the parser itself rather than one of the two groups, and the flag in the form the
  // caller gave it.
  add_worker_options(parser, legacy_cli);
  return parser;
}

// ------------------------------------------------------------------------ preparation

// Raises unless `path` is a regular file this process may read. A web address given here fails
// the test, and its error is logged and recorded: credentials in it are masked.
void verify_file(py::handle path, const char* missing, const char* unreadable) {
  py::object os = imp("os");
  // isfile is false for a directory and for a web address as well as for a missing path, so all
  // three give the "does not exist" error.
  if (!truthy(os.attr("path").attr("isfile")(path))) {
    PyErr_SetObject(PyExc_FileNotFoundError,
                    pyhelp::percent(missing, mask_credentials(path)).ptr());
    throw py::error_already_set();
  }
  // Asked after the first test, so that a file which exists but denies reading gets its own error,
  // before the copy or the loader would trip over it.
  if (!truthy(os.attr("access")(path, os.attr("R_OK")))) {
    PyErr_SetObject(PyExc_PermissionError,
                    pyhelp::percent(unreadable, mask_credentials(path)).ptr());
    throw py::error_already_set();
  }
}

void copy_into_dossier(py::handle self, py::handle source, const std::string& name) {
  py::object dest = join_path(RunView::of(self).directory(), py::str(name));
  // copyfile overwrites a file of the same name. Tasks share the dossier directory, which is why
  // the callers build the task's suffix into the name.
  imp("shutil").attr("copyfile")(source, dest);
}

// The task's own clean files and logical testbed, else the run's; returns the suffix of the
// names copied into the dossier ("_<taskid>" in a task).
std::string choose_inputs(py::handle self, py::handle task, py::handle args) {
  py::object run_files = args.attr("clean_files");
  py::object run_logical = args.attr("logical_testbed_file");
  // Without a task, as when pre_job prepares the clean, the run's options apply and the names in
  // the dossier carry no suffix.
  if (!truthy(task)) {
    self.attr("clean_files") = run_files;
    self.attr("logical_testbed_file") = run_logical;
    return "";
  }
  py::object get = task.attr("kwargs").attr("get");
  // The run's value is used only when the task has no such key. A task that passes clean_files as
  // None keeps None and so runs without clean files, whatever the command line says.
  self.attr("clean_files") = get("clean_files", run_files);
  self.attr("logical_testbed_file") = get("logical_testbed_file", run_logical);
  // A taskid of "Task-1" gives "_Task-1", and the later steps then write names such as
  // "testbed_Task-1.logical.yaml".
  return "_" + std::string(py::str(task.attr("taskid")));
}

void check_logical_testbed(py::handle self, const std::string& suffix) {
  py::object logical = self.attr("logical_testbed_file");
  // The logical testbed is optional. With none given nothing is copied, and bringup_wanted later
  // turns the bring-up down for the same reason.
  if (!truthy(logical)) return;
  logger().attr("debug")("Verifying logical testbed file...");
  verify_file(logical, "the provided logical testbed file %s does not exist",
              "the provided logical testbed file %s is not readable");
  logger().attr("info")("The logical testbed file exists and is readable.");
  copy_into_dossier(self, logical, "testbed" + suffix + ".logical.yaml");
}

void check_clean_files(py::handle self, const std::string& suffix) {
  py::object files = self.attr("clean_files");
  if (!truthy(files)) return;
  logger().attr("debug")("Verifying clean files...");
  py::list entries(files);
  // The count covers the whole list, web addresses included, and it decides below whether the
  // copies are numbered.
  size_t count = entries.size();
  for (size_t i = 0; i < count; ++i) {
    py::object entry = entries[i];
    std::string text = py::str(entry);
    // rfind with position 0 is a prefix test, so https entries are covered too.
    if (text.rfind("http", 0) == 0) continue;  // the loader fetches web addresses itself
    verify_file(entry, "the provided clean file %s does not exist",
                "the provided clean file %s is not readable");
    logger().attr("info")("Clean file %s exists and is readable.", entry);
    // A single entry gives "testbed.clean.yaml". With several, the number is the place in the full
    // list: for a file, a web address and a file, the copies are "testbed.clean1.yaml" and
    // "testbed.clean3.yaml".
    std::string name = count == 1 ? "testbed" + suffix + ".clean.yaml"
                                  : "testbed" + suffix + ".clean" + std::to_string(i + 1) + ".yaml";
    copy_into_dossier(self, entry, name);
  }
}

void warn_deprecated_images(py::handle args) {
  // This only warns. The old values stay where they are in the arguments, which load_clean_config
  // hands whole to get_image_sets.
  if (truthy(args.attr("device_image_deprecated")))
    logger().attr("warning")(
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
  if (truthy(args.attr("os_image_deprecated")))
    logger().attr("warning")(
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
}

// Loads the clean configuration, logs it and saves its extended form into the dossier.
void load_clean_config(py::handle self, py::handle args, const std::string& suffix) {
  RunView rt = RunView::of(self);
  // Kept on the plugin because the configuration is loaded a second time in reload_for_testbed,
  // which passes the same image sets again.
  self.attr("image_sets") = own("get_image_sets")(args);
  py::object loader =
      own("PurgoFileLoader")(py::arg("testbed") = rt.job().attr("testbed"),
                             py::arg("logical_testbed_file") = self.attr("logical_testbed_file"),
                             py::arg("invoke_clean") = args.attr("invoke_clean"));
  // This first load precedes the bring-up and works with the testbed the job has at that point. It
  // supplies the bring-up settings and the cleaners; reload_for_testbed repeats it once the actual
  // testbed is known.
  self.attr("clean_config") = loader.attr("load")(
      *entries_of(self.attr("clean_files")), py::arg("image_sets") = self.attr("image_sets"),
      py::arg("clean_separator") = args.attr("clean_separator"));
  py::object config = self.attr("clean_config");

  logger().attr("info")(own("banner")("Bringup/Clean Information"));
  logger().attr("info")(pformat(config) + py::str("\n"));
  // The writer gets a deep copy, so nothing it does to its argument can reach the configuration
  // that the bring-up reads next.
  py::object copy = imp("copy").attr("deepcopy")(config);
  // The name is remembered because reload_for_testbed saves under it again, replacing this early
  // version with the enriched one.
  self.attr("file_name") = py::str("testbed" + suffix + ".clean.extended.yaml");
  own("save_clean_config_to_file")(copy, rt.directory(),
                                   py::arg("file_name") = self.attr("file_name"));
}

// The devices to clean: those of the command line, else of the configuration, else all.
void choose_clean_devices(py::handle self, py::handle args) {
  py::object from_config = self.attr("clean_config").attr("get")("clean_devices");
  py::object from_args = args.attr("clean_devices");
  // Compared with None rather than tested for truth: the option takes zero or more words, so
  // giving it without a word yields an empty list, which still takes precedence over the
  // configuration.
  if (!from_args.is_none()) {
    self.attr("clean_devices") = from_args;
  } else if (!from_config.is_none()) {
    py::list one;
    // The result is a list with one text, the form do_clean can join. A nested list such as
    // [["dev1", "dev2"], "dev3"] becomes the single text "[['dev1', 'dev2'], 'dev3']", and
    // validate_clean_devices gets the grouping from it.
    one.append(py::isinstance<py::str>(from_config) ? from_config : py::str(from_config));
    self.attr("clean_devices") = one;
  } else {
    // None is the sign for do_clean to clean the whole testbed.
    self.attr("clean_devices") = py::none();
  }
}

void prepare_clean(py::object self, py::object job, py::object task, py::object reporter) {
  (void)job;
  (void)reporter;
  logger().attr("debug")("Preparing clean");
  py::object args = RunView::of(self).args();
  // The order matters from here on. This call sets the clean_files and logical_testbed_file that
  // both checks and the loader read from the plugin, and the devices are chosen last because they
  // may come from the loaded configuration.
  std::string suffix = choose_inputs(self, task, args);
  check_logical_testbed(self, suffix);
  check_clean_files(self, suffix);
  warn_deprecated_images(args);
  load_clean_config(self, args, suffix);
  choose_clean_devices(self, args);
}
// ----------------------------------------------------------------------------- stages

bool scope_is(py::handle self, const char* constant) {
  // The argument is the name of a module constant, not its value: "JOB_SCOPE" is looked up and
  // gives "job", which is compared with the option.
  return eq(run_arg(self, "clean_scope"), own(constant));
}

py::object tasklog_file() { return own("managed_handlers").attr("tasklog").attr("logfile"); }

void pre_job(py::object self, py::object job, py::object reporter) {
  // pre_job and pre_task both get called but test opposite scopes, so one of them does the work
  // and the other returns at once.
  if (!scope_is(self, "JOB_SCOPE")) return;
  // The steps are called through the object rather than as C++ functions, so an override in a
  // subclass or a replaced method takes effect.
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
  // A task keeps the full path of its log, where the job keeps the bare file name. No path
  // function is applied, so None needs no special case here.
  self.attr("logfile") = tasklog_file();
  self.attr("do_bringup_clean_logic")(py::arg("task") = task, py::arg("reporter") = reporter);
}

void post_job(py::object self, py::object job) {
  if (!scope_is(self, "JOB_SCOPE")) return;
  // create_topology_graph catches what the grapher raises; this attempt covers the rest of that
  // method, so that a drawing problem cannot keep the teardown below from being reached.
  py::object err = pyhelp::attempt([&] { self.attr("create_topology_graph")(); }).error;
  if (!err.is_none())
    logger().attr("error")("!!! UNABLE TO MAP NETWORK TOPOLOGY !!!", py::arg("exc_info") = err);

  // A job without a success rate counts as 0 and therefore as not fully passed: with the option
  // on, its topology is kept.
  py::object rate = job.attr("results").attr("get")("success_rate", 0);
  if (truthy(run_arg(self, "skip_teardown_on_failure")) && !eq(rate, py::int_(100))) {
    logger().attr("warning")(
        py::str("Skipping teardown due to failure(s) in the job. Success rate: ") + py::str(rate));
    py::object bringup = self.attr("bringup");
    // This has to come before the undo call below. That call still leaves the bring-up context,
    // and the object has to know by then that the topology is to stay.
    if (!bringup.is_none()) bringup.attr("set_skip_teardown")();
  }
  self.attr("undo_bringup_if_required")();
}

void post_task(py::object self, py::object task) {
  // Tested before any scope check, so usage data is gathered for a task under job scope too. The
  // flag comes first because add_clean_usage_data is unbound where its import failed.
  if (truthy(own("INTERNAL"))) {
    py::object err = pyhelp::attempt([&] { own("add_clean_usage_data")(self, task); }).error;
    if (!err.is_none())
      logger().attr("debug")(pyhelp::percent(
          "Encountered an unexpected error while adding clean telemetry data: %s", err));
  }

  if (scope_is(self, "TASK_SCOPE")) {
    py::object err = pyhelp::attempt([&] {
                       // The taskid is read inside the attempt, so a task that is None ends as a
                       // caught error instead of leaving the method before the teardown.
                       py::object taskid = task.attr("taskid");
                       self.attr("create_topology_graph")(taskid);
                     }).error;
    // The message goes to the task's manager, so it needs a real task.
    if (!err.is_none() && truthy(task))
      task.attr("manager").attr("register_message")(
          py::str("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION {} !!!").attr("format")(err));
  }

  // A teardown error is turned into a message on the task rather than raised out of this hook.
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
  // The fixed order puts ipv4 first whatever the mapping's own order: {"ipv6": [a], "ipv4": b}
  // gives [b, a]. update_device_recovery_info takes entry 0, so ipv6 is used only when there is no
  // ipv4.
  for (const char* family : {"ipv4", "ipv6"}) {
    py::object value = address_dict.attr("get")(family);
    if (!truthy(value)) continue;
    // A family may hold one entry or a list of them; both end up flat in the same list.
    if (py::isinstance<py::list>(value)) {
      for (py::handle v : value) out.append(v);
    } else {
      out.append(value);
    }
  }
  return out;
}

void update_device_recovery_info(py::object self, py::object device, py::object clean_data) {
  // setdefault returns the mapping stored inside clean_data, whether it was there or is added now.
  // Writing to tftp_boot below therefore changes the clean data itself, and other keys the user
  // put there are kept.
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
  // Covers both a missing address (None) and a mapping without usable entries (an empty list). The
  // address list then stays empty and the mask an empty text.
  if (truthy(addresses)) {
    py::object first = addresses[py::int_(0)];
    // Only the first entry is used, so the list holds at most one address. The entry has to offer
    // ip and netmask; a gateway is simply turned into text.
    ip_address.append(py::str(first.attr("ip")));
    subnet_mask = py::str(first.attr("netmask"));
  }
  if (truthy(gateways)) gateway_text = py::str(gateways[py::int_(0)]);
  // A testbed without a tftp server, or a server without an address, gives an empty text. The
  // testbed must have servers, though.
  py::object tftp = run_testbed(self).attr("servers").attr("get")("tftp", py::dict());
  py::object tftp_server = tftp.attr("get")("address", "");

  // These five keys are overwritten even if the clean file had set them. The images are read from
  // clean_data, so update_clean_data has to fill in the defaults before it calls this method.
  tftp_boot[py::str("image")] = clean_data.attr("get")("images", py::list());
  tftp_boot[py::str("ip_address")] = ip_address;
  tftp_boot[py::str("gateway")] = gateway_text;
  tftp_boot[py::str("subnet_mask")] = subnet_mask;
  tftp_boot[py::str("tftp_server")] = tftp_server;
}

// The default images a device's own clean data asks for by their attributes.
py::list default_images(py::handle device, py::handle mapping_type) {
  py::list images;
  py::object entries = device.attr("clean").attr("get")("images", py::list());
  if (!truthy(entries)) return images;
  for (py::handle entry : entries) {
    // A mapping describes an image to look up. Other entries, such as a plain path, are passed
    // over and do not appear in the result.
    if (!pyhelp::is_instance(entry, mapping_type)) continue;
    py::object attrs = entry.attr("get")("attributes", py::dict());
    if (!truthy(attrs)) continue;
    py::object get = attrs.attr("get");
    py::object lookup = device.attr("api").attr("lookup_default_image");
    // An attribute that is not given goes to the lookup as an empty text; an entry with no
    // attributes at all was skipped above.
    images.append(lookup(py::arg("branch") = get("default_image_branch", ""),
                         py::arg("target") = get("default_image_build_target", ""),
                         py::arg("regex") = get("default_image_pattern", "")));
  }
  return images;
}

py::object update_clean_data(py::object self, py::object clean_config) {
  py::object devices = attr_or(run_testbed(self), "devices", py::dict());
  py::object mapping_type = imp("collections.abc").attr("Mapping");
  for (py::handle item : devices.attr("items")()) {
    py::object name = item[py::int_(0)];
    py::object device = item[py::int_(1)];
    py::list images = default_images(device, mapping_type);
    py::object config_devices = clean_config.attr("get")("devices", py::dict());
    if (!truthy(config_devices)) continue;
    for (py::handle entry : config_devices.attr("items")()) {
      // Only devices named both in the testbed and in the configuration are enriched. One that is
      // in the configuration alone stays as it was loaded.
      if (!eq(entry[py::int_(0)], name)) continue;
      py::object clean_data = entry[py::int_(1)];
      // Images named in the clean configuration win over the defaults. With neither, the key ends
      // up holding an empty list.
      if (!truthy(clean_data.attr("get")("images"))) clean_data[py::str("images")] = images;
      self.attr("_update_device_recovery_info")(device, clean_data);
    }
  }
  // The same object that came in, changed in place.
  return clean_config;
}

// --------------------------------------------------------------------- bring-up, tear-down

void load_actual_testbed_configuration(py::object self) {
  logger().attr("debug")("Bringup phase complete. Now loading testbed config.");
  // topology_config is read from the bring-up object, so do_bringup_if_required calls this after
  // that object has been stored and entered.
  py::object config = self.attr("bringup").attr("topology_config");
  // From here on the code that reads the job's testbed, such as merge_jit_clean and
  // create_topology_graph, gets the one brought up.
  RunView::of(self).job().attr("testbed") = own("loader").attr("load")(config);
}

// Writes `data` as YAML under `path`; readers only ever see a whole file, even when tasks side
// by side write the same name.
void write_yaml_whole(py::object data, py::object path) {
  py::object os = imp("os");
  // One writer per process: the process id keeps side-by-side tasks off each other's file.
  py::object tmp_name = py::str("{}.{}.tmp").attr("format")(path, os.attr("getpid")());
  try {
    // For "testbed.jit_clean.yaml" and process 4242 the data first goes to
    // "testbed.jit_clean.yaml.4242.tmp" in the same directory.
    pyhelp::with_file(pyhelp::open_text(tmp_name, "w", nullptr),
                      [&](py::object fh) { imp("yaml").attr("dump")(data, fh); });
    // Runs after the file is closed, so the data is complete before it gets its final name. The
    // rename stays within one directory, where it replaces an older file in one step.
    os.attr("replace")(tmp_name, path);
  } catch (...) {
    // Removing the temporary file is a best effort inside its own attempt: it may not exist if
    // opening failed, and the error to pass on is the one from the write.
    pyhelp::attempt([&] { os.attr("unlink")(tmp_name); });
    throw;
  }
}

// Whether a bring-up is called for: a logical testbed that holds logical devices.
bool bringup_wanted(py::handle logical) {
  // An absent file ends here, so the check for logical devices below is not called without one.
  if (!truthy(logical)) {
    logger().attr("debug")("Skipping dynamic bringup since no logical testbed has been specified.");
    return false;
  }
  if (!truthy(own("testbed_config_contains_logical_routers")(logical))) {
    logger().attr("debug")(
        "Skipping dynamic bringup since the logical testbed contains no logical devices.");
    return false;
  }
  return true;
}

// The settings of the first bring-up worker of the clean configuration; none found is empty.
py::object bringup_settings(py::handle self) {
  // The listed errors are the ways of having no settings: no "bringup" key, an empty mapping whose
  // iterator has no first key, or a value of the wrong shape. They lead to an empty dict, so the
  // bring-up still goes ahead.
  auto found = pyhelp::attempt(
      {PyExc_KeyError, PyExc_StopIteration, PyExc_TypeError, PyExc_AttributeError}, [&] {
        py::object workers = self.attr("clean_config")[py::str("bringup")];
        // The first key in the mapping's order is taken; settings of further workers are not
        // looked at.
        py::object first =
            pyglue::builtins_attr("next")(pyglue::builtins_attr("iter")(workers.attr("keys")()));
        return py::object(workers[first]);
      });
  if (found.ok()) return found.value;
  logger().attr("debug")("Could not find bringup configuration.");
  return py::dict();
}

// BringUp's keywords: the task's overrides updated with the run's own.
py::object bringup_kwargs(py::handle self, py::handle task, py::object settings) {
  RunView rt = RunView::of(self);
  py::object args = rt.args();
  py::dict core;
  // BringUp gets None as the taskid when the topology is brought up for the job.
  core["taskid"] = truthy(task) ? py::object(task.attr("taskid")) : py::object(py::none());
  core["skip_teardown"] = args.attr("skip_teardown");
  core["jobrig"] = true;
  core["bringup_clean_config"] = settings;
  core["clean_config"] = self.attr("clean_config");
  core["testbed_file"] = rt.job().attr("testbed_file");
  core["logical_testbed_file"] = self.attr("logical_testbed_file");
  core["dossier_dir"] = rt.directory();
  core["debug"] = self.attr("debug");
  core["cli_args"] = args;
  // attr_or also copes with a task that is None, which has no kwargs and so no overrides.
  py::object task_kwargs = attr_or(task, "kwargs", py::dict());
  // The run's values are applied last and win over a task's override of the same key. An override
  // of skip_teardown, for example, gives way to the command line, while a key not set above gets
  // through.
  return own("recursive_update")(task_kwargs.attr("get")("bringup_override_kwargs", py::dict()),
                                 core);
}

// A clean configuration the bring-up produced is merged over the clean files and reloaded; a
// failed merge is logged and the run goes on with the configuration it had.
void merge_jit_clean(py::handle self, py::handle output) {
  logger().attr("info")("Just-in-time clean configuration detected.  Merging ...");
  RunView rt = RunView::of(self);
  // The clean files are read again here, outside the attempt, so an error in this line goes to the
  // caller and is not treated as a failed merge.
  py::object base = own("YamlLoader")().attr("load")(*entries_of(self.attr("clean_files")));
  py::object err =
      pyhelp::attempt([&] {
        // The call's result is ignored and base is used afterwards, so this relies on
        // recursive_update changing its first argument. Values from the bring-up win over those of
        // the files.
        own("recursive_update")(base, output);
        // The name has no task suffix, so tasks in separate processes may write it at the same
        // time; that is why it goes through write_yaml_whole.
        write_yaml_whole(base, join_path(rt.directory(), py::str("testbed.jit_clean.yaml")));
        py::object loader =
            own("PurgoFileLoader")(py::arg("testbed") = rt.job().attr("testbed"),
                                   py::arg("invoke_clean") = rt.arg("invoke_clean"));
        // Assigned only once the load has succeeded, which is what leaves the former configuration
        // in place after a failure.
        self.attr("clean_config") = loader.attr("load")(base);
        logger().attr("debug")(own("banner")("Merged Clean Information"));
        logger().attr("debug")(pformat(self.attr("clean_config")) + py::str("\n"));
      }).error;
  if (!err.is_none())
    logger().attr("exception")(
        py::str("Just-in-time clean configuration could not be merged : {}.").attr("format")(err),
        py::arg("exc_info") = err);
}

void do_bringup_if_required(py::object self, py::object task) {
  if (!bringup_wanted(self.attr("logical_testbed_file"))) return;
  py::object kwset = bringup_kwargs(self, task, bringup_settings(self));
  // The keywords include the whole clean configuration and the command line, so the text is masked
  // as one piece before it is logged.
  logger().attr("debug")(mask_credentials(py::str("BringUp kwargs: ") + py::str(kwset)));

  // Stored before it is entered: if __enter__ fails, undo_bringup_if_required can still find the
  // object and leave it.
  self.attr("bringup") = pyhelp::call_with_mapping(own("BringUp"), py::tuple(), kwset);
  py::object bringup = self.attr("bringup");
  // Entered by hand because the matching exit happens in another method, undo_bringup_if_required,
  // called after the job or task or when this phase fails.
  bringup.attr("__enter__")();
  self.attr("load_actual_testbed_configuration")();

  // Read after the testbed has been replaced, since the merge loads the configuration against the
  // job's new testbed.
  py::object output = bringup.attr("output_clean_config");
  if (truthy(output)) merge_jit_clean(self, output);
}

void undo_bringup_if_required(py::object self) {
  py::object bringup = self.attr("bringup");
  // Three None values signal an exit without an exception, also when an error led here. Without a
  // bring-up the attribute is None and nothing happens.
  if (truthy(bringup)) bringup.attr("__exit__")(py::none(), py::none(), py::none());
}

void create_topology_graph(py::object self, py::object taskid) {
  // Tested first because TopologyGrapher is not bound when its import failed.
  if (!truthy(own("grapher_available"))) return;
  RunView rt = RunView::of(self);
  py::object err =
      pyhelp::attempt([&] {
        py::object testbed = rt.job().attr("testbed");
        // Returns from the attempt only. No error is recorded, so the method then ends quietly for
        // a job without a testbed.
        if (!truthy(testbed)) return;
        own("TopologyGrapher")(testbed, py::arg("task_id") = taskid, py::arg("view_graph") = false,
                               py::arg("save_dir") = rt.directory(), py::arg("clean_dot") = true,
                               py::arg("file_format") = "pdf")
            .attr("topo_grapher")();
      }).error;
  if (err.is_none()) return;
  py::object where = join_path(rt.directory(), rt.job().attr("testbed").attr("name"));
  logger().attr("warning")(
      py::str("The grapher has failed, if any files named {} were created, they are corrupted")
          .attr("format")(where));
}

// -------------------------------------------------------------------------- clean run

// The chosen device groups, as device objects; names the testbed lacks are left out.
py::list chosen_devices(py::handle testbed, py::handle groups) {
  py::object devices;  // looked up on the first name only
  py::list chosen;
  for (py::handle group : groups) {
    py::list members;
    for (py::handle name : group) {
      if (!devices) devices = testbed.attr("devices");
      // Unknown names are dropped but their group stays, even when empty, so the number and order
      // of groups are kept: [["r1", "rX"], ["r2"]] without rX in the testbed gives one device in
      // each group.
      if (devices.contains(name)) members.append(devices[name]);
    }
    chosen.append(members);
  }
  return chosen;
}

void do_clean(py::object self, py::object task) {
  py::object testbed = run_testbed(self);
  if (!truthy(testbed)) {
    logger().attr("debug")("Skipping clean since no testbed was found.");
    return;
  }
  logger().attr("debug")(own("banner")("Clean Information"));
  logger().attr("debug")(pformat(self.attr("clean_config")) + py::str("\n"));
  py::object clean_devices = self.attr("clean_devices");
  // None means no choice was made anywhere. An empty list from the command line is a choice and
  // goes on to validation as an empty text.
  if (clean_devices.is_none()) {
    self.attr("engine").attr("clean_testbed")(testbed, py::arg("task") = task,
                                              py::arg("lcl_logger") = logger());
    return;
  }
  // The command line splits a grouped value at its spaces, and joining restores it: "[[dev1,",
  // "dev2],", "dev3]" becomes "[[dev1, dev2], dev3]".
  py::object groups = own("validate_clean_devices")(py::str(" ").attr("join")(clean_devices));
  if (groups.is_none()) return;  // refused: no engine and no device is needed
  py::list chosen = chosen_devices(testbed, groups);
  self.attr("engine").attr("clean")(py::arg("devices") = chosen, py::arg("task") = task,
                                    py::arg("lcl_logger") = logger());
}

// Reloads the clean configuration against the actual testbed, enriches it, saves it and hands
// the devices their clean data.
void reload_for_testbed(py::handle self, py::handle args) {
  RunView rt = RunView::of(self);
  py::object loader =
      own("PurgoFileLoader")(py::arg("testbed") = run_testbed(self),
                             py::arg("logical_testbed_file") = self.attr("logical_testbed_file"));
  // Loads from the clean files again, now against the run's current testbed and with the template
  // action applied. The result replaces the configuration held so far.
  self.attr("clean_config") = loader.attr("load")(
      *entries_of(self.attr("clean_files")), py::arg("image_sets") = self.attr("image_sets"),
      py::arg("clean_template_action") = args.attr("clean_template_action"));
  // Enriching comes before saving and before update_testbed, so both the saved file and the
  // devices get the default images and the recovery data.
  self.attr("clean_config") =
      self.attr("_update_clean_data")(py::arg("clean_config") = self.attr("clean_config"));
  py::object config = self.attr("clean_config");

  py::object action = args.attr("clean_template_action");
  // With the "ignore" action no template was applied, so this second listing is left out; saving
  // and the update below still happen.
  if (eq(action, own("OVERRIDE_TEMPLATE")) || eq(action, own("MERGE_TEMPLATE"))) {
    logger().attr("info")(
        own("banner")("Bringup/Clean Information after applying clean templates"));
    logger().attr("info")(pformat(config) + py::str("\n"));
  }
  own("save_clean_config_to_file")(config, rt.directory(),
                                   py::arg("file_name") = self.attr("file_name"));
  // The devices mapping is passed as keywords, one per device name, after the testbed. Without a
  // "devices" key the resulting KeyError goes up to do_bringup_clean_logic, which logs it with its
  // traceback.
  pyhelp::call_with_mapping(own("PurgoEngine").attr("update_testbed"),
                            py::make_tuple(run_testbed(self)), config[py::str("devices")]);
}

// Everything after the bring-up: reload against the actual testbed, enrich, save, clean.
// `cleaners_found` tells the caller whether a later step, not a missing `cleaners`, stopped it.
void clean_after_bringup(py::object self, py::object task, py::object reporter,
                         bool& cleaners_found) {
  py::object args = RunView::of(self).args();
  // A configuration without "cleaners" fails here, before the flag is set, and this is how the
  // caller recognises it. The tuple keeps these definitions although the configuration is reloaded
  // below.
  py::tuple defs(self.attr("clean_config")[py::str("cleaners")].attr("values")());
  cleaners_found = true;
  // The testbed goes first, followed by each cleaner definition as its own argument. The result is
  // not used, so any change has to be made in the definitions themselves, which from_cleandefs
  // receives later.
  own("update_cleandefs_with_actual_device_names")(*(py::make_tuple(run_testbed(self)) + defs));
  // Done even when no clean was asked for, so the saved configuration and the devices' clean data
  // match the actual testbed in either case.
  reload_for_testbed(self, args);

  if (!truthy(args.attr("invoke_clean"))) {
    logger().attr("debug")("Skipping clean since the -invoke_clean parameter was not specified.");
    return;
  }
  // The reporter is started only once a clean is certain to be attempted, and before the clean
  // files are added to its record.
  reporter.attr("start")();
  py::object files = self.attr("clean_files");
  if (truthy(files))
    reporter.attr("client").attr("add_extra")(py::arg("clean_files") = masked_entries(files));
  py::object from_cleandefs = own("PurgoEngine").attr("from_cleandefs");
  // do_clean reads the engine from the plugin, so it has to be in place before that call.
  self.attr("engine") =
      from_cleandefs(*defs, py::arg("debug_") = self.attr("debug"), py::arg("reporter") = reporter);
  self.attr("do_clean")(py::arg("task") = task);
}

void do_bringup_clean_logic(py::object self, py::object task, py::object reporter) {
  py::object err = pyhelp::attempt([&] {
                     // Outside the inner attempt on purpose: a KeyError or TypeError from the
                     // bring-up must count as a failure, not as a clean file without cleaners.
                     self.attr("do_bringup_if_required")(task);
                     bool cleaners_found = false;
                     py::object inner = pyhelp::attempt([&] {
                                          clean_after_bringup(self, task, reporter, cleaners_found);
                                        }).error;
                     if (inner.is_none()) return;
                     // These three types end the clean without failing the run, and the topology
                     // stays up until the post hook. Other types are raised again and reach the
                     // outer attempt.
                     if (pyhelp::is_instance(inner, PyExc_KeyError) ||
                         pyhelp::is_instance(inner, PyExc_TypeError) ||
                         pyhelp::is_instance(inner, PyExc_AttributeError)) {
                       // The same line covers errors of the clean itself; their traceback keeps
                       // them findable.
                       logger().attr("debug")(
                           "Skipping clean since no cleaners have been defined in the clean_file.",
                           py::arg("exc_info") = cleaners_found ? inner : py::object(py::none()));
                       return;
                     }
                     pyglue::reraise(inner);
                   }).error;
  if (err.is_none()) return;
  // The topology is taken down before the error is passed on, so a failed bring-up or clean does
  // not leave it running until the post hook.
  self.attr("undo_bringup_if_required")();
  pyglue::reraise(err);
}

// ------------------------------------------------------------------------------ class

void plugin_init(py::object cls, py::object self, py::args args, py::kwargs kwargs) {
  // cls is the class made in build, not the type of self. With the type of self, an instance of a
  // subclass would find this same __init__ again and recurse without end.
  pyglue::builtins_attr("super")(cls, self).attr("__init__")(*args, **kwargs);
  // These have to exist from the start: undo_bringup_if_required reads bringup even when no
  // topology was ever brought up.
  self.attr("bringup") = py::none();
  self.attr("clean_config") = py::none();
  self.attr("clean_devices") = py::none();
  py::object argv = imp("sys").attr("argv");
  // Looks for the exact word "-pdb" in the argument list. The result goes to BringUp and to the
  // engine.
  self.attr("debug") = truthy(argv.attr("__contains__")("-pdb"));
}

void build(py::module_& m) {
  pyglue::ClassBuilder b(m, "PurgoPlugin", py::make_tuple(own("BasePlugin")));
  py::object cls = b.cls();
  b.doc("Cleans devices and brings dynamic topologies up and down, for the job or per task.");
  py::object none = py::none();
  b.def_classmethod("configure_parser", &configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the clean and bring-up options, then those of every bring-up worker.",
                    py::arg("parser"), py::arg("legacy_cli") = true);
  // The lambda carries the finished class into plugin_init, which needs it for the super call.
  b.def(
      "__init__",
      [cls](py::object self, py::args a, py::kwargs k) { plugin_init(cls, self, a, k); },
      "(self, *args, **kwargs)");
  // The None defaults let pre_job leave out the task and pre_task leave out the job; a missing
  // task is what selects the run's own inputs.
  b.def("prepare_clean", &prepare_clean, "(self, job=None, task=None, reporter=None)",
        "Chooses, verifies, copies and loads the clean inputs.", py::arg("job") = none,
        py::arg("task") = none, py::arg("reporter") = none);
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
        py::arg("task") = none, py::arg("reporter") = none);
  b.def("do_bringup_if_required", &do_bringup_if_required, "(self, task=None)",
        "Brings the dynamic topology up when the logical testbed holds logical routers.",
        py::arg("task") = none);
  b.def("load_actual_testbed_configuration", &load_actual_testbed_configuration, "(self)",
        "Replaces the job's testbed with the one the bring-up produced.");
  b.def("create_topology_graph", &create_topology_graph, "(self, taskid='')",
        "Draws the job's testbed into the dossier directory when the grapher is installed.",
        py::arg("taskid") = "");
  b.def("undo_bringup_if_required", &undo_bringup_if_required, "(self)",
        "Leaves the bring-up context, if any.");
  b.def("do_clean", &do_clean, "(self, task=None)", "Runs the clean engine.",
        py::arg("task") = none);
}

// The names the module imports at load (a user or a test replaces them here).
void bind_imports(py::module_& m) {
  pyhelp::bind(m, {uses::BasePlugin, uses::BringUp, uses::testbed_config_contains_logical_routers,
                   uses::update_cleandefs_with_actual_device_names, uses::validate_clean_devices,
                   uses::get_image_sets, uses::save_clean_config_to_file, uses::PurgoFileLoader});
  // A from-import also loads a submodule that its package has not imported yet, where reading an
  // attribute of the package could fail.
  m.attr("loader") = pyhelp::from_import(uses::loader.module, uses::loader.name);
  pyhelp::bind(m, {uses::PurgoEngine, uses::managed_handlers, uses::banner});
  m.attr("parser_module") = imp(uses::parser_module);
  pyhelp::bind(m, {uses::recursive_update});
  // Bound by hand because the name here differs from the one in its module; it also stays distinct
  // from the topology loader bound above.
  m.attr("YamlLoader") = uses::YamlLoader.get();
  // Both optional packages may be absent. The flag names are what create_topology_graph and
  // post_task test before using the bound names.
  try_optional(m, "plotvane", "TopologyGrapher", "grapher_available");
  try_optional(m, "velmar.libs.halvern.telemetry", "add_clean_usage_data", "INTERNAL");
}

void set_constants(py::module_& m) {
  m.attr("logger") = pyglue::logger(own.name());
  // The scope and template values are the words a user types, since clean_options offers them as
  // choices. Changing one changes the command line.
  m.attr("JOB_SCOPE") = "job";
  m.attr("TASK_SCOPE") = "task";
  m.attr("IGNORE_TEMPLATE") = "ignore";
  m.attr("MERGE_TEMPLATE") = "merge";
  m.attr("OVERRIDE_TEMPLATE") = "override";
  m.attr("BRENVIK_WORKER_ENTRYPOINT") = "brenvik.worker";
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(purgo, m) {
  using namespace runner;
  pyglue::module_setup(m);
  // The order counts: own has to know the module before anything is looked up through it, and
  // build needs BasePlugin, which bind_imports puts there, as the base of the class.
  own.bind(m);
  bind_imports(m);
  set_constants(m);
  build(m);
}
