/*
 * Applies report operations arriving on several connections to one tree of suite, tasks, sections
 * and plugins, and renders that tree as JSON. apply looks up the operation by name and hands its
 * record to a handler, which merges it into a node and opens or closes contexts on the
 * connection's stack. Nodes refer to each other by index, and node 0 is the suite. Task records
 * are also filed by process and group, but only once on_hello has supplied those numbers.
 * close_connection and task_ended mark unfinished work Aborted, while the queries and both output
 * forms only read the tree.
 */
#include "core/report/tree.hpp"

#include "core/report/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string_view>

using namespace std::string_view_literals;

namespace core::report {

namespace {

// The type test must come before get_ref, which throws on a value that is not a string. A tag of
// another type simply fails to match.
bool tagged(const json& v, const char* tag) {
  if (!v.is_object()) return false;
  auto it = v.find(kTag);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == tag;
}

// A negative time means "not set" and becomes null; zero is a real time.
json time_value(double t) {
  if (t < 0) return nullptr;
  return json{{kTag, "time"}, {"t", t}};
}

// Null unless both ends are set, so a node that is still open has no runtime. Start 10.0 and stop
// 12.5 give 2.5.
json runtime_of(double start, double stop) {
  if (start < 0 || stop < 0) return nullptr;
  return stop - start;
}

// Returns a reference, either into rec or to one shared null, so a missing key and an explicit
// null look alike to callers. The reference must not be used after rec is changed or moved from.
const json& field(const json& rec, const char* key) {
  static const json null_value;
  auto it = rec.find(key);
  return it == rec.end() ? null_value : *it;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Suite: return "test suite";
    case Kind::Task: return "task";
    case Kind::Section: return "section";
    case Kind::Plugin: return "plugin";
  }
  return "context";
}

}  // namespace

// Ids are compared as this text, not as JSON values. The number 7 is dumped as "7" and so matches
// the string "7", and a tagged id without usable text becomes empty, as null does.
std::string id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (tagged(v, "tid")) return field(v, "text").is_string() ? v["text"].get<std::string>() : "";
  if (tagged(v, "path")) return field(v, "path").is_string() ? v["path"].get<std::string>() : "";
  if (v.is_null()) return "";
  return v.dump();
}

// Only a tagged mapping with a text name counts as a result. A bare string such as "passed" gives
// nullopt, and callers then treat the node as having no result.
std::optional<Result> result_of(const json& v) {
  if (!tagged(v, "result")) return std::nullopt;
  const json& name = field(v, "name");
  if (!name.is_string()) return std::nullopt;
  return parse_result(name.get_ref<const std::string&>());
}

// An empty log is replaced by one that does nothing, so log_ can be called everywhere without a
// test. The suite is created first because the rest of the class relies on it being node 0.
Tree::Tree(Log log) : log_(std::move(log)) {
  if (!log_) log_ = [](const char*, const std::string&) {};
  nodes_.push_back(Node{Kind::Suite});
}

// Appends a node and returns its index. Nothing here removes nodes, so an index stays good for the
// life of the tree. A task is listed under the suite's tasks whatever its parent is; other kinds
// are listed among the children of their parent.
std::size_t Tree::new_node(Kind kind, std::size_t parent, json rec) {
  std::size_t n = nodes_.size();
  nodes_.push_back(Node{kind, std::move(rec)});
  nodes_[n].parent = parent;
  if (kind == Kind::Task)
    nodes_[0].tasks.push_back(n);
  else
    nodes_[parent].children.push_back(n);
  return n;
}

// The task records a connection names by id are its own: the latest of that id it made or
// started, else one made on demand. Two task processes given the same id keep apart.
std::size_t Tree::task_for(ConnId cid, const json& task_id) {
  std::string id = id_text(task_id);
  const auto& mine = known_tasks(cid);
  // Searched from the newest back, so when an id was started twice the later record receives the
  // new work.
  for (auto it = mine.rbegin(); it != mine.rend(); ++it)
    if (nodes_[*it].id == id) return *it;
  // The record made on demand has explicit_start unset. on_start_task can still fill it in later,
  // and task_ended can tell that the task was never properly started.
  std::size_t n = new_task(id, task_id);
  own_task(cid, n);
  return n;
}

