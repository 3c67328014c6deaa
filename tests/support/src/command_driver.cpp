/*
 * Runs the driver program as a child process and talks to it in lines of JSON: commands go to its
 * input, answers come back on its output. One reader thread appends each output line to a shared
 * list, and callers wait on a condition variable until the line with their id is there, so answers
 * may come in any order. Starting a driver first waits for its ready line; ending it closes the
 * input, waits for the exit and then joins the reader.
 */
#include "vez/test_support/command_driver.hpp"

#include <fstream>
#include <sstream>

namespace vez::test_support {

std::string command_driver_path() { return VEZ_COMMAND_DRIVER_PATH; }

std::expected<std::unique_ptr<CommandDriver>, std::string> CommandDriver::start(const Options& options) {
  std::vector<std::string> argv;
  if (!options.netns.empty()) argv = {"ip", "netns", "exec", options.netns};
  // The stored configuration decides the servers: none of the variables that would override it.
  argv.insert(argv.end(), {"env", "-u", "SIGNALING_SERVER_URL", "-u", "VITE_SIGNALING_URL", "-u", "UDP_RELAY_SERVER",
                           "-u", "VITE_UDP_RELAY_SERVER"});
  // These follow the -u options, as env requires, so a caller can still set a variable that was
  // removed above.
  for (const auto& [name, value] : options.environment) argv.push_back(name + "=" + value);
  argv.insert(argv.end(), {command_driver_path(), "--folder", options.folder.string()});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  std::error_code made;
  std::filesystem::create_directories(options.folder, made);
  if (made) return std::unexpected("cannot make " + options.folder.string() + ": " + made.message());
  auto process = fixtures::FixtureProcess::start(argv, (options.folder / "driver.log").string());
  if (!process) return std::unexpected("cannot start " + command_driver_path());

  std::unique_ptr<CommandDriver> driver(new CommandDriver(options.folder, std::move(*process)));
  std::unique_lock lock(driver->mutex_);
  // The end of the output also stops the wait, so a driver that dies at once is reported without
  // waiting out ready_timeout. Only the first line counts: if it is anything but the ready object,
  // the wait runs on to the limit or the end.
  const bool ready = driver->changed_.wait_for(lock, options.ready_timeout, [&] {
    return driver->ended_ || (!driver->lines_.empty() && driver->lines_.front() == nlohmann::ordered_json{{"ready", true}});
  });
  if (!ready || driver->ended_) {
    lock.unlock();
    return std::unexpected("the driver did not get ready:\n" + driver->log());
  }
  driver->taken_[0] = true;
  return driver;
}

CommandDriver::CommandDriver(std::filesystem::path folder, fixtures::FixtureProcess process)
    : folder_(std::move(folder)), process_(std::move(process)) {
  reader_ = std::thread([this] { read_answers(); });
}

// Closing the input lets the driver leave by itself within 60 s, and only after that is it
// terminated. The reader is joined last, because it uses the mutex and the lists until the
// process's output ends.
CommandDriver::~CommandDriver() {
  if (!finish(std::chrono::seconds(60))) process_.terminate();
  if (reader_.joinable()) reader_.join();
}

void CommandDriver::read_answers() {
  // A line that is no JSON (it never should be) is kept as a text value, so the test sees it.
  while (auto line = process_.read_line(std::chrono::hours(24))) {
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) parsed = *line;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(parsed));
    // Grows in step with lines_ under the same lock, so one index serves both.
    taken_.push_back(false);
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<int> CommandDriver::send(std::string_view name, const nlohmann::json& args) {
  const int id = next_id_++;
  const nlohmann::json line{{"id", id}, {"cmd", name}, {"args", args}};
  if (!send_line(line.dump())) return std::nullopt;
  return id;
}

bool CommandDriver::send_line(const std::string& line) { return process_.write_line(line); }

// Takes the oldest line with this id that no earlier call took: with two lines for id 3, the first
// call gets the first and the next call the second. Lines with other ids stay for their own
// callers.
std::optional<nlohmann::ordered_json> CommandDriver::answer_line(const nlohmann::json& id,
                                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!taken_[i] && lines_[i].is_object() && lines_[i].contains("id") && lines_[i]["id"] == id) {
        found = i;
        return true;
      }
    }
    // Once the output has ended no answer can come any more, so the wait stops early, and an unset
    // found tells that there was none.
    return ended_;
  });
  if (!found) return std::nullopt;
  taken_[*found] = true;
  return lines_[*found];
}

CommandAnswer CommandDriver::answer(int id, std::chrono::milliseconds limit) {
  const auto line = answer_line(id, limit);
  if (!line) {
    return std::unexpected("no answer to command " + std::to_string(id) + " within " + std::to_string(limit.count()) +
                           " ms");
  }
  // A success without a value gives JSON null, and an answer without "ok" counts as a failure.
  if (line->value("ok", false)) return line->contains("value") ? (*line)["value"] : nlohmann::ordered_json();
  const auto error = line->find("error");
  if (error == line->end() || !error->is_string()) return std::unexpected("an answer without an error text: " + line->dump());
  return std::unexpected(error->get<std::string>());
}

CommandAnswer CommandDriver::call(std::string_view name, const nlohmann::json& args, std::chrono::milliseconds limit) {
  const auto id = send(name, args);
  if (!id) return std::unexpected("the driver's input is closed");
  return answer(*id, limit);
}

std::optional<int> CommandDriver::finish(std::chrono::milliseconds limit) {
  process_.close_input();
  return process_.wait_exit(limit);
}

std::vector<nlohmann::ordered_json> CommandDriver::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string CommandDriver::log() const {
  std::ifstream in(folder_ / "driver.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vez::test_support
