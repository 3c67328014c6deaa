// The client without a window, for tests: the real application state and command surface on the
// program's runtime, driven by JSON lines.
//
//   vez_command_driver [--folder <app data folder>] [--stun <host:port>] [--driver-library <path>]
//                      [--ca-file <pem>] [--listen-port <port>]
//
// Without --folder the app data folder is the program's own (the user's data folder joined with
// the program's identifier: RoamingAppData on Windows). Without --driver-library the adapter's
// driver library is the one the build names (Linux: our own) or, where the build names none, the
// one found by its file name (Windows: wintun.dll beside the program).
// --ca-file names certificates trusted besides the system's, on every connection to the server.
//
// Standard input: one command a line, {"id": <any>, "cmd": "<name>", "args": {...}}; "id" and
// "args" may be left out (no id is null, no args is {}); blank lines are skipped. Standard output:
// {"ready":true} once commands are taken, then one line a result, in the order results come
// (the three asynchronous commands answer later): {"id":..,"ok":true,"value":..} or
// {"id":..,"ok":false,"error":"<text>"}. A line that is no such object is answered with
// ok false and an error beginning "malformed command line: ", and the driver goes on. Lines are
// read as JSON from outside (parse_outside_json): no NUL byte, at most 64 levels of nesting.
//
// When standard input ends, the driver waits for the answers still due, runs the program's exit
// stop (which tells the server and frees the adapter and the port) and exits 0. The first console
// control event (Ctrl+C and the others of vez/platform/console_watch.hpp) runs the same stop and
// ends the driver with 0, as it ends the program. The program's logger writes its lines to the
// folder's log file and to standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vez/async/thread_pool_runtime.hpp"
#include "vez/base/outside_json.hpp"
#include "vez/commands/command_bodies.hpp"
#include "vez/commands/command_surface.hpp"
#include "vez/context/app_version.hpp"
#include "vez/logging/log.hpp"
#include "vez/platform/standard_output.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/services/file_logger.hpp"
#include "vez/shell/app_files.hpp"
#include "vez/shell/console_signal_watcher.hpp"
#include "vez/shell/exit_stop.hpp"
#include "vez/state/app_state.hpp"