// Creates the record without an owner. Unless own_task follows, no connection can find it by id.
std::size_t Tree::new_task(const std::string& id, const json& task_id) {
  std::size_t n = new_node(Kind::Task, 0);
  nodes_[n].id = id;
  nodes_[n].rec["id"] = task_id;
  return n;
}

// Files the task under the connection and, where known, under its pid and its group. task_ended
// looks in the pid list and known_tasks in the group list, so a task made before the hello is
// missing from both.
void Tree::own_task(ConnId cid, std::size_t n) {
  Conn& c = conn(cid);
  c.tasks.push_back(n);
  if (c.pid >= 0) proc_tasks_[c.pid].push_back(n);
  if (c.group >= 0) group_tasks_[c.group].push_back(n);
}

// Once a connection has a group it sees the tasks of the whole group, not just its own. That lets
// a second connection of the same group add to a task the first one started.
const std::vector<std::size_t>& Tree::known_tasks(ConnId cid) {
  Conn& c = conn(cid);
  if (c.group < 0) return c.tasks;
  return group_tasks_[c.group];
}

// Walks up the parents, starting with n itself, so a task counts as being within a task. The walk
// ends at npos.
bool Tree::within_task(std::size_t n) const {
  for (; n != npos; n = nodes_[n].parent)
    if (nodes_[n].kind == Kind::Task) return true;
  return false;
}

// Moves the members of kw into rec, key by key. Two plain mappings under the same key are merged
// recursively: {"a":1} with {"a":2,"b":3} gives {"a":2,"b":3}. Tagged mappings stand for single
// values and are replaced whole, since mixing the members of two results would give a false one.
// With skip_id the record keeps its own id; nested levels do not skip it.
void Tree::merge(json& rec, json&& kw, bool skip_id) {
  for (auto it = kw.begin(); it != kw.end(); ++it) {
    const std::string& key = it.key();
    if (skip_id && key == "id"sv) continue;
    // A stop without a result keeps the one already reported.
    if (key == "result"sv && it->is_null() && rec.contains("result")) continue;
    auto old = rec.find(key);
    if (old != rec.end()) {
      if (old->is_object() && it->is_object() && !old->contains(kTag) && !it->contains(kTag))
        merge(*old, std::move(*it), false);
      else
        *old = std::move(*it);
    } else if (rec.is_object()) {
      rec.get_ref<json::object_t&>().emplace_back(key, std::move(*it));  // looked up just above
    } else {
      // Reached when rec is not yet a mapping; indexing a null value by key turns it into one.
      rec[key] = std::move(*it);
    }
  }
  // Only moved-from values are left: dropping them here spares the destructor's work stack.
  if (kw.is_object()) kw.get_ref<json::object_t&>().clear();
}

// Opens a section or plugin. The parent is the innermost open context if that lies within a task,
// else the task named by task_id, else the open context outside any task, else the suite. An open
// context within a task therefore wins over a task_id sent along.
void Tree::start_child(ConnId cid, Kind kind, json&& kw, double t) {
  Conn& c = conn(cid);
  std::size_t parent = 0;
  std::size_t top = c.stack.empty() ? npos : c.stack.back();
  // Copied, because kw is moved from further down.
  json task_id = field(kw, "task_id");
  if (top != npos && within_task(top)) {
    parent = top;
  } else if (!task_id.is_null()) {
    parent = task_for(cid, task_id);
    // Remembered so that details sent after this context closes still reach the task.
    c.last_task = parent;
  } else if (top != npos) {
    parent = top;
  }
  // Must be read before kw is moved into rec below.
  std::string id = id_text(field(kw, "id"));
  // A new record is the start's keys with the id first: taken over whole when it already is.
  json rec;
  auto& members = kw.get_ref<json::object_t&>();
  if (!members.empty() && members.front().first == "id") {
    rec = std::move(kw);
  } else {
    rec = json::object();
    rec["id"] = field(kw, "id");
    merge(rec, std::move(kw), true);
  }
  std::size_t n = new_node(kind, parent, std::move(rec));
  Node& node = nodes_[n];
  node.id = std::move(id);
  // Only sections and plugins pass their full id on. Under a section with fullid "a.b", id "c"
  // becomes "a.b.c"; directly under a task it is just "c".
  node.fullid = (nodes_[parent].kind == Kind::Section || nodes_[parent].kind == Kind::Plugin)
                    ? nodes_[parent].fullid + "." + node.id
                    : node.id;
  if (!node.rec.contains("name")) node.rec["name"] = node.rec["id"];
  if (!node.rec.contains("type") || node.rec["type"].is_null())
    node.rec["type"] = kind == Kind::Plugin ? "Plugin" : "Section";
  node.start = t;
  node.open = true;
  c.stack.push_back(n);
}

