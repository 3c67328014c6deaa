#include "vez/transport/stun_servers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdint>

#include "vez/base/utf8_text.hpp"

namespace vez {

namespace asio = boost::asio;

Task<std::expected<std::vector<Endpoint>, std::string>> resolve_server(std::string_view text) {
  // The resolver would read the name only up to a NUL, and no host name holds a line break or
  // another control character: such a text names nothing.
  if (has_control_character(text)) co_return std::unexpected(std::string("the address holds control characters"));
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) co_return std::unexpected(std::string("invalid socket address"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parsed != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    co_return std::unexpected(std::string("invalid port value"));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  const std::string host_name(host);
  const std::string service = std::to_string(port);
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(executor);
  // No address-configured filter: every address the system knows for the name is returned.
  auto [error, results] = co_await resolver.async_resolve(host_name, service, asio::ip::resolver_base::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(error.message());
  std::vector<Endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

std::vector<Endpoint> ipv4_endpoints(const std::vector<Endpoint>& endpoints) {
  std::vector<Endpoint> out;
  for (const auto& e : endpoints) {
    if (e.address().is_v4()) out.push_back(e);
  }
  return out;
}

}  // namespace vez
