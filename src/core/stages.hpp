// What a plugin stage means, read from its value text ("pre_job", "post_task", ...): its side
// (before or after), its scope, its counterpart, its key in a plugin's error mapping and the
// type of its plugin context.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace core::stages {

// The stages in the order they are declared; each member's value is its own name.
inline constexpr std::array<std::string_view, 4> kStages = {"pre_job", "post_job", "pre_task",
                                                            "post_task"};
// The scopes a stage belongs to, in declaration order.
inline constexpr std::array<std::string_view, 2> kScopes = {"job", "task"};

// One stage, by its value. Everything is computed from the value at each call, so a value that
// is no declared stage still reads the way the enumeration's properties read it.
class Stage {
 public:
  explicit Stage(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  // Runs before its job or task: the value begins with "pre".
  bool is_pre() const;
  // Runs after its job or task: the value begins with "post".
  bool is_post() const;
  // The value's last word (after its last "_"; the whole value when it has none).
  std::string scope() const;
  // The value with every "pre" made "post" when is_pre holds, else every "post" made "pre".
  std::string counterpart() const;
  // The stage's key in a plugin's errors: the value for a job stage, "{pid}-{value}" for a task
  // stage, so each task process sees only its own entry.
  std::string error_key(long pid) const;
  // "{Pre|Post}{Scope}Plugin", the scope with its first letter upper case, the rest lower.
  std::string context_type() const;

 private:
  std::string value_;
};

}  // namespace core::stages
