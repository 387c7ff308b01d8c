#!/usr/bin/python3
"""The accessibility bus of a session, as another session's programs look for it: on the session
bus this runs on, the name org.a11y.Bus, whose GetAddress answers the address given (the
desktop's own accessibility bus) and whose status says that accessibility is on. A program of
this session then shows itself where the desktop's registry lists it, and stays there after this
bus ended. Prints "ready" once it owns the name; ends with its bus.

usage: accessibility_relay.py ADDRESS
"""
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACES = """<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="readwrite"/>
    <property name="ScreenReaderEnabled" type="b" access="readwrite"/>
  </interface>
</node>"""


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    address = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus_interface, status = Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces

    def call(connection, sender, path, interface, method, parameters, invocation):
        invocation.return_value(GLib.Variant("(s)", (address,)))

    def get(connection, sender, path, interface, name):
        return GLib.Variant("b", name == "IsEnabled")

    bus.register_object("/org/a11y/bus", bus_interface, call, None, None)
    bus.register_object("/org/a11y/bus", status, None, get, None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", ("org.a11y.Bus", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
    print("ready", flush=True)
    # The bus's end ends this program (the connection exits on close).
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
