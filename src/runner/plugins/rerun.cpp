// Rerun of chosen tasks and sections of an earlier run, and the rerun record every run leaves.
#include <algorithm>
#include <string>
#include <vector>

#include "core/secrets.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name RETRY_PATTERN{"vornik.vextrial.retry", "RETRY_PATTERN"};
constexpr pyhelp::Name download_file_contents{"vornik.jobrig.utils", "download_file_contents"};
}  // namespace uses

namespace runner {
namespace {

// Both directions use this name: post_job writes the record under it, and member_name looks for it
// inside an archive. A change here means that archives of earlier runs no longer yield their
// record.
constexpr const char* kRecordFile = "rerun.results";
// The input copy needs a name other than kRecordFile, because pre_job writes it into the same
// dossier directory where post_job later opens rerun.results for writing.
constexpr const char* kInputFile = "rerun.input.yaml";
// A record is a few kilobytes; a member that inflates beyond this is no record.
constexpr long kMaxMemberBytes = 64L * 1024 * 1024;
constexpr const char* kDocsHost = "docs.vornik.dev";

// These are compared as exact text with the results in a record, which result_text writes in upper
// case, so the entries must be upper case too. With this default a testcase marked PASSED is left
// out of the rerun.
const char* const kConditionDefault[] = {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"};

using pyhelp::attr_or;
using pyhelp::imp;
using pyhelp::truthy;

pyhelp::Own own("vornik.jobrig.plugins.rerun");

// Loads standard YAML types only, so a tag asking for an arbitrary Python object is an error.
// PyYAML has the C loader only when built with libyaml, hence the fallback. Empty or comment-only
// input gives None, not an empty mapping; pre_job turns that into one.
py::object yaml_load(py::object data) {
  py::object yaml = imp("yaml");
  py::object loader = attr_or(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
  return yaml.attr("load")(data, py::arg("Loader") = loader);
}

// The SafeDumper family refuses types it has no representation for, such as a path object. That is
// why build_record turns what it takes from the result tree into plain texts, dicts and lists
// first.
py::object yaml_dump(py::object data) {
  py::object yaml = imp("yaml");
  py::object dumper = attr_or(yaml, "CSafeDumper", yaml.attr("SafeDumper"));
  return yaml.attr("dump")(data, py::arg("Dumper") = dumper);
}

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

// Tests against the abstract Mapping, so an ordered or custom mapping passes as well as a dict.
// The selection code calls this before it uses get() on loaded data, so a misshapen record ends in
// a message naming the task instead of an attribute error.
bool is_mapping(py::handle obj) {
  return py::isinstance(obj, imp("collections.abc").attr("Mapping"));
}

// --- Matcher -------------------------------------------------------------------------------

void build_matcher(py::module_& m) {
  pyglue::ClassBuilder b(m, "Matcher");
  b.doc("A predicate over section uids: true when any argument is one of the given names.");
  // The names are kept as a set, so duplicates collapse and order is lost. Pass a list of names: a
  // bare text would be iterated and split into its single characters.
  b.def(
      "__init__",
      [](py::object self, py::object args) { self.attr("args") = py::set(py::iterable(args)); },
      "(self, args)", "", py::arg("args"));
  // With the names tc2, common_setup and common_cleanup, a call with "common_setup" gives true and
  // a call with "tc1" gives false. A call without arguments gives false, and an unhashable
  // argument raises, since the lookup is in a set.
  b.def(
      "__call__",
      [](py::object self, py::args args) -> bool {
        py::object names = self.attr("args");
        for (py::handle a : args)
          if (names.contains(a)) return true;
        return false;
      },
      "(self, *args)", "True when at least one argument is in `args`.");
  b.def(
      "__repr__",
      [](py::object self) {
        return py::str("Matcher(%s)").attr("__mod__")(py::make_tuple(self.attr("args")));
      },
      "(self)");
}

// --- options -------------------------------------------------------------------------------

py::list condition_default() {
  // A new list is built on each call, so a caller that changes its default does not alter the one
  // handed out next.
  py::list dflt;
  for (const char* r : kConditionDefault) dflt.append(r);
  return dflt;
}

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
  bool legacy = truthy(legacy_cli);
  py::object text = pyglue::builtins_attr("str");
  py::object group = parser.attr("add_argument_group")("Rerun");
  // The file and the task list are two ways of making the same selection, so the parser refuses
  // both together. Each use of --rerun-task appends its own word list: "--rerun-task T1 a.py tc1
  // --rerun-task T2 b.py" gives [[T1, a.py, tc1], [T2, b.py]], the shape select_from_tasks
  // expects.
  pyhelp::add_options(
      group.attr("add_mutually_exclusive_group")(), legacy,
      {{"-rerun_file", "--rerun-file", "rerun_file",
        py::dict(py::arg("type") = text, py::arg("default") = py::none(),
                 py::arg("metavar") = "FILE"),
        py::str("rerun.results file that contains the information of tasks and testcases")},
       {"-rerun_task", "--rerun-task", "rerun_tasks",
        py::dict(py::arg("type") = text, py::arg("nargs") = "+", py::arg("action") = "append",
                 py::arg("default") = py::list(), py::arg("metavar") = ""),
        py::str("TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to "
                "rerun. Can be used multiple times for multiple tasks.")}});
  // Stays outside the exclusive group because it is used together with --rerun-file. The str.upper
  // type lets "failed" on the command line match the upper-case FAILED of a record.
  pyhelp::add_options(group, legacy,
                      {{"-rerun_condition", "--rerun-condition", "rerun_condition",
                        py::dict(py::arg("type") = text.attr("upper"), py::arg("nargs") = "+",
                                 py::arg("default") = condition_default(), py::arg("metavar") = ""),
                        py::str("Results type list for the condition of rerun plugin.")}});
  return parser;
}

// --- readers -------------------------------------------------------------------------------

// Where the record lies in an open archive: "rerun.results" at the root, or, in the zip of one
// folder that a run's archive is (its first member the folder entry "<top>/", every member
// inside it), "<top>/rerun.results". Anything else is looked up at the root and fails there.
std::string member_name(py::object zf) {
  py::list names = zf.attr("namelist")();
  std::vector<std::string> all;
  for (auto n : names) all.push_back(n.cast<std::string>());
  // A record at the root wins over a nested one. The empty check also protects the call of front()
  // below; for an empty archive the root name is returned and getinfo then raises.
  if (std::find(all.begin(), all.end(), kRecordFile) != all.end() || all.empty())
    return kRecordFile;
  const std::string& top = all.front();
  // The first member must be exactly one folder level: "run1/" passes, while "/", "a/b/", "run1/x"
  // and "../" do not. With the members "run1/" and "run1/rerun.results" the function returns
  // "run1/rerun.results"; one further member outside "run1/" brings it back to the root name.
  if (top.size() < 2 || top.back() != '/' || top.find('/') != top.size() - 1 || top == "../")
    return kRecordFile;
  for (const auto& n : all)
    if (n.compare(0, top.size(), top) != 0) return kRecordFile;
  std::string nested = top + kRecordFile;
  if (std::find(all.begin(), all.end(), nested) == all.end()) return kRecordFile;
  return nested;
}

// The record member of an open archive, as bytes. Only that name is looked up and nothing is
// extracted to disk, so no member can reach outside the archive.
py::object read_member(py::object zf, bool announce) {
  py::object info = zf.attr("getinfo")(member_name(zf));
  auto too_big = [] {
    throw py::value_error(std::string("the archive member ") + kRecordFile + " is larger than " +
                          std::to_string(kMaxMemberBytes) + " bytes");
  };
  // The declared size is checked before the member is opened, which turns down an oversized one
  // without inflating it. The message is logged after this point, so a download that is no zip, or
  // a zip without the record, does not announce an extraction.
  if (py::int_(info.attr("file_size")).cast<long long>() > kMaxMemberBytes) too_big();
  py::object member = zf.attr("open")(info);
  if (announce) own.logger().attr("info")("Extracting rerun.results file");
  // Stored sizes can lie: read no more than the limit allows.
  py::object data = pyhelp::with_file(
      member, [](py::object fh) { return py::object(fh.attr("read")(kMaxMemberBytes + 1)); });
  // The one extra byte requested above makes an overrun visible: a member of exactly 67108864
  // bytes passes, while a longer one yields 67108865 bytes here and is refused.
  if (static_cast<long>(py::len(data)) > kMaxMemberBytes) too_big();
  return data;
}

py::object read_zip(py::object path, bool announce) {
  py::object zf = imp("zipfile").attr("ZipFile")(path);
  py::object data =
      pyhelp::with_file(zf, [&](py::object archive) { return read_member(archive, announce); });
  return yaml_load(data);
}

py::object read_yaml_file(py::object path) { return yaml_load(pyhelp::read_text(path)); }

// Failures become warnings and an empty mapping, so the run goes on unfiltered. `exists` is kept
// apart from the error so that a missing file and an unreadable one get different messages; an
// error raised by the isfile call itself counts as unreadable.
py::object get_file_rerun_report(py::object, py::object filename) {
  py::object result = py::dict();
  bool exists = false;
  py::object err = pyhelp::attempt([&] {
                     exists = truthy(imp("os").attr("path").attr("isfile")(filename));
                     if (!exists) return;
                     // The ending is compared in lower case, so RUN.ZIP is opened as an archive
                     // too. The length test must come first: for a shorter name the subtraction
                     // would wrap around and compare() would throw.
                     std::string lower = py::str(filename).attr("lower")().cast<std::string>();
                     bool zip =
                         lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".zip") == 0;
                     result = zip ? read_zip(filename, false) : read_yaml_file(filename);
                   }).error;
  if (err.is_none() && !exists) {
    own.logger().attr("warning")("Rerun file: %s does not exist.\nEverything will run.", filename);
    return py::dict();
  }
  if (!err.is_none()) {
    own.logger().attr("warning")(
        "Unable to read rerun file: %s. There might be a problem with the yaml format or the "
        "archive that contains it.",
        filename, py::arg("exc_info") = err);
    own.logger().attr("warning")("Everything will run.");
    return py::dict();
  }
  return result;
}

// The address as shown in a warning: without the user-info before the host.
std::string shown_address(const std::string& url) {
  size_t start = url.find("//");
  if (start == std::string::npos) return url;
  start += 2;
  size_t slash = url.find('/', start);
  // The search for "@" stops at the first slash after the host, so one in the path is not taken
  // for user-info. For "//user:pw@host/x" the result is "//host/x", while "//host/a@b" comes back
  // unchanged.
  size_t end = slash == std::string::npos ? url.size() : slash;
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// Takes the token (the user-info alone) out of `address` and returns it, none when there is
// none. It never reaches past the host (an "@" in the path would send the token, and the real
// host's name, to another host), and only that text is taken out of the address.
py::object take_token(py::object& address) {
  // The lookahead turns away user-info holding a colon, so "user:pw@host/x" gives no token and the
  // address stays as it was. For "tok@host/x" after the scheme, the token is "tok" and the address
  // keeps "host/x". The slash excluded from the token keeps the match within the host part.
  py::object found = imp("re").attr("match")(R"(http(s)?://(?P<token>(?!\S+:)[^\s/]+)@)", address);
  if (found.is_none()) return py::none();
  py::object token = found.attr("group")("token");
  py::ssize_t from = py::int_(found.attr("start")("token")).cast<py::ssize_t>();
  py::ssize_t to = py::int_(found.attr("end")()).cast<py::ssize_t>();
  // `address` is the caller's variable, so from here on get_http_rerun_report both downloads from
  // and reports the shortened form. The slice resumes at the end of the whole match, which drops
  // the "@" along with the token.
  address = address[py::slice(0, from, 1)] +
            address[py::slice(to, static_cast<py::ssize_t>(py::len(address)), 1)];
  return token;
}

// Downloads into a fresh temporary file (named in `tmp` as soon as it exists) and reads it: a
// zip holding the record, else the record itself.
py::object download_record(py::handle address, py::handle token, py::object& tmp) {
  py::tuple made = imp("tempfile").attr("mkstemp")(py::arg("prefix") = "rerun-");
  // mkstemp returns an open descriptor along with the path. The download is given the path alone,
  // so the descriptor is closed here rather than leaked. `tmp` is set before the download starts
  // so that the caller can delete the file if that fails.
  imp("os").attr("close")(made[0]);
  tmp = made[1];
  py::object got = uses::download_file_contents(py::arg("url") = address, py::arg("filename") = tmp,
                                                py::arg("auth_token") = token);
  if (!truthy(got)) throw py::value_error("Empty file - no bytes downloaded");
  py::object result;
  // The kind of content is found by trying, not by the address or its ending. When both readings
  // fail, the error of the YAML reading is the one that reaches the caller, and the zip error is
  // dropped.
  py::object zip_err = pyhelp::attempt([&] { result = read_zip(tmp, true); }).error;
  if (!zip_err.is_none()) result = read_yaml_file(tmp);
  return result;
}

// A leftover file must not spoil the rerun, so a failed removal is noted at debug level at most. A
// file already gone counts as removed.
void remove_download(py::handle tmp) {
  py::object gone = pyhelp::attempt([&] { imp("os").attr("remove")(tmp); }).error;
  if (!gone.is_none() && !py::isinstance(gone, pyglue::builtins_attr("FileNotFoundError")))
    own.logger().attr("debug")("Could not remove the temporary file %s: %s", tmp, gone);
}

// The failure to fetch, logged without the token or the credentials of the address: the
// error's text may quote the address, or the token alone.
void warn_fetch_failed(py::handle err, py::handle address, py::handle token) {
  std::vector<std::string> secrets;
  if (!token.is_none()) secrets.push_back(py::str(token));
  std::string shown = std::string(py::str(address));
  if (py::isinstance<py::str>(address)) {
    std::string full = shown;
    shown = shown_address(full);
    if (shown != full) {
      // The two texts differ by the user-info and its "@", so the length difference less one is
      // the user-info's length. For "//user:pw@host/x" that is 8 - 1 = 7, giving "user:pw". The
      // password after the colon is added as a secret of its own, since an error may quote it
      // alone.
      size_t start = full.find("//") + 2;
      std::string userinfo = full.substr(start, full.size() - shown.size() - 1);  // no "@"
      secrets.push_back(userinfo);
      size_t colon = userinfo.find(':');
      if (colon != std::string::npos) secrets.push_back(userinfo.substr(colon + 1));
    }
  }
  // With nothing to hide, the logger can format the exception itself. Otherwise the traceback is
  // turned into text first, because exc_info would print the error with the credentials still in
  // it.
  if (secrets.empty()) {
    own.logger().attr("warning")("Unable to fetch/read rerun from address %s.", shown,
                          py::arg("exc_info") = err);
    return;
  }
  std::string trace = core::secrets::mask_text(pyglue::format_exception(err));
  const std::string mask = core::secrets::kMask;
  for (const auto& secret : secrets) {
    // An empty password, as in "user:@host", puts an empty text in the list. find() would match it
    // at every position and the loop would insert masks without end.
    if (secret.empty()) continue;
    // The position moves past the mask just written, so a secret that happens to occur inside the
    // mask is not replaced again and the loop ends.
    for (size_t at = 0; (at = trace.find(secret, at)) != std::string::npos; at += mask.size())
      trace.replace(at, secret.size(), mask);
  }
  if (!trace.empty() && trace.back() == '\n') trace.pop_back();
  own.logger().attr("warning")("Unable to fetch/read rerun from address %s.\n%s", shown, trace);
}

py::object get_http_rerun_report(py::object, py::object url) {
  py::object address = url;
  py::object result;
  py::object tmp = py::none();
  py::object token = py::none();
  py::object err;
  try {
    err = pyhelp::attempt([&] {
            own.logger().attr("info")("Downloading rerun results file");
            token = take_token(address);
            result = download_record(address, token, tmp);
          }).error;
  } catch (...) {
    // An interrupt passes through, but the download must not stay behind.
    if (!tmp.is_none()) pyhelp::attempt([&] { imp("os").attr("remove")(tmp); });
    throw;
  }
  // The file goes whether the reading worked or not, as the record is already in memory by now.
  // `tmp` is still None when the failure came before the file was made.
  if (!tmp.is_none()) remove_download(tmp);
  if (!err.is_none()) {
    warn_fetch_failed(err, address, token);
    own.logger().attr("warning")("Everything will run.");
    return py::dict();
  }
  return result;
}

// --- pre_job -------------------------------------------------------------------------------

py::list with_common(py::list names) {
  // Appends to the caller's own list, not to a copy. Both names are added because the chosen
  // testcases need the setup before them and the cleanup after them, and the Matcher lets through
  // just what is listed.
  names.append("common_setup");
  names.append("common_cleanup");
  return names;
}

// Fills `selection` with one entry per task to rerun. An entry without "sections" stands for the
// whole task; one with it names the sections to run. Wrong shapes raise, and pre_job does not
// catch this, so a malformed record stops it, whereas an unreadable one has already become an
// empty mapping.
void select_from_record(py::object record, py::object condition, py::dict selection) {
  if (!is_mapping(record))
    throw py::type_error("the rerun record is not a mapping of task ids to task entries, it is a " +
                         type_name(record));
  for (py::handle k : py::list(record.attr("keys")())) {
    py::object key = py::reinterpret_borrow<py::object>(k);
    if (!py::isinstance<py::str>(key))
      throw py::type_error("the rerun record has a key that is not a text: " +
                           std::string(py::repr(key)));
    std::string id = py::str(key);
    if (id == "order" || id.find("Plugin") != std::string::npos) continue;
    py::object entry = record[key];
    if (!is_mapping(entry))
      throw py::type_error("the rerun record entry of " + id + " is not a mapping, it is a " +
                           type_name(entry));
    py::object testscript = entry.attr("get")("testscript");
    py::object testcases = entry.attr("get")("testcases");
    py::object setup = entry.attr("get")("commonSetup");
    if (testscript.is_none()) throw py::key_error(id + " does not contain 'testscript'.");

    py::dict whole;
    whole["testscript"] = testscript;
    // An entry with neither testcases nor setup says nothing about what passed, so the whole task
    // is taken. build_record leaves exactly this shape for an aborted task that reported no
    // sections.
    if (testcases.is_none() && setup.is_none()) {
      selection[key] = whole;
      continue;
    }
    if (!setup.is_none()) {
      if (!is_mapping(setup))
        throw py::type_error("commonSetup of " + id + " in the rerun record is not a mapping");
      // When the setup itself has a chosen result, the testcase results behind it are not
      // consulted and the whole task is rerun.
      if (condition.contains(setup.attr("get")("result"))) {
        selection[key] = whole;
        continue;
      }
    }
    py::list names;
    if (!testcases.is_none()) {
      if (!py::isinstance<py::list>(testcases) && !py::isinstance<py::tuple>(testcases))
        throw py::type_error("testcases of " + id + " in the rerun record is not a list");
      for (py::handle tc : testcases) {
        if (!is_mapping(tc))
          throw py::type_error("a testcase of " + id + " in the rerun record is not a mapping");
        py::object name = tc.attr("get")("name");
        py::object result = tc.attr("get")("result");
        // A testcase without a result is treated as unfinished and rerun whatever the condition.
        // With the condition FAILED, a PASSED setup, tc1 PASSED, tc2 FAILED and tc3 null, the
        // sections become tc2, tc3, common_setup, common_cleanup.
        if (!name.is_none() && (result.is_none() || condition.contains(result))) names.append(name);
      }
    }
    if (names.empty()) continue;
    py::dict partial;
    partial["sections"] = with_common(names);
    partial["testscript"] = testscript;
    selection[key] = partial;
  }
}

// The words T1 a.py tc1 tc2 give task T1 the script a.py and the sections tc1, tc2, common_setup,
// common_cleanup; T1 a.py alone selects the whole task. A list of fewer than two words is reported
// and skipped, and a repeated task id replaces the earlier entry. The rerun condition plays no
// part here.
void select_from_tasks(py::object arg_tasks, py::dict selection) {
  for (py::handle words_h : arg_tasks) {
    py::list words(py::reinterpret_borrow<py::object>(words_h));
    if (words.size() < 2) {
      py::object l = own.logger();
      l.attr("warning")(
          "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL "
          "SECTIONS...] - instead found:");
      py::list texts;
      for (py::handle w : words) texts.append(py::str(w));
      l.attr("warning")("%s", py::str(" ").attr("join")(texts));
      l.attr("warning")("These arguments will not be parsed.");
      continue;
    }
    py::dict entry;
    entry["testscript"] = words[1];
    if (words.size() > 2) {
      py::list names;
      for (size_t i = 2; i < words.size(); ++i) names.append(words[i]);
      entry["sections"] = with_common(names);
    }
    selection[words[0]] = entry;
  }
}

// The harness's own uid option would override the selection in every task: drop it.
void drop_uids_option() {
  // This is a reference to the list sys.argv itself, not a copy, so the deletion below is seen by
  // later readers of sys.argv.
  py::list argv = imp("sys").attr("argv");
  for (const char* word : {"--uids", "-uids"}) {
    py::str w(word);
    if (!argv.contains(w)) continue;
    py::ssize_t i = py::int_(argv.attr("index")(w)).cast<py::ssize_t>();
    // The option and the word after it go together: in [run, job.py, --uids, X] the index is 2 and
    // the slice 2 to 4 is deleted. The minimum covers an option that stands last without a value.
    py::ssize_t stop = std::min<py::ssize_t>(i + 2, static_cast<py::ssize_t>(argv.size()));
    argv.attr("__delitem__")(py::slice(i, stop, 1));
  }
}

void pre_job(py::object self, py::object job) {
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object args = rt.args();

  py::list condition;
  self.attr("condition") = condition;
  py::object given = attr_or(args, "rerun_condition", py::none());
  if (!given.is_none()) {
    for (py::handle item : given) {
      if (!py::isinstance<py::str>(item)) continue;
      // One argument may hold several words, so a quoted "FAILED ERRORED" gives two conditions.
      // The list was stored on the plugin before being filled; both names refer to the same
      // object, so the plugin sees the words too.
      for (py::handle w : item.attr("split")()) condition.append(w);
    }
  }
  if (condition.contains(py::str("PASSED")))
    throw py::value_error("\"PASSED\" is not an allowed result type for Rerun Plugin.");
  job.attr("rerun_condition") = condition;

  self.attr("file") = attr_or(args, "rerun_file", py::none());
  self.attr("arg_tasks") = attr_or(args, "rerun_tasks", py::none());
  // The dict is published on the plugin empty and filled afterwards through the same reference,
  // which is how pre_task finds the choice. A new dict must therefore be assigned again, as the
  // task-list branch does.
  py::dict selection;
  self.attr("dict") = selection;

  py::object file = self.attr("file");
  if (truthy(file)) {
    bool web = py::str(file).cast<std::string>().rfind("http", 0) == 0;
    // Called through the Python object, so a subclass that overrides either reader is honoured.
    py::object record =
        web ? self.attr("get_http_rerun_report")(file) : self.attr("get_file_rerun_report")(file);
    if (!truthy(record)) record = py::dict();
    own.logger().attr("debug")("Rerun info: %s", record);

    py::object path = imp("os").attr("path").attr("join")(rt.dossier_dir(), kInputFile);
    // Written before the selection is made, so that the input can still be inspected when
    // select_from_record raises on it.
    pyhelp::write_text(path, yaml_dump(record));
    select_from_record(record, condition, selection);
  } else if (truthy(self.attr("arg_tasks"))) {
    selection = py::dict();
    self.attr("dict") = selection;
    select_from_tasks(self.attr("arg_tasks"), selection);
  }

  // An empty selection leaves rerun_dict unset and the command line untouched, so pre_task changes
  // nothing either.
  if (!selection.empty()) {
    drop_uids_option();
    rt.job().attr("rerun_dict") = selection;
  }
}

void pre_task(py::object self, py::object task) {
  py::object selection = attr_or(self, "dict", py::none());
  if (!truthy(selection)) return;
  py::object taskid = task.attr("taskid");
  py::object script = task.attr("testscript");
  for (py::handle key : selection) {
    py::object entry = selection[key];
    // Task id and script must both match. An entry for a whole task has no sections and is passed
    // over, which leaves the task's keywords as they are.
    if (!py::reinterpret_borrow<py::object>(key).equal(taskid)) continue;
    if (!py::object(entry[py::str("testscript")]).equal(script)) continue;
    if (!entry.contains(py::str("sections"))) continue;
    py::object kwargs = task.attr("kwargs");
    kwargs[py::str("uids")] = own("Matcher")(entry[py::str("sections")]);
    // Groups already given to the task are cleared, so they do not narrow the chosen sections
    // further.
    kwargs[py::str("groups")] = py::none();
    return;
  }
}

// --- post_job: the rerun record ------------------------------------------------------------

std::string header() {
  return std::string(
             "# rerun.results file that contains the information of each task and their\n"
             "# testcases.\n"
             "# Please Check the following link for more information:\n"
             "# https://") +
         kDocsHost + "/media/vornik/docs/jobrig/rerun.html\n";
}

// Plain texts only: the record must read back as standard YAML data.
py::object as_text(py::handle value) {
  if (value.is_none()) return py::none();
  // Turns a path object into its text, which the dumper can write; a value that is neither text,
  // bytes nor path-like raises.
  return py::str(imp("os").attr("fspath")(value));
}

// A record without a result (never closed: an old record, a server that went down) is written
// as null, which a later run's selection takes for a rerun, never as the text NONE.
py::object result_text(py::handle section) {
  py::object result = section[py::str("result")];
  if (result.is_none()) return py::none();
  return py::str(py::str(result).attr("upper")());
}

// Turns the result tree into a mapping from task id to entry, the shape select_from_record reads
// back. Section types other than the three handled below leave no trace in the record.
py::dict build_record(py::object tree) {
  if (tree.is_none()) throw py::value_error("there is no result tree to write rerun.results from");
  py::object pattern = own("RETRY_PATTERN");
  py::dict record;
  for (py::handle task : tree[py::str("tasks")]) {
    py::str id = py::str(task[py::str("id")]);
    py::dict entry;
    py::list testcases;
    entry["testcases"] = testcases;
    entry["testscript"] = task.contains(py::str("testscript"))
                              ? as_text(py::object(task[py::str("testscript")]))
                              : py::object(py::none());
    record[id] = entry;
    for (py::handle s : task[py::str("sections")]) {
      std::string type = py::str(s[py::str("type")]);
      if (type == "CommonSetup" || type == "CommonCleanup") {
        py::dict common;
        common["name"] = type == "CommonSetup" ? "common_setup" : "common_cleanup";
        common["result"] = result_text(s);
        entry[type == "CommonSetup" ? "commonSetup" : "commonCleanup"] = common;
      } else if (type == "Testcase") {
        py::str sid = py::str(s[py::str("id")]);
        py::object result = result_text(s);
        // A retry is matched with the entry just before it: once the pattern is removed from its
        // id, it must equal that entry's name. The last result then stands, so FAILED followed by
        // a PASSED retry is recorded as one PASSED testcase under the first name.
        py::str first = pattern.attr("sub")("", sid);
        if (!testcases.empty()) {
          py::object last = testcases[testcases.size() - 1];
          if (py::object(last[py::str("name")]).equal(first)) {
            std::string msg = "Overriding result " +
                              py::str(last[py::str("result")]).cast<std::string>() + " for \\\n" +
                              std::string(42, ' ') + first.cast<std::string>() + " with " +
                              py::str(result).cast<std::string>() + " in rerun.results";
            own.logger().attr("debug")("%s", msg);
            last[py::str("result")] = result;
            continue;
          }
        }
        py::dict tc;
        tc["name"] = sid;
        tc["result"] = result;
        testcases.append(tc);
      }
    }
    if (!entry.contains("commonSetup") && !entry.contains("commonCleanup") && testcases.empty()) {
      // A task that died before its harness reported a section stays, as a whole: a later run
      // from this record reruns it instead of skipping it.
      if (task.contains(py::str("result")) &&
          std::string(py::str(task[py::str("result")])) == "aborted")
        PyDict_DelItemString(entry.ptr(), "testcases");
      else
        PyDict_DelItem(record.ptr(), id.ptr());
    }
  }
  return record;
}

void post_job(py::object self, py::object job) {
  py::object path =
      imp("os").attr("path").attr("join")(pyhelp::RunView::of(self).dossier_dir(), kRecordFile);
  // Written in place: the header is there even when the record cannot be made.
  pyhelp::with_file(pyhelp::open_text(path, "w", nullptr), [&](py::object fh) {
    // If build_record raises after this, the file holds comments alone. Given to a later run it
    // loads as None, pre_job makes an empty mapping of it, and nothing is selected.
    fh.attr("write")(header());
    py::dict record = build_record(job.attr("details")());
    fh.attr("write")(yaml_dump(record));
  });
}

void build_plugin(py::module_& m) {
  pyglue::ClassBuilder b(m, "RerunPlugin", py::make_tuple(own("BasePlugin")));
  b.doc(
      "Reruns the failed tasks and sections of an earlier run, chosen from its rerun record or "
      "from --rerun-task, and writes the rerun record of this run.");
  b.def_classmethod("configure_parser", configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the Rerun options to `parser` and returns it.", py::arg("parser"),
                    py::arg("legacy_cli") = true);
  b.def("get_http_rerun_report", get_http_rerun_report, "(self, url)",
        "The rerun record served at a web address (a zip holding rerun.results, or the record "
        "itself); an empty mapping when it cannot be had.",
        py::arg("url"));
  b.def("get_file_rerun_report", get_file_rerun_report, "(self, filename)",
        "The rerun record in a file (or in the member rerun.results of a .zip); an empty mapping "
        "when it cannot be read.",
        py::arg("filename"));
  b.def("pre_job", pre_job, "(self, job)",
        "Chooses the tasks and sections to run again and publishes them as job.rerun_dict.",
        py::arg("job"));
  b.def("pre_task", pre_task, "(self, task)",
        "Hands the chosen sections of this task to the harness as the keyword uids.",
        py::arg("task"));
  b.def("post_job", post_job, "(self, job)", "Writes rerun.results into the dossier directory.",
        py::arg("job"));
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(rerun, m) {
  pyglue::module_setup(m);
  runner::own.bind(m);
  // Must come before build_plugin, which reads BasePlugin back through own() as the base class.
  // build_record reads RETRY_PATTERN the same way at the end of the job. own.bind has to precede
  // both, since own() looks names up in the bound module.
  pyhelp::bind(m, {uses::BasePlugin, uses::RETRY_PATTERN});
  m.attr("logger") = pyglue::logger(runner::own.name());
  runner::build_matcher(m);
  runner::build_plugin(m);
}
