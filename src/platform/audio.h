#pragma once
// The sound server of the session, as meeting capture needs it: whether it answers and has a
// default output and input, and the desktop's sound settings.
#include <chrono>
#include <expected>
#include <string>

namespace platform {

struct AudioProbe {
  enum class Server {
    answered,  // connected and answered
    refused,   // it answered, but refused this client access
    absent,    // no answer within the deadline (none running, or it hung)
  };
  Server server = Server::absent;
  bool default_sink = false;    // a default output exists
  bool default_source = false;  // a default input exists
};

class AudioServer {
 public:
  virtual ~AudioServer() = default;
  // Asks the server, giving up at `deadline` from now. Blocks the caller at most that long.
  virtual AudioProbe probe(std::chrono::milliseconds deadline) = 0;
  // Opens the desktop's sound settings application through the application launcher;
  // the failure says why (none installed among other reasons).
  virtual std::expected<void, std::string> open_sound_settings() = 0;
};

}  // namespace platform
