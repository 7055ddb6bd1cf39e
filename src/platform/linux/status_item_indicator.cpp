// The status-bar item on libayatana-appindicator: a StatusNotifierItem where a watcher runs,
// the library's own fall-back elsewhere. The protocol has no tooltip; the item's Title
// carries its text (the fall-back shows it as the tooltip).
#include <fcntl.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/late_library.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"

namespace linux_adapters {
namespace {

using core::take;

// The indicator library, opened when the first item is published (see late_library.h).
struct Indicator {
  decltype(&::app_indicator_new_with_path) new_with_path;
  decltype(&::app_indicator_set_title) set_title;
  decltype(&::app_indicator_set_label) set_label;
  decltype(&::app_indicator_set_menu) set_menu;
  decltype(&::app_indicator_set_status) set_status;
  decltype(&::app_indicator_set_icon_full) set_icon_full;
};

std::expected<const Indicator*, std::string> open_indicator() {
  static Indicator ind;
  auto opened = core::open_with_calls(
      "libayatana-appindicator3.so.1", "the indicator library", [](void* lib, std::string& missing) {
        take(lib, "app_indicator_new_with_path", ind.new_with_path, missing);
        take(lib, "app_indicator_set_title", ind.set_title, missing);
        take(lib, "app_indicator_set_label", ind.set_label, missing);
        take(lib, "app_indicator_set_menu", ind.set_menu, missing);
        take(lib, "app_indicator_set_status", ind.set_status, missing);
        take(lib, "app_indicator_set_icon_full", ind.set_icon_full, missing);
      });
  if (!opened) return std::unexpected(opened.error());
  return &ind;
}

const std::expected<const Indicator*, std::string>& indicator_library() {
  static const auto opened = open_indicator();
  return opened;
}

// The icon folders: this prefix and mkdtemp's six characters, under the runtime folder.
constexpr std::string_view FOLDER_PREFIX = "velsor-inbox-";

bool is_folder_name(std::string_view name) {
  if (!name.starts_with(FOLDER_PREFIX) || name.size() != FOLDER_PREFIX.size() + 6) return false;
  for (char c : name.substr(FOLDER_PREFIX.size()))
    if (!g_ascii_isalnum(c)) return false;
  return true;
}

// The icon folders this process made, removed when it ends. Each is locked (flock on the
// folder itself) for as long as the process runs: a later start removes only the folders
// nobody holds, those of a process that ended without its clean end. The descriptors are
// closed on exec, so a restart's new image finds its predecessor's folder free and removes it.
struct IconFolders {
  std::mutex m;
  std::vector<std::string> paths;
  std::vector<int> locks;
};

IconFolders& icon_folders() {
  static auto* folders = new IconFolders();  // reached from atexit: never destroyed
  return *folders;
}

std::vector<std::string> icon_folder_paths() {
  std::lock_guard lock(icon_folders().m);
  return icon_folders().paths;
}

// Whether the open folder `fd` is still the one that `path` names.
bool still_named(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The names the item gives its icons: "glyph-", a number, ".png".
bool is_icon_name(std::string_view name) {
  constexpr std::string_view prefix = "glyph-", suffix = ".png";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  auto number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Our icons go, then the folder; a file that is not one of ours keeps the folder in place.
void remove_folder(const std::string& path) {
  if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir))
      if (is_icon_name(name)) g_unlink((path + "/" + name).c_str());
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}

// Removes the icon folders that processes which are gone left in `runtime` (killed, crashed,
// hung up on before they could end cleanly). A live process's folder is locked and stays.
void remove_left_folders(const std::string& runtime) {
  GDir* dir = g_dir_open(runtime.c_str(), 0, nullptr);
  if (!dir) return;
  std::vector<std::string> left;
  while (const char* name = g_dir_read_name(dir))
    if (is_folder_name(name)) left.push_back(runtime + "/" + name);
  g_dir_close(dir);
  for (const auto& path : left) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        still_named(fd, path))
      remove_folder(path);
    ::close(fd);
  }
}

// A folder of the user's own under the runtime folder, made once per process with a name
// nobody can guess beforehand, and locked before it is used.
std::expected<std::string, std::string> icon_folder() {
  std::string runtime = g_get_user_runtime_dir();
  static std::once_flag tidied;
  std::call_once(tidied, [&] { remove_left_folders(runtime); });
  // Another start's clean-up can find the new folder before it is locked, and remove it:
  // then it is made again under another name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string tmpl = runtime + "/" + std::string(FOLDER_PREFIX) + "XXXXXX";
    if (!g_mkdtemp_full(tmpl.data(), 0700)) return std::unexpected(std::string(std::strerror(errno)));
    int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      int e = errno;
      g_rmdir(tmpl.c_str());
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) continue;  // held by that clean-up, which removes it
      g_rmdir(tmpl.c_str());
      return std::unexpected("the folder could not be locked: " + std::string(std::strerror(e)));
    }
    if (!still_named(fd, tmpl)) {
      ::close(fd);
      continue;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(remove_icon_folders); });
    std::lock_guard lock(icon_folders().m);
    icon_folders().paths.push_back(tmpl);
    icon_folders().locks.push_back(fd);
    return tmpl;
  }
  return std::unexpected(std::string("the folder was removed as it was made"));
}

