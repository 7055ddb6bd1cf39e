/*
 * Builds and sends the program's requests to the service. api_origin and session_cookie read the
 * main window's URL or cookie by running a closure on the main thread within MAIN_THREAD_LIMIT.
 * They accept only answers that match the build's origins or can travel in a header. Requests
 * start from agent, send refuses unsafe header values before the transport runs, and finish turns
 * each answer into a body or an Error.
 */
#include "http/http.h"

#include <functional>

#include "build_config.h"
#include "core/url.h"
#include "core/version.h"
#include "core/utf8.h"
#include "platform/event_loop.h"

namespace http {
namespace {

bool header_safe(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // just before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string service_origin() { return std::string(build_config::service_origin); }

std::string www_origin() {
  auto origin = core::origin_of(build_config::service_origin);
  if (!origin) return {};
  origin->host = "www." + origin->host;
  return origin->serialize();
}

std::optional<std::string> api_origin(core::App& app) {
  platform::Framework& fw = app.fw();
  auto url = platform::call_on_main(
      app.loop(),
      [&fw]() -> std::optional<std::string> {
        auto window = fw.window("main");
        if (!window) return std::nullopt;
        return window->web_view().current_url();
      },
      MAIN_THREAD_LIMIT);
  // The outer optional is empty when the main-thread call gave no answer, and the inner one when
  // there is no main window or no URL.
  if (!url || !*url) return std::nullopt;
  auto origin = core::origin_of(**url);
  std::string serialized = origin ? origin->serialize() : "null";
  if (serialized == service_origin() || serialized == www_origin()) return serialized;
  return std::nullopt;
}

std::optional<std::string> session_cookie(core::App& app, const std::string& url) {
  // A URL that does not parse is refused before any work is queued on the main thread.
  if (!core::parse_url(url)) return std::nullopt;
  platform::Framework& fw = app.fw();
  // The cookie store answers later on the main thread.
  auto cookie = platform::await_on_main<std::optional<std::string>>(
      app.loop(),
      [&fw, url](std::function<void(std::optional<std::string>)> done) {
        auto window = fw.window("main");
        // Without a window, done is still called, so the waiting side gets its answer at once
        // rather than at the limit.
        if (!window) return done(std::nullopt);
        window->web_view().cookie(url, std::string(SESSION_COOKIE), std::move(done));
      },
      MAIN_THREAD_LIMIT);
  // The value travels in a cookie header, so one holding CR, LF or NUL is dropped here instead of
  // being refused later by send.
  if (!cookie || !*cookie || !header_safe(**cookie)) return std::nullopt;
  return std::move(*cookie);
}

std::string user_agent() { return std::string("VelsorInbox-Desktop/") + core::version(); }

platform::HttpRequest agent() {
  platform::HttpRequest request;
  request.user_agent = user_agent();
  request.timeout = TIMEOUT;
  return request;
}

platform::HttpRequest get_request(std::string url, std::string cookie) {
  auto request = agent();
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {{"cookie", std::move(cookie)}, {"accept", "application/json"}};
  return request;
}

platform::HttpRequest json_post_request(std::string url, std::string cookie, std::string body) {
  auto request = agent();
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"cookie", std::move(cookie)},
                     {"accept", "application/json"},
                     {"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

std::expected<platform::HttpResponse, Error> send(core::App& app,
                                                  const platform::HttpRequest& request) {
  // A header value with a line break would let its text start headers of its own.
  for (const auto& [name, value] : request.headers)
    if (!header_safe(value)) return std::unexpected(Error::transport("header " + name + " cannot be sent"));
  // This is reached only when every header value passed the check, so a refused request sends
  // nothing. A thrown exception becomes Error::Transport, just like an error answer.
  try {
    auto response = app.fw().http().send(request);
    if (!response) return std::unexpected(Error::transport(std::move(response.error())));
    return std::move(*response);
  } catch (const std::exception& e) {
    return std::unexpected(Error::transport(e.what()));
  }
}

Result get(core::App& app, std::string url, std::string cookie) {
  auto response = send(app, get_request(std::move(url), std::move(cookie)));
  if (!response) return std::unexpected(std::move(response.error()));
  return finish(*response);
}

Result post_json(core::App& app, std::string url, std::string cookie, std::string body) {
  auto response =
      send(app, json_post_request(std::move(url), std::move(cookie), std::move(body)));
  if (!response) return std::unexpected(std::move(response.error()));
  return finish(*response);
}

Result finish(const platform::HttpResponse& response) {
  if (!response.body) return std::unexpected(Error::transport(response.body.error()));
  // This is checked before the status, so an invalid body is a transport error even when the
  // status is 2xx.
  if (!core::valid_utf8(*response.body))
    return std::unexpected(Error::transport("the answer body is not valid UTF-8"));
  if (response.status >= 200 && response.status <= 299) return *response.body;
  // The status is clamped into 0 to 65535: -1 becomes 0, and 70000 becomes 65535.
  auto status = static_cast<std::uint16_t>(
      response.status < 0 ? 0 : (response.status > 0xFFFF ? 0xFFFF : response.status));
  return std::unexpected(Error::status(status, *response.body));
}


}  // namespace http
