// The signal-handler holder of the Linux adapters against real GObjects.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "platform/linux/glib_ptr.h"

namespace la = linux_adapters;

namespace {

// Counts GObject's complaints (a handler id it does not know, a dead instance) for one test.
struct ObjectWarnings {
  ObjectWarnings() {
    id = g_log_set_handler("GLib-GObject",
                           static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                           [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) {
                             ++*static_cast<int*>(n);
                           },
                           &count);
  }
  ~ObjectWarnings() { g_log_remove_handler("GLib-GObject", id); }
  int count = 0;
  guint id = 0;
};

void count_activation(GSimpleAction*, GVariant*, gpointer n) { ++*static_cast<int*>(n); }

}  // namespace

TEST(SignalHandlers, DisconnectedWhenTheHolderGoes) {
  ObjectWarnings warnings;
  la::GObjectPtr<GSimpleAction> action(g_simple_action_new("a", nullptr));
  int fired = 0;
  {
    la::SignalHandlers handlers;
    handlers.connect(action.get(), "activate", G_CALLBACK(count_activation), &fired);
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(fired, 1);
  }
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(fired, 1);

  // disconnect_all leaves the holder empty: nothing is disconnected twice later.
  la::SignalHandlers handlers;
  handlers.connect(action.get(), "activate", G_CALLBACK(count_activation), &fired);
  handlers.disconnect_all();
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(warnings.count, 0);
}

TEST(SignalHandlers, HandlersGoneBeforeTheHolderAreLeftAlone) {
  ObjectWarnings warnings;
  int fired = 0;
  // These outlive the holder.
  la::GObjectPtr<GSimpleAction> disposed(g_simple_action_new("disposed", nullptr));
  la::GObjectPtr<GSimpleAction> alive(g_simple_action_new("alive", nullptr));
  {
    la::SignalHandlers handlers;
    // Finalized while connected.
    auto* finalized = g_simple_action_new("finalized", nullptr);
    handlers.connect(finalized, "activate", G_CALLBACK(count_activation), &fired);
    g_object_unref(finalized);

    // Disposed (as a widget that GTK destroyed is) but still referenced: its handlers went
    // with the dispose, the instance did not.
    handlers.connect(disposed.get(), "activate", G_CALLBACK(count_activation), &fired);
    g_object_run_dispose(G_OBJECT(disposed.get()));
    g_action_activate(G_ACTION(disposed.get()), nullptr);

    // Alive, its handler disconnected by someone else.
    handlers.connect(alive.get(), "activate", G_CALLBACK(count_activation), &fired);
    g_signal_handlers_disconnect_by_data(alive.get(), &fired);
  }
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(warnings.count, 0);
}