// Leaves the connection stacks alone; the caller must pop or clear the entry. Closing a node again
// overwrites its stop time.
void Tree::close_node(std::size_t n, double t) {
  nodes_[n].stop = t;
  nodes_[n].open = false;
}

// Closes the stack entry at `pos` and, first, whatever is still open inside it.
void Tree::close_through(Conn& c, std::size_t pos, double t, const char* op) {
  // With the stack [task, A, B] and pos at A, B is closed first with a warning, then A, and the
  // task stays open. Everything closed here gets the same stop time, and the inner nodes get no
  // result. pos must be a valid index into the stack.
  while (c.stack.size() > pos + 1) {
    std::size_t inner = c.stack.back();
    log_("warning", std::string(op) + ": closing " + kind_name(nodes_[inner].kind) + " '" +
                        nodes_[inner].id + "' left open inside '" + nodes_[c.stack[pos]].id +
                        "'");
    close_node(inner, t);
    c.stack.pop_back();
  }
  close_node(c.stack.back(), t);
  c.stack.pop_back();
}

// Closes the innermost open context of this kind, or with an id the innermost one that has that
// id. Only this connection's stack is searched, so one connection cannot stop a context another
// one opened. When nothing matches, an error is logged and the record is dropped.
void Tree::stop_kind(ConnId cid, const char* op, Kind kind, json&& kw, double t) {
  Conn& c = conn(cid);
  const bool any = field(kw, "id").is_null();
  std::string want = id_text(field(kw, "id"));
  for (std::size_t i = c.stack.size(); i-- > 0;) {
    Node& node = nodes_[c.stack[i]];
    if (node.kind != kind) continue;
    if (!any && node.id != want) continue;
    // kw can be given away inside the loop because the first match returns.
    merge(node.rec, std::move(kw), true);
    // Keeps the stopped task as the target for details and extras that arrive after its stop.
    if (kind == Kind::Task) c.last_task = c.stack[i];
    close_through(c, i, t, op);
    return;
  }
  if (any)
    log_("error", std::string(op) + ": no " + kind_name(kind) + " is open on this connection");
  else
    log_("error", std::string(op) + ": " + kind_name(kind) + " '" + want +
                      "' is not open on this connection");
}

// Where details and extras of a connection go: its current context, else the task it last
// worked in, else the suite.
std::size_t Tree::context_target(ConnId cid) {
  Conn& c = conn(cid);
  if (!c.stack.empty()) return c.stack.back();
  if (c.last_task != npos) return c.last_task;
  return 0;
}

// The operations in the order they are looked up: the frequent ones first.
const Tree::Handler* Tree::handler_of(std::string_view op) {
  // on_hello and the rarer operations may sit last because the scan is linear. is_operation uses
  // the same table, so a new entry here is both recognised and dispatched.
  static const Handler table[] = {
      {"start_section", &Tree::on_start_section},
      {"stop_section", &Tree::on_stop_section},
      {"start_plugin", &Tree::on_start_plugin},
      {"stop_plugin", &Tree::on_stop_plugin},
      {"start_task", &Tree::on_start_task},
      {"stop_task", &Tree::on_stop_task},
      {"start_testsuite", &Tree::on_start_testsuite},
      {"stop_testsuite", &Tree::on_stop_testsuite},
      {"add_testsuite_extra", &Tree::on_add_testsuite_extra},
      {"stop_open_contexts", &Tree::on_stop_open_contexts},
      {"add_detail", &Tree::on_add_detail},
      {"add_extra", &Tree::on_add_extra},
      {"hello", &Tree::on_hello},
      {"task_cause", &Tree::on_task_cause},
      {"task_ended", &Tree::on_task_ended},
  };
  for (const Handler& h : table)
    if (h.op == op) return &h;  // compared by length first, no strlen per test
  return nullptr;
}

bool Tree::is_operation(const std::string& op) { return handler_of(op) != nullptr; }

