/*
 * Posts a banner button's action to the service as the signed-in user and turns each failure into
 * a sentence to show. run takes the kind's path and texts, finds the API origin and session
 * cookie, and sends the body built by action_body. Any 2xx status is success, whatever the body
 * holds. A refusal shows the service's own error sentence when its body has one, else the kind's
 * fixed refusal text.
 */
#include "poll/actions.h"

#include <nlohmann/json.hpp>

#include "http/http.h"
#include "json/strict.h"

namespace poll {
namespace {

struct Texts {
  const char* path;
  const char* no_origin;
  const char* signed_out;
  const char* no_connection;
  const char* refused;
};

// The switch has no default: reply breaks out to the return below, which also serves any value
// outside the three kinds.
const Texts& texts(ActionKind kind) {
  static const Texts mark_done{
      "/api/notify/action", "Open Velsor Inbox to mark it done.",
      "You are signed out. Open Velsor Inbox to mark it done.",
      "Couldn't mark it done, no connection. Open Velsor Inbox to try again.",
      "Couldn't mark it done. Open Velsor Inbox to try again."};
  static const Texts trash{
      "/api/notify/trash", "Open Velsor Inbox to move it to Trash.",
      "You are signed out. Open Velsor Inbox to move it to Trash.",
      "Couldn't move it to Trash, no connection. Open Velsor Inbox to try again.",
      "Couldn't move it to Trash. Open Velsor Inbox to try again."};
  static const Texts reply{"/api/notify/reply", "Your reply wasn't sent.",
                           "You are signed out, so your reply wasn't sent.",
                           "No connection, so your reply wasn't sent.",
                           "Your reply wasn't sent."};
  switch (kind) {
    case ActionKind::mark_done: return mark_done;
    case ActionKind::trash: return trash;
    case ActionKind::reply: break;
  }
  return reply;
}

// The service's own "error" sentence from a refusal's body, when it has one.
std::optional<std::string> service_error(const std::string& body) {
  auto doc = json::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string action_body(ActionKind kind, const std::string& token,
                        const std::optional<std::string>& text) {
  nlohmann::json body = nlohmann::json::object();  // keys in ascending order
  // Only a reply that has a text sends it; every other body is just the token.
  if (kind == ActionKind::reply && text) body["text"] = *text;
  body["token"] = token;
  return json::dump(body);
}

std::optional<std::string> run(core::App& app, ActionKind kind, const std::string& token,
                               const std::optional<std::string>& text) {
  const Texts& t = texts(kind);
  auto origin = http::api_origin(app);
  if (!origin) return t.no_origin;
  auto cookie = http::session_cookie(app, *origin);
  if (!cookie) return t.signed_out;
  auto response = http::send(
      app, http::json_post_request(*origin + t.path, *cookie, action_body(kind, token, text)));
  if (!response) return t.no_connection;
  // The service took the action; what its body holds (even one too long to read) changes
  // nothing about that.
  if (response->status >= 200 && response->status <= 299) return std::nullopt;
  // A refusal whose body could not be read is still a refusal, not a lost connection.
  auto refusal = http::finish(*response);
  // If finish succeeds, the pointer stays null and the fixed text is used; otherwise only a status
  // error carries a body to read.
  if (const auto* status = refusal ? nullptr : refusal.error().as_status())
    if (auto error = service_error(status->body)) return error;
  return t.refused;
}

}  // namespace poll
