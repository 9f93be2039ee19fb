// The result files the server writes into the run directory.
#include <pugixml.hpp>

#include <cmath>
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

// Writes beside the target, then renames: a reader never sees half a file.
void write_file(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot rename " + tmp + " to " + path);
}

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

void add_sections(pugi::xml_node parent, const json& sections) {
  for (const auto& s : sections) {
    pugi::xml_node x = parent.append_child("section");
    for (const char* key : {"id", "fullid", "name", "type", "result", "starttime", "stoptime", "runtime", "logfile"})
      set_attr(x, key, s.value(key, json()));
    add_reason(x, s);
    add_sections(x, s.value("sections", json::array()));
  }
}

std::string xml_text(const pugi::xml_document& doc) {
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
      out.append(static_cast<const char*>(data), size);
    }
  } w;
  doc.save(w, "  ", pugi::format_default, pugi::encoding_utf8);
  return w.out;
}

}  // namespace

std::string write_results(const Tree& tree, const std::string& dir) {
  std::string path = dir + "/results.json";
  write_file(path, plain(tree.snapshot()).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  return path;
}

std::pair<std::string, std::string> write_xml(const Tree& tree, const std::string& dir) {
  json snap = tree.snapshot();
  pugi::xml_document details;
  pugi::xml_node root = details.append_child("ResultsDetails");
  pugi::xml_node suite = root.append_child("testsuite");
  for (const char* key : {"name", "id", "starttime", "stoptime", "runtime"})
    set_attr(suite, key, snap.value(key, json()));
  add_sections(suite, snap["sections"]);
  for (const auto& t : snap["tasks"]) {
    pugi::xml_node x = suite.append_child("task");
    for (const char* key : {"id", "name", "result", "testscript", "starttime", "stoptime", "runtime"})
      set_attr(x, key, t.value(key, json()));
    add_reason(x, t);  // why a task that died was aborted
    for (const auto& d : t.value("details", json::array()))
      x.append_child("detail").text().set(xml_safe(text_of(d)).c_str());
    add_sections(x, t["sections"]);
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
  write_file(dpath, xml_text(details));
  write_file(spath, xml_text(summary));
  return {dpath, spath};
}

}  // namespace core::report
