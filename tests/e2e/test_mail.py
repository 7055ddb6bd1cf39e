"""The mail watch of the real binary: the poll thread asks the fake service as the signed-in
user, new mail and chat become banners on a fake notification server (one that takes a reply
field), the mail banner's six buttons and its quick reply act against the service, the locked
app masks banners and refuses Trash, and the unread count reaches the launcher badge.

The poll thread runs on the real clock: its first pass comes 20 s after start and the next ones
60 s apart. The page never sends a heartbeat, so the first pass primes and the later ones
announce; the waits below are bounds for those passes, not timings."""

import json
import os

import harness
from fake_notifications import FakeNotifications
from harness import AppTest, Response, page

SID = "e2e-session-7f3a"
UA = "VelsorInbox-Desktop/1.0.9"
FIRST_PASS = 20 + 60  # seconds from start, with room for a slow start
NEXT_PASS = 60 + 60

OLD = {"account": "me@example.test", "id": "m1", "threadId": "t1", "from": "Old Sender",
       "subject": "Seen at start", "split": "Important", "act": "tok-old"}
NEW = {"account": "me@example.test", "id": "m2", "threadId": "t2", "from": "Rosa Ibarra",
       "subject": "Budget <draft> & notes", "snippet": "Numbers for Q3 attached",
       "split": "Important", "act": "tok-archive-m2", "rep": "tok-reply-m2", "tr": "tok-trash-m2",
       "badge": True}
NEWER = {"account": "me@example.test", "id": "m3", "threadId": "t3", "from": "Private Sender",
         "subject": "Not for the lock screen", "split": "Important", "act": "tok-archive-m3"}


def conversation(last_at):
    return {"id": "c1", "kind": "dm", "state": "open", "unread": 1, "muted": False,
            "lastAt": last_at, "peer": {"name": "Ana"}}


def mail_poll():
    """The service's mail poll: OLD on the first pass, then NEW too, then NEWER too."""
    polls = []

    def mail(request):
        polls.append(request)
        items = [OLD, NEW, NEWER][:min(len(polls), 3)]
        return Response(json.dumps({"now": min(len(polls), 3) * 1000, "items": items,
                                    "preview": True}))
    return mail


# Comes with the session cookie; reports the page's count to the app, and every native event
# it hears (those queued before it was ready too); locks the app once the service says so.
MAIL_PAGE = page(r"""
<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
(async function () {
  var queued = await call('native_ready');
  (queued.value || []).forEach(function (e) { report('event', e); });
  await report('unread', await call('set_unread', {count: 5}));
  await served('/go-lock');
  await call('lock_configure', {enabled: true, minutes: 60});
  await report('locked', await call('lock_now'));
})();
</script>
""")

RICH_ACTIONS = [("inline-reply", "Quick Reply"), ("velsor.replyopen", "Reply"),
                ("velsor.forward", "Forward"), ("velsor.archive", "Mark Done"),
                ("velsor.remind", "Remind Me"), ("velsor.trash", "Trash"), ("default", "")]


