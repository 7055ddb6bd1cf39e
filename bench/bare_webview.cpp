// The baseline of the shell-overhead and idle measurements: one GTK window with one WebKit
// view that opens the URL given as its argument, and nothing else. With --hide-on-close a
// close request hides the window instead of ending the program, as the application does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool hide_on_close = argc > 2 && std::strcmp(argv[1], "--hide-on-close") == 0;
  if (argc < 2 + (hide_on_close ? 1 : 0)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (hide_on_close)
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[hide_on_close ? 2 : 1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
