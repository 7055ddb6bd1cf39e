#pragma once
// The updater service: what the update checks and installs rely on (one check of the feed,
// the download and installation of what it found, the restart into the installed version),
// and below it the file work of an installation on this machine.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The exit code of the exit request that an update restart raises. The run-event handler
// never holds it back, and it never becomes the process's exit status.
inline constexpr int RESTART_CODE = 2147483647;

// One release as the feed describes it for this build's platform.
struct UpdateRecord {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package (https)
  std::string signature;  // the whole text of the package's `.minisig` file
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Makes a checker from the settings and asks the feed: none when it offers nothing newer
  // than `current_version`. Failures are the service's own texts.
  virtual std::expected<std::optional<UpdateRecord>, std::string> check(
      std::string_view current_version) = 0;
  // Downloads the record's package, verifies its signature (which must state the record's
  // version) and installs it in place of the installed executable. Nothing on disk changes
  // unless the signature is valid.
  virtual std::expected<void, std::string> download_and_install(const UpdateRecord& record) = 0;
  // Ends the event loop and starts the installed executable in place of this process. Answers
  // only when that cannot be done; the application then keeps running.
  virtual std::expected<void, std::string> restart() = 0;
};

// The installation of a verified package on this machine.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // The executable this process was started from, as it was at start-up.
  virtual std::string installed_path() const = 0;
  // Whether an install could replace the installed executable (it is there, its folder can be
  // written by this user), with the text an install would refuse with. Asked before a package
  // is downloaded, so that a folder that cannot be written costs no download.
  virtual std::expected<void, std::string> can_install() const = 0;
  // Replaces the installed executable by `package` in one step: either the old file stays
  // whole or the new one is in place, with the old one's mode. Installs never overlap.
  virtual std::expected<void, std::string> install(std::string_view package) = 0;
  // Checks that the installed file can be started, then asks the event loop to end with
  // RESTART_CODE; the framework then starts it with the program's own options, none of the
  // links or files this launch was given.
  virtual std::expected<void, std::string> restart() = 0;
};

}  // namespace platform