void Tree::apply(ConnId cid, const std::string& op, json kw, double t) {
  // Handlers rely on this test: start_child, for one, takes the record's member list by reference,
  // which throws on anything but a mapping.
  if (!kw.is_object()) {
    log_("error", op + ": the record is not a mapping");
    return;
  }
  const Handler* h = handler_of(op);
  if (!h) {
    log_("error", "unknown operation '" + op + "' ignored");
    return;
  }
  (this->*(h->fn))(cid, std::move(kw), t);
}

void Tree::on_start_section(ConnId cid, json&& kw, double t) {
  start_child(cid, Kind::Section, std::move(kw), t);
}

void Tree::on_stop_section(ConnId cid, json&& kw, double t) {
  stop_kind(cid, "stop_section", Kind::Section, std::move(kw), t);
}

void Tree::on_start_plugin(ConnId cid, json&& kw, double t) {
  start_child(cid, Kind::Plugin, std::move(kw), t);
}

void Tree::on_stop_plugin(ConnId cid, json&& kw, double t) {
  stop_kind(cid, "stop_plugin", Kind::Plugin, std::move(kw), t);
}

void Tree::on_start_task(ConnId cid, json&& kw, double t) {
  json id = field(kw, "id");
  std::string text = id_text(id);
  // Fills in the record this connection made on demand for the id; else a new one.
  std::size_t n = npos;
  // Only the latest record of this id is considered. If it was made on demand it is filled in and
  // keeps the sections already under it; if it was explicitly started, this is a repeat and gets a
  // record of its own.
  const auto& mine = known_tasks(cid);
  for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
    if (nodes_[*it].id == text) {
      if (!nodes_[*it].explicit_start) n = *it;
      break;
    }
  }
  if (n == npos) {
    n = new_task(text, id);
    own_task(cid, n);
  }
  Node& node = nodes_[n];
  // The id is skipped because new_task has already stored it.
  merge(node.rec, std::move(kw), true);
  if (!node.rec.contains("name") || node.rec["name"].is_null()) node.rec["name"] = id;
  node.explicit_start = true;
  node.start = t;
  node.open = true;
  Conn& c = conn(cid);
  c.stack.push_back(n);
  c.last_task = n;
}

void Tree::on_stop_task(ConnId cid, json&& kw, double t) {
  stop_kind(cid, "stop_task", Kind::Task, std::move(kw), t);
}

// The suite is an ordinary stack entry for the connection that starts it, so details sent with
// nothing deeper open go to node 0.
void Tree::on_start_testsuite(ConnId cid, json&& kw, double t) {
  Node& s = nodes_[0];
  merge(s.rec, std::move(kw), false);
  s.start = t;
  s.open = true;
  conn(cid).stack.push_back(0);
}

void Tree::on_stop_testsuite(ConnId cid, json&& kw, double t) {
  merge(nodes_[0].rec, std::move(kw), false);
  Conn& c = conn(cid);
  // The suite may have been started on another connection. Then it is not on this stack, and node
  // 0 is closed directly below, without touching the contexts open here.
  for (std::size_t i = c.stack.size(); i-- > 0;) {
    if (c.stack[i] == 0) {
      close_through(c, i, t, "stop_testsuite");
      return;
    }
  }
  if (!nodes_[0].open) log_("error", "stop_testsuite: the test suite is not open");
  close_node(0, t);
}

void Tree::on_add_testsuite_extra(ConnId, json&& kw, double) {
  merge(nodes_[0].rec["extra"], std::move(kw), false);
}

// Acts on every connection, not just the caller's. The stacks are emptied along with closing the
// nodes, so a later stop for one of these contexts finds nothing and logs an error. Results are
// left as they are, and last_task is kept, so late details still find their task.
void Tree::on_stop_open_contexts(ConnId, json&&, double t) {
  for (auto& [id, c] : conns_) c.stack.clear();
  for (std::size_t n = nodes_.size(); n-- > 0;)
    if (nodes_[n].open) close_node(n, t);
}

void Tree::on_add_detail(ConnId cid, json&& kw, double) {
  json& rec = nodes_[context_target(cid)].rec;
  // Anything under "details" that is not a list is replaced by an empty one, since push_back needs
  // an array.
  if (!rec.contains("details") || !rec["details"].is_array()) rec["details"] = json::array();
  // A record holding just "detail" is unwrapped: {"detail": x} appends x, while {"a":1,"b":2} is
  // appended as a whole mapping.
  if (kw.size() == 1 && kw.contains("detail"))
    rec["details"].push_back(std::move(kw["detail"]));
  else
    rec["details"].push_back(std::move(kw));
}

