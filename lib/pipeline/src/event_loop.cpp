#include "vez/pipeline/event_loop.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "vez/async/own_thread.hpp"
#include "vez/async/spawn.hpp"
#include "vez/pipeline/egress_loop.hpp"
#include "vez/pipeline/ingress_loop.hpp"
#include "vez/pipeline/receive_packet_use_case.hpp"

namespace vez {

namespace {
// Receiving loops at most. The socket is read by one of them at a time and the batches are handed
// on one at a time, and every loop's thread is woken whenever datagrams come (each watches the
// socket): the sender's thread pays for those wake-ups when the peer is on this machine. Two loops
// (each opening with a helper) overlap one's reading and handing on with the other's opening.
constexpr std::size_t kMostIngressLoops = 2;
}  // namespace

Task<EventLoopHandle> start_event_loop(std::shared_ptr<TunDevice> device, std::shared_ptr<Transport> transport,
                                       std::shared_ptr<Encryptor> encryptor, std::shared_ptr<NoopPort> noop_port,
                                       RoutingTable routing_table) {

  auto send_use_case = std::make_shared<SendPacketUseCase>(transport, encryptor);
  auto receive_use_case = std::make_shared<ReceivePacketUseCase>(device, encryptor, routing_table);
  RetainedPorts retained_ports{transport, std::move(noop_port), encryptor};
  RetainedDevice retained_device{device};
  CancellationToken token;

  // Each direction whose port waits on the loop's own executor runs on an I/O context and thread of
  // its own: a packet is read, handled and sent by one thread, which also does that direction's
  // waiting, so no packet is handed between threads. A port without batch operations of its own
  // keeps its loop on a strand of the caller's executor, where its abandoned waits finish.
  auto executor = co_await boost::asio::this_coro::executor;
  //
  // Where the device has several queues, each gets an egress loop and thread of its own.
  auto readers = device->batch_readers(token);
  // As many receiving loops as sending ones, within bounds: each opens its own batches, and the
  // batches are handed on in the order they came (see ingress_loop.hpp).
  auto receivers = transport->batch_receivers(token, std::clamp<std::size_t>(readers.size(), 1, kMostIngressLoops));
  const bool ingress_alone = !receivers.empty();
  std::vector<OwnThreadEnd> loop_threads;
  if (!readers.empty()) {
    auto loops = egress_loops(std::move(device), token, routing_table, send_use_case, std::move(readers));
    for (std::size_t i = 0; i < loops.size(); ++i) {
      loop_threads.push_back(spawn_on_own_thread(std::move(loops[i]), i == 0 ? std::string("vez egress")
                                                                             : fmt::format("vez egress {}", i)));
    }
  } else {
    spawn_task(boost::asio::make_strand(executor), egress_loop(std::move(device), token, routing_table, send_use_case),
               "egress loop");
  }
  if (ingress_alone) {
    auto loops = ingress_loops(transport, std::move(receive_use_case), routing_table, token, std::move(receivers));
    for (std::size_t i = 0; i < loops.size(); ++i) {
      loop_threads.push_back(spawn_on_own_thread(std::move(loops[i]), i == 0 ? std::string("vez ingress")
                                                                             : fmt::format("vez ingress {}", i)));
    }
  } else {
    spawn_task(boost::asio::make_strand(executor), ingress_loop(transport, std::move(receive_use_case), routing_table, token),
               "ingress loop");
  }
  EventLoopHandle handle(std::move(token), std::move(retained_ports), std::move(retained_device),
                         std::move(routing_table), std::move(transport), std::move(send_use_case));
  handle.loop_threads = std::move(loop_threads);
  co_return handle;
}

}  // namespace vez
