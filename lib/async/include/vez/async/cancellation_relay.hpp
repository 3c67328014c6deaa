#pragma once
// Ending a loop's pending wait when its token is cancelled, once per loop instead of a race per
// wait.
//
// The relay subscribes to the token and, when it is cancelled, runs `stop` on `executor` (the
// loop's strand or one-thread context), where `stop` asks the pending wait to end (for example a
// descriptor's `cancel`). It must be destroyed on that executor; after that `stop` never runs, and
// nothing is posted to the executor any more, so the executor's context may go right after it
// (a cancellation that comes while the relay is destroyed is simply dropped).
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "vez/async/cancellation_token.hpp"

namespace vez {

class CancellationRelay {
 public:
  CancellationRelay(const CancellationToken& token, boost::asio::any_io_executor executor, std::function<void()> stop);
  CancellationRelay(const CancellationRelay&) = delete;
  CancellationRelay& operator=(const CancellationRelay&) = delete;
  ~CancellationRelay();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  CancellationToken::Subscription subscription_;
};

}  // namespace vez
