#!/usr/bin/python3
"""The installed Updatra as the library starts it: an init file in its folder, a list signed
with the publisher's tool and served with its file from a loopback mirror; the file installed and
the window's rows read from outside."""
import hashlib
import http.server
import os
import shutil
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

NEW_CONTENT = b"Contenuto aggiornato dal mirror.\n"


def update_list(file_url, name, content, service_pack=3, destination="@APP@"):
    """A list in the writer's form with one file, changed in service_pack; the publisher's tool
    rewrites and signs it."""
    lines = ["[UPD]", "Lumadex", "Lumadex", "", "", str(service_pack), "app.upd", "", "", "", "zip", "", "", "", "",
             "[FILE]", "Nota", name, "", "1", destination, file_url, "", str(service_pack), "", "",
             "SHA256=" + hashlib.sha256(content).hexdigest(), f"SIZE={len(content)}", "", ""]
    return "".join(line + "\r\n" for line in lines)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class UpdatraTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        d = cls.desktop
        # Updatra keeps its records and lock in its own folder: a copy of the installation of
        # its own, with the publisher's trust anchor beside the program.
        cls.folder = d.installation_copy("inst")
        shutil.copy(cls.pki.cert("ca"), os.path.join(cls.folder, "UpdTrust.pem"))
        cls.mirror = os.path.join(d.dir, "mirror")
        os.makedirs(os.path.join(cls.mirror, "files"))
        handler = lambda *a, **k: Quiet(*a, directory=cls.mirror, **k)  # noqa: E731
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}/files"
        cls.build = os.path.dirname(os.environ["LUMADEX_SYSTEM_INSTALL"])
        cls.publish = os.path.join(cls.build, "updater", "UpdPublish")

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        super().tearDownClass()

    def test_signed_list_updates_a_file_and_the_window_shows_its_rows(self):
        d = self.desktop
        files = os.path.join(self.mirror, "files")
        harness.write(os.path.join(files, "nota.txt"), NEW_CONTENT)
        listing = harness.write(os.path.join(files, "app.upd"), update_list(self.url + "/nota.txt", "nota.txt", NEW_CONTENT))
        harness.run([self.publish, listing, self.pki.cert("codesign"), self.pki.key("codesign")])
        target = os.path.join(self.work, "applicazione")
        harness.write(os.path.join(target, "nota.txt"), b"Contenuto vecchio.\n")
        harness.write(os.path.join(self.folder, "UpdIni.pst"),
                      "<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><CALLER>KDL</CALLER>"
                      f"<LOCATION>{self.url}</LOCATION><NAME>Lumadex</NAME><LANGUAGE>2</LANGUAGE>"
                      f"<REGPATH>Vantorel\\KDL</REGPATH><PATH>{target}</PATH>")
        proc = d.start([os.path.join(self.folder, "Updatra"), "<INITFILE>UpdIni.pst</INITFILE>"], label="Updatra")
        # The finished window stays three seconds before the program ends: its rows are read as
        # soon as the completion row shows.
        rows = []

        def finished():
            rows[:] = self.activity_rows()
            return any(task == "Operation Complete with Updates" for task, _ in rows) or proc.poll() is not None

        wait_for(finished, 60, "the end of the update")
        self.shot("finished")
        log = os.path.join(self.folder, "updlog.txt")
        said = d.output(proc) + (harness.read(log).decode(errors="replace") if os.path.exists(log) else "")
        shown = "\n".join(f"{task} | {status}" for task, status in rows)
        self.assertEqual(harness.read(os.path.join(target, "nota.txt")), NEW_CONTENT, said + "\n" + shown)
        statuses = dict(rows)
        self.assertEqual(statuses.get("Contacting Host: " + self.url), "OK", shown)
        self.assertEqual(statuses.get("Downloading Update List"), "OK", shown)
        self.assertEqual(statuses.get("Analyzing Update List"), "OK", shown)
        self.assertEqual(statuses.get("nota.txt"), "File Updated", shown)
        self.assertEqual(statuses.get("Operation Complete with Updates"), "1 files updated", shown)
        # Nothing of the finished run still says it is under way.
        for status in ("Working..", "Waiting application shutdown", "...pending...", "...downloading...", "...opening..."):
            self.assertNotIn(status, statuses.values(), shown)

    def test_closing_the_window_during_a_run_stops_it_with_status_1(self):
        """The person closes the window while the run waits for the program it updates: nothing
        is installed, and the program ends as a run that failed does. A second Updatra started
        on the installation meanwhile does nothing, says so and ends with 1, its start file left."""
        d = self.desktop
        files = os.path.join(self.mirror, "files")
        harness.write(os.path.join(files, "nota.txt"), NEW_CONTENT)
        # A service pack above any that a run of this class installed.
        listing = harness.write(os.path.join(files, "app.upd"),
                                update_list(self.url + "/nota.txt", "nota.txt", NEW_CONTENT, service_pack=9))
        harness.run([self.publish, listing, self.pki.cert("codesign"), self.pki.key("codesign")])
        target = os.path.join(self.work, "da-chiudere")
        harness.write(os.path.join(target, "nota.txt"), b"Contenuto vecchio.\n")
        # The program being updated stays open: the run waits for it.
        caller = os.path.join(target, "Aperto")
        shutil.copy("/bin/sleep", caller)
        running = d.start([caller, "600"], label="Aperto")
        init = os.path.join(self.folder, "UpdIni.pst")
        init_line = ("<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><CALLER>Aperto</CALLER>"
                     f"<LOCATION>{self.url}</LOCATION><NAME>Lumadex</NAME><LANGUAGE>2</LANGUAGE>"
                     f"<REGPATH>Vantorel\\KDL</REGPATH><PATH>{target}</PATH>")
        harness.write(init, init_line)
        proc = d.start([os.path.join(self.folder, "Updatra"), "<INITFILE>UpdIni.pst</INITFILE>"], label="Updatra")
        # Whatever happens here, the next test's window is the only one.
        self.addCleanup(harness.ended, proc)
        self.addCleanup(harness.ended, running)
        wait_for(lambda: ("Analyzing Update List", "Waiting application shutdown") in self.activity_rows(), 60,
                 "the wait for the program being updated")
        self.shot("waiting")
        harness.write(init, init_line)
        second = d.start([os.path.join(self.folder, "Updatra"), "<INITFILE>UpdIni.pst</INITFILE>"],
                         label="Updatra-second")
        self.addCleanup(harness.ended, second)
        self.assertEqual(second.wait(30 * harness.TIME_SCALE), 1, d.output(second))
        self.assertIn("Updatra: aggiornamento non eseguito: un altro aggiornamento di questa installazione è in "
                      "corso\n", d.output(second))
        self.assertEqual(harness.read(init), init_line.encode())
        os.remove(init)
        d.close_window("Vantorel - Updatra")
        status = proc.wait(30 * harness.TIME_SCALE)
        harness.ended(running)
        log = harness.read(os.path.join(self.folder, "updlog.txt")).decode(errors="replace")
        said = d.output(proc)
        self.assertEqual(status, 1, said + log)
        self.assertIn("Updatra: aggiornamento non eseguito: la finestra è stata chiusa durante l'aggiornamento "
                      "(Operation Aborted: Window closed); i passi sono in " + os.path.join(self.folder, "updlog.txt"),
                      said)
        self.assertIn("Update stopped: the window was closed", log)
        self.assertEqual(harness.read(os.path.join(target, "nota.txt")), b"Contenuto vecchio.\n")

    def test_each_installation_of_the_user_gets_the_file_it_lacks(self):
        """Two installations of one user, then the first removed and installed again, with one
        signed list: each run installs the file where its installation lacks it, whatever the
        user's settings say after the other's run, and says "without Updates" only where the
        installation holds it; status 0 each time, and the installation's record names the pack."""
        files = os.path.join(self.mirror, "files")
        harness.write(os.path.join(files, "nota.txt"), NEW_CONTENT)
        listing = harness.write(os.path.join(files, "app.upd"),
                                update_list(self.url + "/nota.txt", "nota.txt", NEW_CONTENT, service_pack=4))
        harness.run([self.publish, listing, self.pki.cert("codesign"), self.pki.key("codesign")])
        runs = [  # installation, installed anew before the run, the completion row and its status
            ("prima", True, "Operation Complete with Updates", "1 files updated"),
            ("seconda", True, "Operation Complete with Updates", "1 files updated"),
            ("seconda", False, "Operation Complete without Updates", None),
            ("prima", True, "Operation Complete with Updates", "1 files updated"),
        ]
        for step, (name, anew, completion, status) in enumerate(runs):
            with self.subTest(step=step, installation=name, installed_anew=anew):
                folder = self.installed_anew(name) if anew else os.path.join(self.desktop.dir, name, "lib", "lumadex")
                rows, exit_status, said = self.run_update(folder, "Vantorel\\Doppia")
                shown = "\n".join(f"{task} | {state}" for task, state in rows)
                self.assertEqual(exit_status, 0, said + shown)
                self.assertEqual(harness.read(os.path.join(folder, "nota.txt")), NEW_CONTENT, said + shown)
                self.assertIn(completion, dict(rows), shown)
                if status:
                    self.assertEqual(dict(rows)[completion], status, shown)
                with open(os.path.join(folder, "updpack.txt"), encoding="ascii") as record:
                    self.assertEqual(record.readline().strip(), "4")

    def test_a_file_put_back_by_a_repair_install_is_fetched_again(self):
        """An installation made with `cmake --install` gets a pack's file from Updatra; `cmake
        --install` again over the same prefix (a repair) puts the shipped file back and leaves the
        installation's record of the pack: the next run fetches the file again, status 0, where
        "without Updates" would say that the installation holds it. So does a run after someone
        set the file to mode 000, and it puts it back readable; the run after that holds it. A
        person's own file beside it, under the name of a backup, stays as it is throughout."""
        prefix = os.path.join(self.desktop.dir, "riparata")
        folder = os.path.join(prefix, "lib", "lumadex")
        target = os.path.join(folder, "plugins", "Pkcs11Eng.ini")
        own_copy = target + ".updold"

        def install():
            harness.run(["cmake", "--install", self.build, "--prefix", prefix], timeout=300)

        install()
        shutil.copy(self.pki.cert("ca"), os.path.join(folder, "UpdTrust.pem"))
        shipped = harness.read(target)
        harness.write(own_copy, b"; la copia che ne ha fatto chi usa l'installazione\r\n")
        changed = shipped + b"; cambiato nel service pack 5\r\n"
        files = os.path.join(self.mirror, "files")
        harness.write(os.path.join(files, "Pkcs11Eng.ini"), changed)
        listing = harness.write(os.path.join(files, "app.upd"),
                                update_list(self.url + "/Pkcs11Eng.ini", "Pkcs11Eng.ini", changed, service_pack=5,
                                            destination="@APP@/plugins"))
        harness.run([self.publish, listing, self.pki.cert("codesign"), self.pki.key("codesign")])
        steps = [  # what comes before the run, and the completion it ends with
            ("installed", None, "Operation Complete with Updates"),
            ("repaired", install, "Operation Complete with Updates"),
            ("set to mode 000", lambda: os.chmod(target, 0), "Operation Complete with Updates"),
            ("held", None, "Operation Complete without Updates"),
        ]
        for step, before, completion in steps:
            with self.subTest(step=step):
                if before:
                    before()
                if step == "repaired":
                    self.assertEqual(harness.read(target), shipped)
                rows, exit_status, said = self.run_update(folder, "Vantorel\\Riparata")
                shown = "\n".join(f"{task} | {state}" for task, state in rows)
                self.assertEqual(exit_status, 0, said + shown)
                self.assertIn(completion, dict(rows), shown)
                if completion.endswith("with Updates"):
                    self.assertEqual(dict(rows)[completion], "1 files updated", shown)
                self.assertEqual(harness.read(target), changed, said + shown)
                self.assertEqual(os.stat(target).st_mode & 0o600, 0o600, said + shown)
                self.assertEqual(harness.read(own_copy), b"; la copia che ne ha fatto chi usa l'installazione\r\n")
                self.assertEqual(harness.read(os.path.join(folder, "updpack.txt")), b"5\r\nheld\r\n")

    def test_the_box_of_a_refused_start_ends_at_a_stop_signal(self):
        """Started with a display on a start file it refuses, Updatra shows its box; a kill,
        Ctrl+C or the terminal gone closes it as its OK does, and the program ends with the
        status of that start."""
        cases = [  # the start file's line (None: there is none), the box's text, the status, the signal
            (None, "File not found", 1, signal.SIGTERM),
            ("<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><LOCATION>x</LOCATION>", "Invalid Arguments", 2,
             signal.SIGINT),
            ("<SHELL>BOH</SHELL>", "Invalid Arguments", 2, signal.SIGHUP),
        ]
        # The finished runs of the other tests end by themselves; until then they hold the installation.
        for label, earlier in self.desktop.procs:
            if label == "Updatra":
                earlier.wait(30 * harness.TIME_SCALE)
        for line, text, status, stop in cases:
            with self.subTest(line=line, stop=stop.name):
                name = "manca.pst" if line is None else "rifiutato.pst"
                if line is not None:
                    harness.write(os.path.join(self.folder, name), line)
                proc = self.desktop.start([os.path.join(self.folder, "Updatra"), f"<INITFILE>{name}</INITFILE>"],
                                          label="Updatra-refused")
                self.addCleanup(harness.ended, proc)
                box = self.at.dialog(self.at.app("Updatra"), roles=("alert",))
                wait_for(lambda: text in self.at.texts(box), 10, f"the box's text {text}")
                proc.send_signal(stop)
                self.assertEqual(proc.wait(30 * harness.TIME_SCALE), status, self.desktop.output(proc))

    def installed_anew(self, name):
        """The installation copy name, removed first when there is one, with the publisher's trust
        anchor and the old version of the file; its program's folder."""
        shutil.rmtree(os.path.join(self.desktop.dir, name), ignore_errors=True)
        folder = self.desktop.installation_copy(name)
        shutil.copy(self.pki.cert("ca"), os.path.join(folder, "UpdTrust.pem"))
        harness.write(os.path.join(folder, "nota.txt"), b"Contenuto vecchio.\n")
        return folder

    def run_update(self, folder, regpath):
        """One run of the installation's own Updatra on itself, with no program to wait for: the
        window's rows at its completion, its exit status and what it said (output and log)."""
        harness.write(os.path.join(folder, "UpdIni.pst"),
                      "<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><CALLER></CALLER>"
                      f"<LOCATION>{self.url}</LOCATION><NAME>Lumadex</NAME><LANGUAGE>2</LANGUAGE>"
                      f"<REGPATH>{regpath}</REGPATH><PATH>{folder}</PATH>")
        proc = self.desktop.start([os.path.join(folder, "Updatra"), "<INITFILE>UpdIni.pst</INITFILE>"], label="Updatra")
        self.addCleanup(harness.ended, proc)
        rows = []

        def finished():
            rows[:] = self.activity_rows()
            return any(task.startswith("Operation") for task, _ in rows) or proc.poll() is not None

        wait_for(finished, 60, "the end of the update")
        exit_status = proc.wait(30 * harness.TIME_SCALE)
        log = os.path.join(folder, "updlog.txt")
        said = self.desktop.output(proc) + (harness.read(log).decode(errors="replace") if os.path.exists(log) else "")
        return rows, exit_status, said

    def activity_rows(self):
        """(task, status) of every row of the window's activity list, in order."""
        app = self.at.app("Updatra", timeout=1)
        table = self.at.find(app, "tree")
        grid = table.queryTable()
        return [(grid.getAccessibleAt(r, 0).name, grid.getAccessibleAt(r, 1).name) for r in range(grid.nRows)]


if __name__ == "__main__":
    harness.main()
