#pragma once
// JSON requests to the network server's HTTP API: one POST per call, over a connection of its own
// (plain for http://, TLS for https://, certificate chain and host checked), within time limits.
//
//   ServerHttpClient client;
//   auto answer = co_await client.post_json(fmt::format("{}/networks/join", server_url), body);
//   if (!answer && answer.error().is_connect_failure()) ...   // server unreachable
//   else if (answer) log "status={}" with answer->status_text  // "200 OK"
//
// Every answer whose status line and headers arrive is an answer, whatever its status; redirects
// are not followed. A body that does not then arrive whole (the connection ends early, a time
// limit) is no failure of the request: the answer's body is empty and `body_failure` says why.
// The client writes no log lines: the request's body and its Authorization header stay out of
// every log line and failure text.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vez/signaling/http_failure.hpp"
#include "vez/signaling/time_limits.hpp"

namespace vez {

struct HttpAnswer {
  unsigned status = 0;
  // The status as the client prints it: "200 OK", "599 <unknown status code>".
  std::string status_text;
  // The body's bytes as received (chunked transfer decoded); empty when it did not arrive whole.
  std::string body;
  // Why the body did not arrive whole; nothing when it did.
  std::optional<HttpFailure> body_failure;

  bool is_success() const { return status >= 200 && status <= 299; }
  bool is_server_error() const { return status >= 500 && status <= 599; }
};

struct HttpClientOptions {
  TimeLimits limits;
  // Certificates trusted besides the system's store (tests use their own CA). The program leaves
  // it empty.
  std::optional<std::filesystem::path> extra_ca_file;
};

class ServerHttpClient {
 public:
  explicit ServerHttpClient(HttpClientOptions options = {}) : options_(std::move(options)) {}

  // POSTs `body` to `url` (http:// or https://) with "Content-Type: application/json" and, when a
  // token is given, "Authorization: Bearer {token}". The answer, or why none arrived.
  boost::asio::awaitable<std::expected<HttpAnswer, HttpFailure>> post_json(
      std::string url, std::string body, std::optional<std::string> bearer_token = std::nullopt) const;
  // The same with other time limits for this one request (the disconnect at exit).
  boost::asio::awaitable<std::expected<HttpAnswer, HttpFailure>> post_json(std::string url, std::string body,
                                                                           std::optional<std::string> bearer_token,
                                                                           TimeLimits limits) const;

 private:
  HttpClientOptions options_;
};

}  // namespace vez
