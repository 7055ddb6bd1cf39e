/*
 * Builds and runs a modal GTK password prompt on the main thread. The typed password goes to the
 * submit handler as a Secret, and every other way out goes to the cancel handler. The constructor
 * lays out an icon, a heading, a prompt line, a hidden entry and a message label, then routes the
 * response, destroy and changed signals to static callbacks that get the dialog as their data.
 * After a submit the dialog stays busy, with entry and OK disabled, until retry() takes input
 * again or close() destroys the window.
 */
#include "platform/linux/password_dialog.h"

namespace linux_adapters {

PasswordDialog::PasswordDialog(platform::EventLoop& loop, GtkWindow* parent,
                               const std::string& app_name, const std::string& user,
                               std::string_view reason, Handlers handlers)
    : loop_(loop), handlers_(std::move(handlers)) {
  platform::expect_main_thread(loop_);
  dialog_ = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(dialog_);
  gtk_window_set_title(window, app_name.c_str());
  if (parent) {
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_destroy_with_parent(window, TRUE);
  }
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_position(window, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);

  GtkDialog* dialog = GTK_DIALOG(dialog_);
  gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
  ok_ = gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
  // OK starts disabled because the entry is empty; entry_changed_cb enables it once the entry
  // holds at least one character.
  gtk_widget_set_sensitive(ok_, FALSE);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(row), 16);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  std::string reason_text(reason);
  // The app name and reason are escaped, so markup characters in them show as plain text in the
  // bold heading.
  GCharPtr heading_markup(
      g_markup_printf_escaped("<b>%s is trying to %s.</b>", app_name.c_str(), reason_text.c_str()));
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), heading_markup.get());
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(heading), 40);
  gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);

  std::string prompt = "Enter the password for \u201c" + user + "\u201d to allow this.";
  GtkWidget* line = gtk_label_new(prompt.c_str());
  gtk_label_set_xalign(GTK_LABEL(line), 0);
  gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(line), 40);
  gtk_box_pack_start(GTK_BOX(column), line, FALSE, FALSE, 0);

  // GTK's entry buffer overwrites its memory when text is deleted or freed.
  entry_ = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry_), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry_), GTK_INPUT_PURPOSE_PASSWORD);
  // Enter in the entry triggers the default OK response, so it goes through the same checks in
  // dialog_response_cb as a click.
  gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Password");
  gtk_box_pack_start(GTK_BOX(column), entry_, FALSE, FALSE, 0);

  message_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(message_), 0);
  gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message_), 40);
  gtk_box_pack_start(GTK_BOX(column), message_, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(dialog)), row, TRUE, TRUE, 0);

  // Each callback gets this as its data, so the connections must end before the object does;
  // close() disconnects them and the destructor calls close().
  signals_.connect(dialog_, "response", G_CALLBACK(dialog_response_cb), this);
  signals_.connect(dialog_, "destroy", G_CALLBACK(dialog_destroy_cb), this);
  signals_.connect(entry_, "changed", G_CALLBACK(entry_changed_cb), this);

  gtk_widget_show_all(dialog_);
  gtk_window_present(window);
  gtk_widget_grab_focus(entry_);
}

PasswordDialog::~PasswordDialog() { close(); }

void PasswordDialog::close() {
  if (!dialog_) return;
  platform::expect_main_thread(loop_);
  GtkWidget* dialog = dialog_;
  // dialog_ is cleared first, which makes close() do nothing on a second call, for example from
  // the destructor after an explicit close.
  dialog_ = nullptr;
  // Closed by us: no cancel.
  signals_.disconnect_all();
  gtk_widget_destroy(dialog);
  // These widgets died with the dialog; retry() returns early on the null dialog_ and so never
  // touches them.
  entry_ = ok_ = message_ = nullptr;
}

void PasswordDialog::retry(const std::string& message) {
  if (!dialog_) return;
  platform::expect_main_thread(loop_);
  // For example, "Wrong password" is shown as "Wrong password. Try again.".
  gtk_label_set_text(GTK_LABEL(message_), (message + ". Try again.").c_str());
  set_busy(false);
  gtk_widget_grab_focus(entry_);
}

void PasswordDialog::set_busy(bool busy) {
  busy_ = busy;
  gtk_widget_set_sensitive(entry_, !busy);
  // After a submit the entry was emptied, so OK stays off when busy ends, until the user types
  // again.
  gtk_widget_set_sensitive(ok_, !busy && gtk_entry_get_text_length(GTK_ENTRY(entry_)) > 0);
  if (busy) gtk_label_set_text(GTK_LABEL(message_), "Checking\u2026");
}

void PasswordDialog::entry_changed_cb(GtkEditable*, gpointer data) {
  auto* self = static_cast<PasswordDialog*>(data);
  gtk_widget_set_sensitive(self->ok_,
                           !self->busy_ && gtk_entry_get_text_length(GTK_ENTRY(self->entry_)) > 0);
}

void PasswordDialog::dialog_response_cb(GtkDialog*, gint response, gpointer data) {
  auto* self = static_cast<PasswordDialog*>(data);
  if (response == GTK_RESPONSE_OK) {
    // An empty field never reaches PAM: an account without a password cannot unlock.
    if (self->busy_ || gtk_entry_get_text_length(GTK_ENTRY(self->entry_)) == 0) return;
    Secret secret(gtk_entry_get_text(GTK_ENTRY(self->entry_)));
    // The text is copied into the Secret, then the entry is cleared so that the password no longer
    // sits in the entry.
    gtk_entry_set_text(GTK_ENTRY(self->entry_), "");
    self->set_busy(true);
    self->handlers_.submit(std::move(secret));
    return;
  }
  // The handler may delete this dialog: nothing of it is touched afterwards.
  auto cancel = self->handlers_.cancel;
  cancel();
}

void PasswordDialog::dialog_destroy_cb(GtkWidget*, gpointer data) {
  // Destroyed from outside (with its parent window): that is a cancel.
  auto* self = static_cast<PasswordDialog*>(data);
  // GTK is already destroying the widget, so dialog_ is cleared to keep a later close() or the
  // destructor from destroying it again.
  self->dialog_ = nullptr;
  auto cancel = self->handlers_.cancel;
  cancel();
}

}  // namespace linux_adapters