class IndicatorItem final : public PendingStatusItem {
 public:
  IndicatorItem(std::string app_id, std::string folder, platform::StatusItemSpec spec)
      : app_id_(std::move(app_id)), folder_(std::move(folder)), spec_(std::move(spec)) {}

  void failed(const std::string& error) override {
    if (spec_.on_failure) spec_.on_failure(error);
  }

  // Makes the menu and the indicator from the spec as it stands now.
  std::expected<void, std::string> publish() override {
    if (indicator_ || menu_) return {};
    if (!indicator_library()) return std::unexpected(indicator_library().error());
    lib_ = *indicator_library();
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& e : spec_.entries) {
      GtkWidget* w;
      if (e.id.empty()) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(e.label.c_str());
        gtk_widget_set_sensitive(w, e.enabled);
        g_object_set_data_full(G_OBJECT(w), "velsor-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(&IndicatorItem::activate_cb), this);
        entries_[e.id] = w;
      }
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    auto icon = write_icon(spec_.icon);
    if (!icon) return std::unexpected(icon.error());
    indicator_ = lib_->new_with_path(app_id_.c_str(), icon->c_str(),
                                     APP_INDICATOR_CATEGORY_COMMUNICATIONS, folder_.c_str());
    if (!indicator_) return std::unexpected("the status item could not be made");
    lib_->set_title(indicator_, spec_.tooltip.c_str());
    if (title_) lib_->set_label(indicator_, title_->c_str(), "");
    lib_->set_menu(indicator_, menu_);
    lib_->set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // Until the item is published, what is set is kept in the spec it will be made from.
  std::expected<void, std::string> set_icon(const platform::StatusIcon& icon) override {
    if (!indicator_) {
      spec_.icon = icon;
      return {};
    }
    auto name = write_icon(icon);
    if (!name) return std::unexpected(name.error());
    lib_->set_icon_full(indicator_, name->c_str(), spec_.tooltip.c_str());
    return {};
  }
  std::expected<void, std::string> set_title(const std::optional<std::string>& title) override {
    title_ = title;
    if (indicator_) lib_->set_label(indicator_, title ? title->c_str() : "", "");
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
    spec_.tooltip = tooltip;
    if (indicator_) lib_->set_title(indicator_, tooltip.c_str());
    return {};
  }
  std::expected<void, std::string> set_entry_label(const std::string& id,
                                                   const std::string& label) override {
    auto* entry = spec_entry(id);
    if (!entry) return std::unexpected("no entry " + id);
    entry->label = label;
    if (auto it = entries_.find(id); it != entries_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
    return {};
  }
  std::expected<void, std::string> set_entry_enabled(const std::string& id, bool enabled) override {
    auto* entry = spec_entry(id);
    if (!entry) return std::unexpected("no entry " + id);
    entry->enabled = enabled;
    if (auto it = entries_.find(id); it != entries_.end()) gtk_widget_set_sensitive(it->second, enabled);
    return {};
  }

 private:
  platform::StatusEntry* spec_entry(const std::string& id) {
    for (auto& e : spec_.entries)
      if (!e.id.empty() && e.id == id) return &e;
    return nullptr;
  }

  static void activate_cb(GtkMenuItem* w, gpointer self) {
    guarded([&] {
      auto* item = static_cast<IndicatorItem*>(self);
      auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "velsor-id"));
      if (id && item->spec_.on_menu) item->spec_.on_menu(id);
    });
  }

  // Each icon gets a new name (hosts keep icons by name); the two newest files stay, since a
  // host may still be reading the one before.
  std::expected<std::string, std::string> write_icon(const platform::StatusIcon& icon) {
    std::string name = "glyph-" + std::to_string(++icons_);
    std::string path = folder_ + "/" + name + ".png";
    if (auto r = write_png(icon, path); !r) return std::unexpected(r.error());
    written_.push_back(path);
    while (written_.size() > 2) {
      g_unlink(written_.front().c_str());
      written_.pop_front();
    }
    return name;
  }

  std::string app_id_;
  std::string folder_;
  platform::StatusItemSpec spec_;
  std::optional<std::string> title_;
  const Indicator* lib_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::map<std::string, GtkWidget*> entries_;
  unsigned icons_ = 0;
  std::deque<std::string> written_;
};

}  // namespace

void remove_icon_folders() {
  for (const auto& path : icon_folder_paths()) remove_folder(path);
}

std::expected<void, std::string> write_png(const platform::StatusIcon& icon,
                                           const std::string& path) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return std::unexpected("the icon has no pixels");
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        icon.width, icon.height, icon.width * 4,
                                                        nullptr, nullptr));
  GErrorPtr error;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", out(error), nullptr))
    return std::unexpected(std::string(error ? error->message : "the icon could not be written"));
  return {};
}

std::expected<std::shared_ptr<PendingStatusItem>, std::string> make_status_item(
    const std::string& app_id, platform::StatusItemSpec spec) {
  auto folder = icon_folder();
  if (!folder) return std::unexpected("no folder for the icons: " + folder.error());
  return std::make_shared<IndicatorItem>(app_id, *folder, std::move(spec));
}

}  // namespace linux_adapters
