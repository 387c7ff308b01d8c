#!/usr/bin/python3
"""The file managers' menu as a person uses it: the installed `lumadex-shell --command` started
as the menu starts it, its questions, the service's log-in and the viewer's preview answered on
screen, what it writes checked with openssl."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

DECRYPT_VERIFY, SIGN = 0, 1
SERVICE = "com.vantorel.Lumadex.QVWrapperService"
APPS = ("lumadex-shell", "KDLWrapperService", "Elvaris")


class ShellTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        cls.desktop.serve(("Elvaris", "-RegServer"))

    def setUp(self):
        # Each command meets a service of its own, so that its log-in asks for the key it needs.
        d = self.desktop
        service = d.bus_owner_pid(SERVICE)
        if service:
            os.kill(service, 15)
            wait_for(lambda: not d.bus_owner_pid(SERVICE), 20, "service gone")

    def shell(self, command, paths, key, at_login=None):
        """Runs the menu's command on paths to its end, answering what it shows; the texts of its
        message boxes. at_login(window), when given, answers the service's key chooser instead."""
        d = self.desktop
        proc = d.start([d.program("lumadex-shell"), f"--command={command}", "--", *paths], label="lumadex-shell")
        boxes = []

        def preview(window):
            # The viewer's preview of a document to be signed: accepted.
            self.shot("preview")
            self.at.click(self.at.wait(window, "push button", "Procedi", timeout=10))

        a = harness.Answers(d, apps=APPS)
        if at_login:
            a.rule("pkcs12-file", lambda w, t: "pkcs12" in (w.name or "").lower(), at_login)
        a.pkcs12_login(self.pki, key)
        a.saying("time-stamp", "marca temporale", a.button("No"))
        # The report of what was done: the command goes on once the person closes it.
        a.titled("result-tree", "Dettagli", self.close_tree)
        a.titled("preview", "Visualizzatore", preview)
        a.rule("message", lambda w, t: w.getRoleName() == "alert",
               lambda w: (boxes.append(self.at.texts(w)), self.shot("message"),
                          self.at.press(self.at.find(w, "push button", "OK")))[-1])
        a.until(lambda: proc.poll() is not None, timeout=90, step=f"command-{command}")
        self.assertEqual(proc.wait(10), 0, d.output(proc))
        return boxes

    def close_tree(self, window):
        self.at.click(self.at.wait(window, "push button", "Chiudi", timeout=10))

    def assertCompleted(self, boxes):
        self.assertTrue(boxes, "no message at the end of the command")
        self.assertTrue(any("operation completed Successfully" in t for t in boxes[-1]), boxes)

    def test_1_firma_on_two_files(self):
        text = harness.write(self.at_work("primo.txt"), "Primo documento dal menu.\n")
        pdf = harness.sample_pdf(self.at_work("secondo.pdf"), "Secondo documento dal menu")
        boxes = self.shell(SIGN, [text, pdf], "signer")
        self.assertCompleted(boxes)
        for path in (text, pdf):
            self.assertEqual(harness.cms_verify(path + ".p7m", path + ".out", self.pki), harness.read(path), path)

    def test_2_decifra_verifica_on_an_envelope(self):
        plain = b"Riservato, aperto dal menu.\n"
        path = self.at_work("riservato.txt")
        harness.write(path, plain)
        harness.openssl_encrypt(path, path + ".enc", self.pki, "encrypt")
        os.remove(path)
        envelope = harness.read(path + ".enc")
        boxes = self.shell(DECRYPT_VERIFY, [path + ".enc"], "encrypt")
        self.assertCompleted(boxes)
        self.assertEqual(harness.read(path), plain)
        self.assertEqual(harness.read(path + ".enc"), envelope, "the envelope changed")

    def test_3_service_killed_during_its_log_in(self):
        """The service ends while its log-in waits for the key: the command ends with its message
        and writes nothing; the next command starts a new service and signs."""
        d = self.desktop
        path = harness.write(self.at_work("interrotto.txt"), "Firma interrotta.\n")
        killed = []

        def kill_service(window):
            self.shot("login")
            pid = d.bus_owner_pid(SERVICE)
            killed.append(pid)
            os.kill(pid, 9)
        boxes = self.shell(SIGN, [path], "signer", at_login=kill_service)
        self.assertEqual(len(killed), 1, "no log-in was asked")
        self.assertTrue(boxes, "the command ended without a word")
        self.assertTrue(any("fallita" in t and "non ha risposto" in t and "Codice: 0;" not in t for t in boxes[-1]), boxes)
        self.assertFalse(os.path.exists(path + ".p7m"), "an output of the interrupted signature was left")
        self.assertEqual(harness.read(path), b"Firma interrotta.\n")

        boxes = self.shell(SIGN, [path], "signer")
        self.assertCompleted(boxes)
        self.assertEqual(harness.cms_verify(path + ".p7m", path + ".out", self.pki), harness.read(path))


if __name__ == "__main__":
    harness.main()
