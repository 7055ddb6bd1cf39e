#pragma once
// Requests to the service as the signed-in user: which origin to talk to, which cookie to
// send, and one way of turning an answer into a body or an error. Nothing here keeps state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app.h"
#include "platform/framework.h"
#include "platform/http.h"

namespace http {

// "VelsorInbox-Desktop/" and the version this build states.
std::string user_agent();
inline constexpr std::chrono::milliseconds TIMEOUT{25'000};
inline constexpr std::string_view SESSION_COOKIE = "ardel_sid";
// How long a worker waits for the main thread to read the window's URL or its cookie.
inline constexpr std::chrono::milliseconds MAIN_THREAD_LIMIT{10'000};

struct Error {
  // The service answered with a status outside 200 to 299.
  struct Status {
    std::uint16_t status = 0;
    std::string body;
  };
  // No usable answer: the client's own text.
  struct Transport {
    std::string message;
  };
  std::variant<Status, Transport> kind;

  static Error status(std::uint16_t status, std::string body) {
    return Error{Status{status, std::move(body)}};
  }
  static Error transport(std::string message) { return Error{Transport{std::move(message)}}; }
  const Status* as_status() const { return std::get_if<Status>(&kind); }
  const Transport* as_transport() const { return std::get_if<Transport>(&kind); }
};

using Result = std::expected<std::string, Error>;

// The origin the main window shows, when it is the service's origin or its www variant.
// Waits for the main thread; none when called on it or once the loop has ended.
std::optional<std::string> api_origin(core::App& app);
// The allowed origins of this build: the service's origin, then its www variant.
std::string service_origin();
std::string www_origin();

// "ardel_sid=value" for `url` from the main web view's cookie store, or none. Waits for the
// main thread; none when called on it, once the loop has ended, or for a value that could
// not travel in a header (CR, LF or NUL).
std::optional<std::string> session_cookie(core::App& app, const std::string& url);

// The request every call starts from: our user agent and the 25-second limit.
platform::HttpRequest agent();
// The requests of get and post_json, headers in their fixed order.
platform::HttpRequest get_request(std::string url, std::string cookie);
platform::HttpRequest json_post_request(std::string url, std::string cookie, std::string body);

// Sends `request` through the application's transport. No answer: Error::Transport.
std::expected<platform::HttpResponse, Error> send(core::App& app,
                                                  const platform::HttpRequest& request);

Result get(core::App& app, std::string url, std::string cookie);
Result post_json(core::App& app, std::string url, std::string cookie, std::string body);

// 2xx: the body. Another status: Error::Status. A body that could not be read or is not
// valid UTF-8: Error::Transport, whatever the status.
Result finish(const platform::HttpResponse& response);

}  // namespace http
