/*
 * Supplies a handler that knows no commands and answers each call at once, inside invoke, with an
 * error naming the command.
 */
#include "vez/shell/invoke_handler.hpp"

namespace vez {
namespace {

class UnknownCommandHandler final : public InvokeHandler {
 public:
  void invoke(std::string_view name, const nlohmann::json&, InvokeReply reply) override {
    reply(std::unexpected("Unknown command: " + std::string(name)));
  }
};

}  // namespace

std::shared_ptr<InvokeHandler> make_unknown_command_handler() {
  return std::make_shared<UnknownCommandHandler>();
}

}  // namespace vez
