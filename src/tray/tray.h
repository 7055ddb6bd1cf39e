#pragma once
// The status-bar item: the envelope glyph, the unread count or the recording time beside it,
// and its menu. Every operation does nothing when the item was never built.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/locked.h"
#include "glyph/glyph.h"
#include "platform/status_item.h"

namespace tray {

inline constexpr const char* ITEM_ID = "main";
inline constexpr const char* TOOLTIP = "Velsor Inbox";
inline constexpr const char* RECORD_ENTRY = "tray-record";
inline constexpr const char* LOCK_ENTRY = "tray-lock";
inline constexpr const char* RECORD_LABEL = "Record Meeting\u2026";
inline constexpr const char* STOP_LABEL = "Stop Recording";

struct Text {
  std::optional<std::string> recording;  // the running recording's elapsed time
  std::int64_t unread = 0;
};

struct Handles {
  std::string record_item = RECORD_ENTRY;
  std::string lock_item = LOCK_ENTRY;
  core::Locked<Text> text;
  // Whether the glyph and the record entry show a recording. Main thread only.
  bool recording_shown = false;
};

// The glyph as the item shows it.
inline platform::StatusIcon glyph_image(bool recording) {
  return {glyph::SIDE, glyph::SIDE, glyph::image(recording), true};
}

// Builds the item with its menu and registers Handles. When the item cannot be made, now or
// when the framework shows it later, says so on stderr and leaves no Handles; the failure's
// text is also answered when it is known now. Main thread. `on_menu` receives the id of every
// chosen entry.
std::expected<void, std::string> setup(core::App& app,
                                       std::function<void(const std::string&)> on_menu);
// The item, when it was built.
std::shared_ptr<platform::StatusItem> main_item(core::App& app);

// Stores the recording label (none: no recording); on a change between recording and not,
// swaps the glyph and the record entry's text; then redraws. Any thread: the change is made
// on the main thread, and a worker does not wait for it.
void set_recording(core::App& app, std::optional<std::string> label);
// Writes the unread count the item shows, then redraws. Any thread.
void show_unread(core::App& app, std::int64_t unread);
// Sets the tooltip and the title from the text state as it stands when the main thread takes
// it, so that of several redraws the last one shows the latest state. Any thread.
void redraw(core::App& app);
// Enables or disables "Lock Now". Any thread.
void set_lock_enabled(core::App& app, bool enabled);
// Enables or disables "Record Meeting…". Any thread.
void set_record_enabled(core::App& app, bool enabled);

// What the item shows for a text state.
struct Shown {
  std::string tooltip;
  std::optional<std::string> title;
};
Shown shown(const Text& text);

}  // namespace tray
