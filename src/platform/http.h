#pragma once
// A blocking HTTP client: one request, one connection, the whole answer in memory. Every
// answer comes back with its status, whatever it is; only "no usable answer" is a failure.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order, after the client's own
  std::string body;
  std::string user_agent;
  std::chrono::milliseconds timeout{25'000};  // the whole exchange
  std::size_t max_body = 10 * 1024 * 1024;    // decoded body bytes
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  // The decoded body, or the client's text saying why it could not be read (too long,
  // a connection lost while reading).
  std::expected<std::string, std::string> body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // No answer at all (bad URL, resolution, connection, TLS, time-out): the client's text.
  virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request) = 0;
};

}  // namespace platform
