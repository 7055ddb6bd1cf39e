// The window itself: its widgets, the operations of the Window port and the geometry kept
// for it.
#include "platform/linux/web_window.h"

#include <cmath>

#include "build_config.h"
#include "platform/linux/channel_protocol.h"
#include "platform/linux/linux_framework.h"
#include "platform/linux/services.h"

namespace linux_adapters {
namespace {

bool on_some_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  }
  return false;
}

int extent(double v) { return v > 0 ? static_cast<int>(std::lround(v)) : 0; }

}  // namespace

LinuxWindow::LinuxWindow(LinuxFramework& fw, platform::WindowSpec spec)
    : fw_(fw), spec_(std::move(spec)), label_(spec_.label) {}

void LinuxWindow::open(GtkApplication* app) {
  platform::expect_main_thread(fw_.loop());
  window_ = gtk_application_window_new(app);
  GtkWindow* win = GTK_WINDOW(window_);
  // The ordinary title bar of the desktop, with the title in it.
  gtk_window_set_title(win, spec_.title.c_str());
  if (spec_.min_width > 0 || spec_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = extent(spec_.min_width);
    hints.min_height = extent(spec_.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec_.width > 0 && spec_.height > 0)
    gtk_window_set_default_size(win, extent(spec_.width), extent(spec_.height));

  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  // In this order: the page's own script comes after the shim, so that it finds the command
  // object.
  add_channel_scripts(ucm.get());
  add_navigation_script(ucm.get());
  add_page_script(ucm.get());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                       fw_.web_context().get(), "user-content-manager", ucm.get(),
                                       nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // No inspector in any build: the lock overlay must not be removable from one.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if constexpr (build_config::test_build)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  connect_navigation();
  signals_.connect(view_, "button-press-event", G_CALLBACK(&LinuxWindow::view_button_press_cb),
                   this);

  // Files dropped onto the window go to the web view, that is to the page. While the lock
  // cover is shown instead the view is not mapped: it draws nothing and takes no input.
  stack_ = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(stack_), GTK_STACK_TRANSITION_TYPE_NONE);
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), "page");
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(stack_);
  gtk_container_add(GTK_CONTAINER(window_), stack_);
  show_cover(spec_.covered, {});

  signals_.connect(window_, "delete-event", G_CALLBACK(&LinuxWindow::window_delete_cb), this);
  signals_.connect(window_, "window-state-event", G_CALLBACK(&LinuxWindow::window_state_cb), this);
  signals_.connect(window_, "configure-event", G_CALLBACK(&LinuxWindow::window_configure_cb), this);
  signals_.connect(window_, "show", G_CALLBACK(&LinuxWindow::window_visibility_cb), this);
  signals_.connect(window_, "hide", G_CALLBACK(&LinuxWindow::window_visibility_cb), this);
  signals_.connect(window_, "destroy", G_CALLBACK(&LinuxWindow::window_destroy_cb), this);
  signals_.connect(window_, "map-event", G_CALLBACK(&LinuxWindow::window_map_cb), this);

  // Visibility always follows the window entry, never the saved state.
  restore_geometry();
  std::string url = start_url();
  if (!url.empty()) webkit_web_view_load_uri(view_, url.c_str());
  if (spec_.visible) {
    gtk_window_present(win);
    // The map request goes to the display server now: the rest of the setup step would
    // otherwise hold it in the client's buffer until the loop's next turn.
    gdk_display_flush(gtk_widget_get_display(window_));
  }
}

std::string LinuxWindow::start_url() const {
  return spec_.url_is_asset ? local_origin(fw_.config()) + spec_.url : spec_.url;
}

void LinuxWindow::cover(bool covered, std::string note) {
  on_main([covered, note = std::move(note)](LinuxWindow& w) { w.show_cover(covered, note); });
}

void LinuxWindow::show_cover(bool covered, const std::string& note) {
  platform::expect_main_thread(fw_.loop());
  if (!stack_) return;
  // The cover is made when it is first put up, so that a window that opens unlocked lays out
  // only its web view before its first frame.
  if (covered && !cover_) {
    cover_ = std::make_unique<LockCover>(fw_.config().name, [this] {
      if (spec_.on_unlock) spec_.on_unlock();
    });
    gtk_stack_add_named(GTK_STACK(stack_), cover_->widget(), "cover");
  }
  covered_ = covered;
  if (cover_) cover_->set_note(note);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), covered ? "cover" : "page");
  if (covered)
    cover_->take_focus();
  else if (view_)
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void LinuxWindow::restore_geometry() {
  WindowStateStore* store = fw_.window_state();
  if (!store) return;
  auto saved = store->saved(label_);
  if (!saved) return;
  GtkWindow* win = GTK_WINDOW(window_);
  if (saved->width && saved->height) {
    int w = std::max(*saved->width, extent(spec_.min_width));
    int h = std::max(*saved->height, extent(spec_.min_height));
    gtk_window_set_default_size(win, w, h);
    normal_size_ = {w, h};
  }
  // A position on a monitor that is no longer there would put the window out of sight.
  if (saved->x && saved->y && on_some_monitor(*saved->x, *saved->y)) {
    gtk_window_move(win, *saved->x, *saved->y);
    normal_position_ = {*saved->x, *saved->y};
  }
  if (saved->maximized) gtk_window_maximize(win);
  if (saved->fullscreen) gtk_window_fullscreen(win);
}

