"""The window-geometry store: the first start has the entry's size and minimum; a changed size
and position are written to ".window-state.json" and come back at the next start, and so do
maximized and full screen (as the requests they are without a window manager)."""

import json
import os

import harness
from harness import AppTest, page, wait_until

STATE = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "example.velsor.inbox",
                     ".window-state.json")


def saved():
    try:
        with open(STATE) as f:
            return json.load(f).get("main")
    except (OSError, ValueError):
        return None


def position(screen, window):
    pos = window.translate_coords(screen.root, 0, 0)
    return -pos.x, -pos.y


class WindowStateTest(AppTest):
    def setUp(self):
        super().setUp()
        self.service.page("/", page(""))
        if os.path.exists(STATE):
            os.remove(STATE)

    def test_size_and_position_come_back(self):
        app = self.start()
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        self.assertEqual(screen.size(window), (1280, 820))
        hints = window.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height), (760, 520))

        window.configure(x=70, y=40, width=1000, height=700)
        screen.d.flush()
        want = {"width": 1000, "height": 700, "x": 70, "y": 40, "maximized": False,
                "fullscreen": False}
        wait_until(lambda: saved() == want, "the new geometry saved")
        app.stop()

        app = self.start()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        self.assertEqual(screen.size(window), (1000, 700))
        self.assertEqual(position(screen, window), (70, 40))

    def test_maximized_and_full_screen_are_asked_for(self):
        os.makedirs(os.path.dirname(STATE), exist_ok=True)
        with open(STATE, "w") as f:
            json.dump({"main": {"width": 900, "height": 600, "x": 20, "y": 10, "maximized": True,
                                "fullscreen": True, "visible": False}}, f)
        app = self.start()
        screen = self.screen()
        window = screen.main_window(app)
        # The saved state never decides visibility.
        wait_until(lambda: screen.viewable(window), "the window shown")
        self.assertEqual(screen.size(window), (900, 600))
        net_state = window.get_full_property(screen.d.intern_atom("_NET_WM_STATE"),
                                             screen.X.AnyPropertyType)
        names = {screen.d.get_atom_name(a) for a in (net_state.value if net_state else [])}
        self.assertLessEqual({"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
                              "_NET_WM_STATE_FULLSCREEN"}, names)


if __name__ == "__main__":
    harness.main()