class MailTest(AppTest):
    def setUp(self):
        super().setUp()
        self.banners = FakeNotifications(["actions", "body", "inline-reply"])
        self.addCleanup(self.banners.close)
        # Switching the lock on asks the owner, whom the test authenticator confirms.
        os.environ["VELSOR_TEST_AUTHENTICATOR"] = "accept"
        self.addCleanup(os.environ.pop, "VELSOR_TEST_AUTHENTICATOR", None)

    def serve(self):
        chats = []

        def chat(request):
            chats.append(request)
            return Response(json.dumps({"conversations": [conversation(min(len(chats), 2) * 1000)]}))

        actions = []

        def action(request):
            actions.append(request)
            if len(actions) == 1:
                return Response(b"", 204)
            return Response(json.dumps({"error": "That thread is gone."}), 400)

        self.service.page("/", Response(MAIL_PAGE, ctype="text/html; charset=utf-8", headers=[
            ("Set-Cookie", "ardel_sid=%s; Path=/; Secure; HttpOnly; SameSite=Lax" % SID)]))
        self.service.page("/api/native/poll", mail_poll())
        self.service.page("/api/chat/conversations", chat)
        self.service.page("/api/notify/action", action)
        self.service.page("/api/notify/reply", Response(b"{}"))
        self.service.page("/api/notify/trash", Response(b"{}"))

    def assert_as_signed_in_user(self, request):
        self.assertEqual(request.headers.get("Cookie"), "ardel_sid=" + SID, request.url)
        self.assertEqual(request.headers.get("User-Agent"), UA, request.url)

    def test_new_mail_becomes_a_banner_that_acts_on_the_service(self):
        self.serve()
        app = self.start()

        # The page's count reaches the badge.
        self.assertEqual(self.service.report("unread")["data"]["text"], "null")
        path, uri, _ = self.banners.wait_for(
            lambda b: [u for u in b.badges() if u[2] == {"count": 5, "count-visible": True}],
            "the badge at 5")[0]
        self.assertEqual(uri, "application://example.velsor.inbox.desktop")
        self.assertEqual(path, "/example/velsor/inbox/launcher")

        # First pass: everything is only remembered.
        first = self.service.received("GET", "/api/native/poll", 1, FIRST_PASS)[0]
        self.assertEqual(first.query, "")
        self.assert_as_signed_in_user(first)
        self.assert_as_signed_in_user(
            self.service.received("GET", "/api/chat/conversations", 1)[0])

        # Second pass: the chat message and the one new mail item are announced.
        second = self.service.received("GET", "/api/native/poll", 2, NEXT_PASS)[1]
        self.assertEqual(second.query, "since=1000")
        mail = self.banners.wait_for(
            lambda b: [n for n in b.all() if n.title == NEW["from"]], "the mail banner")
        self.assertEqual(len(mail), 1, self.banners.all())
        mail = mail[0]
        self.assertEqual(mail.body, NEW["subject"] + "\n" + NEW["snippet"])
        # The six buttons, the quick reply as the server's reply field.
        self.assertEqual(mail.action_pairs, RICH_ACTIONS)
        self.assertEqual(mail.hints.get("x-kde-reply-placeholder-text"), "Reply")
        self.assertEqual(mail.hints.get("x-kde-reply-submit-button-text"), "Send")
        self.assertEqual(mail.hints.get("desktop-entry"), "example.velsor.inbox")
        self.assertEqual(mail.replaces, 0)

        chat = [n for n in self.banners.all() if n.title == "Ana"]
        self.assertEqual(len(chat), 1, self.banners.all())
        self.assertEqual(chat[0].body, "New chat message")
        self.assertEqual(chat[0].action_pairs, [("default", "")])
        self.assertEqual(len(self.banners.all()), 2, self.banners.all())

        # The page's 5, the chat conversation and the mail item.
        self.banners.wait_for(lambda b: b.badges()[-1][2] == {"count": 7, "count-visible": True},
                              "the badge at 7")

        # "Mark Done": the mark-done request as the signed-in user; success posts nothing.
        self.banners.invoke(mail.id, "velsor.archive")
        done = self.service.received("POST", "/api/notify/action", 1)[0]
        self.assertEqual(done.body, b'{"token":"tok-archive-m2"}')
        self.assertEqual(done.headers.get("Content-Type"), "application/json")
        self.assert_as_signed_in_user(done)

        # Refused the second time: the service's own words as a banner.
        self.banners.invoke(mail.id, "velsor.archive")
        refusal = self.banners.wait_for(
            lambda b: [n for n in b.all() if n.body == "That thread is gone."], "the refusal")
        self.assertEqual(refusal[0].title, "Velsor Inbox")
        self.assertEqual(len(self.service.received("POST", "/api/notify/action", 2)), 2)

        # A quick reply: the trimmed text goes to the service with the reply token.
        self.banners.reply(mail.id, "  Sounds good \n")
        sent = self.service.received("POST", "/api/notify/reply", 1)[0]
        self.assertEqual(json.loads(sent.body), {"text": "Sounds good", "token": "tok-reply-m2"})
        self.assert_as_signed_in_user(sent)
        confirmed = self.banners.wait_for(
            lambda b: [n for n in b.all() if n.title == "Reply sent"], "the reply's banner")
        self.assertEqual(confirmed[0].body, "Your reply is on its way.")

        # "Reply": the page is told to open the thread for a reply.
        self.banners.invoke(mail.id, "velsor.replyopen")
        opened = harness.wait_until(
            lambda: [r["data"] for r in self.service.all_reports("event")
                     if r["data"].get("type") == "open"], "the open event")
        self.assertEqual(opened, [{"account": NEW["account"], "mode": "reply",
                                   "threadId": NEW["threadId"], "type": "open"}])

        # Locked: Trash is refused with a banner that says why, and nothing reaches the service.
        self.service.page("/go-lock", "go")
        self.assertEqual(self.service.report("locked")["data"]["text"], "null")
        self.banners.invoke(mail.id, "velsor.trash")
        refused = self.banners.wait_for(
            lambda b: [n for n in b.all() if n.body == "Unlock Velsor Inbox to move it to Trash."],
            "the refusal of Trash")
        self.assertEqual(refused[0].title, "Velsor Inbox")

        # The next new mail while locked: a masked banner without buttons.
        self.service.received("GET", "/api/native/poll", 3, NEXT_PASS)
        masked = self.banners.wait_for(
            lambda b: [n for n in b.all() if n.body == "You have a new notification"],
            "the masked banner")
        self.assertEqual(masked[0].title, "Velsor Inbox")
        self.assertEqual(masked[0].action_pairs, [("default", "")])
        self.assertFalse([n for n in self.banners.all() if NEWER["from"] in n.title
                          or NEWER["subject"] in n.body])
        self.assertFalse([r for r in self.service.log if r.path == "/api/notify/trash"])
        self.assertTrue(app.alive())


if __name__ == "__main__":
    harness.main()