void Tree::on_add_extra(ConnId cid, json&& kw, double) {
  json& rec = nodes_[context_target(cid)].rec;
  if (!rec.contains("extra") || !rec["extra"].is_object()) rec["extra"] = json::object();
  merge(rec["extra"], std::move(kw), false);
}

void Tree::on_hello(ConnId cid, json&& kw, double) {
  const json& pid = field(kw, "pid");
  const json& group = field(kw, "group");
  Conn& c = conn(cid);
  // The pid is stored before the group is looked at, as the comparison of the two below needs it.
  // Without a group the connection keeps to its own task list.
  if (pid.is_number_integer()) c.pid = pid.get<long long>();
  if (!group.is_number_integer()) return;
  c.group = group.get<long long>();
  // A process reporting for itself while none of its group's task records is open is a new
  // task process: what an earlier process of the same pid recorded is not its own. A task
  // process that reconnects mid-task keeps its records.
  if (c.group == c.pid) {
    auto g = group_tasks_.find(c.group);
    if (g != group_tasks_.end() &&
        std::none_of(g->second.begin(), g->second.end(),
                     [this](std::size_t n) { return nodes_[n].open; }))
      group_tasks_.erase(g);
  }
}

// Stores the reason by pid for close_connection to use, so it must arrive before the connection is
// closed to have an effect. A later cause for the same pid replaces the earlier one.
void Tree::on_task_cause(ConnId, json&& kw, double) {
  const json& pid = field(kw, "pid");
  const json& reason = field(kw, "reason");
  if (pid.is_number_integer() && reason.is_string())
    causes_[pid.get<long long>()] = reason.get<std::string>();
  else
    log_("error", "task_cause: needs an integer pid and a text reason");
}

void Tree::on_task_ended(ConnId, json&& kw, double t) { task_ended(std::move(kw), t); }

namespace {

// Builds the tagged form that result_of recognises, with the reason beside the name.
json aborted(const std::string& reason) {
  return json{{kTag, "result"}, {"name", result_text(Result::Aborted)}, {"reason", reason}};
}

}  // namespace

// The job process saw a task process end without a sound end (killed, timed out, gone without a
// result). A task record its harness opened was closed with its connection; when the harness
// never opened one, the task is recorded here, Aborted, so that the run counts it.
void Tree::task_ended(json&& kw, double t) {
  const json& pid_v = field(kw, "pid");
  const json& reason_v = field(kw, "reason");
  const json& task_id = field(kw, "task_id");
  if (!pid_v.is_number_integer() || !reason_v.is_string() || task_id.is_null()) {
    log_("error", "task_ended: needs an integer pid, a task_id and a text reason");
    return;
  }
  const long long pid = pid_v.get<long long>();
  const std::string reason = reason_v.get<std::string>();
  const std::string id = id_text(task_id);
  std::size_t made = npos;
  bool started = false;
  // One pid may have several records of the same id. A single explicit start among them is enough
  // to leave all of them alone; otherwise the latest is completed below.
  if (auto it = proc_tasks_.find(pid); it != proc_tasks_.end()) {
    for (std::size_t n : it->second) {
      if (nodes_[n].id != id) continue;
      if (nodes_[n].explicit_start) started = true;
      made = n;
    }
  }
  if (!started) {
    std::size_t n = made;
    if (n == npos) {
      // This record is not passed to own_task, so no connection will pick it up by id later.
      n = new_task(id, task_id);
      nodes_[n].rec["name"] = field(kw, "name").is_null() ? task_id : field(kw, "name");
      nodes_[n].rec["testscript"] = field(kw, "testscript");
      nodes_[n].start = t;
    }
    Node& node = nodes_[n];
    // A recognisable result that was already reported is kept; only a missing or unreadable one
    // becomes Aborted.
    if (!result_of(field(node.rec, "result"))) node.rec["result"] = aborted(reason);
    if (node.stop < 0) node.stop = t;
    node.open = false;
  }
  // Both entries are dropped because the system can reuse a pid, and a later process must not
  // inherit this one's reason or tasks.
  causes_.erase(pid);
  proc_tasks_.erase(pid);
}

