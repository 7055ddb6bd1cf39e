"""One instance per session: a later launch ends at once and brings the running window back;
closing the window hides it and the application lives on; opening the application again
while it runs (its activation on the session bus) shows a hidden window."""

import subprocess

import harness
from harness import AppTest, launch_again, page, wait_until

START = page("<script>call('native_ready').then(function (a) { report('loaded', a); });</script>")


class WindowLifeTest(AppTest):
    def test_second_launch_and_close(self):
        self.service.page("/", START)
        app = self.start()
        self.assertTrue(self.service.report("loaded")["data"]["ok"])
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")

        # Its arguments, links among them, change nothing here yet.
        status, out = launch_again(["velsorinbox://auth?code=x", "mailto:a@example.com", "--x"])
        self.assertEqual(status, 0, out)
        self.assertTrue(app.alive())
        self.assertEqual(screen.windows_of(app.proc.pid), [window])
        self.assertEqual(harness.browser_log(), [])

        # Closing hides the window; the process stays.
        screen.close(window)
        wait_until(lambda: not screen.viewable(window), "the window hidden")
        self.assertTrue(app.alive())

        # Opened again through the session bus, as a desktop launcher does: shown again.
        activate = ["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
                    "--object-path", "/example/velsor/inbox",
                    "--method", "org.freedesktop.Application.Activate", "{}"]
        subprocess.run(activate, check=True, capture_output=True, timeout=harness.WAIT)
        wait_until(lambda: screen.viewable(window), "the window shown on activation")
        # While it is shown, that changes nothing: not even once the application has handled
        # an X event sent after it, by when a wrong hide would have reached the X server.
        subprocess.run(activate, check=True, capture_output=True, timeout=harness.WAIT)
        screen.round_trip(window)
        self.assertTrue(screen.viewable(window))

        screen.close(window)
        wait_until(lambda: not screen.viewable(window), "the window hidden again")
        # Launching again shows it once more.
        status, out = launch_again()
        self.assertEqual(status, 0, out)
        wait_until(lambda: screen.viewable(window), "the window shown again")
        self.assertTrue(app.alive())
        self.assertEqual(screen.windows_of(app.proc.pid), [window])


if __name__ == "__main__":
    harness.main()
