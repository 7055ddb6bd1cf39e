"""The service cannot be reached when the application starts: the window shows the
application's own page, and reaches the service by itself once it answers."""

import harness
from harness import AppTest, FakeService, page, wait_until

BLUE = (0x3B, 0x82, 0xF6)  # the page's "Try again" button


class OfflineTest(AppTest):
    @classmethod
    def setUpClass(cls):
        harness.install_fake_browser()
        cls.service = None  # nothing listens on the service's port yet

    @classmethod
    def tearDownClass(cls):
        if cls.service:
            cls.service.close()

    def setUp(self):
        pass

    def test_our_page_then_the_service_by_itself(self):
        app = self.start()
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        wait_until(lambda: screen.count_colour(window, BLUE) > 100, "the application's page")

        type(self).service = FakeService()
        self.service.page("/", page("<script>report('loaded', {href: location.href})</script>"))
        r = self.service.report("loaded")
        self.assertEqual(r["data"]["href"], harness.ORIGIN + "/")
        wait_until(lambda: screen.count_colour(window, BLUE) == 0, "our page replaced")


if __name__ == "__main__":
    harness.main()
