#!/usr/bin/python3
"""The suite as `cmake --install` leaves it, on a desktop whose session bus reads the prefix's
share folder (as it reads /usr and /usr/local): nothing is registered by hand, yet KDL reaches the
signing service and its basket signature starts Batchor, both started by the bus from the
activation files the installation wrote."""
import os
import re
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

BASKET = "com.vantorel.Lumadex.Batchor"
SERVICE = "com.vantorel.Lumadex.QVWrapperService"
VEDRIX = "com.vantorel.Lumadex.Vedrix"
ELVARIS = "com.vantorel.Lumadex.Elvaris"
OBJECTS = {
    SERVICE: ("/com/vantorel/Lumadex/QVWrapperCom", "com.vantorel.Lumadex.IQVWrapperCom"),
    BASKET: ("/com/vantorel/Lumadex/WrapperCom2", "com.vantorel.Lumadex.IWrapperCom2"),
    VEDRIX: ("/com/vantorel/Lumadex/IVisualizzatore", "com.vantorel.Lumadex.Vedrix.IIVisualizzatore"),
    ELVARIS: ("/com/vantorel/Lumadex/IVisualizzatore", "com.vantorel.Lumadex.Elvaris.IIVisualizzatore"),
}
PDF = "<the document>"  # stands for the path of a PDF in the calls below

# A session whose bus ends under each server: (the server, the calls answered first, the call
# that still waits for the person in the server's window when the bus goes, or None: the bus goes
# right after the last answer). The basket's review signs through the service, which that
# session's bus starts too.
SESSION_ENDINGS = [
    (SERVICE, [("MeaningOfLife",)], None),
    (SERVICE, [("MeaningOfLife",)], ("Logon", "(ssss)", "", "", "", "")),
    (BASKET, [("lastError",)], None),
    (BASKET, [("OpenBasketSign", "(iiiiii)", 1, 1, 0, 0, 1, 1),
              ("WriteBasketSign", "(aysss)", b"Lettera del paniere.\n", ".txt", "lettera.txt", "0")],
     ("ReadBasketSign", "()")),
    (VEDRIX, [("lastError",)], None),
    (VEDRIX, [], ("PreviewDocument", "(siisis)", PDF, 0, 10, "", 0, "")),
    (ELVARIS, [("lastError",)], None),
    (ELVARIS, [], ("PreviewDocument", "(siiasisiai)", PDF, 0, 10, [], 0, "", 0, [])),
]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return not f.read().split(") ")[-1].startswith("Z")
    except OSError:
        return False