GtkWindow* LinuxWindow::gtk_window() const {
  platform::expect_main_thread(fw_.loop());
  return window_ ? GTK_WINDOW(window_) : nullptr;
}

void LinuxWindow::record_geometry() {
  platform::expect_main_thread(fw_.loop());
  WindowStateStore* store = fw_.window_state();
  if (!store || !window_) return;
  GtkWindow* win = GTK_WINDOW(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  bool special = maximized_ || fullscreen_ ||
                 (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                           GDK_WINDOW_STATE_TILED));
  // Only the normal state's size and position are kept; a maximized window comes back
  // maximized over them.
  if (!special && gtk_widget_get_visible(window_)) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(win, &w, &h);
    gtk_window_get_position(win, &x, &y);
    if (w > 0 && h > 0) normal_size_ = {w, h};
    normal_position_ = {x, y};
  }
  Geometry g;
  if (normal_size_) {
    g.width = normal_size_->first;
    g.height = normal_size_->second;
  }
  if (normal_position_) {
    g.x = normal_position_->first;
    g.y = normal_position_->second;
  }
  g.maximized = maximized_;
  g.fullscreen = fullscreen_;
  if (store->update(label_, g)) fw_.schedule_state_save();
}

void LinuxWindow::on_main(std::function<void(LinuxWindow&)> fn) {
  // Posted work may find the window gone.
  platform::run_on_main(fw_.loop(), [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

void LinuxWindow::show() {
  on_main([](LinuxWindow& w) {
    if (!w.window_) return;
    if (!gtk_widget_get_visible(w.window_) && w.normal_position_ && !w.maximized_ &&
        !w.fullscreen_)
      gtk_window_move(GTK_WINDOW(w.window_), w.normal_position_->first, w.normal_position_->second);
    gtk_widget_show(w.window_);
  });
}

void LinuxWindow::hide() {
  on_main([](LinuxWindow& w) {
    if (!w.window_) return;
    w.record_geometry();
    gtk_widget_hide(w.window_);
  });
}

void LinuxWindow::unminimize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_deiconify(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::focus() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_present(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::minimize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_iconify(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::maximize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_maximize(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::unmaximize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_unmaximize(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::leave_fullscreen() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_unfullscreen(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::start_drag() {
  on_main([](LinuxWindow& w) {
    if (!w.window_ || !w.last_press_) return;
    const Press& p = *w.last_press_;
    gtk_window_begin_move_drag(GTK_WINDOW(w.window_), static_cast<gint>(p.button), p.x_root,
                               p.y_root, p.time);
  });
}

std::expected<bool, std::string> LinuxWindow::is_maximized() const {
  if (!window_) return std::unexpected("the window is gone");
  return maximized_.load();
}

std::expected<bool, std::string> LinuxWindow::is_fullscreen() const {
  if (!window_) return std::unexpected("the window is gone");
  return fullscreen_.load();
}

void LinuxWindow::set_zoom(double factor) {
  on_main([factor](LinuxWindow& w) {
    if (w.view_) webkit_web_view_set_zoom_level(w.view_, factor);
  });
}

gboolean LinuxWindow::view_button_press_cb(GtkWidget*, GdkEventButton* event, gpointer self) {
  guarded([&] {
    if (event->type != GDK_BUTTON_PRESS) return;
    static_cast<LinuxWindow*>(self)->last_press_ =
        Press{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
              event->time};
  });
  return FALSE;
}

gboolean LinuxWindow::window_delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
  return guarded([&]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    platform::WindowEvent event{platform::WindowEvent::Kind::close_requested};
    w->fw_.window_event(*w, event);
    return event.prevent_close ? TRUE : FALSE;
  });
}

gboolean LinuxWindow::window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    w->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w->record_geometry();
  });
  return FALSE;
}

gboolean LinuxWindow::window_configure_cb(GtkWidget*, GdkEventConfigure*, gpointer self) {
  guarded([&] { static_cast<LinuxWindow*>(self)->record_geometry(); });
  return FALSE;
}

void LinuxWindow::window_visibility_cb(GtkWidget* widget, gpointer self) {
  guarded([&] { static_cast<LinuxWindow*>(self)->visible_ = gtk_widget_get_visible(widget); });
}

gboolean LinuxWindow::window_map_cb(GtkWidget*, GdkEvent*, gpointer self) {
  guarded([&] { static_cast<LinuxWindow*>(self)->fw_.window_mapped(); });
  return FALSE;
}

void LinuxWindow::window_destroy_cb(GtkWidget*, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    // The view went with the window, and their handlers with them.
    w->stop_retrying();
    w->drop_held_answers();
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->stack_ = nullptr;
    w->visible_ = false;
    w->fw_.forget_window(w->label_);
  });
}

}  // namespace linux_adapters
