#include "vez/async/cancellation_relay.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <optional>

namespace vez {

struct CancellationRelay::Shared {
  std::mutex mutex;  // guards both members: emptied when the relay goes
  std::optional<boost::asio::any_io_executor> executor;
  std::function<void()> stop;
};

CancellationRelay::CancellationRelay(const CancellationToken& token, boost::asio::any_io_executor executor,
                                     std::function<void()> stop)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = std::move(executor);
  shared_->stop = std::move(stop);
  subscription_ = token.on_cancel([weak = std::weak_ptr<Shared>(shared_)] {
    auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    if (!shared->executor) return;
    // Posted while the relay (and so the executor's context) still exists.
    boost::asio::post(*shared->executor, [shared] {
      std::function<void()> stop;
      {
        std::lock_guard inner(shared->mutex);
        stop = shared->stop;
      }
      if (stop) stop();  // the relay cannot go meanwhile: it goes on this same executor
    });
  });
}

CancellationRelay::~CancellationRelay() {
  subscription_.reset();
  std::lock_guard lock(shared_->mutex);
  shared_->executor.reset();
  shared_->stop = nullptr;
}

}  // namespace vez