class InstalledActivationTest(harness.SystemTest):
    bus_reads_prefix = True
    main_apps = ("KDL", "Batchor", "KDLWrapperService")

    @classmethod
    def prepare(cls):
        # The user's library settings only (the PKCS#12 engine): no registration switch runs.
        cls.desktop.configure(harness.suite_configuration())
        # What the key's chooser shows first: the user's folder, with a key file and a folder.
        shutil.copy(cls.pki.p12("signer"), os.path.join(cls.desktop.home, "firma.p12"))
        os.makedirs(os.path.join(cls.desktop.home, "documenti"))

    def test_kdl_basket_signature_starts_batchor_with_no_registration(self):
        d = self.desktop
        self.assertFalse(os.path.exists(d.data("dbus-1")), "activation files were written for the user")
        self.assertFalse(d.bus_owner_pid(SERVICE) or d.bus_owner_pid(BASKET), "a server runs already")
        letter = harness.write(self.at_work("lettera.txt"), "Lettera del paniere.\n")
        pdf = harness.sample_pdf(self.at_work("contratto.pdf"), "Contratto del paniere")

        kdl = d.start(harness.desktop_entry_command(d), label="KDL")
        self.addCleanup(harness.ended, kdl)
        app = self.at.app("KDL")
        self.frame = self.at.dialog(app, "KDL")
        first = self.open_file(app, letter)
        self.at.click(first, modifier="ctrl")  # off again: Apri opens with nothing selected
        self.open_file(app, pdf)
        self.at.click(self.row("lettera.txt"), modifier="ctrl")
        self.shot("two-selected")

        a = harness.Answers(d, apps=("KDL", "Batchor", "KDLWrapperService"))
        listed = []

        def look_then_choose(chooser):
            """The key's chooser lists the user's folder in Italian; then the key is chosen."""
            listed.extend(wait_for(lambda: self.at.find(chooser, "table cell", "firma.p12") and
                                   [c.name for c in self.at.find_all(chooser, "table cell")], 10, "the folder listed"))
            self.shot("key-chooser")
            a.key_file(self.pki.p12("signer"))(chooser)
        a.rule("pkcs12-file", lambda w, t: "pkcs12" in (w.name or "").lower(), look_then_choose)
        a.pkcs12_login(self.pki, "signer")
        a.saying("time-stamp", "marca temporale", a.button("No"))
        a.saying("no-basket", "Impossibile avviare il server di firma basket", lambda w: self.fail(
            "KDL could not start the basket server: " + " | ".join(self.at.texts(w))))
        a.saying("came-back", "sono tornati dal basket", a.button("OK"))
        reviewed = []

        def review_and_sign():
            """Batchor's frame, once shown: both documents accepted, then its Firma."""
            if reviewed:
                return False
            batchor = next((x for x in self.at.apps() if x.name == "Batchor" and x.childCount), None)
            if batchor is None:
                return False
            frame = self.at.dialog(batchor)
            self.shot("basket")
            for _ in range(2):
                button = self.at.wait(frame, "push button", "Accetta")
                wait_for(lambda: self.at.enabled(button), 10, "Accetta enabled")
                self.at.click(button)
            self.at.click(self.at.wait(frame, "push button", "Firma"))
            reviewed.append(True)
            return False

        menu = self.at.context_menu(self.row("contratto.pdf"))
        self.shot("menu")
        self.at.choose(menu, "Firma (basket)")
        a.until(lambda: review_and_sign() or (a.answered("came-back") and not a._windows()), timeout=120,
                step="basket")
        self.assertTrue(d.bus_owner_pid(BASKET), "Batchor is not on the bus")
        # Qt's chooser in the service: sizes, dates and types in Italian, whatever the locale of
        # the environment ("C" here).
        self.assertIn("Cartella", listed)
        self.assertTrue(any(re.fullmatch(r"\d+,\d\d KiB", c) for c in listed), listed)
        self.assertTrue(any(re.fullmatch(r"\d\d/\d\d/\d\d \d\d:\d\d", c) for c in listed), listed)
        self.assertEqual(harness.cms_verify(letter + ".p7m", self.at_work("l.out"), self.pki), harness.read(letter))
        self.assertEqual(harness.cms_verify(pdf + ".p7m", self.at_work("c.out"), self.pki), harness.read(pdf))
        # Nothing was registered on the way either.
        self.assertFalse(os.path.exists(d.data("dbus-1")), "activation files were written for the user")

    def test_sanitizer_report_of_the_service_the_bus_started_reaches_the_run(self):
        """In a sanitized build, a memory fault of the service that the bus started leaves a
        report that the run reads, so the test program fails on it (taken off the run here, which
        must end clean otherwise)."""
        d = self.desktop
        service = d.program("KDLWrapperService")
        if "libasan" not in harness.run(["ldd", service]).stdout:
            self.skipTest("the installed service is not built with AddressSanitizer")
        client = harness.BusClient(d, SERVICE, "/com/vantorel/Lumadex/QVWrapperCom",
                                   "com.vantorel.Lumadex.IQVWrapperCom")
        self.addCleanup(client.close)
        client.call("MeaningOfLife", timeout=60)
        pid = d.bus_owner_pid(SERVICE)
        self.assertTrue(pid, "the service is not on the bus")
        before = {where for where, _ in d.sanitizer_reports()}
        os.kill(pid, signal.SIGSEGV)
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30, "end of the service")
        reports = [(where, text) for where, text in d.sanitizer_reports() if where not in before]
        self.assertEqual([os.path.basename(where) for where, _ in reports], [f"report.KDLWrapperService.{pid}"])
        self.assertIn("ERROR: AddressSanitizer: SEGV", reports[0][1])
        os.remove(reports[0][0])

    def test_sanitizer_report_of_a_leak_in_an_application_event_filter_reaches_the_run(self):
        """In a sanitized build, memory that an application event filter of a program keeps (as
        the service, KDL's platform layer and its file choosers install them) is reported on this
        desktop, where Qt's accessibility bridge filters every event too and what it keeps is not
        taken for a report (taken off the run here, which must end clean otherwise)."""
        faults = os.environ.get("LUMADEX_SANITIZER_FAULTS")
        if not faults:
            self.skipTest("not the sanitizer build")
        d = self.desktop
        before = {where for where, _ in d.sanitizer_reports()}
        harness.run([faults, "filter-leak"], check=False, env=d.env, timeout=60 * harness.TIME_SCALE)
        reports = [(where, text) for where, text in d.sanitizer_reports() if where not in before]
        self.assertEqual([os.path.basename(where).rsplit(".", 1)[0] for where, _ in reports],
                         ["report.sanitizer_faults"])
        self.assertIn("ERROR: LeakSanitizer", reports[0][1])
        self.assertRegex(reports[0][1], r"Direct leak of 4096 byte\(s\) .*\n.*\n +#1 .* in \S*eventFilter\S* \S*Faults\.cpp:")
        os.remove(reports[0][0])

    def test_every_server_ends_with_its_session_bus(self):
        """A session of its own for each row, its bus reading the installation's activation files:
        the bus starts the server first, as an earlier program's call would, then a client calls
        it. When the bus ends, every server it started is gone within a bounded time, whether a
        call was just answered or still waits in a window. (A bus that stops drops its connections
        in the order they came: the server goes before its client and never hears it leave.)"""
        d = self.desktop
        pdf = harness.sample_pdf(self.at_work("anteprima.pdf"), "Fine della sessione")
        for row, (server, answered, waiting) in enumerate(SESSION_ENDINGS):
            label = f"{server.rsplit('.', 1)[1]}, {'a call waiting' if waiting else 'a call answered'}"
            with self.subTest(label):
                bus, env = d.session_bus(f"session-{row}")
                self.addCleanup(harness.ended, bus)
                harness.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.StartServiceByName", server,
                             "0"], env=env, timeout=60 * harness.TIME_SCALE)
                client = harness.BusClient(d, server, *OBJECTS[server], env=env)
                self.addCleanup(client.close)
                for method, *call in answered:
                    client.call(method, *call, timeout=60)
                if waiting:
                    method, signature, *args = waiting
                    client.send(method, signature, *[pdf if a == PDF else a for a in args])
                    pid = d.bus_owner_pid(server, env)
                    wait_for(lambda: d.shows_window(pid), 60, f"the window of {label}")
                    self.assertFalse(client.ready(), "the call was answered before the bus ended")
                servers = {name: d.bus_owner_pid(name, env) for name in OBJECTS}
                servers = {name: pid for name, pid in servers.items() if pid}
                self.assertIn(server, servers)
                bus.terminate()
                bus.wait()
                try:
                    wait_for(lambda: not any(alive(pid) for pid in servers.values()), 20, "end of the servers")
                except harness.Timeout:
                    left = [name for name, pid in servers.items() if alive(pid)]
                    for pid in servers.values():
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    self.fail(f"still running 20 s after the bus ended: {left}")

    # -- KDL's list -----------------------------------------------------------------------------

    def open_file(self, app, path):
        """File → Apri, the path typed into KDL's chooser, OK; the row that shows it."""
        self.at.menu_path(app, "File", "Apri")
        chooser = self.at.dialog(app, "Seleziona File o cartelle")
        self.at.set_text(self.at.wait(chooser, "text"), path)
        self.at.press(self.at.wait(chooser, "push button", "OK"))
        self.at.wait_gone(chooser)
        return self.row(os.path.basename(path))

    def row(self, name):
        lists = wait_for(lambda: [t for t in self.at.find_all(self.frame, "tree")
                                  if self.at.find(t, "table column header", "Nome", depth=1)], 10, "file list")
        return self.at.wait(lists[0], "table cell", name)


if __name__ == "__main__":
    harness.main()