namespace {

using nlohmann::ordered_json;

struct DriverOptions {
  std::filesystem::path folder;
  vez::JoinOptions join;
};

std::optional<DriverOptions> parse_options(const std::vector<std::string>& args, std::string& why) {
  DriverOptions options;
#ifdef VEZ_WINTUN_DRIVER_PATH
  options.join.driver_library = std::filesystem::path(VEZ_WINTUN_DRIVER_PATH);
#endif
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      why = "missing value after " + flag;
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (flag == "--folder") {
      options.folder = value;
    } else if (flag == "--stun") {
      options.join.stun_servers = vez::StunServers{.primary = value, .secondary = value, .fallback = value};
    } else if (flag == "--driver-library") {
      options.join.driver_library = std::filesystem::path(value);
    } else if (flag == "--ca-file") {
      // Trusted on every connection to the server: its HTTP requests, the signaling WebSocket
      // and the disconnect of the exit stop.
      options.join.http.extra_ca_file = value;
      options.join.socket.extra_ca_file = value;
    } else if (flag == "--listen-port") {
      try {
        std::size_t used = 0;
        const unsigned long port = std::stoul(value, &used);
        if (used != value.size() || port > 65535) throw std::out_of_range(value);
        options.join.listen_port = static_cast<std::uint16_t>(port);
      } catch (const std::exception&) {
        why = "--listen-port wants a port number, got " + value;
        return std::nullopt;
      }
    } else {
      why = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if (options.folder.empty()) {
    auto files = vez::resolve_app_files(vez::kAppIdentifier);
    if (!files) {
      why = "no app data folder: " + files.error();
      return std::nullopt;
    }
    options.folder = files->folder;
  }
  return options;
}

// Result lines, written whole from any thread; counts the answers still due.
class ResultWriter {
 public:
  explicit ResultWriter(std::FILE* out) : out_(out) {}
  ~ResultWriter() {
    if (out_ != nullptr) std::fclose(out_);
  }

  void write(const ordered_json& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard guard(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  void expect_answer() {
    std::lock_guard guard(mutex_);
    ++due_;
  }

  void answer(const nlohmann::json& id, vez::CommandResult result) {
    ordered_json line;
    line["id"] = id;
    line["ok"] = result.has_value();
    if (result) {
      line["value"] = std::move(*result);
    } else {
      line["error"] = std::move(result.error());
    }
    write(line);
    std::lock_guard guard(mutex_);
    --due_;
    answered_.notify_all();
  }

  // False when answers are still due after `limit`.
  bool wait_for_answers(std::chrono::seconds limit) {
    std::unique_lock guard(mutex_);
    return answered_.wait_for(guard, limit, [this] { return due_ == 0; });
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
  std::condition_variable answered_;
  int due_ = 0;
};

void handle_line(vez::CommandSurface& surface, ResultWriter& writer, std::string_view text) {
  const auto refuse = [&](const nlohmann::json& id, const std::string& why) {
    writer.write(ordered_json{{"id", id}, {"ok", false}, {"error", "malformed command line: " + why}});
  };
  auto parsed = vez::parse_outside_json(text);
  if (!parsed) return refuse(nullptr, "not JSON: " + parsed.error());
  const nlohmann::json line = std::move(*parsed);
  if (!line.is_object()) return refuse(nullptr, "not a JSON object");
  const nlohmann::json id = line.contains("id") ? line["id"] : nlohmann::json(nullptr);
  if (!line.contains("cmd") || !line["cmd"].is_string()) return refuse(id, "\"cmd\" must be a command name");
  const nlohmann::json args = line.contains("args") ? line["args"] : nlohmann::json::object();
  if (!args.is_object()) return refuse(id, "\"args\" must be an object");
  const std::string name = line["cmd"].get<std::string>();

  writer.expect_answer();
  const bool known = vez::invoke_handler(surface, name, args, [&writer, id](vez::CommandResult result) {
    writer.answer(id, std::move(result));
  });
  if (!known) writer.answer(id, std::unexpected(vez::unknown_command_text(name)));
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const auto options = parse_options(std::vector<std::string>(argv, argv + argc), why);
  if (!options) {
    std::fprintf(stderr, "vez_command_driver: %s\n", why.c_str());
    return 2;
  }
  std::error_code made;
  std::filesystem::create_directories(options->folder, made);
  if (made) {
    std::fprintf(stderr, "vez_command_driver: cannot make %s: %s\n", options->folder.string().c_str(),
                 made.message().c_str());
    return 2;
  }

  // Result lines keep standard output to themselves; the logger's lines go to standard error.
  std::FILE* results = vez::platform::take_standard_output();
  if (results == nullptr) {
    std::fprintf(stderr, "vez_command_driver: standard output cannot be kept for the results\n");
    return 2;
  }
  ResultWriter writer(results);

  auto logger = std::make_shared<vez::FileLogger>();
  logger->set_log_path(options->folder / vez::kLogFileName);
  vez::log::set_sink(logger);

  vez::AppState state = vez::AppState::in_folder(options->folder);
  int exit_code = 0;
  {
    vez::ThreadPoolRuntime runtime;
    vez::CommandSurface surface(state, runtime.executor(), vez::program_command_bodies(options->join));
    vez::HttpClientOptions exit_http = vez::exit_http_options();
    exit_http.extra_ca_file = options->join.http.extra_ca_file;
    // The exit stop runs once, for whichever asks first: the end of input here or a console event
    // on the watcher's thread. An event meanwhile waits for it, and one after this block (the
    // runtime gone) finds it done.
    const auto stop = std::make_shared<vez::ExitStop>([&runtime, state, exit_http] {
      boost::asio::co_spawn(runtime.executor(), vez::shutdown_on_exit(state, exit_http), boost::asio::use_future)
          .get();
    });
    vez::console_signal_watcher([stop] {
      try {
        stop->run();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "vez_command_driver: the exit stop failed: %s\n", error.what());
      }
    });
    writer.write(ordered_json{{"ready", true}});

    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      handle_line(surface, writer, text);
    }

    if (!writer.wait_for_answers(std::chrono::seconds(120))) {
      std::fprintf(stderr, "vez_command_driver: answers still due at the end of input\n");
      exit_code = 1;
    }
    try {
      stop->run();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vez_command_driver: the exit stop failed: %s\n", error.what());
      exit_code = 1;
    }
    stop->close();
  }
  logger->flush();
  return exit_code;
}
