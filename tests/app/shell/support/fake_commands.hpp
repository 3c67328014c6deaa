#pragma once
// A command surface for the shell's tests: the commands the web UI asks at start answered as a
// machine that is connected to a small network (until stop_vpn ends the connection; join_network
// starts it again), and a few commands of the tests' own:
//   echo          (synchronous) answers its arguments object
//   echo_later    (asynchronous) answers its arguments from another thread after "delayMs"
//   refuse        (synchronous) rejects with the text in "text"
//   refuse_later  (asynchronous) rejects with "text" from another thread
//   drop_reply    drops the reply without answering
//   answer_twice  answers "first" and then "second"
//   throw         throws from invoke()
// Any other name is rejected with "Unknown command: <name>". Every call is recorded.
#include "vez/shell/command_handler.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vez::testing {

struct RecordedCall {
  std::string name;
  nlohmann::json args;
  std::thread::id thread;
};

class FakeCommands final : public CommandHandler {
 public:
  ~FakeCommands() override;
  void invoke(std::string_view name, const nlohmann::json& args, InvokeReply reply) override;

  std::vector<RecordedCall> calls() const;

 private:
  void later(InvokeReply reply, InvokeResult result, int delay_ms);

  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  bool running_ = true;
  std::vector<std::thread> workers_;
};

}  // namespace vez::testing
