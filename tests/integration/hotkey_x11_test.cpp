// The New Message hot key on a real X server: a key that the keyboard's layout cannot press as
// written, or that another client holds, is refused saying which, and the default is grabbed in
// its place and fires. Each layout needs a process whose GDK has read it from the start, so the
// outer test sets the layout on a private Xvfb and runs this binary again on it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/app.h"
#include "fakes/child_process.h"
#include "fakes/fake_framework.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"
#include "integration/x_server.h"
#include "menu/menu.h"
#include "platform/linux/shell_ui.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Set in the runs on the private display: the keyboard layout it was given.
constexpr const char* LAYOUT = "VELSOR_HOTKEY_LAYOUT";

const char* layout() { return std::getenv(LAYOUT); }

// Waits for a child with a limit, past which it ends it; its exit status, or -1 when it did
// not end normally.
int exit_status(pid_t pid, const std::string& what, std::chrono::milliseconds limit) {
  int status = 0;
  try {
    fakes::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, what, limit);
  } catch (const fakes::AwaitTimedOut&) {
    fakes::stop(pid, SIGKILL);
    throw;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> environment_on(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("GDK_BACKEND=") || v.starts_with(LAYOUT))
      continue;
    env.emplace_back(v);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("GDK_BACKEND=x11");
  return env;
}

int run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& what,
        std::chrono::milliseconds limit = fakes::AWAIT_LIMIT) {
  return exit_status(fakes::start({.argv = std::move(argv), .env = std::move(env)}), what, limit);
}

TEST(HotkeyX11, RefusedKeysLeaveTheDefaultOnEachLayout) {
  if (layout()) GTEST_SKIP() << "the outer run";
  auto server = XServer::start();
  if (!server) GTEST_SKIP() << "Xvfb did not start";
  for (const char* l : {"us", "de", "fr"}) {
    SCOPED_TRACE(l);
    auto env = environment_on(server->display);
    ASSERT_EQ(run({"setxkbmap", l}, env, std::string("setxkbmap ") + l), 0);
    env.push_back(std::string(LAYOUT) + "=" + l);
    EXPECT_EQ(run({fs::read_symlink("/proc/self/exe"), "--gtest_filter=HotkeyOnDisplay.*"}, env,
                  std::string("the hot-key tests on the layout ") + l,
                  // Longer than any wait of theirs, so that they say what they waited for.
                  4 * fakes::AWAIT_LIMIT),
              0);
  }
}

// The fake framework with the real grab in place of its own, as the Linux framework makes it
// once the window is up.
struct GrabbingFramework : fakes::FakeFramework {
  std::expected<void, std::string> register_hotkey(const platform::Hotkey& key,
                                                   platform::HotkeyRefused refused) override {
    registered_hotkeys.push_back(key);
    // A grab outlives the test that made it: it lasts as long as the process.
    auto r = linux_adapters::bind_hotkey(key, [pressed = pressed](std::string shortcut) {
      pressed->push_back(std::move(shortcut));
    });
    if (!r) refused(r.error());
    return {};
  }
  std::shared_ptr<std::vector<std::string>> pressed = std::make_shared<std::vector<std::string>>();
};

struct HotkeyOnDisplay : ::testing::Test {
  void SetUp() override {
    if (!layout()) GTEST_SKIP() << "runs on the outer test's display only";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display at " << std::getenv("DISPLAY");
    fw.fake_paths.dir = dir.path();
  }

  // Registers the New Message hot key that desktop.json names; what it wrote on stderr.
  std::string register_configured(const std::string& text) {
    std::ofstream(dir.path() / "desktop.json") << R"({"newMessageHotkey":")" << text << R"("})";
    testing::internal::CaptureStderr();
    menu::register_new_message_hotkey(app);
    return testing::internal::GetCapturedStderr();
  }

  // Presses the keys as a user would, and lets the main loop see them.
  void press_default() {
    ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+super+n"}, environment_on(std::getenv("DISPLAY")),
                  "xdotool"),
              0);
    fakes::wait_until(
        [&] {
          g_main_context_iteration(nullptr, FALSE);
          return !fw.pressed->empty();
        },
        "the default hot key's press");
    EXPECT_EQ(*fw.pressed, std::vector<std::string>{"<Control><Alt><Super>n"});
  }

  fakes::TempDir dir;
  GrabbingFramework fw;
  core::App app{fw};
  const platform::Hotkey fallback{true, true, false, true, "n"};
};

TEST_F(HotkeyOnDisplay, AKeyAnotherProgramHoldsGivesWayToTheDefault) {
  if (std::string(layout()) != "us") GTEST_SKIP() << "one layout is enough";
  // Another client, on a connection of its own, holds Control+Alt+M.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  KeyCode m = XKeysymToKeycode(other, XStringToKeysym("m"));
  XGrabKey(other, m, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  auto err = register_configured("Control+Alt+M");
  EXPECT_NE(err.find("could not register the New Message hotkey: <Control><Alt>m: another "
                     "program holds this key; using Control+Alt+Super+N\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(fw.registered_hotkeys,
            (std::vector<platform::Hotkey>{{true, true, false, false, "m"}, fallback}));
  press_default();
  XCloseDisplay(other);
}

TEST_F(HotkeyOnDisplay, KeysTheLayoutCannotPressAreRefusedSayingWhy) {
  struct Case {
    const char* layout;
    const char* key;
    const char* why;
  };
  const Case cases[] = {
      {"de", "Control+/", "<Control>slash: this keyboard layout types \"/\" only with Shift"},
      {"de", "Control+;", "<Control>semicolon: this keyboard layout types \";\" only with Shift"},
      {"de", "Control+=", "<Control>equal: this keyboard layout types \"=\" only with Shift"},
      {"de", "Control+[", "<Control>bracketleft: this keyboard layout types \"[\" only with AltGr"},
      // A dead key there: it types nothing by itself.
      {"de", "Control+`", "<Control>grave: this keyboard layout has no key for \"`\""},
      {"fr", "Control+/", "<Control>slash: this keyboard layout types \"/\" only with Shift"},
      {"fr", "Control+1", "<Control>1: this keyboard layout types \"1\" only with Shift"},
      // What the layout types without Shift is grabbed.
      {"us", "Control+/", nullptr},
      {"de", "Control+Alt+M", nullptr},
      {"fr", "Control+Alt+Q", nullptr},
  };
  for (const auto& c : cases) {
    if (std::string(layout()) != c.layout) continue;
    SCOPED_TRACE(c.key);
    auto key = menu::parse_hotkey(c.key);
    ASSERT_TRUE(key);
    auto grabbed = linux_adapters::bind_hotkey(*key, [](std::string) {});
    if (!c.why) {
      EXPECT_TRUE(grabbed) << grabbed.error();
    } else {
      ASSERT_FALSE(grabbed);
      EXPECT_EQ(grabbed.error(), c.why);
    }
  }
}

TEST_F(HotkeyOnDisplay, ACharacterThatNeedsShiftGivesWayToTheDefault) {
  if (std::string(layout()) == "us") GTEST_SKIP() << "\"/\" needs no Shift there";
  auto err = register_configured("Control+/");
  EXPECT_EQ(err,
            "could not register the New Message hotkey: <Control>slash: this keyboard layout "
            "types \"/\" only with Shift; using Control+Alt+Super+N\n");
  press_default();
}

}  // namespace
