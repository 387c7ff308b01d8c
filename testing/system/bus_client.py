#!/usr/bin/python3
"""A client program of the suite's bus servers, as a script of a user's own would be: one
connection to the session bus, calls read from stdin as JSON lines and answered on stdout in the
same order.

A call:   {"dest": NAME, "path": PATH, "interface": IFACE, "method": M, "signature": "(is)",
           "args": [...]}                 byte arrays ("ay") travel as {"bytes": BASE64}
An answer: {"ok": [out arguments]}  or  {"error": "name: message"}

No time-out on the calls: a call that shows the user a window waits for the user.
"""
import base64
import json
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NO_TIMEOUT = 0x7fffffff


def single_types(signature):
    """The argument types of a "(...)" signature of basic types and byte arrays."""
    inner, out, i = signature.strip("()"), [], 0
    while i < len(inner):
        step = 2 if inner[i] == "a" else 1
        out.append(inner[i:i + step])
        i += step
    return out


def to_variant_args(signature, args):
    values = []
    for kind, value in zip(single_types(signature), args):
        if isinstance(value, dict) and "bytes" in value:
            value = base64.b64decode(value["bytes"])
        values.append(GLib.Variant(kind, value))
    return GLib.Variant.new_tuple(*values)


def from_variant(value):
    if value.get_type_string() == "ay":
        return {"bytes": base64.b64encode(bytes(value.get_data_as_bytes().get_data())).decode()}
    return value.unpack()


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    for line in sys.stdin:
        if not line.strip():
            continue
        call = json.loads(line)
        try:
            params = to_variant_args(call.get("signature", "()"), call.get("args", [])) if call.get("args") else None
            reply = bus.call_sync(call["dest"], call["path"], call["interface"], call["method"], params, None,
                                  Gio.DBusCallFlags.NONE, NO_TIMEOUT, None)
            answer = {"ok": [from_variant(reply.get_child_value(i)) for i in range(reply.n_children())]}
        except GLib.Error as e:
            answer = {"error": f"{Gio.DBusError.get_remote_error(e) or e.domain}: {e.message}"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
