"""The window as the desktop sees it: its class is the desktop entry's StartupWMClass, and its
icon is the installed one in every size the theme has, or the one compiled in when none is
installed. The About box shows the same icon either way."""

import os
import subprocess

import harness
from harness import AppTest, page, wait_until

ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "manifest",
                     "example.velsor.inbox.desktop")
PREFIX = os.path.join(harness.TMP, "prefix")
# The icon's blue, away from the white of the envelope and the dialog.
ICON_BLUE = (0x3b, 0x82, 0xf6)
START = page("<script>call('native_ready').then(function () { report('loaded', {}); });</script>")


def entry_key(key):
    with open(ENTRY) as f:
        for line in f:
            if line.startswith(key + "="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def icon_sizes(screen, window):
    """The sizes in the window's _NET_WM_ICON, a list of width, height, pixels, ..."""
    prop = window.get_full_property(screen.d.intern_atom("_NET_WM_ICON"),
                                    screen.X.AnyPropertyType)
    values = list(prop.value) if prop else []
    sizes = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        sizes.append((w, h))
        values = values[2 + w * h:]
    return sorted(sizes)


def open_about():
    """The menu's "About Velsor Inbox", as the menu bar's action sends it."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
                    "--object-path", "/example/velsor/inbox",
                    "--method", "org.gtk.Actions.Activate", "standard", "[<'about'>]", "{}"],
                   check=True, capture_output=True, timeout=harness.WAIT)


class DesktopEntryTest(AppTest):
    def shown_window(self, env_dirs):
        os.environ["XDG_DATA_DIRS"] = env_dirs
        self.service.page("/", START)
        app = self.start()
        self.service.report("loaded")
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        return screen, window, app

    def assert_about_shows_the_icon(self, screen, app):
        open_about()
        about = wait_until(lambda: screen.windows_of(app.proc.pid, "About Velsor Inbox"),
                           "the About box")[0]
        wait_until(lambda: screen.viewable(about), "the About box shown")
        # The logo is drawn once the box is on screen; a missing image has none of the blue.
        wait_until(lambda: screen.count_colour(about, ICON_BLUE) > 100,
                   "the application's icon in the About box")

    def test_class_and_compiled_in_icon_without_an_install(self):
        screen, window, app = self.shown_window("/usr/share")
        cls = entry_key("StartupWMClass")
        self.assertEqual(window.get_wm_class(), (cls, cls))
        self.assertEqual(icon_sizes(screen, window), [(32, 32)])
        self.assert_about_shows_the_icon(screen, app)

    def test_installed_icon_in_every_size(self):
        build = os.path.dirname(harness.BIN)
        subprocess.run(["cmake", "--install", build, "--prefix", PREFIX], check=True,
                       stdout=subprocess.DEVNULL, timeout=harness.WAIT)
        screen, window, app = self.shown_window(os.path.join(PREFIX, "share") + ":/usr/share")
        # The theme's icon takes over once the window is up. GDK leaves out the sizes that no
        # longer fit in one X property: the 512 one.
        sizes = [(32, 32), (128, 128), (256, 256)]
        wait_until(lambda: icon_sizes(screen, window) == sizes, "the installed icon")
        self.assert_about_shows_the_icon(screen, app)


if __name__ == "__main__":
    harness.main()
