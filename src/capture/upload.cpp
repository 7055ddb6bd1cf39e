#include "capture/upload.h"

#include <atomic>
#include <string>

#include "json/strict.h"

namespace capture::upload {
namespace {

// What the worker and the close get from one answer read through http::finish: 2xx is
// success and its body is not looked at; anything else is classified.
Outcome outcome_of(const http::Result& answer) {
  if (!answer) return std::unexpected(classify(answer.error()));
  return {};
}

struct Body {
  std::optional<std::string> error;
  std::optional<std::string> code;
};

// The service's error body: one JSON object whose "error" and "code", where present, are text
// or null. Anything else (a repeated key among it) is no such body.
std::optional<Body> read_body(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Body body;
  for (auto [key, field] : {std::pair{"error", &body.error}, std::pair{"code", &body.code}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return body;
}

}  // namespace

HttpApi::HttpApi(core::App& app, std::string origin, std::string meeting_id, CookieProvider cookie)
    : app_(app),
      origin_(std::move(origin)),
      meeting_id_(std::move(meeting_id)),
      cookie_provider_(std::move(cookie)) {}

std::string HttpApi::url(std::string_view tail) const {
  return origin_ + "/api/meetings/" + meeting_id_ + std::string(tail);
}

std::expected<std::string, UploadError> HttpApi::cookie() const {
  std::optional<std::string> value = cookie_provider_ ? cookie_provider_() : std::nullopt;
  if (!value) return std::unexpected(UploadError::rejected(std::string(SIGNED_OUT), std::nullopt, 401));
  return std::move(*value);
}

Outcome HttpApi::put_piece(std::uint64_t index, const std::vector<std::uint8_t>& wav) {
  auto cookie_value = cookie();
  if (!cookie_value) return std::unexpected(std::move(cookie_value.error()));
  platform::HttpRequest request = http::agent();
  request.method = "PUT";
  request.url = url("/chunks/" + std::to_string(index));
  request.headers = {{"cookie", std::move(*cookie_value)},
                     {"accept", "application/json"},
                     {"content-type", "audio/wav"}};
  // Sent from memory with its exact length (the transport sends no chunked body).
  request.body.assign(wav.begin(), wav.end());
  auto response = http::send(app_, request);
  if (!response) return std::unexpected(classify(response.error()));
  return outcome_of(http::finish(*response));
}

Outcome HttpApi::finish() {
  auto cookie_value = cookie();
  if (!cookie_value) return std::unexpected(std::move(cookie_value.error()));
  return outcome_of(http::post_json(app_, url("/finish"), std::move(*cookie_value), "{}"));
}

void HttpApi::delete_meeting() {
  auto cookie_value = cookie();
  if (!cookie_value) return;
  platform::HttpRequest request = http::agent();
  request.method = "DELETE";
  request.url = url("");
  request.headers = {{"cookie", std::move(*cookie_value)}, {"accept", "application/json"}};
  if (auto response = http::send(app_, request)) (void)http::finish(*response);
}

UploadError classify(const http::Error& error) {
  if (const auto* t = error.as_transport()) return UploadError::transient(t->message, true);
  const auto& s = *error.as_status();
  auto body = read_body(s.body);
  std::string message = body && body->error
                            ? *body->error
                            : "The server answered " + std::to_string(s.status) + ".";
  // Redirects are not followed, so a 3xx lands here too and counts as worth another try.
  if (s.status < 400 || s.status >= 500 || s.status == 408 || s.status == 429)
    return UploadError::transient(std::move(message));
  return UploadError::rejected(std::move(message), body ? body->code : std::nullopt, s.status);
}

void worker(Receiver<Piece> pieces, Sender<UploadError> results, std::shared_ptr<Shared> shared,
            std::shared_ptr<Api> api, platform::Clock& clock) {
  // A piece is counted sent or unsent before it stops being queued, so that the status, which
  // reads `queued` first, never shows one as neither.
  auto done = [&](std::atomic<std::uint32_t>& counter) {
    counter.fetch_add(1, std::memory_order_release);
    shared->queued.fetch_sub(1, std::memory_order_release);
  };
  bool failed = false;
  while (auto piece = pieces.recv()) {
    if (failed) {
      done(shared->unsent);
      continue;
    }
    for (int attempt = 1;; ++attempt) {
      auto result = api->put_piece(piece->index, piece->wav);
      if (result) {
        done(shared->sent);
        break;
      }
      UploadError error = std::move(result.error());
      if (error.unanswered) shared->maybe_sent.store(true, std::memory_order_release);
      if (error.is_transient() && attempt < TRIES) {
        clock.sleep_for(RETRY_BASE * (1 << attempt));
        continue;
      }
      done(shared->unsent);
      if (error.message == SIGNED_OUT) error.message = std::string(SIGNED_OUT_MIDWAY);
      (void)results.send(std::move(error));
      failed = true;
      break;
    }
  }
}

bool may_delete(const Shared& shared) {
  return shared.sent.load() == 0 && !shared.maybe_sent.load(std::memory_order_acquire);
}

std::optional<std::string> with_unsent(std::optional<std::string> message, const Shared& shared) {
  const std::uint32_t n = shared.unsent.load();
  if (n == 0) return message;
  std::string note = n == 1 ? std::string("1 piece of the recording (up to a minute of audio) was not sent.")
                            : std::to_string(n) + " pieces of the recording (up to " +
                                  std::to_string(n) + " minutes of audio) were not sent.";
  if (!message) return note;
  return *message + " " + note;
}

}  // namespace capture::upload
