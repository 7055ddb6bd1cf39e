#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_framework.h"
#include "glyph/glyph.h"

namespace {

struct Figures {
  int nonzero = 0, full = 0;
  long sum = 0;
};

Figures figures(const std::vector<std::uint8_t>& rgba) {
  Figures f;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    EXPECT_EQ(rgba[i] | rgba[i + 1] | rgba[i + 2], 0) << "pixel " << i / 4;
    int a = rgba[i + 3];
    f.nonzero += a != 0;
    f.full += a == 255;
    f.sum += a;
  }
  return f;
}

int alpha(const std::vector<std::uint8_t>& rgba, int x, int y) { return rgba[(y * 44 + x) * 4 + 3]; }

TEST(Glyph, EnvelopeAndDotFigures) {
  auto plain = glyph::image(false);
  auto dot = glyph::image(true);
  ASSERT_EQ(plain.size(), 7744u);
  ASSERT_EQ(dot.size(), 7744u);
  auto p = figures(plain), d = figures(dot);
  EXPECT_EQ(p.nonzero, 546);
  EXPECT_EQ(p.full, 356);
  EXPECT_EQ(p.sum, 114314);
  EXPECT_EQ(d.nonzero, 624);
  EXPECT_EQ(d.full, 422);
  EXPECT_EQ(d.sum, 133073);
  EXPECT_EQ(alpha(plain, 22, 24), 255);  // the tip of the flap
  EXPECT_EQ(alpha(plain, 5, 22), 255);   // the left edge
  EXPECT_EQ(alpha(plain, 39, 34), 0);
  EXPECT_EQ(alpha(dot, 39, 34), 255);
}

// A status-bar item on the fake framework; the test thread is the main thread unless a test
// plays a worker.
struct Item {
  Item() {
    auto r = tray::setup(app, [this](const std::string& id) { chosen.push_back(id); });
    EXPECT_TRUE(r);
    item = fw.fake_status_item();
  }
  fakes::FakeFramework fw;
  core::App app{fw};
  std::shared_ptr<fakes::FakeStatusItem> item;
  std::vector<std::string> chosen;
};

TEST(Tray, SetupBuildsTheMenuWithRecordAndLockDisabled) {
  Item t;
  ASSERT_TRUE(t.item);
  EXPECT_EQ(t.item->spec.tooltip, "Velsor Inbox");
  EXPECT_TRUE(t.item->spec.icon.template_image);
  EXPECT_EQ(t.item->spec.icon.rgba, glyph::image(false));
  std::vector<std::string> ids;
  for (auto& e : t.item->spec.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tray-open", "tray-compose", "tray-record", "tray-lock",
                                           "tray-updates", "", "tray-quit"}));
  EXPECT_FALSE(t.item->enabled["tray-record"]);
  EXPECT_FALSE(t.item->enabled["tray-lock"]);
  EXPECT_EQ(t.item->labels["tray-quit"], "Quit Velsor Inbox");
  tray::set_lock_enabled(t.app, true);
  tray::set_record_enabled(t.app, true);
  EXPECT_TRUE(t.item->enabled["tray-lock"]);
  EXPECT_TRUE(t.item->enabled["tray-record"]);
  t.item->spec.on_menu("tray-open");
  EXPECT_EQ(t.chosen, std::vector<std::string>{"tray-open"});
}

// The item fails either when it is created or later, when the framework comes to show it;
// both say so in the one line and leave no handles behind.
TEST(Tray, FailureSaysSoAndLeavesNoHandles) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "failed when shown" : "failed when created");
    fakes::FakeFramework fw;
    if (!later) fw.status_item_error = "no status area";
    core::App app{fw};
    testing::internal::CaptureStderr();
    auto r = tray::setup(app, {});
    EXPECT_EQ(r.has_value(), later);
    if (later) {
      EXPECT_TRUE(app.state<tray::Handles>());
      fw.fail_status_item("main", "no status area");
    } else {
      EXPECT_EQ(r.error(), "no status area");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not create the tray icon: no status area\n");
    EXPECT_FALSE(app.state<tray::Handles>());
    EXPECT_EQ(app.registration_order(), std::vector<std::string>{});
    EXPECT_FALSE(tray::main_item(app));
    // A worker's change finds nothing to do: nothing is posted to the main thread.
    fw.main_loop.set_main_thread(std::thread::id());
    tray::set_recording(app, "0:00");
    EXPECT_EQ(fw.main_loop.pending(), 0u);
  }
}

