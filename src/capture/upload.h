#pragma once
// The upload of a recording: the service's three requests for a meeting, how a failed one is
// classified, and the worker that sends the pieces one at a time, in order, with retries.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/channel.h"
#include "capture/shared.h"
#include "core/app.h"
#include "http/http.h"
#include "platform/clock.h"

namespace capture {

// One upload piece: a WAV file and its number, counted from 0.
struct Piece {
  std::vector<std::uint8_t> wav;
  std::uint64_t index = 0;
};

namespace upload {

inline constexpr std::string_view SIGNED_OUT =
    "You are signed out. Sign in again; what was recorded so far is kept.";
// What the worker says instead when it gives up on a piece for want of a sign-in: the pieces
// behind it are then not sent either, so it promises only what the service has.
inline constexpr std::string_view SIGNED_OUT_MIDWAY =
    "You are signed out. Sign in again; what was sent before that is kept, but the rest of the "
    "recording could not be sent.";
// Tries of one piece, and the sleep after try k (1 to 3): 500 ms times 2 to the k.
inline constexpr int TRIES = 4;
inline constexpr std::chrono::milliseconds RETRY_BASE{500};

struct UploadError {
  enum class Kind {
    transient,  // may go away if tried again
    rejected,   // the service refused; trying again will not help
  };
  Kind kind = Kind::transient;
  std::string message;
  std::optional<std::string> code;  // rejected only: the service's error code
  std::uint16_t status = 0;         // rejected only
  // The request may have reached the service without an answer coming back (a time-out among
  // them): what it carried may have been accepted.
  bool unanswered = false;

  static UploadError transient(std::string message, bool unanswered = false) {
    return {Kind::transient, std::move(message), std::nullopt, 0, unanswered};
  }
  static UploadError rejected(std::string message, std::optional<std::string> code,
                              std::uint16_t status) {
    return {Kind::rejected, std::move(message), std::move(code), status, false};
  }
  bool is_transient() const { return kind == Kind::transient; }
  bool operator==(const UploadError&) const = default;
};

using Outcome = std::expected<void, UploadError>;

// The upload interface of one recording.
class Api {
 public:
  virtual ~Api() = default;
  virtual Outcome put_piece(std::uint64_t index, const std::vector<std::uint8_t>& wav) = 0;
  virtual Outcome finish() = 0;
  // Drops the meeting; whatever happens is ignored.
  virtual void delete_meeting() = 0;
};

using CookieProvider = std::function<std::optional<std::string>()>;

// The service's side of a recording. Built once, never changed; any thread may use it.
class HttpApi final : public Api {
 public:
  // `origin` without a trailing slash; `meeting_id` already checked (letters, digits, - and _).
  HttpApi(core::App& app, std::string origin, std::string meeting_id, CookieProvider cookie);

  Outcome put_piece(std::uint64_t index, const std::vector<std::uint8_t>& wav) override;
  Outcome finish() override;
  void delete_meeting() override;

  // The cookie header value, asked afresh; none: the signed-out rejection.
  std::expected<std::string, UploadError> cookie() const;

 private:
  std::string url(std::string_view tail) const;

  core::App& app_;
  const std::string origin_;
  const std::string meeting_id_;
  const CookieProvider cookie_provider_;
};

// An http::Error as the worker sees it.
UploadError classify(const http::Error& error);

// The body of the upload worker thread: uploads every piece that arrives, in order, until the
// pieces channel is closed and empty. Keeps `queued` and `sent` of `shared`; the first piece
// that fails for good goes on `results` and every later one is dropped. Sleeps on `clock`.
void worker(Receiver<Piece> pieces, Sender<UploadError> results, std::shared_ptr<Shared> shared,
            std::shared_ptr<Api> api, platform::Clock& clock);

// Whether the meeting may be dropped on the service at the end: only when it holds nothing,
// that is no piece was accepted and none may have been.
bool may_delete(const Shared& shared);

// `message` with what the upload did not send added to it, for the outcome the page shows:
// "3 minutes of the recording were not sent." for three pieces. Without unsent pieces, as
// it was.
std::optional<std::string> with_unsent(std::optional<std::string> message, const Shared& shared);

}  // namespace upload
}  // namespace capture
