#pragma once
// The password prompt: a dialog of our own, modal to the main window. Main thread only.
#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "platform/event_loop.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/pam_check.h"

namespace linux_adapters {

class PasswordDialog {
 public:
  struct Handlers {
    // The typed password; the dialog stays busy until retry() or close().
    std::function<void(Secret)> submit;
    // Cancel, Escape, the close button, or the dialog destroyed with its parent.
    std::function<void()> cancel;
  };

  // `loop` names the main thread.
  PasswordDialog(platform::EventLoop& loop, GtkWindow* parent, const std::string& app_name,
                 const std::string& user, std::string_view reason, Handlers handlers);
  ~PasswordDialog();
  PasswordDialog(const PasswordDialog&) = delete;
  PasswordDialog& operator=(const PasswordDialog&) = delete;

  // After a wrong password: shows `message` and takes input again.
  void retry(const std::string& message);
  void close();

 private:
  static void dialog_response_cb(GtkDialog*, gint response, gpointer self);
  static void entry_changed_cb(GtkEditable*, gpointer self);
  static void dialog_destroy_cb(GtkWidget*, gpointer self);
  void set_busy(bool busy);

  platform::EventLoop& loop_;
  Handlers handlers_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* ok_ = nullptr;
  GtkWidget* message_ = nullptr;
  bool busy_ = false;
  SignalHandlers signals_;
};

}  // namespace linux_adapters