TEST(Tray, TitleAndTooltipFollowTheTextState) {
  struct Case {
    std::optional<std::string> recording;
    std::int64_t unread;
    std::string tooltip;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {std::nullopt, 3, "Velsor Inbox, 3 unread", "3"},
      {std::nullopt, 0, "Velsor Inbox", std::nullopt},
      {std::nullopt, -4, "Velsor Inbox", std::nullopt},
      {"1:05", 7, "Velsor Inbox, recording 1:05", "\u25CF 1:05"},
  };
  for (const auto& c : cases) {
    auto s = tray::shown({c.recording, c.unread});
    EXPECT_EQ(s.tooltip, c.tooltip);
    EXPECT_EQ(s.title, c.title);
  }
}

TEST(Tray, RecordingSwapsGlyphAndEntryOnceAndTheCountComesBack) {
  Item t;
  tray::show_unread(t.app, 2);
  EXPECT_EQ(t.item->title, "2");
  for (const char* label : {"0:00", "0:01", "0:02"}) {
    tray::set_recording(t.app, label);
    EXPECT_EQ(t.item->title, std::string("\u25CF ") + label);
    EXPECT_EQ(t.item->tooltip, std::string("Velsor Inbox, recording ") + label);
  }
  EXPECT_EQ(t.item->icon_changes, 1);
  EXPECT_EQ(t.item->label_changes, 1);
  EXPECT_EQ(t.item->icon.rgba, glyph::image(true));
  EXPECT_TRUE(t.item->icon.template_image);
  EXPECT_EQ(t.item->labels["tray-record"], "Stop Recording");
  tray::set_recording(t.app, std::nullopt);
  EXPECT_EQ(t.item->title, "2");
  EXPECT_EQ(t.item->tooltip, "Velsor Inbox, 2 unread");
  EXPECT_EQ(t.item->icon.rgba, glyph::image(false));
  EXPECT_EQ(t.item->labels["tray-record"], "Record Meeting\u2026");
  EXPECT_EQ(t.item->icon_changes, 2);
}

// The recording's thread stores each label and goes on while the main thread is busy; the
// item follows when the main thread gets to it, swapping the glyph and the entry once.
TEST(Tray, RecordingLabelsDoNotWaitForTheMainThread) {
  Item t;
  t.fw.main_loop.set_main_thread(std::thread::id());  // the test thread plays the recording's
  for (const char* label : {"0:00", "0:01", "0:02"}) tray::set_recording(t.app, label);
  EXPECT_EQ(t.app.state<tray::Handles>()->text.snapshot().recording, "0:02");
  EXPECT_EQ(t.item->title, std::nullopt);
  EXPECT_EQ(t.item->icon_changes, 0);
  EXPECT_EQ(t.fw.main_loop.pending(), 3u);
  t.fw.main_loop.run_pending();
  EXPECT_EQ(t.item->title, "\u25CF 0:02");
  EXPECT_EQ(t.item->labels["tray-record"], "Stop Recording");
  EXPECT_EQ(t.item->icon_changes, 1);
  EXPECT_EQ(t.item->label_changes, 1);
  // Started and stopped before the main thread looks: the item never leaves its plain look.
  tray::set_recording(t.app, std::nullopt);
  tray::set_recording(t.app, "0:00");
  tray::set_recording(t.app, std::nullopt);
  t.fw.main_loop.run_pending();
  EXPECT_EQ(t.item->title, std::nullopt);
  EXPECT_EQ(t.item->icon.rgba, glyph::image(false));
  EXPECT_EQ(t.item->labels["tray-record"], "Record Meeting\u2026");
  EXPECT_EQ(t.item->icon_changes, 2);
}

// Workers change the count at once and a recording comes and goes meanwhile; whatever order
// the main thread runs their changes in, what it leaves shows the state that was written last.
TEST(Tray, ConcurrentChangesEndOnTheLatestState) {
  Item t;
  t.fw.main_loop.set_main_thread(std::thread::id());  // every change is posted to `loop`
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) t.fw.main_loop.run_pending();
    t.fw.main_loop.run_pending();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 1; i <= 200; ++i) tray::show_unread(t.app, w * 1000 + i);
    });
  workers.emplace_back([&] {
    for (int s = 0; s < 100; ++s) tray::set_recording(t.app, "0:" + std::to_string(10 + s % 50));
    tray::set_recording(t.app, std::nullopt);
  });
  for (auto& w : workers) w.join();
  done = true;
  loop.join();
  auto last = t.app.state<tray::Handles>()->text.snapshot().unread;
  std::lock_guard l(t.item->m);
  EXPECT_EQ(t.item->title, std::to_string(last));
  EXPECT_EQ(t.item->tooltip, "Velsor Inbox, " + std::to_string(last) + " unread");
  EXPECT_EQ(t.item->icon.rgba, glyph::image(false));
  EXPECT_EQ(t.item->labels["tray-record"], "Record Meeting\u2026");
  EXPECT_EQ(t.item->icon_changes % 2, 0);
}

}  // namespace