// Closes whatever the connection left open, innermost first, and forgets the connection. The
// entries kept by pid stay, since task_ended may still need them. An unknown connection is
// ignored.
void Tree::close_connection(ConnId cid, double t) {
  auto it = conns_.find(cid);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  std::string reason = kEndedOpen;
  if (c.pid >= 0)
    if (auto cause = causes_.find(c.pid); cause != causes_.end()) reason = cause->second;
  std::size_t closed = 0;
  for (std::size_t i = c.stack.size(); i-- > 0;) {
    Node& node = nodes_[c.stack[i]];
    // An entry can be closed already, for example the suite when another connection stopped it.
    if (!node.open) continue;
    // The suite gets a stop time but no Aborted result and is not counted. Other open nodes are
    // marked Aborted even if their record already held a result.
    if (node.kind != Kind::Suite) {
      node.rec["result"] = aborted(reason);
      ++closed;
    }
    close_node(c.stack[i], t);
  }
  if (closed)
    log_("warning", "connection ended with " + std::to_string(closed) +
                        " records open: closed Aborted (" + reason + ")");
  conns_.erase(it);
}

// Looks on the connection's own stack first, then through the whole tree from the newest node
// back, so closed sections can be found too. A null id means the innermost open section or plugin
// and never falls back to the tree. An unknown connection is treated as having an empty stack.
std::size_t Tree::find_section(ConnId cid, const json& id) const {
  auto it = conns_.find(cid);
  static const std::vector<std::size_t> empty;
  const auto& stack = it == conns_.end() ? empty : it->second.stack;
  std::string want = id_text(id);
  for (std::size_t i = stack.size(); i-- > 0;) {
    const Node& node = nodes_[stack[i]];
    if (node.kind != Kind::Section && node.kind != Kind::Plugin) continue;
    if (id.is_null() || node.id == want) return stack[i];
  }
  if (id.is_null()) throw QueryError("no section is open on this connection");
  // Stops before node 0, which is the suite.
  for (std::size_t n = nodes_.size(); n-- > 1;)
    if ((nodes_[n].kind == Kind::Section || nodes_[n].kind == Kind::Plugin) && nodes_[n].id == want)
      return n;
  throw QueryError("no section '" + want + "'");
}

json Tree::get_section(ConnId cid, const json& id) const { return node_json(find_section(cid, id)); }

void Tree::write_section(ConnId cid, const json& id, std::string& out) const {
  node_text(find_section(cid, id), out);
}

// A task without a result of its own takes one from its direct children. The child's whole value
// is returned, so its reason comes along. Children without a recognisable result are passed over,
// and with none left the answer is null. The record itself is not changed.
json Tree::effective_result(std::size_t n) const {
  const Node& node = nodes_[n];
  const json& own = field(node.rec, "result");
  if (node.kind != Kind::Task || !own.is_null()) return own;
  const json* best = nullptr;
  std::optional<Result> best_r;
  for (std::size_t ch : node.children) {
    const json& r = field(nodes_[ch].rec, "result");
    auto kind = result_of(r);
    if (!kind) continue;
    // A child that leaves the rollup as it is does not displace the earlier one, so the first
    // child with the deciding result supplies the reason.
    if (!best_r || rollup(*best_r, *kind) != *best_r) {
      best_r = kind;
      best = &r;
    }
  }
  return best ? *best : json(nullptr);
}

// Counts the direct children of tasks, not the tasks themselves, nested sections or sections
// placed under the suite. Children without a recognisable result are left out of the total too.
json Tree::summary() const {
  std::array<long long, kAllResults.size()> counts{};
  for (std::size_t t : nodes_[0].tasks)
    for (std::size_t s : nodes_[t].children)
      if (auto r = result_of(field(nodes_[s].rec, "result")))
        for (std::size_t i = 0; i < kAllResults.size(); ++i)
          if (kAllResults[i] == *r) ++counts[i];
  json out = json::object();
  long long total = 0, ok = 0;
  for (std::size_t i = 0; i < kAllResults.size(); ++i) {
    out[std::string(result_text(kAllResults[i]))] = counts[i];
    total += counts[i];
    if (kAllResults[i] == Result::Passed || kAllResults[i] == Result::Passx) ok += counts[i];
  }
  // With 3 Passed, 1 Passx and 1 of another result, ok is 4 and total 5, giving 80.0. An empty run
  // gives 0.0 instead of dividing by zero.
  out["success_rate"] = total ? 100.0 * double(ok) / double(total) : 0.0;
  return out;
}

