#pragma once
// Opens a URL with the system's default application (browser, mail client). Never a shell.
#include <expected>
#include <string>

namespace platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

}  // namespace platform
