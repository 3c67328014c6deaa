// NotifyAddrChange in its overlapped form: open() asks for the next change of the IPv4 address
// table with an event of its own, so a change between open() and wait() is not missed; wait()
// blocks on that event.
//
// The request must stay at one place in memory until it completes or is cancelled, while the
// subscription is movable; the subscription therefore holds only a number, the key of its request
// in a table of this file.
#include "vez/platform/address_change.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vez {
namespace {

struct PendingChange {
  OVERLAPPED overlapped{};
  HANDLE notify = nullptr;  // IP Helper's handle; it is not ours to close

  ~PendingChange() {
    // A request still pending is cancelled and its end awaited, so that it never writes into freed
    // memory. A request that already ended (or a system that never completes it) has nothing to
    // cancel.
    if (::CancelIPChangeNotify(&overlapped)) ::WaitForSingleObject(overlapped.hEvent, 1000);
    ::CloseHandle(overlapped.hEvent);
  }
};

std::mutex table_mutex;  // guards `table` and `next_key`
std::map<int, std::shared_ptr<PendingChange>> table;
int next_key = 0;

std::error_code windows_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

std::shared_ptr<PendingChange> find(int key) {
  std::lock_guard lock(table_mutex);
  auto found = table.find(key);
  return found == table.end() ? nullptr : found->second;
}

void forget(int key) {
  std::shared_ptr<PendingChange> gone;
  {
    std::lock_guard lock(table_mutex);
    auto found = table.find(key);
    if (found == table.end()) return;
    gone = std::move(found->second);
    table.erase(found);
  }
}

}  // namespace

std::expected<AddressChangeSubscription, std::error_code> AddressChangeSubscription::open() {
  auto pending = std::make_shared<PendingChange>();
  pending->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (pending->overlapped.hEvent == nullptr) return std::unexpected(windows_error(::GetLastError()));
  const DWORD asked = ::NotifyAddrChange(&pending->notify, &pending->overlapped);
  if (asked != ERROR_IO_PENDING && asked != NO_ERROR) return std::unexpected(windows_error(asked));
  std::lock_guard lock(table_mutex);
  const int key = next_key++;
  table.emplace(key, std::move(pending));
  return AddressChangeSubscription(key);
}

AddressChangeSubscription::AddressChangeSubscription(AddressChangeSubscription&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

AddressChangeSubscription& AddressChangeSubscription::operator=(AddressChangeSubscription&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) forget(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AddressChangeSubscription::~AddressChangeSubscription() {
  if (fd_ >= 0) forget(fd_);
}

std::error_code AddressChangeSubscription::wait() {
  const auto pending = find(fd_);
  if (!pending) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::WaitForSingleObject(pending->overlapped.hEvent, INFINITE) != WAIT_OBJECT_0) {
    return windows_error(::GetLastError());
  }
  DWORD ignored = 0;
  if (!::GetOverlappedResult(pending->notify, &pending->overlapped, &ignored, FALSE)) {
    return windows_error(::GetLastError());
  }
  // Asked again at once, so that a later wait sees the next change; what changes before the new
  // request is in place is covered by the change just reported.
  ::ResetEvent(pending->overlapped.hEvent);
  const HANDLE event = pending->overlapped.hEvent;
  pending->overlapped = OVERLAPPED{};
  pending->overlapped.hEvent = event;
  const DWORD asked = ::NotifyAddrChange(&pending->notify, &pending->overlapped);
  if (asked != ERROR_IO_PENDING && asked != NO_ERROR) ::SetEvent(event);  // the next wait reports it
  return {};
}

}  // namespace vez
