// The result files the server writes into the run directory.
#include <pugixml.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/report/tree.hpp"

namespace core::report {

namespace {

std::string text_of_key(const json& k) { return k.is_string() ? k.get<std::string>() : k.dump(); }

// Tagged values in the plain form a reader of the file expects.
json plain(const json& v) {
  if (v.is_array()) {
    json out = json::array();
    for (const auto& x : v) out.push_back(plain(x));
    return out;
  }
  if (!v.is_object()) return v;
  auto tag = v.find(kTag);
  if (tag != v.end() && tag->is_string()) {
    const std::string& t = tag->get_ref<const std::string&>();
    if (t == "result") {
      const json& reason = v.contains("reason") ? v["reason"] : json();
      const json& data = v.contains("data") ? v["data"] : json();
      if (reason.is_null() && data.is_null()) return v.value("name", json());
      return json{{"result", v.value("name", json())}, {"reason", plain(reason)}, {"data", plain(data)}};
    }
    if (t == "time") return iso_time(v.value("t", 0.0));
    if (t == "tid") return v.value("text", json());
    if (t == "path") return v.value("path", json());
    if (t == "float") return v.value("text", json());
    if (t == "dict") {
      json out = json::object();
      for (const auto& pair : v.value("pairs", json::array()))
        if (pair.is_array() && pair.size() == 2) out[text_of_key(pair[0])] = plain(pair[1]);
      return out;
    }
  }
  json out = json::object();
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = plain(it.value());
  return out;
}

std::string text_of(const json& v) {
  json p = plain(v);
  if (p.is_null()) return "";
  if (p.is_string()) return p.get<std::string>();
  if (p.is_object() && p.contains("result") && p["result"].is_string())
    return p["result"].get<std::string>();
  return p.dump();
}

// Writes beside the target, then renames: a reader never sees half a file. On failure nothing
// is left beside it, and the error names the file and the system's reason (a full disk, say).
template <class F>
void write_file(const std::string& path, F&& fill) {
  std::string tmp = path + ".tmp";
  auto fail = [&](int err, const std::string& what) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(what + " " + path + ": " + std::strerror(err ? err : EIO));
  };
  {
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail(errno, "cannot write");
    try {
      fill(out);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
    // The stream stops at its first failed write, so errno still holds that write's reason.
    if (!out.flush()) fail(errno, "cannot write");
    out.close();
    if (out.fail()) fail(errno, "cannot write");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail(errno, "cannot rename " + tmp + " to");
}

// results.json, written node by node in the very layout of the whole tree's pretty-printed
// dump (two-space indent, "key": value): a run of many sections never has its tree as one JSON
// value, nor the text as one string.
class PrettyWriter {
 public:
  PrettyWriter(const Tree& tree, std::ostream& os)
      : tree_(tree),
        os_(os),
        ser_(nlohmann::detail::output_adapter<char>(os), ' ', json::error_handler_t::replace) {}

  void node(std::size_t n, unsigned cur) {
    json shallow = tree_.node_shallow(n);
    if (shallow.contains(kTag)) {  // read as a tagged value: whatever plain makes of it whole
      value(plain(tree_.node_deep(n)), cur);
      return;
    }
    json p = plain(shallow);
    if (!p.is_object() || p.empty()) {
      value(p, cur);
      return;
    }
    os_ << "{\n";
    std::size_t i = 0, last = p.size() - 1;
    for (auto it = p.begin(); it != p.end(); ++it, ++i) {
      indent(cur + 2);
      value(json(it.key()), 0);
      os_ << ": ";
      if (it.key() == "sections")
        list(tree_.sections_of(n), cur + 2);
      else if (n == 0 && it.key() == "tasks")
        list(tree_.tasks_of(n), cur + 2);
      else
        value(it.value(), cur + 2);
      os_ << (i < last ? ",\n" : "\n");
    }
    indent(cur);
    os_ << '}';
  }

 private:
  void list(const std::vector<std::size_t>& nodes, unsigned cur) {
    if (nodes.empty()) {
      os_ << "[]";
      return;
    }
    os_ << "[\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      indent(cur + 2);
      node(nodes[i], cur + 2);
      os_ << (i + 1 < nodes.size() ? ",\n" : "\n");
    }
    indent(cur);
    os_ << ']';
  }
  void value(const json& v, unsigned cur) { ser_.dump(v, true, false, 2, cur); }
  void indent(unsigned n) {
    static const std::string spaces(256, ' ');
    while (n > 0) {
      unsigned k = std::min<unsigned>(n, 256);
      os_.write(spaces.data(), k);
      n -= k;
    }
  }

  const Tree& tree_;
  std::ostream& os_;
  nlohmann::detail::serializer<json> ser_;
};

// XML 1.0 has no form for most control characters (a traceback may carry terminal colours):
// they are written as \xNN.
std::string xml_safe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

void set_attr(pugi::xml_node node, const char* name, const json& v) {
  if (v.is_null()) return;
  node.append_attribute(name).set_value(xml_safe(text_of(v)).c_str());
}

void add_reason(pugi::xml_node x, const json& record) {
  const json& result = record.value("result", json());
  if (result.is_object() && result.contains("reason") && !result["reason"].is_null())
    x.append_child("reason").text().set(xml_safe(text_of(result["reason"])).c_str());
}

// Read node by node from the tree: the whole tree never exists as one JSON value.
void add_sections(pugi::xml_node parent, const Tree& tree, const std::vector<std::size_t>& list) {
  for (std::size_t n : list) {
    json s = tree.node_shallow(n);
    pugi::xml_node x = parent.append_child("section");
    for (const char* key : {"id", "fullid", "name", "type", "result", "starttime", "stoptime", "runtime", "logfile"})
      set_attr(x, key, s.value(key, json()));
    add_reason(x, s);
    add_sections(x, tree, tree.sections_of(n));
  }
}

void save_xml(const pugi::xml_document& doc, std::ostream& out) {
  pugi::xml_writer_stream w(out);
  doc.save(w, "  ", pugi::format_default, pugi::encoding_utf8);
}

}  // namespace

std::string write_results(const Tree& tree, const std::string& dir) {
  std::string path = dir + "/results.json";
  write_file(path, [&](std::ostream& out) {
    PrettyWriter(tree, out).node(0, 0);
    out << '\n';
  });
  return path;
}

std::pair<std::string, std::string> write_xml(const Tree& tree, const std::string& dir) {
  json snap = tree.node_shallow(0);
  pugi::xml_document details;
  pugi::xml_node root = details.append_child("ResultsDetails");
  pugi::xml_node suite = root.append_child("testsuite");
  for (const char* key : {"name", "id", "starttime", "stoptime", "runtime"})
    set_attr(suite, key, snap.value(key, json()));
  add_sections(suite, tree, tree.sections_of(0));
  for (std::size_t tn : tree.tasks_of(0)) {
    json t = tree.node_shallow(tn);
    pugi::xml_node x = suite.append_child("task");
    for (const char* key : {"id", "name", "result", "testscript", "starttime", "stoptime", "runtime"})
      set_attr(x, key, t.value(key, json()));
    add_reason(x, t);  // why a task that died was aborted
    for (const auto& d : t.value("details", json::array()))
      x.append_child("detail").text().set(xml_safe(text_of(d)).c_str());
    add_sections(x, tree, tree.sections_of(tn));
  }

  pugi::xml_document summary;
  pugi::xml_node sroot = summary.append_child("ResultsSummary");
  const json& counts = snap["summary"];
  long long total = 0;
  for (const char* key : {"passed", "failed", "errored", "aborted", "blocked", "skipped", "passx"}) {
    long long n = counts.value(key, 0LL);
    total += n;
    sroot.append_child(key).text().set(n);
  }
  sroot.append_child("total").text().set(total);

  std::string dpath = dir + "/ResultsDetails.xml", spath = dir + "/ResultsSummary.xml";
  write_file(dpath, [&](std::ostream& out) { save_xml(details, out); });
  write_file(spath, [&](std::ostream& out) { save_xml(summary, out); });
  return {dpath, spath};
}

}  // namespace core::report
