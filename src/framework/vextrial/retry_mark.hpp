// The mark a retried attempt carries in its section id, shared by the harness and the retry module.
#pragma once

#include <string>

namespace framework::vextrial {

// "test_one" -> "test_one[retry-2]"; RETRY_PATTERN matches exactly the added part.
inline std::string retry_id(const std::string& id, int attempt) {
  return id + "[retry-" + std::to_string(attempt) + "]";
}

inline constexpr const char* kRetryPattern = R"(\[retry-\d+\])";

}  // namespace framework::vextrial
