#include "vez/pipeline/event_loop.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "vez/async/spawn.hpp"
#include "vez/pipeline/egress_loop.hpp"
#include "vez/pipeline/ingress_loop.hpp"
#include "vez/pipeline/receive_packet_use_case.hpp"

namespace vez {

Task<EventLoopHandle> start_event_loop(std::shared_ptr<TunDevice> device, std::shared_ptr<Transport> transport,
                                       std::shared_ptr<Encryptor> encryptor, std::shared_ptr<NoopPort> noop_port,
                                       RoutingTable routing_table) {
  auto executor = co_await boost::asio::this_coro::executor;

  auto send_use_case = std::make_shared<SendPacketUseCase>(transport, encryptor);
  auto receive_use_case = std::make_shared<ReceivePacketUseCase>(device, encryptor, routing_table);
  RetainedPorts retained_ports{transport, std::move(noop_port), encryptor};
  RetainedDevice retained_device{device};
  CancellationToken token;

  spawn_task(boost::asio::make_strand(executor), egress_loop(std::move(device), token, routing_table, send_use_case),
             "egress loop");
  spawn_task(boost::asio::make_strand(executor),
             ingress_loop(transport, std::move(receive_use_case), routing_table, token), "ingress loop");

  co_return EventLoopHandle(std::move(token), std::move(retained_ports), std::move(retained_device),
                            std::move(routing_table), std::move(transport),
                            std::move(send_use_case));
}

}  // namespace vez
