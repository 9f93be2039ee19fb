// The result tree of one run and the placement of the records that build it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/results.hpp"

namespace core::report {

using json = nlohmann::ordered_json;

// Values that JSON has no type for travel as objects carrying this key: results, identifiers,
// paths and times ("$vornik": "result" | "tid" | "path" | "time" | "float" | "dict").
inline constexpr const char* kTag = "$vornik";

// The text form of an identifier value as it travels: texts and tagged identifiers by their text.
std::string id_text(const json& v);
// The result kind a value carries, when it is a result.
std::optional<Result> result_of(const json& v);

enum class Kind { Suite, Task, Section, Plugin };

// Thrown for a query that cannot be answered (no such section).
struct QueryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Tree {
 public:
  using ConnId = std::uint64_t;
  // Receives what the tree has to complain about: level ("error", "warning") and text.
  using Log = std::function<void(const char* level, const std::string& text)>;

  explicit Tree(Log log = {});

  // Applies one record sent on a connection; `t` is the sender's clock (seconds since the epoch).
  // Unknown operations and stops of what is not open are logged and ignored.
  void apply(ConnId conn, const std::string& op, json kw, double t);
  // The connection has ended at `t`: every task, plugin and section record it still holds open
  // is closed Aborted. The reason is the cause the job process gave for that task process (a
  // "task_cause" record), else kEndedOpen.
  void close_connection(ConnId conn, double t);

  // The record of a section: the connection's current one when `id` is null.
  json get_section(ConnId conn, const json& id) const;
  // The whole tree, root first, with the task roll-ups and the summary.
  json snapshot() const;
  // The same as JSON text, written straight from the nodes (the query path: no JSON tree is
  // built). Nodes carry the tag "node", the suite's summary and the extra and logs mappings the
  // tag "record", so a reader can tell them from the values inside.
  void write_snapshot(std::string& out) const;
  void write_section(ConnId conn, const json& id, std::string& out) const;
  json summary() const;
  std::size_t node_count() const { return nodes_.size(); }
  // One node as in snapshot(), its task and section lists left empty; with those lists, the
  // result files are written node by node, never holding the whole tree as JSON.
  json node_shallow(std::size_t n) const { return node_json(n, false); }
  json node_deep(std::size_t n) const { return node_json(n, true); }
  const std::vector<std::size_t>& tasks_of(std::size_t n) const { return nodes_[n].tasks; }
  const std::vector<std::size_t>& sections_of(std::size_t n) const { return nodes_[n].children; }

  static bool is_operation(const std::string& op);

  static constexpr const char* kEndedOpen = "the task process ended before this record was closed";

 private:
  struct Node {
    Kind kind;
    json rec = json::object();
    std::vector<std::size_t> children;  // sections
    std::vector<std::size_t> tasks;     // suite only
    std::size_t parent = npos;
    std::string id;
    std::string fullid;
    double start = -1, stop = -1;
    bool open = false;
    bool explicit_start = false;  // a task made on demand is filled in by its start_task
  };
  struct Conn {
    std::vector<std::size_t> stack;
    std::size_t last_task = npos;
    long long pid = -1;               // announced by its "hello"
    long long group = -1;             // the task process it reports for (its own pid there)
    std::vector<std::size_t> tasks;   // the task records made or started on this connection
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // One operation of the wire and the member that applies its record.
  struct Handler {
    std::string_view op;
    void (Tree::*fn)(ConnId, json&&, double);
  };
  static const Handler* handler_of(std::string_view op);
  void on_start_section(ConnId c, json&& kw, double t);
  void on_stop_section(ConnId c, json&& kw, double t);
  void on_start_plugin(ConnId c, json&& kw, double t);
  void on_stop_plugin(ConnId c, json&& kw, double t);
  void on_start_task(ConnId c, json&& kw, double t);
  void on_stop_task(ConnId c, json&& kw, double t);
  void on_start_testsuite(ConnId c, json&& kw, double t);
  void on_stop_testsuite(ConnId c, json&& kw, double t);
  void on_add_testsuite_extra(ConnId c, json&& kw, double t);
  void on_stop_open_contexts(ConnId c, json&& kw, double t);
  void on_add_detail(ConnId c, json&& kw, double t);
  void on_add_extra(ConnId c, json&& kw, double t);
  void on_hello(ConnId c, json&& kw, double t);
  void on_task_cause(ConnId c, json&& kw, double t);
  void on_task_ended(ConnId c, json&& kw, double t);

  Conn& conn(ConnId id) { return conns_[id]; }
  std::size_t new_node(Kind kind, std::size_t parent, json rec = json::object());
  std::size_t task_for(ConnId c, const json& task_id);
  std::size_t new_task(const std::string& id, const json& task_id);
  void own_task(ConnId c, std::size_t n);
  const std::vector<std::size_t>& known_tasks(ConnId c);
  void task_ended(json&& kw, double t);
  bool within_task(std::size_t n) const;
  void start_child(ConnId c, Kind kind, json&& kw, double t);
  void stop_kind(ConnId c, const char* op, Kind kind, json&& kw, double t);
  void close_node(std::size_t n, double t);
  void close_through(Conn& c, std::size_t pos, double t, const char* op);
  std::size_t context_target(ConnId c);
  void merge(json& rec, json&& kw, bool skip_id);
  json node_json(std::size_t n, bool deep = true) const;
  void node_text(std::size_t n, std::string& out) const;
  std::size_t find_section(ConnId conn, const json& id) const;
  json effective_result(std::size_t n) const;

  std::deque<Node> nodes_;  // nodes_[0] is the suite; a deque, so growing never moves the nodes
  std::unordered_map<ConnId, Conn> conns_;
  // Per task process (by pid): the job process's cause for ending it, and the task records its
  // connections made, kept after they ended until the job process reports the process ended.
  std::unordered_map<long long, std::string> causes_;
  std::unordered_map<long long, std::vector<std::size_t>> proc_tasks_;
  // Per task process (by its pid): the task records of every connection reporting for it, so a
  // process it forked joins its records instead of opening a task record of its own.
  std::unordered_map<long long, std::vector<std::size_t>> group_tasks_;
  Log log_;
};

// Seconds since the epoch as local ISO-8601 text.
std::string iso_time(double t);

// Files written into the run directory; each returns the path written.
std::string write_results(const Tree& tree, const std::string& dir);
std::pair<std::string, std::string> write_xml(const Tree& tree, const std::string& dir);

}  // namespace core::report
