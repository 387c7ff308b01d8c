#!/usr/bin/python3
"""The file managers' menu as a person uses it: the installed `lumadex-shell --command` started
as the menu starts it, its questions, the service's log-in and the viewer's preview answered on
screen, what it writes checked with openssl."""
import hashlib
import os
import signal
import stat
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

DECRYPT_VERIFY, SIGN, QUALIFIED_SIGN, CIPHER, SIGN_AND_CIPHER, TIMESTAMP, SURE_DELETE = 0, 1, 2, 4, 5, 7, 8
SERVICE = "com.vantorel.Lumadex.QVWrapperService"
ELVARIS = "com.vantorel.Lumadex.Elvaris"
APPS = ("lumadex-shell", "KDLWrapperService", "Elvaris")


class ShellTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        cls.desktop.serve(("Elvaris", "-RegServer"))
        harness.address_book(cls.desktop, [("Anna Cifrata", "anna.cifrata@prova.it", cls.pki.cert("encrypt"))])

    def setUp(self):
        self.fresh_service()

    def fresh_service(self):
        """Each command meets a service of its own, so that its log-in asks for the key it needs
        and it reads the configuration as the command's test wrote it."""
        d = self.desktop
        service = d.bus_owner_pid(SERVICE)
        if service:
            os.kill(service, 15)
            wait_for(lambda: not d.bus_owner_pid(SERVICE), 20, "service gone")

    def shell(self, command, paths, key, at_login=None, at_preview=None, rules=None, preview_button="Procedi",
              session=None, stop=None):
        """Runs the menu's command on paths to its end, answering what it shows; the texts of its
        message boxes (its exit status in self.status, what it wrote in self.said). at_login(window),
        when given, answers the service's key chooser instead; at_preview(window) acts while the
        preview shows, before its preview_button; rules(answers) adds the answers to further
        windows. session: (bus, environment, ending) of a session of its own (Desktop.session_bus,
        accessible): ending(answers, end) adds, ahead of the answers above, the windows whose
        answer is end(), the end of that bus, and may give a function asked at every turn, which
        may call end() itself; the command must then end within 20 s. stop: (ending, send) ends
        the run the same way, end() calling send(helper's Popen), which sends a stop signal to the
        helper or to a program it uses."""
        d = self.desktop
        proc = d.start([d.program("lumadex-shell"), f"--command={command}", "--", *paths], label="lumadex-shell",
                       env=session[1] if session else None)
        boxes = []
        a = harness.Answers(d, apps=APPS)
        ended = []
        watch = None
        ending = session[2] if session else stop[0] if stop else None
        if ending:
            def end(window=None):
                if session:
                    self.shot("bus-ends")
                    session[0].terminate()
                    session[0].wait()
                else:
                    self.shot("stop")
                    stop[1](proc)
                ended.append(time.monotonic())
            watch = ending(a, end)

        def preview(window):
            # The viewer's preview of a document to be signed: accepted.
            self.shot("preview")
            if at_preview:
                at_preview(window)
            self.at.click(self.at.wait(window, "push button", preview_button, timeout=10))

        if at_login:
            a.rule("pkcs12-file", lambda w, t: "pkcs12" in (w.name or "").lower(), at_login)
        a.pkcs12_login(self.pki, key)
        a.saying("time-stamp", "Vuoi aggiungere la marca temporale", a.button("No"))
        # The report of what was done: the command goes on once the person closes it.
        a.titled("result-tree", "Dettagli", self.close_tree)
        a.titled("preview", "Visualizzatore", preview)
        if rules:
            rules(a)
        a.rule("message", lambda w, t: w.getRoleName() == "alert",
               lambda w: (boxes.append(self.at.texts(w)), self.shot("message"),
                          self.at.press(self.at.find(w, "push button", "OK")))[-1])
        limit = 20 * harness.TIME_SCALE

        def over():
            if watch and not ended:
                watch()
            return proc.poll() is not None or (ended and time.monotonic() - ended[0] > limit)
        a.until(over, timeout=120 if ending else 90, step=f"command-{command}")
        if proc.poll() is None:
            harness.ended(proc)
            self.fail("the command still runs 20 s after it was ended: " + d.output(proc))
        self.status = proc.wait(10)
        self.said = d.output(proc)
        return boxes

    def close_tree(self, window):
        self.at.click(self.at.wait(window, "push button", "Chiudi", timeout=10))

    def assertCompleted(self, boxes):
        self.assertTrue(boxes, "no message at the end of the command")
        self.assertTrue(any("operation completed Successfully" in t for t in boxes[-1]), boxes)
        self.assertEqual(self.status, 0)

    def assertFailed(self, boxes, code=None, file=None, not_done=None, not_reached=None):
        """The failure form at the end: the code, the file it names, how many of the run's files
        were not done, and how many a stop left untried."""
        self.assertTrue(boxes, "no message at the end of the command")
        last = "\n".join(boxes[-1])
        self.assertIn("fallita", last, boxes)
        if code is not None:
            self.assertIn(f"Codice: {code};", last)
        if file is not None:
            self.assertIn(f"File: {file}", last)
        if not_done is not None:
            self.assertIn(f"File non riusciti: {not_done}", last)
        if not_reached is not None:
            self.assertIn(f"File non raggiunti: {not_reached}", last)
        else:
            self.assertNotIn("File non raggiunti", last)
        self.assertEqual(self.status, 1)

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
        """The service ends while its log-in waits for the key: the command ends with its message,
        the only one (no empty box of details before it), and writes nothing; the next command
        starts a new service and signs."""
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
        self.assertTrue(any("fallita" in t and "servizio di firma non ha risposto" in t and "Codice: 0;" not in t
                            for t in boxes[-1]), boxes)
        self.assertEqual(len(boxes), 1, boxes)
        self.assertEqual(self.status, 1)
        self.assertFalse(os.path.exists(path + ".p7m"), "an output of the interrupted signature was left")
        self.assertEqual(harness.read(path), b"Firma interrotta.\n")

        boxes = self.shell(SIGN, [path], "signer")
        self.assertCompleted(boxes)
        self.assertEqual(harness.cms_verify(path + ".p7m", path + ".out", self.pki), harness.read(path))


    # -- what the menu writes and keeps ----------------------------------------------------------

    def overwrite(self, answers):
        """The question before an existing output is replaced, answered Sì."""
        answers.saying("overwrite", "already exists", answers.button("S\u00ec"))

    def test_4_decifra_verifica_of_an_altered_envelope_writes_nothing(self):
        """An openssl envelope with a content byte altered, and one with a signature byte altered
        opened over a file of the person's: the failure is told, no content is left, and the file
        that was there keeps its bytes."""
        plain = harness.write(self.at_work("alterato.txt"), "Contenuto originale del documento.\n")
        harness.openssl_sign(plain, self.at_work("firmato.der"), self.pki)
        envelope = harness.read(self.at_work("firmato.der"))
        os.remove(plain)
        at = envelope.index(b"originale")
        content_altered = envelope[:at] + b"O" + envelope[at + 1:]
        signature_altered = envelope[:-1] + bytes([envelope[-1] ^ 1])

        path = harness.write(self.at_work("alterato.txt.p7m"), content_altered)
        boxes = self.shell(DECRYPT_VERIFY, [path], "signer")
        self.assertFailed(boxes, 20115, path)
        self.assertFalse(os.path.exists(plain), "altered content left under the document's name")

        mine = harness.write(self.at_work("mio.txt"), "Il mio documento.\n")
        before = hashlib.sha256(harness.read(mine)).hexdigest()
        path = harness.write(self.at_work("mio.txt.p7m"), signature_altered)
        boxes = self.shell(DECRYPT_VERIFY, [path], "signer", rules=self.overwrite)
        self.assertFailed(boxes)
        self.assertEqual(hashlib.sha256(harness.read(mine)).hexdigest(), before, "the person's file changed")
        self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("mio.")), ["mio.txt", "mio.txt.p7m"])

    def test_5_decifra_verifica_of_nested_envelopes_writes_the_inner_envelope(self):
        """x.txt.p7m.enc (signed, then encrypted) and y.txt.p7m.p7m (signed twice), made by
        openssl: what lands under the ".p7m" names is the inner envelope, as openssl takes it out,
        and it verifies."""
        x = harness.write(self.at_work("x.txt"), "Firmato e poi cifrato.\n")
        harness.openssl_sign(x, self.at_work("x.inner"), self.pki)
        harness.openssl_encrypt(self.at_work("x.inner"), x + ".p7m.enc", self.pki, "encrypt")
        openssl_inner = harness.cms_decrypt(x + ".p7m.enc", self.at_work("x.openssl"), self.pki, "encrypt")
        y = harness.write(self.at_work("y.txt"), "Firmato due volte.\n")
        harness.openssl_sign(y, self.at_work("y.inner"), self.pki)
        harness.openssl_sign(self.at_work("y.inner"), y + ".p7m.p7m", self.pki)
        for name in ("x.txt", "y.txt"):
            os.remove(self.at_work(name))

        boxes = self.shell(DECRYPT_VERIFY, [x + ".p7m.enc", y + ".p7m.p7m"], "encrypt")
        self.assertCompleted(boxes)
        self.assertEqual(harness.read(x + ".p7m"), openssl_inner)
        self.assertEqual(harness.cms_verify(x + ".p7m", self.at_work("x.out"), self.pki), b"Firmato e poi cifrato.\n")
        self.assertEqual(harness.read(y + ".p7m"), harness.read(self.at_work("y.inner")))
        self.assertEqual(harness.cms_verify(y + ".p7m", self.at_work("y.out"), self.pki), b"Firmato due volte.\n")
        self.assertFalse(os.path.exists(x) or os.path.exists(y), "bare content written beside")

    def test_6_firma_of_a_file_that_changes_during_its_preview(self):
        """The file is rewritten, removed, or replaced by a FIFO while its preview shows: the
        signature is refused with a message that says what happened to the file, the command
        fails naming it (nobody cancelled), nothing is written, nothing is lost, nothing hangs."""
        reviewed = b"documento RIVISTO\n"

        def rewrite(path):
            harness.write(path, b"documento CAMBIATO\n")

        def fifo(path):
            os.remove(path)
            os.mkfifo(path)

        for name, change, left, happened in (("cambiato", rewrite, b"documento CAMBIATO\n", "è stato modificato"),
                                             ("sparito", os.remove, None, "è stato rimosso"),
                                             ("coda", fifo, "fifo", "non può più essere letto")):
            with self.subTest(name):
                path = harness.write(self.at_work(name + ".txt"), reviewed)

                def at_preview(window, path=path, change=change):
                    self.assertTrue(any("RIVISTO" in t for t in self.at.texts(window)), self.at.texts(window))
                    change(path)

                boxes = self.shell(SIGN, [path], "signer", at_preview=at_preview)
                self.assertTrue(any(any(f"{happened} dopo la revisione" in t for t in box) and
                                    any(path in t for t in box) for box in boxes), boxes)
                self.assertFailed(boxes, -1, path)
                self.assertFalse(os.path.exists(path + ".p7m"), "a signature was written")
                if left == "fifo":
                    self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))
                    os.remove(path)
                elif left is None:
                    self.assertFalse(os.path.exists(path))
                else:
                    self.assertEqual(harness.read(path), left)

    def test_7_firma_e_cifra_cancelled_in_the_address_book_keeps_the_old_outputs(self):
        """With a.txt.p7m and a.txt.p7m.enc from earlier: Sì to replace, the log-in, then Cancel
        in the address book: both old files keep their SHA-256."""
        path = harness.write(self.at_work("a.txt"), "Firmato e cifrato dal menu.\n")
        old = {}
        for name, data in (("a.txt.p7m", b"vecchia firma\n"), ("a.txt.p7m.enc", b"vecchia busta\n")):
            harness.write(self.at_work(name), data)
            old[name] = hashlib.sha256(data).hexdigest()
        cancelled = []

        def cancel_book(window):
            self.shot("address-book")
            cancelled.append(True)
            button = self.at.find(window, "push button", "Annulla") or self.at.find(window, "push button", "Cancel")
            self.at.press(button)

        def rules(a):
            self.overwrite(a)
            a.titled("address-book", "Address Book", cancel_book)

        boxes = self.shell(SIGN_AND_CIPHER, [path], "signer", rules=rules)
        self.assertTrue(cancelled, "no address book was shown")
        self.assertTrue(boxes, "the command ended without a word")
        for name, digest in old.items():
            self.assertTrue(os.path.exists(self.at_work(name)), f"{name} is gone")
            self.assertEqual(hashlib.sha256(harness.read(self.at_work(name))).hexdigest(), digest, name)

    def test_8_decifra_verifica_of_a_detached_signature_reads_the_document_beside(self):
        """An openssl detached signature with its document beside: it verifies, and once the
        document is altered the failure is told; the document keeps its bytes and nothing else is
        written, no question asked."""
        path = harness.write(self.at_work("separato.txt"), "Documento firmato a parte.\n")
        harness.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-in", path,
                     "-signer", self.pki.cert("signer"), "-inkey", self.pki.key("signer"), "-out", path + ".p7m"])
        names = ["separato.txt", "separato.txt.p7m"]
        for name, data in (("intact", b"Documento firmato a parte.\n"),
                           ("altered", b"Documento firmato a parte, poi cambiato.\n")):
            with self.subTest(name):
                harness.write(path, data)
                asked = []

                def rules(a, asked=asked):
                    # Answered, so that the road goes on to tell what it did: it must not come.
                    a.saying("overwrite", "already exists", lambda w: (asked.append(w.name), a.button("S\u00ec")(w)))

                boxes = self.shell(DECRYPT_VERIFY, [path + ".p7m"], "signer", rules=rules)
                if name == "intact":
                    self.assertCompleted(boxes)
                else:
                    self.assertFailed(boxes, 20115)
                self.assertEqual(asked, [], "the document beside was offered for replacement")
                self.assertEqual(harness.read(path), data)
                self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("separato.")), names)


    # -- the last message weighs every file of the run -------------------------------------------

    def two_signers(self, name, text):
        """An envelope of text signed by the PKI's two signers with openssl; its path."""
        plain = harness.write(self.at_work(name), text)
        harness.run(["openssl", "cms", "-sign", "-nodetach", "-binary", "-md", "sha256", "-outform", "DER",
                     "-in", plain, "-signer", self.pki.cert("signer"), "-inkey", self.pki.key("signer"),
                     "-signer", self.pki.cert("qualified"), "-inkey", self.pki.key("qualified"),
                     "-out", plain + ".p7m"])
        os.remove(plain)
        return plain

    def test_9_decifra_verifica_of_a_tampered_file_then_a_sound_one(self):
        """The tampered file is named in the failure at the end, and the sound file's content is
        written all the same."""
        t = harness.write(self.at_work("t.txt"), "Contenuto da alterare.\n")
        harness.openssl_sign(t, t + ".p7m", self.pki)
        envelope = harness.read(t + ".p7m")
        at = envelope.index(b"alterare")
        harness.write(t + ".p7m", envelope[:at] + b"A" + envelope[at + 1:])
        s = harness.write(self.at_work("s.txt"), "Contenuto integro.\n")
        harness.openssl_sign(s, s + ".p7m", self.pki)
        os.remove(t)
        os.remove(s)
        boxes = self.shell(DECRYPT_VERIFY, [t + ".p7m", s + ".p7m"], "signer")
        self.assertFailed(boxes, 20115, t + ".p7m", "1 su 2")
        self.assertFalse(os.path.exists(t), "altered content left under the document's name")
        self.assertEqual(harness.read(s), b"Contenuto integro.\n")

    def test_10_decifra_verifica_of_two_signers(self):
        """Both signatures sound: done, with the content. The second signature forged: the failure
        at the end says so (20121), though the first signer's content is written."""
        sound = self.two_signers("due.txt", "Firmato da due.\n")
        boxes = self.shell(DECRYPT_VERIFY, [sound + ".p7m"], "signer")
        self.assertCompleted(boxes)
        self.assertEqual(harness.read(sound), b"Firmato da due.\n")

        forged = self.two_signers("falsa.txt", "Seconda firma falsa.\n")
        envelope = harness.read(forged + ".p7m")
        harness.write(forged + ".p7m", envelope[:-1] + bytes([envelope[-1] ^ 1]))
        boxes = self.shell(DECRYPT_VERIFY, [forged + ".p7m"], "signer")
        self.assertFailed(boxes, 20121, forged + ".p7m")

    def test_11_firma_of_two_files_the_first_gone_after_its_preview(self):
        """The first file is removed while its preview shows: it is not signed and the failure at
        the end names it; the second is signed."""
        first = harness.write(self.at_work("primo-sparito.txt"), "Sparisce dopo la revisione.\n")
        second = harness.write(self.at_work("secondo-firmato.txt"), "Resta e viene firmato.\n")
        previews = []

        def at_preview(window):
            previews.append(window)
            if len(previews) == 1:
                os.remove(first)

        boxes = self.shell(SIGN, [first, second], "signer", at_preview=at_preview)
        self.assertEqual(len(previews), 2)
        self.assertFailed(boxes, -1, first, "1 su 2")
        self.assertFalse(os.path.exists(first + ".p7m"))
        self.assertEqual(harness.cms_verify(second + ".p7m", second + ".out", self.pki), harness.read(second))

    # -- the person's answers, and what a command line hands over ------------------------------

    def assertCancelled(self, boxes, declined=None, done=None):
        """The cancel form at the end: the file that was not done and how many were, when some were."""
        self.assertTrue(boxes, "no message at the end of the command")
        last = "\n".join(boxes[-1])
        self.assertIn("Operation canceled", last, boxes)
        self.assertNotIn("fallita", last, boxes)
        if declined is not None:
            self.assertIn(f"File: {declined}", last)
            self.assertIn(f"File eseguiti: {done}", last)
        self.assertEqual(self.status, 2)

    def test_12_annulla_in_the_preview_and_in_the_key_chooser_are_cancels(self):
        """Annulla in Elvaris's preview, or in the service's key-file chooser: the person
        cancelled, nothing failed; nothing is written."""
        path = harness.write(self.at_work("annullato.txt"), "Mai firmato.\n")
        boxes = self.shell(SIGN, [path], "signer", preview_button="Annulla")
        self.assertCancelled(boxes)

        def cancel_chooser(window):
            self.shot("key-chooser")
            button = self.at.find(window, "push button", "Annulla") or self.at.find(window, "push button", "Cancel")
            self.at.press(button)
        boxes = self.shell(SIGN, [path], "signer", at_login=cancel_chooser)
        self.assertCancelled(boxes)
        self.assertFalse(os.path.exists(path + ".p7m"), "a signature was written")

    def test_13_one_file_kept_by_the_person_one_done(self):
        """Decifra/Verifica of two envelopes, the first one's content already there and kept: the
        end names it and tells how many were done, as a cancel."""
        names = []
        for name in ("tenuto.txt", "aperto.txt"):
            plain = harness.write(self.at_work(name), f"Contenuto di {name}.\n")
            harness.openssl_sign(plain, plain + ".p7m", self.pki)
            names.append(plain)
        os.remove(names[1])
        harness.write(names[0], "Il mio file.\n")

        def keep(a):
            a.saying("overwrite", "already exists", a.button("No"))
        boxes = self.shell(DECRYPT_VERIFY, [n + ".p7m" for n in names], "signer", rules=keep)
        self.assertCancelled(boxes, names[0] + ".p7m", "1 su 2")
        self.assertEqual(harness.read(names[0]), b"Il mio file.\n")
        self.assertEqual(harness.read(names[1]), b"Contenuto di aperto.txt.\n")

    def test_14_relative_paths_and_a_name_that_is_only_an_extension(self):
        """A relative path is taken from the folder the helper starts in. A file named only
        ".p7m" fails with 20101 and its name, without offering its folder as the output."""
        path = harness.write(self.at_work("relativo.txt"), "Dato con un percorso relativo.\n")
        boxes = self.shell(SIGN, ["relativo.txt"], "signer")
        self.assertCompleted(boxes)
        self.assertEqual(harness.cms_verify(path + ".p7m", path + ".out", self.pki), harness.read(path))

        os.makedirs(self.at_work("solo"), exist_ok=True)
        harness.openssl_sign(path, self.at_work("solo", ".p7m"), self.pki)
        asked = []

        def rules(a):
            a.saying("overwrite", "already exists", lambda w: (asked.append(w.name), a.button("S\u00ec")(w)))
        boxes = self.shell(DECRYPT_VERIFY, [os.path.join("solo", ".p7m")], "signer", rules=rules)
        self.assertFailed(boxes, 20101, self.at_work("solo", ".p7m"))
        self.assertEqual(asked, [], "a question was asked")
        self.assertEqual(os.listdir(self.at_work("solo")), [".p7m"])

    def test_15_sure_delete_without_a_wipe_engine_removes_nothing(self):
        """No secure-erase engine is installed: a folder of links and empty folders stays whole,
        "Function disabled" is told, and the command fails."""
        folder = self.at_work("da-cancellare")
        os.makedirs(os.path.join(folder, "vuota", "interna"))
        os.symlink(self.at_work("relativo.txt"), os.path.join(folder, "collegamento"))

        def confirm(a):
            a.saying("confirm-wipe", "safe deletion", a.button("S\u00ec"))
        boxes = self.shell(SURE_DELETE, [folder], "signer", rules=confirm)
        self.assertTrue(any("Function disabled" in t for box in boxes for t in box), boxes)
        self.assertFailed(boxes)
        self.assertTrue(os.path.isdir(os.path.join(folder, "vuota", "interna")))
        self.assertTrue(os.path.islink(os.path.join(folder, "collegamento")))

        # Plain files: told the same, once for the run, which stops at the first file (the second
        # is never tried), and every file is still there.
        files = [harness.write(self.at_work(name), "Da non perdere.\n") for name in ("primo.dat", "secondo.dat")]
        boxes = self.shell(SURE_DELETE, files, "signer", rules=confirm)
        self.assertEqual(sum(1 for box in boxes for t in box if "Function disabled" in t), 1, boxes)
        self.assertFailed(boxes, 1, files[0], "1 su 2", "1 su 2")
        for path in files:
            self.assertEqual(harness.read(path), b"Da non perdere.\n")

    def test_16_without_a_display_what_cannot_be_shown_fails(self):
        """No display for the helper, the service or the viewer (the bus starts them without
        one): Firma, Firma Qualificata, Firma e Cifra and Cifra cannot show what they must show.
        Each fails (status 1, not the person's cancel) and says on standard error, in Italian,
        what it could not show; nothing is written."""
        d = self.desktop
        path = harness.write(self.at_work("senza-schermo.txt"), "Nessuno schermo.\n")
        headless = {k: v for k, v in d.env.items() if k != "DISPLAY"}

        def stop(name):
            pid = d.bus_owner_pid(name)
            if pid:
                os.kill(pid, 15)
                wait_for(lambda: not d.bus_owner_pid(name), 20, f"{name} gone")

        def activation_display(value):
            harness.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
                         "{'DISPLAY': '%s'}" % value], env=d.env)

        stop(ELVARIS)
        activation_display("")
        try:
            for command, shown in ((SIGN, "l'anteprima del documento"),
                                   (QUALIFIED_SIGN, "l'anteprima del documento"),
                                   (SIGN_AND_CIPHER, "l'anteprima del documento"),
                                   (CIPHER, "la rubrica per la scelta dei destinatari")):
                with self.subTest(command=command):
                    proc = d.start([d.program("lumadex-shell"), f"--command={command}", "--", path],
                                   label="lumadex-shell-headless", env=headless)
                    status = proc.wait(90)
                    said = d.output(proc)
                    self.assertEqual(status, 1, said)
                    self.assertIn(f"non c'è uno schermo su cui mostrare {shown}", said)
                    self.assertNotIn("Operation canceled", said)
                    self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("senza-schermo")),
                                     ["senza-schermo.txt"])
                    stop(SERVICE)
        finally:
            activation_display(d.env["DISPLAY"])
            stop(ELVARIS)
            stop(SERVICE)

    def test_17_one_failed_one_kept_one_done_are_told_apart(self):
        """Decifra/Verifica of a tampered envelope, one whose content is already there and kept
        (No), and a sound one: one file failed and is named; the one the person kept is counted
        and named apart; the sound one is written."""
        names = []
        for name in ("rotto.txt", "tenuto-2.txt", "sano.txt"):
            plain = harness.write(self.at_work(name), f"Contenuto di {name}.\n")
            harness.openssl_sign(plain, plain + ".p7m", self.pki)
            names.append(plain)
        envelope = harness.read(names[0] + ".p7m")
        at = envelope.index(b"rotto")
        harness.write(names[0] + ".p7m", envelope[:at] + b"R" + envelope[at + 1:])
        os.remove(names[0])
        os.remove(names[2])
        harness.write(names[1], "Il mio file.\n")

        def keep(a):
            a.saying("overwrite", "already exists", a.button("No"))
        boxes = self.shell(DECRYPT_VERIFY, [n + ".p7m" for n in names], "signer", rules=keep)
        self.assertFailed(boxes, 20115, names[0] + ".p7m", "1 su 3")
        last = "\n".join(boxes[-1])
        self.assertIn("File annullati: 1 su 3", last)
        self.assertIn(f"File annullato: {names[1]}.p7m", last)
        self.assertFalse(os.path.exists(names[0]), "altered content left under the document's name")
        self.assertEqual(harness.read(names[1]), b"Il mio file.\n")
        self.assertEqual(harness.read(names[2]), b"Contenuto di sano.txt.\n")

    def test_18_marca_temporale_of_a_folder_keeps_the_archive_it_stamps(self):
        """Timestamp on a folder: the token stamps the folder's archive, which stays beside it and
        is named at the end; openssl verifies the two, and Decrypt/Verify of the token checks it
        against the archive without asking for the document. Where the archive's name is taken,
        by a person's link to nothing yet or by a file put there once the folder is packed, that
        stays as it is and the command fails naming it, with no token left. Nothing of the archive
        shows beside the folder before it takes its name; a folder chosen as "cartella/." is
        stamped under its own name, beside it."""
        d = self.desktop
        d.configure(harness.suite_configuration(tsa_url=d.tsa()))
        try:
            folder = self.at_work("cartella")
            harness.write(os.path.join(folder, "a.txt"), "Primo della cartella.\n")
            harness.write(os.path.join(folder, "sotto", "b.txt"), "Secondo della cartella.\n")
            archive = folder + ".vkr"
            seen = []
            watching = threading.Event()

            def watch_beside():
                # Until the token stands, which the archive's naming follows.
                while not watching.is_set():
                    names = os.listdir(os.path.dirname(folder))
                    if "cartella.vkr.tsr" in names:
                        return
                    seen.extend(n for n in names if n.startswith("cartella.vkr"))
                    time.sleep(0.002)
            watcher = threading.Thread(target=watch_beside)
            watcher.start()
            try:
                boxes = self.shell(TIMESTAMP, [os.path.join(folder, ".")], "signer")
            finally:
                watching.set()
                watcher.join()
            self.assertCompleted(boxes)
            self.assertIn(f"Archivio marcato, da conservare accanto alla marca:\n{archive}", "\n".join(boxes[-1]))
            self.assertEqual(sorted(n for n in os.listdir(os.path.dirname(folder)) if n.startswith("cartella")),
                             ["cartella", "cartella.vkr", "cartella.vkr.tsr"])
            self.assertEqual(sorted(set(n for n in seen if not n.startswith("cartella.vkr.tsr"))), [],
                             "the archive showed beside the folder before its token")
            done = harness.run(["openssl", "ts", "-verify", "-data", archive, "-in", archive + ".tsr", "-token_in",
                                "-CAfile", self.pki.cert("ca")], check=False)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

            asked = []

            def rules(a):
                a.saying("clear-document", "original (clear) document",
                         lambda w: (asked.append(w.name), a.button("No")(w)))
            boxes = self.shell(DECRYPT_VERIFY, [archive + ".tsr"], "signer", rules=rules)
            self.assertCompleted(boxes)
            self.assertEqual(asked, [], "the archive beside the token was asked for")

            def put_while_packed(archive):
                """A person's file at the archive's name once the folder is packed: as soon as the
                archive shows in the helper's private folder, from which the service reads it."""
                stop = threading.Event()

                def watch():
                    name = os.path.basename(archive)
                    while not stop.is_set():
                        for _, _, files in os.walk(d.data("KDL", "temp")):
                            if name in files:
                                harness.write(archive, "Del collega.\n")
                                return
                        time.sleep(0.002)
                watcher = threading.Thread(target=watch)
                watcher.start()
                return lambda: (stop.set(), watcher.join())

            def dangling_link(archive):
                os.symlink("non-ancora.vkr", archive)

            rows = [
                ("a link to nothing yet", dangling_link,
                 lambda archive: self.assertEqual(os.readlink(archive), "non-ancora.vkr")),
                ("a file put there while the folder is packed", put_while_packed,
                 lambda archive: self.assertEqual(harness.read(archive), b"Del collega.\n")),
            ]
            for row, (name, take, kept) in enumerate(rows):
                with self.subTest(name):
                    folder = self.at_work(f"nome-preso-{row}", "cartella")
                    harness.write(os.path.join(folder, "a.txt"), "Primo della cartella.\n")
                    # Enough to pack for a moment: the file at the name comes while it is packed.
                    harness.write(os.path.join(folder, "grande.bin"), os.urandom(32 << 20))
                    archive = folder + ".vkr"
                    done = take(archive)
                    try:
                        boxes = self.shell(TIMESTAMP, [folder], "signer")
                    finally:
                        if done:
                            done()
                    self.assertFailed(boxes, 20101)
                    self.assertIn(f"al nome {archive} c'è già qualcosa", "\n".join(boxes[-1]))
                    kept(archive)
                    self.assertEqual(sorted(os.listdir(os.path.dirname(folder))), ["cartella", "cartella.vkr"])
        finally:
            d.configure(harness.suite_configuration())

    def test_19_the_session_bus_ends_under_a_command(self):
        """A session of its own for each row, whose bus ends while the command waits: for the
        viewer's preview (after the first file was signed), the service's password, the report of
        an opened envelope, the helper's own question, or a silent time-stamp server; or before
        the helper started. The command ends at once with status 1 and a last message that says
        the bus was lost (never one that blames the service); what it finished before stays and
        verifies; nothing else is written, no folder's archive without its token."""
        d = self.desktop

        def two_to_sign(folder):
            return [harness.write(os.path.join(folder, "primo.txt"), "Primo, firmato prima della fine.\n"),
                    harness.write(os.path.join(folder, "secondo.txt"), "Secondo, mai firmato.\n")]

        def at_window(what, test):
            """The bus ends as the window that test(window, texts) tells shows."""
            def ending(a, end):
                a.rule(what, test, end)
            return ending

        def when_asked(a, end):
            """The bus ends once the time-stamp server has the request."""
            return lambda: asked() and end()

        def had_ended(a, end):
            """The bus ended before the helper was started."""

        def two_envelopes(folder):
            paths = []
            for name in ("aperto.txt", "mai-aperto.txt"):
                plain = harness.write(os.path.join(folder, name), f"Contenuto di {name}.\n")
                harness.openssl_sign(plain, plain + ".p7m", self.pki)
                os.remove(plain)
                paths.append(plain + ".p7m")
            return paths

        tsa, asked = d.silent_tsa()
        rows = [
            ("the preview of the second file", SIGN, two_to_sign,
             at_window("second-preview", lambda w, t: "Visualizzatore" in (w.name or "") and
                       any("Secondo, mai firmato" in x for x in t)),
             ["primo.txt", "primo.txt.p7m", "secondo.txt"]),
            ("the service's password", SIGN, lambda f: [harness.write(os.path.join(f, "mai.txt"), "Mai firmato.\n")],
             at_window("password", lambda w, t: any("password del P12" in x for x in t)), ["mai.txt"]),
            ("the report of an opened envelope", DECRYPT_VERIFY, two_envelopes,
             at_window("report", lambda w, t: "Dettagli" in (w.name or "")),
             ["aperto.txt", "aperto.txt.p7m", "mai-aperto.txt.p7m"]),
            ("the helper's own question", CIPHER,
             lambda f: [harness.write(os.path.join(f, n), "Da cifrare.\n") for n in ("uno.txt", "due.txt")],
             at_window("group-question", lambda w, t: any("group the selected" in x for x in t)),
             ["due.txt", "uno.txt"]),
            ("a silent time-stamp server", TIMESTAMP,
             lambda f: [os.path.dirname(harness.write(os.path.join(f, "cartella", "a.txt"), "Nella cartella.\n"))],
             when_asked, ["cartella"]),
            ("a bus that had ended before the start", SIGN,
             lambda f: [harness.write(os.path.join(f, "mai.txt"), "Mai firmato.\n")], had_ended, ["mai.txt"]),
        ]
        try:
            for row, (name, command, make, ending, left) in enumerate(rows):
                with self.subTest(name):
                    d.configure(harness.suite_configuration(tsa_url=tsa if command == TIMESTAMP else None))
                    folder = self.at_work(f"sessione-{row}")
                    paths = make(folder)
                    bus, env = d.session_bus(f"session-{row}", accessible=True)
                    self.addCleanup(harness.ended, bus)
                    if ending is had_ended:
                        bus.terminate()
                        bus.wait()
                    self.shell(command, paths, "signer", session=(bus, env, ending))
                    self.assertEqual(self.status, 1, self.said)
                    self.assertIn("Descrizione: la connessione al bus di sessione è stata perduta;", self.said)
                    self.assertEqual(sorted(os.listdir(folder)), left)
                    if "primo.txt.p7m" in left:
                        self.assertEqual(harness.cms_verify(paths[0] + ".p7m", paths[0] + ".out", self.pki),
                                         harness.read(paths[0]))
                    if "aperto.txt" in left:
                        self.assertEqual(harness.read(os.path.join(folder, "aperto.txt")), b"Contenuto di aperto.txt.\n")
        finally:
            d.configure(harness.suite_configuration())

    def test_20_marca_temporale_without_a_time_stamp_server_says_so(self):
        """The library's settings name no time-stamp server: Marcatura Temporale fails, and its last
        message says that no time-stamp server is configured; nothing is written."""
        path = harness.write(self.at_work("senza-server.txt"), "Da marcare.\n")
        boxes = self.shell(TIMESTAMP, [path], "signer")
        self.assertFailed(boxes, 1, path)
        self.assertIn("Descrizione: non è configurato alcun server di marca temporale", "\n".join(boxes[-1]))
        self.assertFalse(os.path.exists(path + ".tsr"))

    # -- what other programs do meanwhile ---------------------------------------------------------

    def test_21_kdl_started_and_closed_during_a_preview_takes_nothing_away(self):
        """Firma over two files; KDL starts (it empties the temporary folder when nobody uses it)
        and closes while the first preview shows: both files are signed from what the previews
        showed."""
        d = self.desktop
        paths = [harness.write(self.at_work("durante-kdl-1.txt"), "Primo, rivisto mentre KDL parte.\n"),
                 harness.write(self.at_work("durante-kdl-2.txt"), "Secondo, dopo KDL.\n")]
        started = []

        def kdl_meanwhile(window):
            if started:
                return
            kdl = d.start([d.program("KDL")], label="KDL-meanwhile")
            started.append(kdl)
            self.at.dialog(self.at.app("KDL"), "KDL")  # its frame shows once its start is done
            self.assertEqual(harness.ended(kdl), 0, d.output(kdl))
            wait_for(lambda: not any(a.name == "KDL" for a in self.at.apps()), 10, "KDL gone")

        boxes = self.shell(SIGN, paths, "signer", at_preview=kdl_meanwhile)
        self.assertTrue(started, "no preview was shown")
        self.assertCompleted(boxes)
        for path in paths:
            self.assertEqual(harness.cms_verify(path + ".p7m", path + ".out", self.pki), harness.read(path), path)

    def windows_saying(self, app_name, text):
        """The windows of app_name on show that say text."""
        found = []
        for app in self.at.apps():
            try:
                if app.name != app_name:
                    continue
                for w in app:
                    if w is not None and self.at.showing(w) and any(text in t for t in self.at.texts(w)):
                        found.append(w)
            except Exception:
                continue
        return found

    def test_22_a_stop_signal_to_the_helper_or_its_viewer(self):
        """A stop signal (as a log-out sends) to the helper at Elvaris's preview, at the service's
        password, or while the signature waits for its time stamp: the helper closes the windows
        shown for it, removes its copies and ends with 1 and a last message on its error output
        that says it was stopped; a log-out's SIGTERM and SIGHUP together do the same. The same to
        Elvaris at its preview: the command fails (1) naming the viewer, as no cancel of the
        person's. Nothing is written and no copy is left. A stop at the final box of a signature
        that was made ends with 0 and no word of a stop: the file was signed."""
        d = self.desktop
        tsa, asked = d.silent_tsa()

        def at_window(what, test):
            def ending(a, end):
                a.rule(what, test, end)
            return ending

        def stamped_then_asked(a, end):
            """The preview's time stamp chosen, Procedi; the stop once the authority has the request."""
            def stamp(window):
                box = self.at.wait(window, "check box", "Richiedi Timestamp", timeout=10)
                self.at.click(box)
                wait_for(lambda: box.getState().contains(self.at.pyatspi.STATE_CHECKED), 10, "time stamp chosen")
                self.at.click(self.at.wait(window, "push button", "Procedi", timeout=10))
            a.titled("stamped-preview", "Visualizzatore", stamp)
            return lambda: asked() and end()

        preview = at_window("preview", lambda w, t: "Visualizzatore" in (w.name or ""))
        password = at_window("password", lambda w, t: any("password del P12" in x for x in t))
        # (row, when, the program stopped, its signals, the time-stamp server, a window that must close)
        rows = [
            ("SIGTERM to the helper at the preview", preview, "lumadex-shell", [signal.SIGTERM], None,
             ("Elvaris", "Procedi")),
            ("SIGINT to the helper at the password", password, "lumadex-shell", [signal.SIGINT], None,
             ("KDLWrapperService", "password del P12")),
            ("SIGHUP to the helper while the time stamp is asked", stamped_then_asked, "lumadex-shell",
             [signal.SIGHUP], tsa, None),
            ("a log-out's SIGTERM and SIGHUP to the helper at the preview", preview, "lumadex-shell",
             [signal.SIGTERM, signal.SIGHUP], None, ("Elvaris", "Procedi")),
            ("SIGTERM to Elvaris at its preview", preview, "Elvaris", [signal.SIGTERM], None, None),
        ]
        try:
            for row, (name, ending, stopped, numbers, tsa_url, shown) in enumerate(rows):
                with self.subTest(name):
                    d.configure(harness.suite_configuration(tsa_url=tsa_url))
                    self.fresh_service()
                    path = harness.write(self.at_work(f"fermato-{row}", "documento.txt"), "Mai firmato.\n")

                    def send(proc, stopped=stopped, numbers=numbers):
                        for number in numbers:
                            os.kill(proc.pid if stopped == "lumadex-shell" else d.bus_owner_pid(ELVARIS), number)
                    boxes = self.shell(SIGN, [path], "signer", stop=(ending, send))
                    self.assertEqual(self.status, 1, self.said)
                    self.assertNotIn("Operation canceled", self.said + "".join(t for box in boxes for t in box))
                    if stopped == "lumadex-shell":
                        self.assertIn("Descrizione: il comando è stato fermato da un segnale di terminazione;",
                                      self.said)
                        self.assertNotIn("perduta", self.said)
                    else:
                        self.assertFailed(boxes)
                        self.assertIn("visualizzatore dell'anteprima", "\n".join(boxes[-1]))
                    if shown:
                        wait_for(lambda: not self.windows_saying(*shown), 10, f"the window of {shown[0]} closed")
                    self.assertEqual(os.listdir(os.path.dirname(path)), ["documento.txt"])
                    self.assertEqual(self.desktop.working_copies(), [])
            with self.subTest("SIGTERM to the helper at its final box"):
                d.configure(harness.suite_configuration())
                self.fresh_service()
                path = harness.write(self.at_work("fermato-alla-fine", "documento.txt"), "Firmato prima.\n")
                final = at_window("final", lambda w, t: w.getRoleName() == "alert" and
                                  any("completed Successfully" in x for x in t))
                self.shell(SIGN, [path], "signer", stop=(final, lambda proc: os.kill(proc.pid, signal.SIGTERM)))
                self.assertEqual(self.status, 0, self.said)
                self.assertNotIn("fermato", self.said)
                self.assertIn("completed Successfully", self.said)
                self.assertEqual(harness.cms_verify(path + ".p7m", path + ".out", self.pki), harness.read(path))
                self.assertEqual(self.desktop.working_copies(), [])
        finally:
            d.configure(harness.suite_configuration())
            self.fresh_service()

if __name__ == "__main__":
    harness.main()
