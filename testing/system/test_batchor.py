#!/usr/bin/python3
"""Batchor installed and used through its bus by a client script: a basket of three documents
reviewed in its window with real clicks, two accepted and one excluded, signed with the PKCS#12
key through the service's log-in; the outputs checked with openssl. A review or a signature cut
short by a stop signal, or by a kill, leaves no copy of the person's documents behind."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

BUS_NAME = "com.vantorel.Lumadex.Batchor"
OBJECT_PATH = "/com/vantorel/Lumadex/WrapperCom2"
INTERFACE = "com.vantorel.Lumadex.IWrapperCom2"
MORE_FOLLOW, LAST_ONE, NO_SERVICE, CANCELLED = 6020, 6021, 6004, 6024
SERVICE_ACTIVATION = "dbus-1/services/com.vantorel.Lumadex.QVWrapperService.service"


class BatchorTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        cls.desktop.serve(("Batchor", "-RegServerPerUser"))

    def basket(self, documents):
        """A client that opened a basket for review and wrote each document by its path."""
        client = harness.BusClient(self.desktop, BUS_NAME, OBJECT_PATH, INTERFACE)
        self.addCleanup(client.close)
        # n documents, by path (2), plain signature, review with preview (1), paths back (1)
        self.assertEqual(client.call("OpenBasketSign", "(iiiiii)", len(documents), 2, 0, 0, 1, 1), [0])
        for i, path in enumerate(documents):
            name = os.path.basename(path)
            self.assertEqual(client.call("WriteBasketSign", "(aysss)", path.encode(), "." + name.split(".", 1)[1], name, str(i)), [0],
                             name)
        return client

    def reviewing(self, name):
        """A basket of one PDF in review: the client that reads it, once its copies are made."""
        pdf = harness.sample_pdf(self.at_work(name), "Documento della persona")
        client = self.basket([pdf])
        client.send("ReadBasketSign")
        self.at.dialog(self.at.app("Batchor"))
        # The copy that gets signed and the one the pane shows.
        copies = wait_for(lambda: len(self.desktop.working_copies()) >= 2 and self.desktop.working_copies(), 30,
                          "working copies")
        self.assertTrue(any(harness.read(c) == harness.read(pdf) for c in copies), copies)
        self.shot("review")
        return client

    def test_1_review_accepts_two_excludes_one_and_signs(self):
        pdf = harness.sample_pdf(self.at_work("contratto.pdf"), "Contratto del paniere")
        text = harness.write(self.at_work("nota.txt"), "Nota da non firmare.\n")
        plain = harness.write(self.at_work("lettera.txt"), "Lettera firmata da openssl.\n")
        signed = self.at_work("lettera.txt.p7m")
        harness.openssl_sign(plain, signed, self.pki)
        os.remove(plain)
        client = self.basket([pdf, text, signed])
        client.send("ReadBasketSign")

        app = self.at.app("Batchor")
        frame = self.at.dialog(app)
        self.shot("review")
        a = harness.Answers(self.desktop, apps=("Batchor", "KDLWrapperService"))
        a.pkcs12_login(self.pki, "signer")
        a.saying("time-stamp", "marca temporale", a.button("No"))
        # Accept the PDF, exclude the text, accept the signed letter: then the summary's Firma.
        for choice in ("Accetta", "Escludi", "Accetta"):
            button = self.at.wait(frame, "push button", choice)
            wait_for(lambda: self.at.enabled(button), 10, f"{choice} enabled")
            self.at.click(button)
            self.shot(choice)
        firma = self.at.wait(frame, "push button", "Firma")
        self.at.click(firma)
        a.until(client.ready, step="sign")
        first = client.answer()
        self.assertEqual(first[2], MORE_FOLLOW)
        second = client.call("ReadBasketSign")
        self.assertEqual(second[2], LAST_ONE)
        outputs = {first[1]: first[0].split(b"\0")[0].decode(), second[1]: second[0].split(b"\0")[0].decode()}
        self.assertEqual(sorted(outputs), ["0", "2"])
        self.assertEqual(harness.cms_verify(outputs["0"], self.at_work("0.out"), self.pki), harness.read(pdf))
        # The signed letter is signed again around its envelope, which stays whole inside.
        self.assertEqual(harness.cms_verify(outputs["2"], self.at_work("2.out"), self.pki), harness.read(signed))
        self.assertEqual(harness.cms_verify(self.at_work("2.out"), self.at_work("2.in"), self.pki),
                         b"Lettera firmata da openssl.\n")
        self.assertFalse(os.path.exists(text + ".p7m"), "the excluded document was signed")
        self.assertEqual(client.call("CloseBasketSign"), [0])

    def test_1b_a_stop_signal_ends_the_review_as_cancelled_and_leaves_no_copy(self):
        """SIGTERM, as a log-out sends to every program of the session (with SIGHUP at once), while
        a review shows: the reader's answer says cancelled, Batchor ends with 0 and the copies and
        its own folder are gone."""
        for name, numbers in (("SIGTERM", [signal.SIGTERM]), ("SIGTERM and SIGHUP", [signal.SIGTERM, signal.SIGHUP])):
            with self.subTest(name):
                # Started by hand, so that its status can be read; the one the bus started goes idle first.
                wait_for(lambda: not self.desktop.bus_owner_pid(BUS_NAME), 30, "the last Batchor gone")
                batchor = self.desktop.start([self.desktop.program("Batchor")])
                wait_for(lambda: self.desktop.bus_owner_pid(BUS_NAME) == batchor.pid, 30, "Batchor on the bus")
                client = self.reviewing(f"da fermare con {name}.pdf")
                for number in numbers:
                    batchor.send_signal(number)
                self.assertEqual(batchor.wait(timeout=30), 0, self.desktop.output(batchor))
                self.assertEqual(client.answer()[2], CANCELLED)
                self.assertEqual(self.desktop.working_copies(), [])
                self.assertEqual([f for f in os.listdir(self.desktop.data("KDL", "temp")) if f.startswith("batchor.")],
                                 [])

    def test_1b2_a_stop_signal_while_it_signs_ends_it_once_the_signature_is_over(self):
        """SIGTERM to a Batchor started by hand after Accetta, Firma and the log-in, while the
        signing service reads the 1 GiB document: the reader's answer says cancelled, and Batchor
        ends with 0 once the abandoned signature is over, its copies and folder gone and nothing
        beside the document."""
        d = self.desktop
        wait_for(lambda: not d.bus_owner_pid(BUS_NAME), 30, "the last Batchor gone")
        batchor = d.start([d.program("Batchor")])
        wait_for(lambda: d.bus_owner_pid(BUS_NAME) == batchor.pid, 30, "Batchor on the bus")
        document = self.at_work("grande.bin")
        with open(document, "wb") as f:
            f.truncate(1 << 30)
        client = self.basket([document])
        client.send("ReadBasketSign")
        frame = self.at.dialog(self.at.app("Batchor"))
        a = harness.Answers(d, apps=("Batchor", "KDLWrapperService"))
        a.pkcs12_login(self.pki, "signer")
        a.saying("time-stamp", "marca temporale", a.button("No"))
        accetta = self.at.wait(frame, "push button", "Accetta")
        wait_for(lambda: self.at.enabled(accetta), 60, "Accetta enabled")
        service = wait_for(lambda: d.bus_owner_pid("com.vantorel.Lumadex.QVWrapperService"), 30, "the signing service")
        # The service signs Batchor's reviewed copy: it holds it open and has read 64 MiB of it.
        temp = d.data("KDL", "temp")
        reading = harness.reading(service, lambda path: path.startswith(temp + "/batchor."), 64 << 20)
        self.at.click(accetta)
        self.at.click(self.at.wait(frame, "push button", "Firma"))
        a.until(reading, timeout=120, step="signing")
        self.shot("signing")
        batchor.send_signal(signal.SIGTERM)
        self.assertEqual(batchor.wait(timeout=120), 0, d.output(batchor))
        self.assertEqual(client.answer()[2], CANCELLED)
        self.assertEqual(d.working_copies(), [])
        self.assertEqual([f for f in os.listdir(temp) if f.startswith("batchor.")], [])
        self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("grande")), ["grande.bin"])

    def test_1c_copies_of_a_killed_batchor_go_at_its_next_start(self):
        client = self.reviewing("da uccidere.pdf")
        os.kill(self.desktop.bus_owner_pid(BUS_NAME), signal.SIGKILL)
        with self.assertRaises(AssertionError):  # no answer from a killed server
            client.answer()
        self.assertNotEqual(self.desktop.working_copies(), [])
        # The next call starts Batchor again, which removes what nobody holds any more.
        later = harness.BusClient(self.desktop, BUS_NAME, OBJECT_PATH, INTERFACE)
        self.addCleanup(later.close)
        self.assertEqual(len(later.call("lastError")), 1)
        self.assertEqual(self.desktop.working_copies(), [])

    def test_2_without_the_service_batchor_says_so_and_keeps_serving(self):
        d = self.desktop
        os.remove(d.data(SERVICE_ACTIVATION))
        d.reload_bus()
        service = d.bus_owner_pid("com.vantorel.Lumadex.QVWrapperService")
        if service:
            os.kill(service, 15)
            wait_for(lambda: not d.bus_owner_pid("com.vantorel.Lumadex.QVWrapperService"), 20, "service gone")
        text = harness.write(self.at_work("senza servizio.txt"), "Nessun servizio.\n")
        client = harness.BusClient(d, BUS_NAME, OBJECT_PATH, INTERFACE)
        self.addCleanup(client.close)
        self.assertEqual(client.call("OpenBasketSign", "(iiiiii)", 1, 2, 0, 0, 1, 1), [0])
        client.send("WriteBasketSign", "(aysss)", text.encode(), ".txt", "senza servizio.txt", "0")
        messages = []
        a = harness.Answers(d, apps=("Batchor",))
        a.rule("message", lambda w, t: w.getRoleName() == "alert",
               lambda w: (messages.append(self.at.texts(w)), self.shot("message"),
                          self.at.press(self.at.find(w, "push button", "OK")))[-1])
        a.until(client.ready, timeout=60, step="no-service")
        self.assertEqual(client.answer(), [NO_SERVICE], "a document was taken without the service")
        # Still there: it answers the next call at once.
        self.assertEqual(len(client.call("lastError")), 1)
        self.assertTrue(d.bus_owner_pid(BUS_NAME))
        # Any message it shows on the way says what is missing.
        for texts in messages:
            self.assertTrue(any("servizio" in t.lower() for t in texts), texts)


if __name__ == "__main__":
    harness.main()
