"""A notification server on the session bus for end-to-end tests: owns
org.freedesktop.Notifications, records every Notify call, and emits ActionInvoked as the
name's owner when a test presses a button. It also records the launcher badge's Update
signals, which travel on the same bus. Listing "inline-reply" among its capabilities, it takes
a reply field on a banner and sends what the user typed as NotificationReplied. Python's
GObject bindings (python3-gi); the bus is served on a GLib context of its own, in a thread of
its own. With answers=False it stands for
a server that hangs: it owns the name and keeps every call, but never answers one."""

import threading

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
BADGE_INTERFACE = "com.canonical.Unity.LauncherEntry"
WAIT = 60

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="NotificationReplied"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class Notification:
    def __init__(self, id, app_name, replaces, icon, title, body, actions, hints, timeout):
        self.id = id
        self.app_name = app_name
        self.replaces = replaces
        self.icon = icon
        self.title = title
        self.body = body
        # [key, label, key, label, ...] as sent; also as pairs for reading.
        self.actions = list(actions)
        self.action_pairs = list(zip(self.actions[0::2], self.actions[1::2]))
        self.hints = hints
        self.timeout = timeout

    def __repr__(self):
        return "Notification(%d, %r, %r, %r)" % (self.id, self.title, self.body, self.actions)


class FakeNotifications:
    def __init__(self, capabilities=("actions", "body"), answers=True):
        self.capabilities = list(capabilities)
        self.answers = answers
        self.held = []  # (method, invocation) of the calls never answered
        self.notifications = []
        self.badge_updates = []  # (sender path, app uri, properties)
        self.cond = threading.Condition()
        self._next_id = 1
        self._ctx = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._ctx, False)
        # Registrations remember the thread-default context they were made under; the
        # thread below runs that context.
        self._ctx.push_thread_default()
        try:
            address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
            self.conn = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            info = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION).interfaces[0]
            self._object = self.conn.register_object(PATH, info, self._on_call, None, None)
            self._badge = self.conn.signal_subscribe(
                None, BADGE_INTERFACE, "Update", None, None, Gio.DBusSignalFlags.NONE,
                self._on_badge, None)
        finally:
            self._ctx.pop_thread_default()
        self._thread = threading.Thread(target=self._loop.run, daemon=True)
        self._thread.start()
        # Only after the object exists: whoever sees the name owned can call it.
        reply = self.conn.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", GLib.Variant("(su)", (NAME, 4)),  # 4: do not queue
            GLib.VariantType.new("(u)"), Gio.DBusCallFlags.NONE, WAIT * 1000, None)
        if reply.unpack()[0] != 1:  # 1: now the primary owner
            raise RuntimeError("could not own " + NAME)

    # On the server's thread.
    def _on_call(self, conn, sender, path, interface, method, params, invocation):
        if not self.answers:
            with self.cond:
                # Kept, so that the call stays unanswered rather than being dropped.
                self.held.append((method, invocation))
                if method == "Notify":
                    self.notifications.append(Notification(self._next_id, *params.unpack()))
                    self._next_id += 1
                self.cond.notify_all()
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "Notify":
            n = Notification(self._next_id, *params.unpack())
            self._next_id += 1
            # The banner is on screen for the test only once its id is on its way to the
            # sender, as a user sees a banner only after the server took it: an action on
            # an id the application has not been told of yet would be ignored.
            invocation.return_value(GLib.Variant("(u)", (n.id,)))
            conn.flush_sync(None)
            with self.cond:
                self.notifications.append(n)
                self.cond.notify_all()
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_badge(self, conn, sender, path, interface, signal, params, data):
        uri, props = params.unpack()
        with self.cond:
            self.badge_updates.append((path, uri, props))
            self.cond.notify_all()

    def wait_for(self, predicate, what, timeout=WAIT):
        """The first true value of predicate(self), re-checked on each Notify or Update."""
        with self.cond:
            value = self.cond.wait_for(lambda: predicate(self), timeout)
            if not value:
                raise AssertionError("gave up waiting for " + what)
            return value

    def all(self):
        with self.cond:
            return list(self.notifications)

    def held_methods(self):
        with self.cond:
            return [method for method, _ in self.held]

    def badges(self):
        with self.cond:
            return list(self.badge_updates)

    def invoke(self, id, action):
        """What the server sends when the user presses `action` on banner `id`."""
        self.conn.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (id, action)))
        self.conn.flush_sync(None)

    def reply(self, id, text):
        """What the server sends when the user types `text` into banner `id`'s reply field."""
        self.conn.emit_signal(None, PATH, NAME, "NotificationReplied", GLib.Variant("(us)", (id, text)))
        self.conn.flush_sync(None)

    def close(self):
        self.conn.signal_unsubscribe(self._badge)
        self.conn.unregister_object(self._object)
        self.conn.close_sync(None)
        self._ctx.invoke_full(GLib.PRIORITY_DEFAULT, lambda: self._loop.quit() or False)
        self._thread.join(WAIT)
