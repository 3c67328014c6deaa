#pragma once
// Running one piece of work on a thread of its own with a chosen stack size, and waiting for it.
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vez {

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStackSize = 8u << 20;  // 8 MiB

// Runs `body` on a new thread whose stack is `stack_size` bytes and returns its result once the
// thread has ended; the error when the thread cannot be created. `body` must not throw.
template <typename Body>
std::expected<std::invoke_result_t<Body&>, std::error_code> run_on_thread_with_stack(
    std::size_t stack_size, Body&& body) {
  using Result = std::invoke_result_t<Body&>;
  static_assert(std::is_nothrow_invocable_v<Body&>, "the body runs on another thread: no exceptions");
  struct Work {
    Body& body;
    std::optional<Result> result;
  } work{body, std::nullopt};

  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  int error = ::pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (error == 0) {
    error = ::pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
          auto* w = static_cast<Work*>(raw);
          w->result.emplace(w->body());
          return nullptr;
        },
        &work);
  }
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  ::pthread_join(thread, nullptr);
  return std::move(*work.result);
}

}  // namespace vez
