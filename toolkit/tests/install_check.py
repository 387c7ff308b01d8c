#!/usr/bin/python3
"""cmake --install of the build into a prefix of the test's own: a fresh interpreter that knows
only that prefix's site folder imports QVKDLToolkit from the installed tree, which finds the
installed library."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile


def main(build, cmake):
    prefix = pathlib.Path(tempfile.mkdtemp(prefix="lumadex-install."))
    try:
        subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True, capture_output=True)
        pth = list(prefix.rglob("lumadex.pth"))
        assert len(pth) == 1, pth
        # Relative to the site folder, as Python reads it, so that a moved installation still holds.
        line = pth[0].read_text().strip()
        assert not os.path.isabs(line), line
        assert (pth[0].parent / line).resolve() == (prefix / "lib/lumadex/python").resolve(), line
        probe = ("import site, sys; site.addsitedir(sys.argv[1]); import QVKDLToolkit; "
                 "print(QVKDLToolkit.__file__); print(QVKDLToolkit.KDLToolkit().Error2String(20204))")
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
        done = subprocess.run([sys.executable, "-c", probe, str(pth[0].parent)], env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        module, text = done.stdout.splitlines()
        assert module.startswith(str(prefix / "lib/lumadex/python/")), module
        assert text == "Documento non firmato", text
        return 0
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
