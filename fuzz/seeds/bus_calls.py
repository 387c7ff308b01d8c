#!/usr/bin/env python3
"""Writes seeds of the bus targets in the form fuzz/BusCalls.h reads.

bus_calls.py INTERFACE_FILE INTERFACE_NAME OUT_FOLDER < seeds.json

seeds.json maps a seed's file name to its calls, each [method, flags, argument...] with one
argument for each in-argument of the method: a number (i, u), a text (s, ay), a list (as, ai), or
{"file": path} for the bytes of a file.
"""
import json
import os
import struct
import sys
import xml.etree.ElementTree as ET


def methods(path, name):
    found = []
    for interface in ET.parse(path).getroot().iter("interface"):
        if interface.get("name") != name:
            continue
        for method in interface.iter("method"):
            found.append((method.get("name"),
                          [a.get("type") for a in method.iter("arg") if a.get("direction", "in") == "in"]))
    if not found:
        sys.exit(f"no interface {name} in {path}")
    return found


def data(value):
    if isinstance(value, dict):
        with open(value["file"], "rb") as f:
            return f.read()
    return value.encode() if isinstance(value, str) else bytes(value)


def argument(kind, value):
    if kind in ("i", "u"):
        return struct.pack("<I", value & 0xFFFFFFFF)
    if kind in ("s", "ay"):
        raw = data(value)
        if len(raw) > 0xFFFF:
            sys.exit("an argument longer than 65535 bytes")
        return struct.pack("<H", len(raw)) + raw
    if kind == "as":
        return bytes([len(value)]) + b"".join(argument("s", v) for v in value)
    if kind == "ai":
        return bytes([len(value)]) + b"".join(argument("i", v) for v in value)
    sys.exit(f"no form for type {kind}")


def main():
    interface_file, interface_name, out = sys.argv[1:4]
    table = methods(interface_file, interface_name)
    index = {name: (i, kinds) for i, (name, kinds) in enumerate(table)}
    for seed, calls in json.load(sys.stdin).items():
        encoded = b""
        for method, flags, *args in calls:
            number, kinds = index[method]
            if len(args) != len(kinds):
                sys.exit(f"{seed}: {method} takes {len(kinds)} arguments")
            encoded += bytes([number, flags]) + b"".join(argument(k, v) for k, v in zip(kinds, args))
        with open(os.path.join(out, seed), "wb") as f:
            f.write(encoded)


main()
