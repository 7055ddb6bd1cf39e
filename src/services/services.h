#pragma once
// The hand-over of text and files from other programs to a new message: the files are checked
// against the mail service's limits, held for 120 seconds and fetched once by the page.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/locked.h"
#include "platform/clock.h"
#include "platform/menu_bar.h"

namespace services {

inline constexpr std::size_t MAX_FILES = 20;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 25'165'824;  // 24 MiB
inline constexpr std::int64_t HOLD_SECONDS = 120;
inline constexpr std::size_t MAX_TEXT_CHARS = 200'000;
inline constexpr const char* GONE = "That file is no longer available.";

struct Request {
  std::vector<std::string> files;  // local paths, in the order given
  std::optional<std::string> text;  // only when there are no files
};

struct Held {
  std::string path;
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  platform::MonoTime created;
};

struct Pending {
  core::Locked<std::vector<Held>> held;
};

// The application handle the provider acts for; set once by the setup step.
inline std::atomic<core::App*> APP{nullptr};

// The MIME type of a file by the extension of its name.
std::string mime_for(std::string_view name);
// The request that a hand-over carries: its local file URIs as paths (others are passed
// over), or its text when there are none.
Request read_hand_over(const platform::HandOver& hand_over);
// Offers the request's files and text to the page: holds the accepted files, shows the main
// window and sends the "compose" event. Main thread.
void compose_email(core::App& app, const Request& request);
// The page's service_file: the bytes of a held file, once.
std::expected<std::vector<std::uint8_t>, std::string> service_file(core::App& app,
                                                                   const std::string& id);
// Sets APP and, on the main thread, registers the provider with the framework.
void register_provider(core::App& app);

}  // namespace services
