#pragma once
// The suspended callers of an asynchronous primitive (lock, queue, blocking call), each completed
// exactly once: by the primitive when its turn comes, or by a cancellation request.
//
// A waiter keeps outstanding work on its caller's executor while it waits, and its completion is
// always posted to that executor, never run inside the call that completes it.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace vez::detail {

// One caller's completion handler with the work it keeps on the caller's executor.
template <typename Signature>
class Waiter;

template <typename... Args>
class Waiter<void(Args...)> {
 public:
  template <typename Handler>
  explicit Waiter(Handler handler) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    complete_ = [handler = std::move(handler), work = std::move(work)](Args... args) mutable {
      boost::asio::post(work, [handler = std::move(handler),
                               values = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&](auto&&... v) { std::move(handler)(std::move(v)...); }, std::move(values));
      });
    };
  }

  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;

  // Posts the completion to the caller's executor (never runs it here).
  void complete(Args... args) && {
    auto complete = std::move(complete_);
    complete(std::move(args)...);
  }

 private:
  std::move_only_function<void(Args...)> complete_;
};

// Waiters in arrival order, each with an optional payload (a pushed value, say). Every member is
// called with the owner's mutex held.
template <typename Signature, typename Payload = std::monostate>
class WaiterQueue {
 public:
  using WaiterType = Waiter<Signature>;
  struct Entry {
    std::optional<WaiterType> waiter;
    Payload payload;
    typename std::list<std::shared_ptr<Entry>>::iterator position;
  };
  struct Popped {
    WaiterType waiter;
    Payload payload;
  };
  using Ticket = std::weak_ptr<Entry>;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  Ticket push_back(WaiterType waiter, Payload payload = {}) {
    auto entry = std::make_shared<Entry>();
    entry->waiter.emplace(std::move(waiter));
    entry->payload = std::move(payload);
    entries_.push_back(entry);
    entry->position = std::prev(entries_.end());
    return entry;
  }

  std::optional<Popped> pop_front() {
    if (entries_.empty()) return std::nullopt;
    auto entry = std::move(entries_.front());
    entries_.pop_front();
    return Popped{std::move(*entry->waiter), std::move(entry->payload)};
  }

  // The waiter of a ticket that is still queued (for cancellation; its payload is dropped).
  std::optional<WaiterType> take(const Ticket& ticket) {
    auto entry = ticket.lock();
    if (!entry || !entry->waiter) return std::nullopt;
    entries_.erase(entry->position);
    auto waiter = std::move(entry->waiter);
    entry->waiter.reset();
    return waiter;
  }

 private:
  std::list<std::shared_ptr<Entry>> entries_;
};

// Installs, in the caller's cancellation slot, a hook that takes the waiter back out of its queue
// and completes it with `cancel_value`. `Core` has a `std::mutex mutex`; `select(core)` gives the
// queue. The hook holds the core weakly, so a waiter never keeps its owner alive. Call it with the
// core's mutex held, right after queueing the waiter: nobody can then complete the waiter (and
// resume the coroutine that owns the slot) while the slot is written.
template <typename Core, typename Queue, typename Select, typename CancelValue>
void install_cancellation(boost::asio::cancellation_slot slot, const std::shared_ptr<Core>& core,
                          typename Queue::Ticket ticket, Select select, CancelValue cancel_value) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Core>(core), ticket = std::move(ticket), select,
               cancel_value = std::move(cancel_value)](boost::asio::cancellation_type type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    auto owner = weak.lock();
    if (!owner) return;
    std::optional<typename Queue::WaiterType> waiter;
    {
      std::lock_guard lock(owner->mutex);
      waiter = static_cast<Queue&>(select(*owner)).take(ticket);
    }
    if (waiter) std::move(*waiter).complete(cancel_value);
  });
}

}  // namespace vez::detail
