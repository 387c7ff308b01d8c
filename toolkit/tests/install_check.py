#!/usr/bin/python3
"""cmake --install of the build into a prefix of the test's own, then the README's roads to the
toolkit module: a fresh interpreter that knows only that prefix's site folder imports
QVKDLToolkit from the installed tree, which finds the installed library; and the prefix's
lumadex.pth copied into the user's own site folder, as the README advises for a prefix Python does
not read, lets the README's script sign with the key of the test PKI (LUMADEX_TEST_PKI) when the
start.cfg given to Init holds the PKCS#12 engine's line, and not without it."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

PASSWORD = "prova123"
# The README's script, with the password and key of the test PKI.
README_SCRIPT = """
import QVKDLToolkit, sys
tk = QVKDLToolkit.KDLToolkit()
tk.Init(0, "start.cfg")
print(QVKDLToolkit.__file__)
print(tk.Logon("P12_ENGINE", sys.argv[1], sys.argv[2], None))
signed, report, result = tk.P7CreateBuffer(b"documento", 0, None, 0, 0, 0, 1)
print(result)
"""


def main(build, cmake):
    pki = pathlib.Path(os.environ["LUMADEX_TEST_PKI"])
    work = pathlib.Path(tempfile.mkdtemp(prefix="lumadex-install."))
    prefix = work / "prefix"
    module_dir = prefix / "lib/lumadex/python"
    try:
        subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True, capture_output=True)
        pth = list(prefix.rglob("lumadex.pth"))
        assert len(pth) == 1, pth
        # Relative to the site folder, which holds when the installation is moved, and by the prefix,
        # which holds when the file is copied.
        relative, absolute = pth[0].read_text().splitlines()
        assert not os.path.isabs(relative), relative
        assert (pth[0].parent / relative).resolve() == module_dir.resolve(), relative
        assert absolute == str(module_dir), absolute

        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
        env.update(HOME=str(work / "home"), XDG_CONFIG_HOME=str(work / "home/config"),
                   XDG_DATA_HOME=str(work / "home/data"), PYTHONUSERBASE=str(work / "home/.local"))

        def python(*args, cwd=None):
            done = subprocess.run([sys.executable, *args], env=env, cwd=cwd, capture_output=True, text=True,
                                  timeout=120)
            assert done.returncode == 0, done.stderr
            return done.stdout.splitlines()

        # The prefix's own site folder, as Python reads it for /usr/local.
        probe = ("import site, sys; site.addsitedir(sys.argv[1]); import QVKDLToolkit; "
                 "print(QVKDLToolkit.__file__); print(QVKDLToolkit.KDLToolkit().Error2String(20204))")
        module, text = python("-c", probe, str(pth[0].parent))
        assert module.startswith(str(module_dir) + "/"), module
        assert text == "Documento non firmato", text

        # The file copied into the user's site folder, and the README's script run from a folder of
        # the user's own.
        user_site = pathlib.Path(python("-m", "site", "--user-site")[0])
        user_site.mkdir(parents=True)
        shutil.copy(pth[0], user_site)
        scripts = work / "script"
        scripts.mkdir()
        for config, enabled in ((b"Plugins\\Pkcs12Plugin\\enabled=1\r\n", True), (b"", False)):
            (scripts / "start.cfg").write_bytes(config)
            module, logged, result = python("-c", README_SCRIPT, str(pki / "signer.p12"), PASSWORD, cwd=scripts)
            assert module.startswith(str(module_dir) + "/"), module
            if enabled:
                assert (logged, result) == ("0", "0"), (logged, result)
            else:
                # Without the line the library has no engine to log on with, and signs nothing.
                assert "0" not in (logged, result), (logged, result)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
