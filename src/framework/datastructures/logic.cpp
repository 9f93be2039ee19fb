// Logic strings: And/Or/Not over regular expressions, e.g. Or('Task-[12]'), as predicates.
#include <memory>
#include <vector>

#include "framework/fwglue.hpp"

namespace framework {
namespace {

// A node of the expression tree. A leaf has an empty op and uses only `pattern`; an operator uses
// only `args`, with exactly one for Not and at least one for And and Or.
struct Node {
  std::string op;       // "And", "Or", "Not", or empty for a pattern
  std::string pattern;  // for a pattern
  std::vector<std::shared_ptr<Node>> args;
};

// A recursive descent parser. i_ only moves forward, and each expr() call leaves it just past the
// expression it read, so the caller continues from there.
class Parser {
 public:
  // Keeps a reference, so the text must outlive the parser.
  explicit Parser(const std::string& s) : s_(s) {}

  std::shared_ptr<Node> parse() {
    skip();
    auto n = expr();
    skip();
    // Rejects leftovers such as the "x" in "Or('a') x".
    if (i_ != s_.size()) fail("unexpected text at position " + std::to_string(i_));
    return n;
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    throw py::value_error("invalid logic string " + py::repr(py::str(s_)).cast<std::string>() +
                          ": " + why);
  }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  std::shared_ptr<Node> expr() {
    skip();
    if (i_ >= s_.size()) fail("expression expected");
    char c = s_[i_];
    if (c == '\'' || c == '"') {
      auto n = std::make_shared<Node>();
      n->pattern = quoted();
      return n;
    }
    size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    std::string name = s_.substr(start, i_ - start);
    if (name != "And" && name != "Or" && name != "Not")
      fail("And, Or, Not or a quoted pattern expected at position " + std::to_string(start));
    skip();
    if (i_ >= s_.size() || s_[i_] != '(') fail("'(' expected after " + name);
    ++i_;
    auto n = std::make_shared<Node>();
    n->op = name;
    skip();
    // Empty parentheses pass here so that the argument checks below can report them by operator
    // name.
    if (i_ < s_.size() && s_[i_] == ')') {
      ++i_;
    } else {
      while (true) {
        n->args.push_back(expr());
        skip();
        // Another expression must follow a comma, so "Or('a',)" fails inside the next expr() call.
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ')') {
          ++i_;
          break;
        }
        fail("',' or ')' expected at position " + std::to_string(i_));
      }
    }
    if (name == "Not" && n->args.size() != 1) fail("Not takes one argument");
    if (n->args.empty()) fail(name + " needs at least one argument");
    return n;
  }
  std::string quoted() {
    char q = s_[i_++];
    std::string out;
    while (i_ < s_.size() && s_[i_] != q) {
      // A backslash is dropped only before the enclosing quote or another backslash. Written in
      // single quotes, \' gives a quote and \\d gives \d, while \d stays as it is, so common
      // regular expressions need no doubling.
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == q || s_[i_ + 1] == '\\')) ++i_;
      out += s_[i_++];
    }
    if (i_ >= s_.size()) fail("unterminated quote");
    ++i_;
    return out;
  }

  const std::string& s_;
  size_t i_ = 0;
};

std::shared_ptr<Node> parse_text(const std::string& text) {
  std::string t = text;
  // A bare pattern (no operator, no quotes) stands for itself.
  size_t b = t.find_first_not_of(" \t\n");
  // npos means that there are only blanks. This check also keeps t[b] below within the text.
  if (b == std::string::npos) throw py::value_error("empty logic string");
  // A word followed by "(" is an operator (so a misspelt one is an error, not a pattern).
  size_t w = b;
  while (w < t.size() && std::isalpha(static_cast<unsigned char>(t[w]))) ++w;
  size_t after = t.find_first_not_of(" \t", w);
  // "Task-[12]" is a bare pattern because "-" follows the word, while "Orr('a')" counts as a call
  // and is rejected by the parser. A text that starts with "(" has no word before it and is a
  // pattern too.
  bool call = w > b && after != std::string::npos && t[after] == '(';
  if (!(call || t[b] == '\'' || t[b] == '"')) {
    auto n = std::make_shared<Node>();
    // The whole text is kept, so surrounding blanks are part of the pattern.
    n->pattern = t;
    imp("re").attr("compile")(t);  // a bad pattern fails now, not at the first match
    return n;
  }
  auto n = Parser(t).parse();
  return n;
}

