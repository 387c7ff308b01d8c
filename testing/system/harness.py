"""The installed suite as a person meets it: a desktop of its own (Xvfb, a private session bus with
the accessibility bus), the installed programs started as their own processes, and their windows
read and driven through the accessibility bus with real input events.

A test program builds one Desktop for all its tests (setUpClass), starts the programs it drives,
and checks results from outside (files, openssl). Everything the Desktop started is ended by
close(), and the test program fails when a process of the run is still alive afterwards, or when
a program of the run, also one the bus started, left a sanitizer report (a sanitized build).

Environment (set by CTest):
  LUMADEX_SYSTEM_INSTALL  file that holds the installation prefix made by install_fixture.py;
                          without it the Desktop installs LUMADEX_BUILD_DIR into a folder of its own
  LUMADEX_TEST_PKI        the run's test PKI (testing/pki/make-test-pki.sh); made here when unset
  LUMADEX_SYSTEM_SHOTS    where screenshots go (<folder>/<test>/NN-step.png)
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PKI_PASSWORD = "prova123"
DEFAULT_TIMEOUT = 30.0
# How many times slower than the ordinary build this run is (the sanitizer build sets it): the
# waits below grow by it, the time-outs the tests name are those of the ordinary build.
TIME_SCALE = max(1, int(os.environ.get("LUMADEX_TEST_TIME_SCALE") or 1))


class Timeout(AssertionError):
    pass


def wait_for(condition, timeout=DEFAULT_TIMEOUT, what="condition", interval=0.03):
    """Polls condition() until it gives a true value, which is returned; Timeout after timeout s."""
    timeout *= TIME_SCALE
    end = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except Exception:  # a widget that went away while it was read; read again
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise Timeout(f"no {what} within {timeout:.0f} s")
        time.sleep(interval)


def run(argv, check=True, env=None, timeout=120, input=None):
    """A command-line tool; its CompletedProcess (text output)."""
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout, input=input)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, argv))} answered {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def ended(proc, timeout=10.0):
    """Ends a Popen: SIGTERM, then SIGKILL when it does not go in time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def reading(pid, opened, at_least):
    """A condition for wait_for: the process pid holds open a file whose path opened(path) accepts
    and has read at_least bytes more since this call."""
    def bytes_read():
        with open(f"/proc/{pid}/io") as io:
            return int(next(line for line in io if line.startswith("rchar:")).split()[1])

    since = bytes_read()

    def condition():
        try:
            held = any(opened(os.readlink(f"/proc/{pid}/fd/{fd}")) for fd in os.listdir(f"/proc/{pid}/fd"))
            return held and bytes_read() - since >= at_least
        except OSError:
            return False
    return condition


# ---------------------------------------------------------------------------------------------
# The installation and the test PKI

def installation():
    """The prefix of the installed suite."""
    marker = os.environ.get("LUMADEX_SYSTEM_INSTALL")
    if marker and os.path.exists(marker):
        with open(marker) as f:
            return f.read().strip()
    raise unittest.SkipTest("no installation: run through ctest (fixture system_install) "
                            "or set LUMADEX_SYSTEM_INSTALL")