namespace {

// The fields of a node in the order both forms write them: a field of the record, a value the
// tree computes, or (Rest) the record's other keys in their own order.
enum class Field { Rec, Result, FullId, Rest, Details, Extra, Start, Stop, Runtime, Summary,
                   Tasks, Sections };

struct FieldSpec {
  const char* key;  // nullptr for Rest
  Field what;
};

using Layout = std::vector<FieldSpec>;

// Both writers follow these tables, so a change of order or key here changes both forms. A key
// listed here is left out of Rest and so appears once. Plugins share the section layout, which has
// no "details" entry; there, details come out through Rest.
const Layout& layout_of(Kind kind) {
  static const Layout suite = {
      {"name", Field::Rec},        {nullptr, Field::Rest},        {"starttime", Field::Start},
      {"stoptime", Field::Stop},   {"runtime", Field::Runtime},   {"summary", Field::Summary},
      {"tasks", Field::Tasks},     {"sections", Field::Sections}, {"extra", Field::Extra}};
  static const Layout task = {
      {"id", Field::Rec},          {"name", Field::Rec},          {"result", Field::Result},
      {"testscript", Field::Rec},  {nullptr, Field::Rest},        {"details", Field::Details},
      {"extra", Field::Extra},     {"starttime", Field::Start},   {"stoptime", Field::Stop},
      {"runtime", Field::Runtime}, {"sections", Field::Sections}};
  static const Layout section = {
      {"id", Field::Rec},          {"fullid", Field::FullId},     {"name", Field::Rec},
      {"type", Field::Rec},        {"result", Field::Result},     {"logfile", Field::Rec},
      {nullptr, Field::Rest},      {"extra", Field::Extra},       {"starttime", Field::Start},
      {"stoptime", Field::Stop},   {"runtime", Field::Runtime},   {"sections", Field::Sections}};
  switch (kind) {
    case Kind::Suite: return suite;
    case Kind::Task: return task;
    default: return section;
  }
}

// A key of the record that the layout writes in a place of its own.
bool placed(const Layout& layout, const std::string& key) {
  for (const FieldSpec& f : layout)
    if (f.key && key == f.key) return true;
  return false;
}

// A static rather than a temporary, because or_default hands back a reference to it.
const json& empty_object() {
  static const json v = json::object();
  return v;
}

const json& empty_array() {
  static const json v = json::array();
  return v;
}

// An explicit null counts as missing. dflt must outlive the returned reference.
const json& or_default(const json& rec, const char* key, const json& dflt) {
  const json& v = field(rec, key);
  return v.is_null() ? dflt : v;
}

}  // namespace

// Builds the node as a JSON value in layout order. With deep false the "tasks" and "sections" keys
// are still present but their lists are empty.
json Tree::node_json(std::size_t n, bool deep) const {
  const Node& node = nodes_[n];
  const Layout& layout = layout_of(node.kind);
  json out = json::object();
  auto children = [&](const std::vector<std::size_t>& list) {
    json arr = json::array();
    if (deep)
      for (std::size_t ch : list) arr.push_back(node_json(ch));
    return arr;
  };
  for (const FieldSpec& f : layout) {
    switch (f.what) {
      case Field::Rec: out[f.key] = field(node.rec, f.key); break;
      case Field::Result: out[f.key] = effective_result(n); break;
      case Field::FullId: out[f.key] = node.fullid; break;
      case Field::Rest:
        for (auto it = node.rec.begin(); it != node.rec.end(); ++it)
          if (!placed(layout, it.key())) out[it.key()] = it.value();
        break;
      case Field::Details: out[f.key] = or_default(node.rec, f.key, empty_array()); break;
      case Field::Extra: out[f.key] = or_default(node.rec, f.key, empty_object()); break;
      case Field::Start: out[f.key] = time_value(node.start); break;
      case Field::Stop: out[f.key] = time_value(node.stop); break;
      case Field::Runtime: out[f.key] = runtime_of(node.start, node.stop); break;
      case Field::Summary: out[f.key] = summary(); break;
      case Field::Tasks: out[f.key] = children(node.tasks); break;
      case Field::Sections: out[f.key] = children(node.children); break;
    }
  }
  return out;
}

json Tree::snapshot() const { return node_json(0); }