// Compiles each leaf so that a bad pattern raises when the object is made, even one that
// short-circuiting in eval might seldom reach.
void check_patterns(const Node& n) {
  if (n.op.empty()) {
    imp("re").attr("compile")(n.pattern);
    return;
  }
  for (auto& a : n.args) check_patterns(*a);
}

bool eval(const Node& n, py::object value) {
  // fullmatch makes 'Task-1' reject "Task-12".
  if (n.op.empty()) return !imp("re").attr("fullmatch")(n.pattern, value).is_none();
  // The parser guarantees the single argument that is read here without a check.
  if (n.op == "Not") return !eval(*n.args[0], value);
  if (n.op == "And") {
    for (auto& a : n.args)
      if (!eval(*a, value)) return false;
    return true;
  }
  // Only Or is left at this point. Like And, it stops at the first operand that settles the
  // result.
  for (auto& a : n.args)
    if (eval(*a, value)) return true;
  return false;
}

// Writes the tree in one normal form, so spacing and quote style vanish: a bare a and "a" in
// double quotes both give 'a'. Equality, hash and both text forms build on it.
std::string text_of(const Node& n) {
  if (n.op.empty()) return py::repr(py::str(n.pattern));
  std::string out = n.op + "(";
  for (size_t i = 0; i < n.args.size(); ++i) out += (i ? ", " : "") + text_of(*n.args[i]);
  return out + ")";
}

// Returns a copy of the shared pointer, so the tree stays alive during the call even if `_tree` is
// replaced meanwhile.
std::shared_ptr<Node> tree(py::object self) {
  py::capsule c = self.attr("_tree");
  return *static_cast<std::shared_ptr<Node>*>(c.get_pointer());
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(logic, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "logic_str");
  b.doc(
      "A predicate over texts written as And(...), Or(...), Not(...) over quoted regular "
      "expressions, each matched against the whole text; a bare text is one pattern.");
  b.def(
      "__init__",
      [](py::object self, py::object text) {
        std::string t = py::str(text);
        auto n = parse_text(t);
        check_patterns(*n);
        // The capsule owns this heap-allocated pointer, and its destructor deletes it, which
        // releases the object's share of the tree.
        auto* holder = new std::shared_ptr<Node>(n);
        self.attr("_tree") =
            py::capsule(holder, [](void* p) { delete static_cast<std::shared_ptr<Node>*>(p); });
        // Kept as given, because __reduce__ rebuilds the object from it.
        self.attr("text") = py::str(t);
      },
      "(self, text)", "", py::arg("text"));
  b.def(
      "__call__",
      [](py::object self, py::object value) { return eval(*tree(self), py::str(value)); },
      "(self, value)", "True when the text form of `value` satisfies the expression.",
      py::arg("value"));
  b.def(
      "__str__", [](py::object self) { return text_of(*tree(self)); }, "(self)");
  b.def(
      "__repr__",
      [](py::object self) {
        return "logic_str(" + py::repr(py::str(text_of(*tree(self)))).cast<std::string>() + ")";
      },
      "(self)");
  // A capsule cannot be pickled, so pickling and copying call the constructor again with the text.
  b.def(
      "__reduce__",
      [](py::object self) {
        return py::make_tuple(py::type::of(self), py::make_tuple(self.attr("text")));
      },
      "(self)");
  // Compares normal forms, not meaning: Or('a', 'b') and Or('b', 'a') are unequal.
  b.def(
      "__eq__",
      [](py::object self, py::object other) -> py::object {
        // NotImplemented lets Python try the other operand before it falls back to identity.
        if (!py::isinstance(other, py::type::of(self)))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(text_of(*tree(self)) == text_of(*tree(other)));
      },
      "(self, other)", "", py::arg("other"));
  // Hashes the same text that __eq__ compares, so equal objects hash alike. A class with __eq__
  // alone would be unhashable.
  b.def(
      "__hash__", [](py::object self) { return py::hash(py::str(text_of(*tree(self)))); },
      "(self)");
}
