#!/usr/bin/python3
"""Stand-ins for the desktop services the program talks to on the session bus: a
StatusNotifierWatcher that records the tray items registering with it, and the settings portal
with a colour scheme the test can change (org.orvel.Test.SetColorScheme).

Prints "READY" once both names are owned and "ITEM <sender> <path>" for each registered item."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>"""

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.orvel.Test">
    <method name="SetColorScheme"><arg type="u" direction="in"/></method>
  </interface>
</node>"""

items = []
scheme = [int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 2]
owned = set()


def say(line):
    print(line, flush=True)


def watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # Items register by object path (then the sender is the bus name) or by bus name.
        if service.startswith("/"):
            name, obj = sender, service
        else:
            name, obj = service, "/StatusNotifierItem"
        items.append(name + obj)
        say("ITEM %s %s" % (name, obj))
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + obj,)))
    invocation.return_value(None)


def watcher_prop(conn, sender, path, iface, prop):
    return {
        "RegisteredStatusNotifierItems": GLib.Variant("as", items),
        "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
        "ProtocolVersion": GLib.Variant("i", 0),
    }[prop]


def portal_call(conn, sender, path, iface, method, params, invocation):
    if method == "Read":
        namespace, key = params.unpack()
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "not found")
            return
        # The portal's Read answers a variant holding the variant of the value.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme[0])),)))
    elif method == "SetColorScheme":
        scheme[0] = params.unpack()[0]
        conn.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                         "SettingChanged",
                         GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                GLib.Variant("u", scheme[0]))))
        invocation.return_value(None)


def portal_prop(conn, sender, path, iface, prop):
    return GLib.Variant("u", 1)


def on_bus(conn, name):
    watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", watcher, watcher_call, watcher_prop, None)
    for iface in Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces:
        conn.register_object("/org/freedesktop/portal/desktop", iface, portal_call, portal_prop, None)


def on_name(conn, name):
    owned.add(name)
    if len(owned) == len(names):
        say("READY")


def on_lost(conn, name):
    say("LOST " + name)
    loop.quit()


loop = GLib.MainLoop()
first = [True]
# "none" as the scheme: a desktop without the settings portal.
names = ["org.kde.StatusNotifierWatcher"]
if sys.argv[1:] != ["none"]:
    names.append("org.freedesktop.portal.Desktop")
for bus_name in names:
    Gio.bus_own_name(Gio.BusType.SESSION, bus_name, Gio.BusNameOwnerFlags.NONE,
                     on_bus if first[0] else None, on_name, on_lost)
    first[0] = False
loop.run()
