/*
 * Turns the per-label window geometry JSON into a map and back, and keeps that map behind a mutex.
 * WindowStateStore reads the file once, on the first saved or update call. After that only update
 * changes the map, and only when a label's geometry differs. save formats under the lock and
 * writes after releasing it. The flags pick which fields are read and written.
 */
#include "platform/linux/window_state.h"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/private_dir.h"
#include "core/settings_file.h"

namespace linux_adapters {
namespace {

constexpr int MAX_EXTENT = 100'000;

// Missing, non-integer or out-of-range values read as absent. Reading as 64-bit first rejects a
// value such as 5'000'000'000 instead of cutting it down to int.
std::optional<int> read_int(const nlohmann::json& obj, const char* key, int lo, int hi) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

// True only for a present JSON true; 1 or "true" read as false.
bool read_bool(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

GeometryMap parse_window_state(std::string_view text, const platform::WindowStateFlags& flags) {
  GeometryMap out;
  // With exceptions off, a syntax error gives a discarded value, so a damaged file yields an empty
  // map.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (auto& [label, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    Geometry g;
    if (flags.size) {
      g.width = read_int(entry, "width", 1, MAX_EXTENT);
      g.height = read_int(entry, "height", 1, MAX_EXTENT);
      // Width and height stand or fall together: width 800 with no height leaves both absent, so
      // no half size is kept.
      if (!g.width || !g.height) g.width = g.height = std::nullopt;
    }
    if (flags.position) {
      g.x = read_int(entry, "x", -MAX_EXTENT, MAX_EXTENT);
      g.y = read_int(entry, "y", -MAX_EXTENT, MAX_EXTENT);
      if (!g.x || !g.y) g.x = g.y = std::nullopt;
    }
    if (flags.maximized) g.maximized = read_bool(entry, "maximized");
    if (flags.fullscreen) g.fullscreen = read_bool(entry, "fullscreen");
    out[label] = g;
  }
  return out;
}

std::string format_window_state(const GeometryMap& windows,
                                const platform::WindowStateFlags& flags) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, g] : windows) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (flags.size && g.width && g.height) {
      e["width"] = *g.width;
      e["height"] = *g.height;
    }
    if (flags.position && g.x && g.y) {
      e["x"] = *g.x;
      e["y"] = *g.y;
    }
    // The booleans are written even when false; absent sizes and positions are left out.
    if (flags.maximized) e["maximized"] = g.maximized;
    if (flags.fullscreen) e["fullscreen"] = g.fullscreen;
    doc[label] = std::move(e);
  }
  // Labels are our own; the replacement only keeps a damaged one from throwing.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  std::string_view text) {
  // The configuration folder may not exist yet on a first run.
  if (auto folder = core::make_private_dir(file.parent_path()); !folder) return folder;
  return core::write_file_atomically(file, text);
}

WindowStateStore::WindowStateStore(platform::WindowStateFlags flags,
                                   std::optional<std::filesystem::path> dir)
    : flags_(flags) {
  // Without a folder the store starts empty and save never writes.
  if (dir) file_ = *dir / WINDOW_STATE_FILE;
}

void WindowStateStore::load_locked() {
  if (loaded_) return;
  // Set before reading, so a missing or unreadable file is tried only once.
  loaded_ = true;
  if (!file_) return;
  // A file that cannot be read (a FIFO, a folder, more than 1 MiB) is no saved geometry.
  auto text = core::read_settings_file(*file_);
  if (!text) return;
  windows_ = parse_window_state(*text, flags_);
}

std::optional<Geometry> WindowStateStore::saved(const std::string& label) {
  std::lock_guard lock(m_);
  load_locked();
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool WindowStateStore::update(const std::string& label, const Geometry& g) {
  std::lock_guard lock(m_);
  load_locked();
  // operator[] adds a default entry for a new label; a default Geometry then compares equal and
  // reports no change.
  auto& slot = windows_[label];
  if (slot == g) return false;
  slot = g;
  dirty_ = true;
  return true;
}

void WindowStateStore::save() {
  std::string text;
  {
    std::lock_guard lock(m_);
    if (!dirty_ || !file_) return;
    // Cleared before the write, so a failed write is tried again only after another update marks
    // the store dirty.
    dirty_ = false;
    text = format_window_state(windows_, flags_);
  }
  if (auto r = write_atomically(*file_, text); !r)
    std::fprintf(stderr, "could not save the window state: %s\n", r.error().c_str());
}

}  // namespace linux_adapters
