#!/usr/bin/python3
"""activatable.py SERVICES_FOLDER BUS_NAME...

The bus's own reading of activation files: a private dbus-daemon whose one service folder is
SERVICES_FOLDER must list each BUS_NAME as activatable and start its program, which takes the
name. The programs inherit this process's environment. Prints each failure; exit status 1 then."""
import os
import signal
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib


def main(folder, names):
    problems = []
    work = tempfile.mkdtemp(prefix="lumadex-activatable-")
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write("<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                "<servicedir>%s</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>" % (GLib.markup_escape_text(work),
                                                               GLib.markup_escape_text(folder)))
    log = os.path.join(work, "bus.log")
    r, w = os.pipe()
    with open(log, "wb") as output:
        # The programs it starts write here too.
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=%d" % w],
                               pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                               start_new_session=True)
    os.close(w)
    with os.fdopen(r) as f:
        address = f.readline().strip()
    try:
        connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)

        def call(method, arguments=None):
            return connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, arguments, None, Gio.DBusCallFlags.NONE, 60000).unpack()

        listed = call("ListActivatableNames")[0]
        for name in names:
            if name not in listed:
                problems.append(f"{name}: not listed by the bus")
                continue
            try:
                call("StartServiceByName", GLib.Variant("(su)", (name, 0)))
            except GLib.Error as e:
                problems.append(f"{name}: not started: {e.message}")
    finally:
        # The programs the bus started are in its process group.
        os.killpg(bus.pid, signal.SIGTERM)
        bus.wait()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                os.killpg(bus.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            os.killpg(bus.pid, signal.SIGKILL)
            problems.append("a started program did not end on SIGTERM")
        if problems:
            with open(log, errors="replace") as f:
                problems.append("the bus and its programs said:\n" + f.read())
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    print("\n".join(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
