#pragma once
// How the network-change task tells the signaling session that the computer's addresses changed:
// the WebSocket of the old address may be dead without either end knowing (its packets go
// nowhere), so the session closes it and connects again at once, from the new address.
//
// `next_change` hands out the token that the next `changed` cancels; `changed` cancels it and puts
// a fresh one in its place. Thread-safe; copies of the shared pointer share one signal.
#include <memory>
#include <mutex>

#include "vez/async/cancellation_token.hpp"

namespace vez {

class NetworkChangeSignal {
 public:
  CancellationToken next_change() const {
    std::lock_guard guard(lock_);
    return current_;
  }

  void changed() {
    CancellationToken fired;
    {
      std::lock_guard guard(lock_);
      fired = current_;
      current_ = CancellationToken();
    }
    fired.cancel();
  }

 private:
  mutable std::mutex lock_;
  CancellationToken current_;
};

}  // namespace vez
