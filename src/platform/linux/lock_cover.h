#pragma once
// What a window shows in place of its web view while the app is locked: the application's
// name, a lock glyph, an "Unlock" button and a line for why the last try failed. It is our
// own widget, so nothing the page draws (dialogs, popovers, full screen) is seen through it.
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "platform/linux/glib_ptr.h"

namespace linux_adapters {

class LockCover {
 public:
  // `on_unlock` runs on the main thread when the button is pressed.
  LockCover(const std::string& app_name, std::function<void()> on_unlock);
  LockCover(const LockCover&) = delete;
  LockCover& operator=(const LockCover&) = delete;

  // The cover's top widget; its container holds it, we keep a reference of our own.
  GtkWidget* widget() const { return root_.get(); }
  void set_note(const std::string& note);
  // The button takes the keyboard, so that Return or Space unlocks.
  void take_focus();

 private:
  static void button_clicked_cb(GtkButton*, gpointer);
  static gboolean glyph_draw_cb(GtkWidget*, cairo_t*, gpointer);

  std::function<void()> on_unlock_;
  GObjectPtr<GtkWidget> root_;
  GtkWidget* button_ = nullptr;
  GtkWidget* note_ = nullptr;
  SignalHandlers signals_;
};

}  // namespace linux_adapters