class Pki:
    """The run's test PKI: <kind>.cert.pem, <kind>.key.pem, <kind>.p12 ..."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def cert(self, kind):
        return self.path(kind + ".cert.pem")

    def cert_der(self, kind):
        return self.path(kind + ".cert.der")

    def key(self, kind):
        return self.path(kind + ".key.pem")

    def p12(self, kind):
        return self.path(kind + ".p12")


# ---------------------------------------------------------------------------------------------
# openssl, from outside

def cms_verify(envelope, out, pki, extra=()):
    """openssl cms -verify of a DER envelope against the test CA; the content it holds."""
    run(["openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile", pki.cert("ca"),
         "-purpose", "any", "-out", out, *extra])
    with open(out, "rb") as f:
        return f.read()


def cms_decrypt(envelope, out, pki, kind):
    run(["openssl", "cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip", pki.cert(kind),
         "-inkey", pki.key(kind), "-out", out])
    with open(out, "rb") as f:
        return f.read()


def openssl_sign(document, out, pki, kind="signer"):
    """A CAdES envelope written by openssl itself, with the content inside."""
    run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-outform", "DER",
         "-in", document, "-signer", pki.cert(kind), "-inkey", pki.key(kind), "-out", out])


def openssl_encrypt(document, out, pki, kind):
    run(["openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", document,
         "-out", out, pki.cert(kind)])


def ts_verify(data, reply, pki):
    return run(["openssl", "ts", "-verify", "-data", data, "-in", reply, "-CAfile", pki.cert("ca")], check=False)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sample_pdf(path, text="Documento di prova"):
    """A one-page PDF with a line of text, written by hand (offsets computed)."""
    stream = f"BT /F1 24 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length " + str(len(stream)).encode() + b" >>\nstream\n" + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return write(path, bytes(out))


# ---------------------------------------------------------------------------------------------
# The desktop

class Desktop:
    """Xvfb, a private session bus (with the accessibility bus it activates), fresh user folders,
    the installed suite and the service registered for this user.

    With bus_reads_prefix the bus reads the installation's own share folder (XDG_DATA_DIRS), as
    it does for an installation to /usr or /usr/local: the activation files that `cmake --install`
    wrote start the servers, and nothing needs registering."""

    def __init__(self, name, bus_reads_prefix=False):
        self.name = name
        self.bus_reads_prefix = bus_reads_prefix
        self.prefix = installation()
        self.lib = os.path.join(self.prefix, "lib", "lumadex")
        self.dir = tempfile.mkdtemp(prefix="lumadex-system-")
        os.chmod(self.dir, 0o700)
        self.procs = []      # (label, Popen) started by the test
        self.peers = []      # Popen of loopback peers
        self.bus = None
        self.bus_pid = None
        self.xvfb = None
        # Sanitizer reports of the run's programs: one file per process (log_path), and the logs
        # that hold one (UBSan beside AddressSanitizer writes to the standard error).
        self.reports = os.path.join(self.dir, "sanitizer")
        os.makedirs(self.reports)
        self.findings = []
        self.shots = os.path.join(os.environ.get("LUMADEX_SYSTEM_SHOTS", os.path.join(self.dir, "shots")), name)
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.shots, exist_ok=True)
        self.shot_count = 0
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    # -- start-up ---------------------------------------------------------------------------

    def _start(self):
        d = self.dir
        self.home = os.path.join(d, "home")
        self.work = os.path.join(d, "work")
        runtime = os.path.join(d, "run")
        for folder in (self.home, self.work, os.path.join(self.home, ".local/share"),
                       os.path.join(self.home, ".config"), os.path.join(self.home, ".cache")):
            os.makedirs(folder, exist_ok=True)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("LUMADEX_", "QT_", "XDG_", "DBUS_", "WAYLAND", "DISPLAY", "AT_SPI",
                                    "SOFTHSM", "GTK_", "NO_AT_BRIDGE"))}
        env.update(
            HOME=self.home, USER=pwd.getpwuid(os.getuid()).pw_name,
            XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
            XDG_RUNTIME_DIR=runtime,
            XDG_DATA_DIRS=((os.path.join(self.prefix, "share") + ":") if self.bus_reads_prefix else "")
            + "/usr/local/share:/usr/share",
            LANG="it_IT.UTF-8", LC_ALL="C.UTF-8", LANGUAGE="it",
            # Every Qt program of the run shows itself on the accessibility bus, also those the
            # bus starts (they inherit the bus's environment).
            QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
            LUMADEX_SYSTEM_RUN=d,  # finds the run's processes at the end
        )
        # Every program of the run, the ones the bus starts too, writes its reports here, read by
        # close() (ignored by a build without sanitizers). UBSan's options name the same files:
        # its first report sets where AddressSanitizer writes from then on (the report of its
        # abort, scripts/sanitize.sh), though its own text goes to the error output.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            inherited = os.environ.get(name)
            env[name] = (inherited + ":" if inherited else "") + f"log_path={self.reports}/report:log_exe_name=1"
        self.env = env
        pki = os.environ.get("LUMADEX_TEST_PKI")
        if not pki or not os.path.exists(os.path.join(pki, "ca.cert.pem")):
            pki = os.path.join(d, "pki")
            run(["bash", os.path.join(SOURCE, "testing/pki/make-test-pki.sh"), pki])
        self.pki = Pki(pki)

        for attempt in range(3):
            env["DISPLAY"] = self._start_xvfb(env)
            if self._display_answers(env["DISPLAY"]):
                break
            ended(self.xvfb)
        else:
            raise RuntimeError("Xvfb did not start")

        env["DBUS_SESSION_BUS_ADDRESS"] = self._start_bus(env)
        # The accessibility bus is on for every program that starts from now on.
        run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
             "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
             "variant:boolean:true"], env=env)
        # This process reads the same desktop.
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"):
            os.environ[key] = env[key]
        self.at = Accessibility(self)

    def _start_xvfb(self, env):
        # -noreset: a server that resets when its last client leaves (the accessibility bus's
        # launcher is one) refuses the programs that connect meanwhile.
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            piece = os.read(r, 16)
            if not piece:
                break
            number += piece
        os.close(r)
        return ":" + number.decode().strip()

    def _start_bus(self, env):
        """The private session bus in a process group of its own, which the programs it starts
        join; its standard error, and theirs, in <dir>/bus.log. Its address."""
        r, w = os.pipe()
        with open(os.path.join(self.dir, "bus.log"), "wb") as log:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"],
                                        pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                        env=env, start_new_session=True)
        os.close(w)
        self.bus_pid = self.bus.pid
        with os.fdopen(r, "rb") as f:
            address = f.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start:\n" + read(log.name).decode(errors="replace"))
        return address

    def session_bus(self, label, accessible=False):
        """A session of its own beside the desktop's: a private bus with the desktop's environment
        (so it reads the same activation files), in a process group of its own that the programs
        it starts join; its standard error and theirs in <dir>/<label>.log. Without accessible its
        programs show nothing on an accessibility bus; with it they show themselves on the
        desktop's (accessibility_relay.py), where the test reads and drives them, also after this
        bus ended. (Popen of the bus, the environment of a program of that session)."""
        keep = () if accessible else ("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY")
        env = {k: v for k, v in self.env.items() if k not in keep}
        r, w = os.pipe()
        with open(os.path.join(self.dir, f"{label}.log"), "wb") as log:
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], pass_fds=(w,),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            env["DBUS_SESSION_BUS_ADDRESS"] = f.readline().decode().strip()
        if not env["DBUS_SESSION_BUS_ADDRESS"]:
            raise RuntimeError("dbus-daemon did not start:\n" + read(log.name).decode(errors="replace"))
        if accessible:
            self.start_peer(["/usr/bin/python3", os.path.join(HERE, "accessibility_relay.py"),
                             self.accessibility_address()], "ready", env=env)
        return bus, env

    def accessibility_address(self):
        """The address of the desktop's accessibility bus."""
        done = run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                    "--method", "org.a11y.Bus.GetAddress"], env=self.env)
        return done.stdout.strip().strip("(),'")

    def shows_window(self, pid):
        """Whether the process pid shows a top-level window (by the _NET_WM_PID that Qt sets)."""
        from Xlib import X, display
        screen = display.Display(self.env["DISPLAY"])
        try:
            net_pid = screen.intern_atom("_NET_WM_PID")
            for window in screen.screen().root.query_tree().children:
                owner = window.get_full_property(net_pid, X.AnyPropertyType)
                if owner and owner.value[0] == pid and window.get_attributes().map_state == X.IsViewable:
                    return True
            return False
        finally:
            screen.close()

    def _display_answers(self, display):
        from PIL import ImageGrab
        try:
            ImageGrab.grab(xdisplay=display)
            return self.xvfb.poll() is None
        except Exception:
            return False

    def program(self, name):
        """Path of an installed program (lib/lumadex/<name>, else bin/<name>)."""
        for candidate in (os.path.join(self.lib, name), os.path.join(self.prefix, "bin", name)):
            if os.path.exists(candidate):
                return candidate
        raise AssertionError(f"{name} is not installed under {self.prefix}")

    def installation_copy(self, name):
        """A copy of the whole installation in the run's folder, for a test that changes it (the
        shared one stays as installed); the copy's lib/lumadex folder."""
        prefix = os.path.join(self.dir, name)
        shutil.copytree(self.prefix, prefix, symlinks=True)
        return os.path.join(prefix, "lib", "lumadex")

    def data(self, *parts):
        return os.path.join(self.env["XDG_DATA_HOME"], *parts)

    def working_copies(self):
        """The working copies of the suite's programs in the clients' temporary folder and below it."""
        found = []
        for folder, _, files in os.walk(self.data("KDL", "temp")):
            found += [os.path.join(folder, f) for f in files if f.startswith("kdltmp")]
        return found

    def register_service(self):
        """The installed signing service registers itself for this user (its activation file)."""
        run([self.program("KDLWrapperService"), "-RegServerPerUser"], env=self.env, timeout=60)
        activation = self.data("dbus-1/services/com.vantorel.Lumadex.QVWrapperService.service")
        text = read(activation).decode()
        assert self.prefix in text, f"the activation file points elsewhere:\n{text}"
        self.reload_bus()

    def serve(self, *servers):
        """The suite ready for bus clients: the service registered, the library configured, and each
        (program, registration switch) of servers registered, the bus told of them."""
        self.register_service()
        self.configure(suite_configuration())
        for program, switch in servers:
            run([self.program(program), switch], env=self.env, timeout=30)
        self.reload_bus()

    def reload_bus(self):
        run(["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.ReloadConfig"], env=self.env)

    def configure(self, lines):
        """The library's configuration for this user, read by the service when it starts."""
        text = "".join(line + "\r\n" for line in lines)
        write(self.data("AllUsers", self.env["USER"] + "ConfigDb.cfg"), text)

    # -- processes --------------------------------------------------------------------------

    def start(self, argv, label=None, env=None, **kwargs):
        """A program of the run, as its own process; output kept in <dir>/<label>.log."""
        label = label or os.path.basename(argv[0])
        log = open(os.path.join(self.dir, f"{label}.{len(self.procs)}.log"), "wb")
        proc = subprocess.Popen(argv, env=env or self.env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, cwd=self.work, **kwargs)
        log.close()
        proc.log = log.name
        self.procs.append((label, proc))
        return proc

    def output(self, proc):
        try:
            return read(proc.log).decode(errors="replace")
        except OSError:
            return ""

    def bus_owner_pid(self, name, env=None):
        done = run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name],
                   env=env or self.env, check=False)
        if done.returncode != 0:
            return 0
        return int(done.stdout.strip().strip("(),").split()[-1].rstrip(",)"))

    def start_peer(self, argv, first_line_prefix, env=None):
        """A peer that says on its first line that it is ready (a loopback peer: its ports);
        (Popen, words of that line)."""
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, env=env or self.env, cwd=self.dir)
        self.peers.append(proc)
        line = proc.stdout.readline()
        if not line.startswith(first_line_prefix):
            raise RuntimeError(f"{argv[0]} did not start: {line!r}")
        return proc, line.split()

    def tsa(self):
        """The loopback time-stamp authority (openssl ts -reply); its HTTP URL."""
        return self._tsa_peer()[1]

    def silent_tsa(self):
        """A loopback time-stamp authority that reads each request and never answers: its HTTP URL,
        and a function that tells whether a request has come."""
        proc, url = self._tsa_peer()

        def command(line):
            proc.stdin.write(line + "\n")
            proc.stdin.flush()
            answer = proc.stdout.readline().split()
            if not answer or answer[0] != "ok":
                raise RuntimeError(f"the time-stamp peer answered {answer!r} to {line!r}")
            return answer[1:]
        command("silent")
        return url, lambda: command("last") != ["-"]

    def _tsa_peer(self):
        proc, words = self.start_peer(
            ["/usr/bin/python3", os.path.join(SOURCE, "testing/peers/tsa_peer.py"), "--cert", self.pki.cert("tsa"),
             "--key", self.pki.key("tsa"), "--certs", self.pki.cert("ca")], "PORTS")
        return proc, f"http://127.0.0.1:{words[1]}/tsa"

    def web_folder(self, folder):
        """The loopback HTTP peer serving the files of folder; the URL its names go after."""
        proc, words = self.start_peer(["/usr/bin/python3", os.path.join(SOURCE, "testing/peers/http_peer.py")], "PORT")
        proc.stdin.write(f"root {folder}\n")
        proc.stdin.flush()
        answer = proc.stdout.readline()
        if not answer.startswith("ok"):
            raise RuntimeError(f"the HTTP peer refused its folder: {answer!r}")
        return f"http://127.0.0.1:{words[1]}/files/"

    def close_window(self, title, timeout=DEFAULT_TIMEOUT):
        """Closes the top-level window called title as a window manager does when its person
        presses the title bar's close button (the desktop runs none): WM_DELETE_WINDOW sent to
        the window."""
        from Xlib import X, display, protocol
        screen = display.Display(self.env["DISPLAY"])
        try:
            net_name, utf8 = screen.intern_atom("_NET_WM_NAME"), screen.intern_atom("UTF8_STRING")

            def named(window):
                name = window.get_full_property(net_name, utf8)
                return name.value.decode() if name else window.get_wm_name()

            def shown():
                return next((w for w in screen.screen().root.query_tree().children
                             if w.get_attributes().map_state == X.IsViewable and named(w) == title), None)
            window = wait_for(shown, timeout, f"window {title}")
            close = protocol.event.ClientMessage(
                window=window, client_type=screen.intern_atom("WM_PROTOCOLS"),
                data=(32, [screen.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
            window.send_event(close, event_mask=X.NoEventMask)
            # A round trip: the server has delivered the message before this connection goes.
            screen.sync()
        finally:
            screen.close()

    # -- screenshots ------------------------------------------------------------------------

    def dark_pixels(self, acc):
        """How many dark pixels the screen shows inside acc: ink of a drawn page or text."""
        from PIL import ImageGrab
        box = acc.queryComponent().getExtents(0)
        image = ImageGrab.grab(xdisplay=self.env["DISPLAY"]).convert("L")
        area = image.crop((box.x, box.y, box.x + box.width, box.y + box.height))
        return sum(1 for value in area.getdata() if value < 96)

    def node_sign(self, acc):
        """The status sign that the screen shows on a tree node's image (at the cell's left):
        "ok" (green), "warning" (amber), "error" (red), or None when none prevails. Read by hue,
        so that the tint of a selected row does not change the answer."""
        import colorsys
        from PIL import ImageGrab
        box = acc.queryComponent().getExtents(0)
        image = ImageGrab.grab(xdisplay=self.env["DISPLAY"]).convert("RGB")
        area = image.crop((box.x, box.y, box.x + min(box.width, 44), box.y + box.height))
        counts = {"ok": 0, "warning": 0, "error": 0}
        for r, g, b in area.getdata():
            hue, saturation, value = colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)
            if saturation < 0.5 or value < 0.45:
                continue
            hue *= 360
            if hue < 12 or hue >= 335:
                counts["error"] += 1
            elif 28 <= hue <= 52:
                counts["warning"] += 1
            elif 100 <= hue <= 150:
                counts["ok"] += 1
        sign = max(counts, key=counts.get)
        return sign if counts[sign] >= 15 else None

    def shot(self, step):
        """The whole screen into <shots>/<test>/NN-step.png."""
        from PIL import ImageGrab
        self.shot_count += 1
        name = f"{self.shot_count:02d}-{step.replace('/', '-')}.png"
        try:
            ImageGrab.grab(xdisplay=self.env["DISPLAY"]).save(os.path.join(self.shots, name))
        except Exception as e:  # a screenshot is evidence, never the test's verdict
            print(f"screenshot {name}: {e}", file=sys.stderr)

    # -- the end ----------------------------------------------------------------------------

    def _run_processes(self):
        """Processes still alive whose environment carries this run's marker."""
        marker = ("LUMADEX_SYSTEM_RUN=" + self.dir).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        with open(f"/proc/{entry}/stat") as s:
                            if s.read().split(") ")[-1].startswith("Z"):
                                continue
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def close(self):
        """Ends everything the run started; the processes that had to be killed, by name."""
        for _, proc in reversed(self.procs):
            ended(proc)
        for proc in self.peers:
            try:
                if proc.stdin:
                    proc.stdin.close()
            except OSError:
                pass
            ended(proc)
            if proc.stdout:
                proc.stdout.close()
        if self.bus_pid:
            try:
                os.killpg(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                xvfb = self.xvfb.pid if self.xvfb else None
                wait_for(lambda: not [p for p in self._run_processes() if p != xvfb], timeout=10,
                         what="end of the bus's processes")
            except Timeout:
                pass
        if self.bus:
            ended(self.bus)
        if self.xvfb:
            ended(self.xvfb)
        left = self._run_processes()
        names = []
        for pid in left:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    names.append(f.read().strip())
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        # Read before the run's folder goes; printed whole into the test's output.
        self.findings = self.sanitizer_reports()
        for where, text in self.findings:
            print(f"--- sanitizer report: {where} ---\n{text}", file=sys.stderr)
        keep = os.environ.get("LUMADEX_SYSTEM_KEEP")
        if keep:
            print(f"run folder kept: {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        return names

    def sanitizer_reports(self):
        """The sanitizer reports the run's processes wrote so far, in their own files or in the
        logs of their error output: [(file, text)]."""
        paths = [os.path.join(self.reports, name) for name in sorted(os.listdir(self.reports))]
        paths += [os.path.join(self.dir, name) for name in sorted(os.listdir(self.dir)) if name.endswith(".log")]
        return [(path, text) for path, text in ((path, read(path).decode(errors="replace")) for path in paths)
                if sanitizer_findings(text)]


# ---------------------------------------------------------------------------------------------
# Sanitizer reports

# What makes a sanitizer's output a report (a file of warnings alone is none).
SANITIZER_MARKS = (": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "Sanitizer CHECK failed")
LEAK = re.compile(r"^(Direct|Indirect) leak of \d+ byte")
FRAME = re.compile(r"^ +#(\d+) 0x[0-9a-f]+ +(?:in (\S+))?")


def sanitizer_findings(text):
    """Whether a sanitizer's output holds a report, less the one leak of Qt's own that every Qt
    program on this desktop may have. Qt's accessibility bridge, an application event filter of
    Qt's Gui library, keeps a copy of each key event while it asks the accessibility registry
    whether a listener takes it, and drops the copy, with its text, unfreed when the answer finds
    the event's window gone (a file chooser that the Return it got has closed). Its frames carry
    no names in Qt's library, so no suppression can name them, and one that named a frame below
    them would hide every leak of the application event filters of the suite's programs too: the
    copy is told by what allocates it, a frame of libQt6Gui without a name called by the
    dispatcher of the application event filters (frame 1 under frame 2), and its text by Qt's key
    lookup (an indirect leak under QXkbCommon::lookupString, in a report with such a copy)."""
    if not any(mark in text for mark in SANITIZER_MARKS):
        return False
    if any(mark in text for mark in SANITIZER_MARKS if mark != "ERROR: LeakSanitizer"):
        return True
    leaks = []  # (kind, {frame number: (function or None, line)})
    for line in text.splitlines():
        if LEAK.match(line):
            leaks.append((line.split()[0], {}))
        elif leaks and (frame := FRAME.match(line)):
            leaks[-1][1].setdefault(int(frame[1]), (frame[2], line))

    def bridge_copy(frames):
        caller, dispatcher = frames.get(1), frames.get(2)
        return (caller is not None and caller[0] is None and "/libQt6Gui.so." in caller[1] and dispatcher is not None
                and (dispatcher[0] or "").startswith("QCoreApplicationPrivate::sendThroughApplicationEventFilters("))

    copies = [kind == "Direct" and bridge_copy(frames) for kind, frames in leaks]
    if not leaks or not any(copies):
        return True
    return not all(copy or (kind == "Indirect" and any((f or "").startswith("QXkbCommon::lookupString(")
                                                         for f, _ in frames.values()))
                   for copy, (kind, frames) in zip(copies, leaks))


# ---------------------------------------------------------------------------------------------
# A client program on the bus

class BusClient:
    """A client of a bus server in a process of its own (bus_client.py): calls are sent at once,
    and their answers read when the test wants them, so that a call may wait for the user. env:
    the environment of another session (Desktop.session_bus), else the desktop's."""

    def __init__(self, desktop, dest, path, interface, env=None):
        self.dest, self.path, self.interface = dest, path, interface
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "bus_client.py")], env=env or desktop.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=desktop.work)
        desktop.procs.append(("bus_client", self.proc))
        self.proc.log = os.devnull
        self.pending = 0

    def send(self, method, signature="()", *args):
        import json
        encoded = [{"bytes": __import__("base64").b64encode(a).decode()} if isinstance(a, bytes) else a for a in args]
        self.proc.stdin.write(json.dumps({"dest": self.dest, "path": self.path, "interface": self.interface,
                                          "method": method, "signature": signature, "args": encoded}) + "\n")
        self.proc.stdin.flush()
        self.pending += 1

    def ready(self):
        import select
        return bool(select.select([self.proc.stdout], [], [], 0)[0])

    def answer(self, timeout=DEFAULT_TIMEOUT):
        """The next answer: the list of out arguments (bytes for "ay"); AssertionError for a bus error."""
        import base64
        import json
        wait_for(self.ready, timeout, "answer of the bus server")
        line = self.proc.stdout.readline()
        self.pending -= 1
        if not line:
            raise AssertionError("the client ended without an answer")
        reply = json.loads(line)
        if "error" in reply:
            raise AssertionError(reply["error"])
        return [base64.b64decode(v["bytes"]) if isinstance(v, dict) and "bytes" in v else v for v in reply["ok"]]

    def call(self, method, signature="()", *args, timeout=DEFAULT_TIMEOUT):
        self.send(method, signature, *args)
        return self.answer(timeout)

    def close(self):
        self.proc.stdin.close()
        ended(self.proc)
        self.proc.stdout.close()


# ---------------------------------------------------------------------------------------------
# The accessibility bus

class Accessibility:
    """Reads the desktop's programs through AT-SPI and sends real input."""

    def __init__(self, desktop):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Gio, GLib  # noqa: F401
        import pyatspi
        self.desktop = desktop
        self.pyatspi = pyatspi
        self.Gio, self.GLib = Gio, GLib
        self._a11y = None
        self._listen_for_menus()

    # -- finding ----------------------------------------------------------------------------

    def apps(self):
        root = self.pyatspi.Registry.getDesktop(0)
        return [a for a in root if a is not None]

    def app(self, name, timeout=DEFAULT_TIMEOUT):
        """The application called name once it shows a window."""
        return wait_for(lambda: next((a for a in self.apps() if a.name == name and a.childCount), None),
                        timeout, f"application {name}")

    def app_names(self):
        return [a.name for a in self.apps()]

    @staticmethod
    def role(acc):
        return acc.getRoleName()

    def find_all(self, root, role=None, name=None, contains=None, showing=None, depth=25, limit=None):
        """Descendants of root (root too) by role and name (exact, or containing a text)."""
        found = []
        stack = [(root, 0)]
        while stack:
            acc, level = stack.pop()
            if acc is None:
                continue
            try:
                matches = ((role is None or acc.getRoleName() == role)
                           and (name is None or acc.name == name)
                           and (contains is None or contains in (acc.name or "")))
                if matches and showing is not None:
                    matches = self.showing(acc) == showing
                if matches:
                    found.append(acc)
                    if limit and len(found) >= limit:
                        return found
                if level < depth:
                    count = acc.childCount
                    for i in reversed(range(min(count, 2000))):
                        stack.append((acc.getChildAtIndex(i), level + 1))
            except Exception:
                continue
        return found

    def find(self, root, role=None, name=None, contains=None, showing=None, depth=25):
        found = self.find_all(root, role, name, contains, showing, depth, limit=1)
        return found[0] if found else None

    def wait(self, root, role=None, name=None, contains=None, timeout=DEFAULT_TIMEOUT, showing=True):
        return wait_for(lambda: self.find(root, role, name, contains, showing),
                        timeout, f"{role} {name or contains or ''} in {getattr(root, 'name', '?')}")

    def wait_gone(self, acc, timeout=DEFAULT_TIMEOUT):
        def gone():
            try:
                return not self.showing(acc) or acc.getIndexInParent() < 0
            except Exception:
                return True
        wait_for(gone, timeout, f"end of {getattr(acc, 'name', '?')}")

    def dialog(self, app, name=None, contains=None, timeout=DEFAULT_TIMEOUT,
               roles=("dialog", "alert", "frame", "file chooser", "window")):
        """A top-level window of app (dialog, alert, frame, file chooser) by its title."""
        def top():
            for w in app:
                if w is None:
                    continue
                if w.getRoleName() in roles and self.showing(w) \
                        and (name is None or w.name == name) and (contains is None or contains in (w.name or "")):
                    return w
            return None
        return wait_for(top, timeout, f"window {name or contains} of {app.name}")

    def dialogs(self, app):
        """The dialogs, message boxes and choosers app shows."""
        found = []
        for w in app:
            try:
                if w is not None and w.getRoleName() in ("dialog", "alert", "file chooser") and self.showing(w):
                    found.append(w)
            except Exception:  # a window that went away while it was read
                pass
        return found

    def windows(self, app):
        return [(w.getRoleName(), w.name) for w in app if w is not None]

    def showing(self, acc):
        return acc.getState().contains(self.pyatspi.STATE_SHOWING)

    def enabled(self, acc):
        return acc.getState().contains(self.pyatspi.STATE_ENABLED)

    def text(self, acc):
        try:
            t = acc.queryText()
            return t.getText(0, t.characterCount)
        except NotImplementedError:
            return acc.name or ""

    def texts(self, root):
        """Every name and text under root, in order: what a window says."""
        out = []
        for acc in reversed(self.find_all(root)):
            for piece in (acc.name, self.text(acc) if acc.getRoleName() in ("label", "text", "paragraph") else ""):
                if piece and piece not in out:
                    out.append(piece)
        return out

    def dump(self, root, depth=8, indent=0):
        """The tree under root as text (for failure messages)."""
        lines = []
        try:
            lines.append("  " * indent + f"{root.getRoleName()} {root.name!r}"
                         + ("" if self.enabled(root) else " [disabled]"))
            if depth:
                for child in root:
                    if child is not None:
                        lines.append(self.dump(child, depth - 1, indent + 1))
        except Exception as e:
            lines.append("  " * indent + f"? {e}")
        return "\n".join(lines)

    # -- acting -----------------------------------------------------------------------------

    def _a11y_bus(self):
        if self._a11y is None:
            Gio = self.Gio
            session = Gio.bus_get_sync(Gio.BusType.SESSION)
            address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                        None, None, 0, 5000)[0]
            self._a11y = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        return self._a11y

    def fire(self, acc, index=0):
        """DoAction without waiting for its answer: the action may open a modal dialog, which
        holds the answer until it closes."""
        Gio, GLib = self.Gio, self.GLib
        message = Gio.DBusMessage.new_method_call(acc.app.bus_name, acc.path, "org.a11y.atspi.Action",
                                                  "DoAction")
        message.set_body(GLib.Variant("(i)", (index,)))
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        bus = self._a11y_bus()
        bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
        bus.flush_sync(None)

    def press(self, acc):
        """A button's press, without waiting (it may open a modal dialog)."""
        self.fire(acc, self.action_index(acc, ("Press", "press", "click", "Toggle", "toggle", "SetFocus")))

    @staticmethod
    def action_index(acc, names):
        action = acc.queryAction()
        available = [action.getName(i) for i in range(action.nActions)]
        for name in names:
            if name in available:
                return available.index(name)
        return 0

    def centre(self, acc):
        box = acc.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return box.x + box.width // 2, box.y + box.height // 2

    def mouse(self, x, y, event):
        self.pyatspi.Registry.generateMouseEvent(int(x), int(y), event)

    # X modifier masks, held down (locked) for the time of a click.
    MODIFIERS = {"shift": 1 << 0, "ctrl": 1 << 2}

    def click(self, acc, button=1, double=False, at=None, modifier=None):
        """A real click in the middle of acc (or at (x, y) of the screen), with a modifier key
        ("ctrl", "shift") held when given."""
        from gi.repository import Atspi
        x, y = at or self.centre(acc)
        self.mouse(x, y, "abs")
        if modifier:
            Atspi.generate_keyboard_event(self.MODIFIERS[modifier], None, Atspi.KeySynthType.LOCKMODIFIERS)
        try:
            self.mouse(x, y, f"b{button}{'d' if double else 'c'}")
        finally:
            if modifier:
                Atspi.generate_keyboard_event(self.MODIFIERS[modifier], None, Atspi.KeySynthType.UNLOCKMODIFIERS)

    KEYSYMS = {"Return": 0xff0d, "Escape": 0xff1b, "Tab": 0xff09, "space": 0x20, "Up": 0xff52, "Down": 0xff54,
               "Left": 0xff51, "Right": 0xff53, "Home": 0xff50, "End": 0xff57, "Menu": 0xff67, "F10": 0xffc7,
               "Delete": 0xffff, "BackSpace": 0xff08}

    def key(self, name):
        """A real key press and release by its X keysym name ("Return", "Down", "Escape")."""
        self.pyatspi.Registry.generateKeyboardEvent(self.KEYSYMS[name], None, self.pyatspi.KEY_SYM)

    def type(self, text):
        """Text through real key events."""
        self.pyatspi.Registry.generateKeyboardEvent(0, text, self.pyatspi.KEY_STRING)

    def set_text(self, acc, text):
        acc.queryEditableText().setTextContents(text)

    def focus(self, acc):
        acc.queryComponent().grabFocus()

    def dismiss(self, app_names, timeout=15):
        """Closes every pop-up, dialog and message box of the named programs: what a failed step
        left open must not hold the next one."""
        for _ in range(3):
            self.key("Escape")  # an open menu
        end = time.monotonic() + timeout * TIME_SCALE

        def open_windows():
            found = []
            for a in self.apps():
                try:
                    if a.name in app_names:
                        found += [w for w in a if w is not None and w.getRoleName() in ("dialog", "alert", "file chooser")
                                  and self.showing(w) and "Inizializzazione" not in " ".join(self.texts(w))]
                except Exception:  # a program that ended meanwhile
                    pass
            return found
        while time.monotonic() < end:
            windows = open_windows()
            if not windows:
                return
            for w in windows:
                for name in ("Annulla", "Cancel", "No", "Chiudi", "OK", "Ok"):
                    button = self.find(w, "push button", name, showing=True)
                    if button:
                        self.press(button)
                        break
                else:
                    try:
                        self.focus(w)
                    except Exception:
                        pass
                    self.key("Escape")
            time.sleep(0.3)

    # -- menus ------------------------------------------------------------------------------

    def menu_path(self, app, *names, timeout=DEFAULT_TIMEOUT):
        """Opens a menu bar's menu by a click and chooses its item by a click, as a person does:
        names from the menu bar down. A click on the menu bar while a dialog or message box of
        app shows is lost (one whose button was just pressed goes some 100 ms later): the click
        waits for them to go."""
        wait_for(lambda: not self.dialogs(app), timeout, f"end of the dialogs of {app.name}")
        frame = self.dialog(app, timeout=timeout)
        bar = self.wait(frame, "menu bar", timeout=timeout)
        current = wait_for(lambda: self.find(bar, "menu item", names[0], depth=1) or self.find(bar, "menu", names[0], depth=1),
                           timeout, f"menu {names[0]}")
        self.click(current)
        for name in names[1:]:
            item = wait_for(lambda: self.find(current, None, name, showing=True, depth=2),
                            timeout, f"menu item {name}")
            self.click(item)
            current = item
        return current

    def _listen_for_menus(self):
        """Pop-up menus are windows of their own that the application's tree does not list: they
        are caught as they show."""
        from gi.repository import Atspi
        self.shown_menus = []

        def on_showing(event):
            try:
                if event.detail1 and event.source.getRoleName() in ("popup menu", "menu"):
                    self.shown_menus.append(event.source)
            except Exception:
                pass
        self._menu_listener = Atspi.EventListener.new(on_showing)
        self._menu_listener.register("object:state-changed:showing")

    def popup(self, app=None, timeout=DEFAULT_TIMEOUT, after=0):
        """The pop-up menu shown last (after the first `after` caught), once it has items."""
        context = self.GLib.MainContext.default()

        def shown():
            while context.iteration(False):
                pass
            for menu in reversed(self.shown_menus[after:]):
                try:
                    if self.showing(menu) and menu.childCount:
                        return menu
                except Exception:
                    pass
            return None
        return wait_for(shown, timeout, "pop-up menu")

    def context_menu(self, acc, timeout=DEFAULT_TIMEOUT):
        """A right-click on acc and the pop-up menu it opens."""
        after = len(self.shown_menus)
        self.click(acc, button=3)
        return self.popup(timeout=timeout, after=after)

    def choose(self, menu, name, timeout=DEFAULT_TIMEOUT):
        item = wait_for(lambda: self.find(menu, "menu item", name, showing=True, depth=2), timeout,
                        f"menu item {name}")
        # A click on a disabled item closes the menu and does nothing: say so at once.
        wait_for(lambda: self.enabled(item), 5, f"menu item {name} enabled")
        self.click(item)
        return item

    # -- file chooser -----------------------------------------------------------------------

    def choose_file(self, chooser, path):
        """Qt's own file dialog (not native): the path typed into its name field, then Return."""
        field = self.find(chooser, "text", showing=True)
        if field is None:
            raise AssertionError("no name field in the file chooser:\n" + self.dump(chooser))
        self.focus(field)
        self.set_text(field, path)
        wait_for(lambda: self.text(field) == path, 5, "name typed")
        self.key("Return")


# ---------------------------------------------------------------------------------------------
# Dialogs that come in their own order

class Answers:
    """Answers the dialogs a road shows, in whatever order they come, until a condition holds.

    Each rule is (what, test, act): test(window, texts) tells whether the window is the one the
    rule answers (texts: everything the window says), act(window) answers it. A window no rule
    knows fails the road with what it says, so that a question nobody expected is never left
    hanging."""

    def __init__(self, desktop, apps=("KDL", "KDLWrapperService")):
        self.desktop = desktop
        self.at = desktop.at
        self.apps = apps
        self.rules = []
        self.seen = []  # (rule, texts) in order, for the test's checks
        # The service's start-up notice asks nothing: it stays until the service is ready.
        self.saying("service-splash", "Inizializzazione in corso", None)
        # Progress notices go by themselves.
        self.saying("progress", "operazione in corso", None)

    def rule(self, what, test, act):
        self.rules.append((what, test, act))
        return self

    def titled(self, what, title, act):
        return self.rule(what, lambda w, texts: title in (w.name or ""), act)

    def saying(self, what, text, act):
        return self.rule(what, lambda w, texts: any(text in t for t in texts), act)

    def _windows(self):
        out = []
        for app in self.at.apps():
            # An application may leave the bus between listing and reading (a killed service).
            try:
                if app.name not in self.apps:
                    continue
                out += self.at.dialogs(app)
            except Exception:
                continue
        return out

    def until(self, condition, timeout=90.0, step=None):
        end = time.monotonic() + timeout * TIME_SCALE
        handled = {}
        while True:
            if condition():
                return
            for w in self._windows():
                try:
                    key = (w.app.bus_name, w.path)
                    texts = self.at.texts(w)
                except Exception:
                    continue
                if key in handled:
                    continue  # answered already; waiting for it to go
                rule = next((r for r in self.rules if r[1](w, texts)), None)
                if rule is None:
                    # The awaited window itself, caught while it comes on show (its buttons not yet
                    # told as showing), is no stranger: it gets a moment to meet the condition.
                    try:
                        wait_for(condition, 2.0, "the awaited condition", interval=0.1)
                        return
                    except Timeout:
                        pass
                    self.desktop.shot("unexpected")
                    raise AssertionError(f"unexpected window {w.name!r}:\n" + self.at.dump(w))
                self.seen.append((rule[0], texts))
                if os.environ.get("LUMADEX_SYSTEM_TRACE"):
                    print(f"  answering {rule[0]}: {texts[:6]}", file=sys.stderr)
                if step:
                    self.desktop.shot(f"{step}-{rule[0]}")
                if rule[2]:
                    rule[2](w)
                handled[key] = tuple(texts)
            if time.monotonic() > end:
                self.desktop.shot("timeout")
                raise Timeout("the road did not end; windows on show:\n" +
                              "\n".join(self.at.dump(w) for w in self._windows()))
            time.sleep(0.05)

    def answered(self, what):
        return [texts for rule, texts in self.seen if rule == what]

    def pkcs12_login(self, pki, kind="signer"):
        """The service's log-in with a PKCS#12 file: its chooser, then its password."""
        self.rule("pkcs12-file", lambda w, t: "pkcs12" in (w.name or "").lower(), self.key_file(pki.p12(kind)))
        self.rule("pkcs12-password", lambda w, t: any("password del P12" in x for x in t), self.secret(PKI_PASSWORD))
        return self

    # -- common acts ------------------------------------------------------------------------

    def button(self, name):
        """Presses the button called name (without waiting: it may open the next dialog)."""
        def act(w):
            b = self.at.wait(w, "push button", name, timeout=10)
            self.at.press(b)
        return act

    def key_file(self, path, button="OK"):
        """A file chooser of Qt (not native): the path into its name field and Return."""
        def act(w):
            self.at.choose_file(w, path)
        return act

    def secret(self, text, button="OK"):
        """A password field filled, then its OK."""
        def act(w):
            field = self.at.wait(w, "password text", timeout=10)
            self.at.set_text(field, text)
            self.at.press(self.at.wait(w, "push button", button, timeout=10))
        return act


# ---------------------------------------------------------------------------------------------
# unittest glue

class SystemTest(unittest.TestCase):
    """One desktop for the test program's tests, which run in the order of their names."""

    desktop = None
    bus_reads_prefix = False  # see Desktop

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__, cls.bus_reads_prefix)
        cls.at = cls.desktop.at
        cls.pki = cls.desktop.pki
        cls.work = cls.desktop.work
        try:
            cls.prepare()
        except BaseException:
            cls.desktop.close()
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        if cls.desktop:
            left = cls.desktop.close()
            findings = cls.desktop.findings
            cls.desktop = None
            if left:
                raise AssertionError(f"processes left behind by the run: {left}")
            if findings:
                raise AssertionError("sanitizer reports of the run's programs (printed above): " +
                                     ", ".join(os.path.basename(where) for where, _ in findings))

    def shot(self, step):
        self.desktop.shot(f"{self._testMethodName}-{step}")

    # The programs a test leaves with windows open are brought back to their main window.
    main_apps = ()

    def tearDown(self):
        self.shot("end")
        if self.main_apps:
            if os.environ.get("LUMADEX_SYSTEM_TRACE"):
                for app in self.at.apps():
                    if app.name in self.main_apps:
                        print(f"  at the end: {app.name} {self.at.windows(app)}", file=sys.stderr)
            self.at.dismiss(self.main_apps)

    def at_work(self, *parts):
        return os.path.join(self.work, *parts)

    def failure_context(self):
        """What the desktop shows, for a failure message."""
        lines = []
        for app in self.at.apps():
            lines.append(self.at.dump(app, depth=6))
        return "\n".join(lines)


