#!/usr/bin/python3
"""The installation the system tests share: `cmake --install` of the build into a fresh folder,
made once before the first system test of a CTest run and removed after the last.

usage: install_fixture.py setup BUILD_DIR MARKER   installs; MARKER receives the prefix
       install_fixture.py cleanup MARKER           removes the installation and MARKER
"""
import os
import shutil
import subprocess
import sys
import tempfile


def setup(build, marker):
    cleanup(marker)
    prefix = tempfile.mkdtemp(prefix="lumadex-installed-")
    done = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
    if done.returncode != 0:
        shutil.rmtree(prefix, ignore_errors=True)
        sys.stderr.write(done.stdout + done.stderr)
        return 1
    with open(marker + ".new", "w") as f:
        f.write(prefix + "\n")
    os.replace(marker + ".new", marker)
    print(f"installed into {prefix}")
    return 0


def cleanup(marker):
    try:
        with open(marker) as f:
            prefix = f.read().strip()
    except FileNotFoundError:
        return 0
    if prefix and os.path.basename(prefix).startswith("lumadex-installed-"):
        shutil.rmtree(prefix, ignore_errors=True)
    os.remove(marker)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "setup":
        sys.exit(setup(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "cleanup":
        sys.exit(cleanup(sys.argv[2]))
    sys.stderr.write(__doc__)
    sys.exit(2)
