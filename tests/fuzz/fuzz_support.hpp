#pragma once
// What the fuzz harnesses share: the check that turns a broken promise into a finding, running a
// coroutine to its end on a thread of the harness's own, a private folder for files, fixed key
// pairs, and a log that writes nothing (a harness runs millions of inputs).
//
// Every harness runs each input in the same process, one after the other: whatever an input
// leaves behind (files, cells, routes) must be put back before the next one, or the harness
// starts each input from a fresh copy.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vez/async/task.hpp"
#include "vez/crypto/key_pair.hpp"

namespace vez::fuzz {

// Ends the run with a finding (libFuzzer keeps the input) when `holds` is false.
void check(bool holds, std::string_view what, std::source_location where = std::source_location::current());

// The input as text, bytes as they are.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The text cut at every line feed (a final piece without one included, an empty final piece not).
std::vector<std::string_view> split_lines(std::string_view text);

// Runs `task` on an io_context of its own on this thread until it and everything it started have
// ended, and gives its result. An exception escaping it is a finding.
template <typename T>
T run_to_end(Task<T> task) {
  boost::asio::io_context context;
  std::exception_ptr error;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
    context.run();
    check(finished && !error, "the coroutine ran to its end without an exception");
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) out.emplace(std::move(value));
      finished = true;
    });
    context.run();
    check(finished && !error, "the coroutine ran to its end without an exception");
    return std::move(*out);
  }
}

// A folder of this process's own (in memory where the system offers it), made on first use and
// removed at exit. XDG_CONFIG_HOME points into it, so the data-protection key and the autostart
// entry of the harness never touch the user's own.
const std::filesystem::path& private_folder();

// An empty folder inside private_folder(), emptied again on each call.
std::filesystem::path fresh_folder(std::string_view name);

// A key pair made from a fixed secret, the same in every run (findings reproduce).
KeyPair fixed_key_pair(std::uint8_t seed);

}  // namespace vez::fuzz
