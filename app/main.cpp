// The program's entry: the environment file, the web view switches, the logger, the application
// context (built on a thread of its own), the files of the app data folder, and then the desktop
// shell, which runs until the tray's "Quit" or a console signal ends the program.
//
// The page's commands go to the command surface; the asynchronous ones, the session tasks and the
// stop routine run on a multi-threaded asynchronous runtime that lives as long as the program.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vez/async/thread_pool_runtime.hpp"
#include "vez/commands/command_bodies.hpp"
#include "vez/commands/command_surface.hpp"
#include "vez/context/app_context.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/platform/autostart.hpp"
#include "vez/services/file_logger.hpp"
#include "vez/services/trim_log_file.hpp"
#include "vez/shell/app_files.hpp"
#include "vez/shell/autostart_repair.hpp"
#include "vez/shell/browser_arguments.hpp"
#include "vez/shell/desktop_app.hpp"
#include "vez/shell/env_file.hpp"
#include "vez/shell/exit_stop.hpp"
#include "vez/shell/launch_options.hpp"
#include "vez/shell/legacy_config_migration.hpp"
#include "vez/shell/stack_thread.hpp"
#include "vez/state/app_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::expected<vez::AppContext, std::string> build_context() noexcept {
  try {
    return vez::generate_app_context();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The shell's view of the command surface: each call goes to the dispatcher, and a name that is
// no command is refused here.
class SurfaceCommands final : public vez::CommandHandler {
 public:
  explicit SurfaceCommands(std::shared_ptr<vez::CommandSurface> surface) : surface_(std::move(surface)) {}
  void invoke(std::string_view name, const nlohmann::json& args, vez::InvokeReply reply) override {
    auto shared_reply = std::make_shared<vez::InvokeReply>(std::move(reply));
    if (!vez::invoke_handler(*surface_, name, args,
                             [shared_reply](vez::CommandResult result) { (*shared_reply)(std::move(result)); })) {
      (*shared_reply)(std::unexpected(vez::unknown_command_text(name)));
    }
  }

 private:
  std::shared_ptr<vez::CommandSurface> surface_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);

  const auto executable = vez::own_executable_path();
  vez::load_env_file(vez::env_file_candidates(executable ? std::optional(*executable) : std::nullopt));
  vez::prepare_browser_arguments();
  auto logger = std::make_shared<vez::FileLogger>();
  vez::log::set_sink(logger);

  auto built = vez::run_on_thread_with_stack(vez::kContextThreadStackSize, build_context);
  if (!built) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", built.error().message().c_str());
    std::abort();
  }
  if (!*built) {
    std::fprintf(stderr, "The application context failed during its creation: %s\n", built->error().c_str());
    return 101;
  }
  vez::AppContext context = std::move(**built);

  // Setup: where the files live (and what killed saves left in there), the log file,
  // configurations of older versions, autostart.
  auto files = vez::resolve_app_files(context.identifier);
  if (!files) {
    std::fprintf(stderr, "Setting up the application failed: %s\n", files.error().c_str());
    std::abort();
  }
  vez::remove_stale_temporary_files(*files);
  vez::trim_log_file(files->log_file, vez::kLogFileMaxLines);
  logger->set_log_path(files->log_file);
  vez::migrate_legacy_config(files->config_file, files->folder, files->working_folder);
  vez::repair_autostart(files->config_file);
  vez::AppState state = vez::AppState::in_folder(files->folder);

  vez::ThreadPoolRuntime runtime;
  auto surface = std::make_shared<vez::CommandSurface>(state, runtime.executor(), vez::program_command_bodies());
  // The exit's stop routine (the disconnect is cut after a few seconds), once for the way out after
  // "Quit" and a console signal together; closed before the runtime it uses goes.
  const auto exit_stop = std::make_shared<vez::ExitStop>([&runtime, state] {
    boost::asio::co_spawn(runtime.executor(), vez::shutdown_on_exit(state), boost::asio::use_future).get();
  });
  vez::ShellHooks hooks{
      .invoke = std::make_shared<SurfaceCommands>(surface),
      .stop = [exit_stop] {
        try {
          exit_stop->run();
        } catch (const std::exception& error) {
          vez::log::error(vez::log::kClientTarget, "Stopping the VPN at exit failed: {}", error.what());
        }
      },
#ifdef _WIN32
      // The console closed, logoff or shutdown: Windows ends the process about 5 s later.
      .stop_before_system_end =
          [&runtime, state] {
            try {
              boost::asio::co_spawn(runtime.executor(),
                                    vez::shutdown_on_exit(state, vez::HttpClientOptions{.limits = vez::kSystemEndTimeLimits,
                                                                                         .extra_ca_file = {}}),
                                    boost::asio::use_future)
                  .get();
            } catch (const std::exception& error) {
              vez::log::error(vez::log::kClientTarget, "Stopping the VPN at exit failed: {}", error.what());
            }
          },
#endif
  };
  auto shell = vez::create_desktop_app(
      std::move(context), std::move(hooks),
      vez::ShellOptions{.background = vez::starts_in_background(args),
                        .developer_tools = vez::developer_tools_requested()});
  if (!shell) {
    std::fprintf(stderr, "Building the desktop application failed: %s\n", shell.error().c_str());
    std::abort();
  }
  const int code = (*shell)->run();
  exit_stop->close();
  return code;
}