namespace {

void put_string(std::string& out, const std::string& s) { append_json_string(out, s); }

// Infinity and NaN have no JSON form and become null. Others get the shortest text that reads back
// to the same double, with ".0" added when it would look like an integer: 3.0 gives "3" and is
// written as "3.0", while "1e+20" stays as it is.
void put_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view v(buf, std::size_t(r.ptr - buf));
  out += v;
  if (v.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Values parsed from the wire are valid UTF-8 already, so they are written without a check.
void put_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: put_double(out, v.get<double>()); break;
    case json::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ',';
        first = false;
        put_value(out, x);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        put_string(out, it.key());
        out += ':';
        put_value(out, it.value());
      }
      out += '}';
      break;
    }
    // Covers the types that are not plain JSON, such as binary.
    default: out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Starts with a comma, so the object must already have a member; node_text ensures that by writing
// the tag first. The key is not escaped, which suits only the fixed layout keys.
void put_key(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

// Writes the text directly, without building the value time_value would. A negative time is null
// here as well.
void put_time(std::string& out, double t) {
  if (t < 0) {
    out += "null";
    return;
  }
  out += "{\"$vornik\":\"time\",\"t\":";
  put_double(out, t);
  out += '}';
}

// A mapping the reader turns into a record; other values go as they are.
void put_record(std::string& out, const json& v) {
  // A mapping that already has a tag means something else to the reader, so it is not tagged
  // again.
  if (!v.is_object() || v.contains(kTag)) {
    put_value(out, v);
    return;
  }
  out += "{\"$vornik\":\"record\"";
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += ',';
    put_string(out, it.key());
    out += ':';
    put_value(out, it.value());
  }
  out += '}';
}

}  // namespace

// Appends the node and everything below it straight to out, which avoids building a JSON copy of
// the tree. It follows the same layout as node_json but adds tags for nodes and records, and
// always descends into the children.
void Tree::node_text(std::size_t n, std::string& out) const {
  const Node& node = nodes_[n];
  const Layout& layout = layout_of(node.kind);
  auto children = [&](const std::vector<std::size_t>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      node_text(list[i], out);
    }
    out += ']';
  };
  out += "{\"$vornik\":\"node\"";
  for (const FieldSpec& f : layout) {
    if (f.what == Field::Rest) {
      // The tag is the reader's; a "logs" mapping is read as a record.
      for (auto it = node.rec.begin(); it != node.rec.end(); ++it) {
        if (it.key() == kTag || placed(layout, it.key())) continue;
        out += ',';
        put_string(out, it.key());
        out += ':';
        if (it.key() == "logs")
          put_record(out, it.value());
        else
          put_value(out, it.value());
      }
      continue;
    }
    put_key(out, f.key);
    switch (f.what) {
      case Field::Rec: put_value(out, field(node.rec, f.key)); break;
      case Field::Result: put_value(out, effective_result(n)); break;
      case Field::FullId: put_string(out, node.fullid); break;
      case Field::Details: put_value(out, or_default(node.rec, f.key, empty_array())); break;
      case Field::Extra: put_record(out, or_default(node.rec, f.key, empty_object())); break;
      case Field::Start: put_time(out, node.start); break;
      case Field::Stop: put_time(out, node.stop); break;
      case Field::Runtime: put_value(out, runtime_of(node.start, node.stop)); break;
      case Field::Summary: put_record(out, summary()); break;
      case Field::Tasks: children(node.tasks); break;
      case Field::Sections: children(node.children); break;
      // Rest is handled before the switch, because it has no key for put_key to write.
      case Field::Rest: break;
    }
  }
  out += '}';
}

void Tree::write_snapshot(std::string& out) const { node_text(0, out); }

// Gives local time with six digits of microseconds and no zone offset. Using floor keeps the
// fraction positive for times before the epoch: -0.25 becomes second -1 and 750000 microseconds.
std::string iso_time(double t) {
  std::time_t secs = static_cast<std::time_t>(std::floor(t));
  int micros = static_cast<int>(std::lround((t - std::floor(t)) * 1e6));
  // Rounding can reach a full second: for 1.9999997 the fraction rounds to 1000000, so the carry
  // makes it second 2 with .000000 instead of a seven-digit fraction.
  if (micros >= 1000000) {
    ++secs;
    micros -= 1000000;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06d", micros);
  return buf;
}

}  // namespace core::report
