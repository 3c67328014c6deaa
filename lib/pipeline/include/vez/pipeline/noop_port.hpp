#pragma once
// The pipeline's fourth port: stateless, and nothing calls its operations. A running pipeline
// keeps one alive in its handle.
#include <string>
#include <string_view>
#include <vector>

namespace vez {

class NoopPort {
 public:
  bool is_available() const { return false; }
  std::vector<std::string> list() const { return {}; }
  void record(std::string_view) const {}
  bool is_enabled() const { return false; }
};

}  // namespace vez