def main():
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    warnings.simplefilter("ignore", ImportWarning)
    unittest.main(verbosity=2, warnings="ignore")


def suite_configuration(tsa_url=None, extra=()):
    """The library's settings of a user of the shipped engines: the PKCS#12 key, the address
    book, and the time-stamp authority on loopback when given."""
    lines = ["Plugins\\Pkcs12Plugin\\enabled=1", "Plugins\\PABBasePlugin\\enabled=1"]
    if tsa_url:
        lines += ["Plugins\\TSSPlugin\\enabled=1", "Plugins\\TSSPlugin\\connectiontype=1",
                  "Plugins\\TSSPlugin\\url=" + tsa_url]
    return lines + list(extra)


def address_book(desktop, people):
    """The address book's file with one card per (name, e-mail, certificate PEM file)."""
    import base64
    cards = []
    for name, mail, pem in people:
        der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], capture_output=True, check=True).stdout
        cards.append("BEGIN:VCARD\r\nVERSION:3.0\r\n"
                     f"FN:{name}\r\nEMAIL;TYPE=INTERNET:{mail}\r\n"
                     f"KEY;ENCODING=b;TYPE=X509:{base64.b64encode(der).decode()}\r\nEND:VCARD\r\n")
    # The book the engine keeps in the user's data folder unless told to use another.
    return write(desktop.data("KDL", "cache", "USERPAB.vcf"), "".join(cards))


def desktop_entry_command(desktop, entry="com.vantorel.Lumadex.KDL.desktop"):
    """The Exec command of an installed desktop entry, without its field codes."""
    import shlex
    path = os.path.join(desktop.prefix, "share", "applications", entry)
    for line in read(path).decode().splitlines():
        if line.startswith("Exec="):
            return [w for w in shlex.split(line[5:]) if not (len(w) == 2 and w.startswith("%"))]
    raise AssertionError(f"{path} has no Exec line")
