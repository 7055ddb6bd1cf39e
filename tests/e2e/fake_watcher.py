"""A StatusNotifierWatcher on the session bus for end-to-end tests: owns
org.kde.StatusNotifierWatcher, says a host is there, and records every item that registers.
Served on a GLib context of its own, in a thread of its own, as fake_notifications is."""

import threading

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
WAIT = 60

INTROSPECTION = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class FakeWatcher:
    def __init__(self):
        self.items = []  # (bus name, object path)
        self.cond = threading.Condition()
        self._ctx = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._ctx, False)
        self._ctx.push_thread_default()
        try:
            address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
            self.conn = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            info = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION).interfaces[0]
            self._object = self.conn.register_object(
                PATH, info, self._on_call, self._on_get, None)
        finally:
            self._ctx.pop_thread_default()
        self._thread = threading.Thread(target=self._loop.run, daemon=True)
        self._thread.start()
        reply = self.conn.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", GLib.Variant("(su)", (NAME, 4)),
            GLib.VariantType.new("(u)"), Gio.DBusCallFlags.NONE, WAIT * 1000, None)
        if reply.unpack()[0] != 1:
            raise RuntimeError("could not own " + NAME)

    def _on_call(self, conn, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An item names its object path, or its bus name with the protocol's path.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            invocation.return_value(None)
            conn.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_get(self, conn, sender, path, interface, prop):
        with self.cond:
            items = [name + p for name, p in self.items]
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[prop]

    def item(self, timeout=WAIT):
        """The first item that registered."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.items, timeout):
                raise AssertionError("gave up waiting for a status item")
            return self.items[0]

    def properties(self, item):
        """Every property of the item, as Python values."""
        name, path = item
        reply = self.conn.call_sync(
            name, path, "org.freedesktop.DBus.Properties", "GetAll",
            GLib.Variant("(s)", (ITEM_INTERFACE,)), GLib.VariantType.new("(a{sv})"),
            Gio.DBusCallFlags.NONE, WAIT * 1000, None)
        return reply.unpack()[0]

    def menu_entries(self, item):
        """The item's menu as a host reads it over com.canonical.dbusmenu: (id, label, enabled)
        of each entry that has a label, in order."""
        name, _ = item
        menu = self.properties(item)["Menu"]
        reply = self.conn.call_sync(
            name, menu, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, WAIT * 1000, None)
        _, (_, _, children) = reply.unpack()
        entries = []
        for child in children:
            id, props, _ = child
            if "label" in props:
                entries.append((id, props["label"], props.get("enabled", True)))
        return entries

    def click(self, item, entry_id):
        """What a host sends when the user chooses an entry of the item's menu."""
        name, _ = item
        menu = self.properties(item)["Menu"]
        self.conn.call_sync(
            name, menu, "com.canonical.dbusmenu", "Event",
            GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)),
            None, Gio.DBusCallFlags.NONE, WAIT * 1000, None)

    def close(self):
        self.conn.unregister_object(self._object)
        self.conn.close_sync(None)
        self._ctx.invoke_full(GLib.PRIORITY_DEFAULT, lambda: self._loop.quit() or False)
        self._thread.join(WAIT)
