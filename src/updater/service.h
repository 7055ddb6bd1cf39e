#pragma once
// The updater service as this program provides it: the feed over the HTTP transport, the
// version rule, the minisign check, and the installation handed to the platform's installer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/updater.h"

namespace updater {

// The largest package that is downloaded. The package is one executable; this leaves a wide
// margin above it and bounds what a bad feed can make the application hold in memory.
inline constexpr std::size_t MAX_PACKAGE = 256 * 1024 * 1024;
inline constexpr std::chrono::milliseconds FEED_TIME_LIMIT{25'000};
inline constexpr std::chrono::milliseconds PACKAGE_TIME_LIMIT{10 * 60'000};

struct Settings {
  std::vector<std::string> endpoints;  // the feed's address (the first one is asked)
  std::string pubkey;                  // base64 of the minisign `.pub` text
  // The signature must state the offered version. Always on in this program.
  bool require_signed_version = true;
};

class Service final : public platform::Updater {
 public:
  // `http` hands out the transport when a request is made, so that none is set up before.
  Service(Settings settings, std::string user_agent, std::function<platform::HttpTransport&()> http,
          platform::UpdateInstaller& installer)
      : settings_(std::move(settings)),
        user_agent_(std::move(user_agent)),
        http_(http),
        installer_(installer) {}

  std::expected<std::optional<platform::UpdateRecord>, std::string> check(
      std::string_view current_version) override;
  std::expected<void, std::string> download_and_install(const platform::UpdateRecord& record) override;
  std::expected<void, std::string> restart() override { return installer_.restart(); }

 private:
  Settings settings_;
  std::string user_agent_;
  std::function<platform::HttpTransport&()> http_;
  platform::UpdateInstaller& installer_;
};

}  // namespace updater
