#pragma once
// One fmt formatter for every value that has a display form and a diagnostic form:
// "{}" prints `(value.*Display)()`, "{:?}" prints `value.diagnostic()`.
#include <fmt/format.h>

#include <string>

namespace vez::detail {

// Whether a placeholder asked for the diagnostic form ("{:?}") or the display form ("{}").
struct DiagnosticChoice {
  bool diagnostic = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      diagnostic = true;
      ++it;
    }
    return it;
  }
};

template <typename T, std::string (T::*Display)() const>
struct DiagnosticFormatter : DiagnosticChoice {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", diagnostic ? value.diagnostic() : (value.*Display)());
  }
};

}  // namespace vez::detail
