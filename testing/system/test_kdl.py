#!/usr/bin/python3
"""KDL installed and used as a person uses it: started from its desktop entry, the files chosen
with its own chooser, the operations from the list's pop-up menu, the key through the signing
service's log-in dialogs, and every output checked with openssl."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import wait_for  # noqa: E402

PDF_TEXT = "Contratto di prova"
SIGNER = "Nicol\u00f2 Rossi"  # the common name of the PKI's signer
SERVICE = ("com.vantorel.Lumadex.QVWrapperService", "/com/vantorel/Lumadex/QVWrapperCom",
           "com.vantorel.Lumadex.IQVWrapperCom")
# A stand-in of the signing service on a session bus: it owns the service's name and takes every
# call without ever answering, but for Attach when its second argument is "attach"; the first call
# it holds makes the file named by its first argument. It prints "ready" once it owns the name and
# ends with its bus.
SILENT_SERVICE = f"""
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
NODE = ('<node><interface name="{SERVICE[2]}"><method name="Attach"/><method name="GetConfValue">'
        '<arg type="s" direction="in"/><arg type="s" direction="in"/>'
        '<arg type="s" direction="out"/><arg type="u" direction="out"/></method></interface></node>')
held = []

def call(connection, sender, path, interface, method, parameters, invocation):
    if method == "Attach" and sys.argv[2:] == ["attach"]:
        invocation.return_value(None)
        return
    held.append(invocation)
    open(sys.argv[1], "w").close()

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("{SERVICE[1]}", Gio.DBusNodeInfo.new_for_xml(NODE).interfaces[0], call, None, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("{SERVICE[0]}", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
"""
# Watches a folder: the second time a name that starts and ends as given appears there (made there
# or moved in), it sends the signal to the process and writes that name into the file named. It
# prints "ready" once it watches.
#   SIGNAL_AT_SECOND_APPEARANCE folder prefix suffix pid signal said
SIGNAL_AT_SECOND_APPEARANCE = """
import ctypes, os, struct, sys
folder, prefix, suffix, pid, number, said = sys.argv[1:7]
IN_MOVED_TO, IN_CREATE = 0x80, 0x100
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_CLOEXEC)
if watch < 0 or libc.inotify_add_watch(watch, folder.encode(), IN_MOVED_TO | IN_CREATE) < 0:
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
print("ready", flush=True)
seen = set()
while True:
    events = os.read(watch, 65536)
    at = 0
    while at < len(events):
        length = struct.unpack_from("iIII", events, at)[3]
        name = events[at + 16:at + 16 + length].rstrip(b"\\0").decode()
        at += 16 + length
        if not (name.startswith(prefix) and name.endswith(suffix)):
            continue
        if name in seen:
            os.kill(int(pid), int(number))
            with open(said, "w") as f:
                f.write(name)
            sys.exit(0)
        seen.add(name)
"""


class KdlTest(harness.SystemTest):
    main_apps = ("KDL", "KDLWrapperService")

    @classmethod
    def prepare(cls):
        d = cls.desktop
        # The registration starts the user's configuration afresh: the settings come after it.
        d.register_service()
        harness.run([d.program("Batchor"), "-RegServerPerUser"], env=d.env, timeout=30)
        d.configure(harness.suite_configuration(tsa_url=d.tsa(), extra=["KDL\\controfirmaState=1"]))
        harness.address_book(d, [("Anna Cifrata", "anna.cifrata@prova.it", cls.pki.cert("encrypt"))])

    def setUp(self):
        """KDL from the installed desktop entry's command, with an empty list, for each road."""
        self.kdl = self.desktop.start(harness.desktop_entry_command(self.desktop), label="KDL")
        self.app = self.at.app("KDL")
        self.frame = self.at.dialog(self.app, "KDL")

    def tearDown(self):
        super().tearDown()
        harness.ended(self.kdl)
        wait_for(lambda: not any(a.name == "KDL" for a in self.at.apps()), 10, "KDL gone")

    # -- steps ------------------------------------------------------------------------------

    def answers(self):
        """The questions of KDL's roads and the service's log-in, answered as a user who does not
        want time stamps or extra signatures, with the signer's PKCS#12 key."""
        a = harness.Answers(self.desktop)
        a.pkcs12_login(self.pki, "signer")
        return a

    def open_file(self, path):
        """File → Apri, the path typed into the chooser, OK; the row that shows it. Apri is on
        while no file is selected, and a click beside the rows keeps the selection: the rows of
        earlier steps are taken off the list first (the files stay)."""
        self.at.menu_path(self.app, "File", "Apri")
        chooser = self.at.dialog(self.app, "Seleziona File o cartelle")
        self.shot("chooser")
        field = self.at.wait(chooser, "text")
        self.at.set_text(field, path)
        self.at.press(self.at.wait(chooser, "push button", "OK"))
        self.at.wait_gone(chooser)
        return self.row(os.path.basename(path))

    def list_view(self):
        """The file list: the tree with the column "Nome"."""
        return wait_for(lambda: next((t for t in self.at.find_all(self.frame, "tree")
                                      if self.at.find(t, "table column header", "Nome", depth=1)), None),
                        10, "file list")

    def signature_tree(self):
        return wait_for(lambda: next((t for t in self.at.find_all(self.frame, "tree")
                                      if not self.at.find(t, "table column header", "Nome", depth=1)), None),
                        10, "signature tree")

    def row(self, name, timeout=30):
        return self.at.wait(self.list_view(), "table cell", name, timeout=timeout)

    def operation(self, name, row):
        """A click on the row, a right-click, the item of the pop-up menu."""
        self.at.click(row)
        menu = self.at.context_menu(row)
        self.shot("menu-" + name)
        self.at.choose(menu, name)

    # -- the roads --------------------------------------------------------------------------

    def test_01_sign_a_pdf_with_the_pkcs12_key(self):
        pdf = harness.sample_pdf(self.at_work("a.pdf"), PDF_TEXT)
        row = self.open_file(pdf)
        self.shot("opened")
        a = self.answers()
        a.saying("time-stamp", "Vuoi aggiungere la marca temporale", a.button("No"))
        a.saying("another-signature", "aggiungere un'altra firma", a.button("No"))
        self.operation("Firma", row)
        out = pdf + ".p7m"
        a.until(lambda: os.path.exists(out) and self.at.find(self.list_view(), "table cell", "a.pdf.p7m"),
                step="sign")
        self.shot("signed")
        self.assertEqual(harness.cms_verify(out, self.at_work("a.out"), self.pki), harness.read(pdf))

    def open_signed(self, name):
        """A double-click on the row: the pane shows the content, the tree the envelope."""
        row = self.open_file(self.at_work(name))
        a = self.answers()
        a.saying("not-shown", "non può essere mostrato", lambda w: self.fail(
            "the signed document is not shown: " + " | ".join(self.at.texts(w))))
        self.at.click(row, double=True)
        tree = self.signature_tree()
        a.until(lambda: self.at.find(tree, "table cell", contains=name.split(".")[0]) or
                self.at.find(tree, "table cell", contains="CAdES") or self.at.find(tree, "table cell", contains="Busta"),
                timeout=30, step="open")
        self.expand_all(tree)
        self.shot("opened-" + name)
        return tree

    def expand_all(self, tree):
        first = wait_for(lambda: self.at.find(tree, "table cell"), 10, "tree node")
        self.at.click(first)
        menu = self.at.context_menu(first)
        if self.at.find(menu, "menu item", "Espandi tutto", depth=1):
            self.at.choose(menu, "Espandi tutto")
        else:  # opened expanded already
            self.at.key("Escape")

    def tree_cells(self, tree):
        return [c.name for c in self.at.find_all(tree, "table cell")]

    def node(self, tree, contains):
        return wait_for(lambda: self.at.find(tree, "table cell", contains=contains), 10, f"node {contains}")

    def tree_action(self, tree, node_text, item):
        node = self.node(tree, node_text)
        self.at.click(node)
        menu = self.at.context_menu(node)
        self.shot("tree-menu")
        self.at.choose(menu, item)

    def test_02_signed_pdf_opens_with_its_page_and_signature_tree(self):
        self.assertTrue(os.path.exists(self.at_work("a.pdf.p7m")), "no a.pdf.p7m from the signing")
        tree = self.open_signed("a.pdf.p7m")
        cells = self.tree_cells(tree)
        self.assertTrue(any(SIGNER in c for c in cells), cells)
        self.assertGreaterEqual(len(cells), 3, cells)
        pane_text = " ".join(self.at.texts(self.frame))
        self.assertNotIn("non può essere mostrato", pane_text)
        self.assertGreater(self.desktop.dark_pixels(self.document_pane()), 50, "the PDF page is not drawn")

        # Details and certificate of the signer, from the tree's pop-up menu with real clicks.
        self.tree_action(tree, SIGNER, "Visualizza Dettagli")
        details = self.at.dialog(self.app, roles=("dialog",))
        self.shot("details")
        self.assertIn("Firmatario", details.name)
        self.assertIn("Impronta", self.at.texts(details), self.at.dump(details))
        self.close_window(details)

    def test_02b_certificate_of_the_signer(self):
        """The signer's certificate node opens KDL's certificate window (the signer's own node
        offers details only)."""
        self.assertTrue(os.path.exists(self.at_work("a.pdf.p7m")), "no a.pdf.p7m from the signing")
        tree = self.open_signed("a.pdf.p7m")
        self.tree_action(tree, "Certificato firmatario", "Visualizza Certificato")
        cert = self.at.dialog(self.app, "Certificato", roles=("dialog",))
        self.shot("certificate")
        texts = self.at.texts(cert)
        self.assertTrue(any("Lumadex Test CA" in t for t in texts), self.at.dump(cert))
        self.assertTrue(any(SIGNER in t for t in texts), self.at.dump(cert))
        self.close_window(cert)

    def close_window(self, window):
        for name in ("Chiudi", "OK", "Ok", "Close"):
            button = self.at.find(window, "push button", name, showing=True)
            if button:
                self.at.click(button)
                break
        else:
            self.at.key("Escape")
        self.at.wait_gone(window)

    def document_pane(self):
        """The pane beside the list (the page of the opened document)."""
        inner = [p for p in self.at.find_all(self.frame, "split pane")
                 if any(t for t in self.at.find_all(p, "tree", depth=4)
                        if self.at.find(t, "table column header", "Nome", depth=1))][-1]
        return inner[0]

    def test_03_counter_signature_of_the_marked_signer(self):
        tree = self.open_signed("a.pdf.p7m")
        self.tree_action(tree, SIGNER, "Controfirma")
        a = self.answers()
        a.saying("time-stamp", "Vuoi aggiungere la marca temporale", a.button("No"))
        a.saying("another-signature", "aggiungere un'altra firma", a.button("No"))
        a.titled("replace", "Conferma sostituzione file", a.button("Sovrascrivi"))
        before = os.path.getmtime(self.at_work("a.pdf.p7m"))
        self.operation("Controfirma", self.row("a.pdf.p7m"))
        a.until(lambda: os.path.getmtime(self.at_work("a.pdf.p7m")) != before and not a._windows(), step="countersign")
        envelope = self.at_work("a.pdf.p7m")
        self.assertEqual(harness.cms_verify(envelope, self.at_work("a.out2"), self.pki),
                         harness.read(self.at_work("a.pdf")))
        # The counter-signature sits in the signer's unsigned attributes, over the same key.
        printed = harness.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", envelope]).stdout
        self.assertIn("countersignature", printed.lower())

    def test_04_encrypt_for_a_recipient_of_the_address_book(self):
        plain = b"Testo riservato per Anna.\n"
        path = harness.write(self.at_work("b.txt"), plain)
        row = self.open_file(path)
        a = self.answers()
        a.saying("delete-plain", "Vuoi eliminare il documento in chiaro", a.button("Sì"))
        a.titled("address-book", "Address Book", self.choose_recipient("Anna Cifrata"))
        self.operation("Cifra", row)
        a.until(lambda: os.path.exists(path + ".enc") and not os.path.exists(path), step="encrypt")
        self.assertEqual(harness.cms_decrypt(path + ".enc", self.at_work("b.check"), self.pki, "encrypt"), plain)

    def test_04b_decrypt_back_with_the_recipients_key(self):
        plain = b"Testo riservato per Anna.\n"
        path = self.at_work("b.txt")
        # Opening the envelope decrypts it for the pane: the service asks for the recipient's key.
        row = self.open_envelope("b.txt.enc", "encrypt", "Testo riservato per Anna.")
        b = harness.Answers(self.desktop)
        b.pkcs12_login(self.pki, "encrypt")
        self.operation("Decifra/Verifica", row)
        b.until(lambda: os.path.exists(path), step="decrypt")
        self.assertEqual(harness.read(path), plain)
        self.assertTrue(os.path.exists(path + ".enc"), "the envelope is gone")

        # Opzioni → Logout ends the session: the item then offers Login, and the list's pop-up
        # still opens.
        self.assertEqual(self.login_item(choose=True), "Logout")
        self.assertEqual(self.login_item(), "Login")
        self.at.click(row)
        menu = self.at.context_menu(row)
        self.shot("list-menu-after-logout")
        self.assertTrue(self.at.find(menu, "menu item", "Decifra/Verifica", showing=True, depth=2), self.at.dump(menu))
        self.at.key("Escape")
        self.at.wait_gone(menu)

    def open_envelope(self, name, key, content):
        """An encrypted file opened from the list: the opening asks the service for the key, and
        the pane shows what the envelope holds; the file's row."""
        a = harness.Answers(self.desktop)
        a.pkcs12_login(self.pki, key)
        row = self.open_file(self.at_work(name))
        a.until(lambda: any(content in t for t in self.at.texts(self.document_pane())), timeout=30, step="open-envelope")
        self.shot("opened-" + name)
        return row

    def choose_recipient(self, name):
        def act(w):
            lists = self.at.find_all(w, "list")
            self.at.click(wait_for(lambda: self.at.find(lists[0], None, contains=name), 10, name))
            self.at.press(self.at.find(w, "push button", "v Add"))
            wait_for(lambda: self.at.find(lists[1], None, contains=name), 10, "recipient added")
            self.at.press(self.at.find(w, "push button", "Ok"))
        return act

    def login_item(self, choose=False):
        """The log-in item of Opzioni, opened by a click as a person does: its text ("Login" or
        "Logout", read by KDL from the service each time the menu opens); chosen when asked,
        else the menu is closed."""
        after = len(self.at.shown_menus)
        self.at.menu_path(self.app, "Opzioni")
        menu = self.at.popup(after=after)
        item = wait_for(lambda: self.at.find(menu, "menu item", contains="og", showing=True, depth=2), 10,
                        "log-in item")
        name = item.name
        self.shot("menu-opzioni-" + name)
        if choose:
            self.at.click(item)
        else:
            self.at.key("Escape")
        self.at.wait_gone(menu)
        return name

    def test_05_time_stamp_verifies(self):
        path = harness.write(self.at_work("c.txt"), "Atto con data certa.\n")
        row = self.open_file(path)
        a = self.answers()
        self.operation("Marcatura Temporale", row)
        a.until(lambda: os.path.exists(path + ".tsr"), step="timestamp")
        self.shot("stamped")
        done = harness.ts_verify(path, path + ".tsr", self.pki)
        if done.returncode != 0:
            done = harness.run(["openssl", "ts", "-verify", "-data", path, "-in", path + ".tsr", "-token_in",
                                "-CAfile", self.pki.cert("ca")], check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_06_openssl_signed_file_opens(self):
        plain = harness.write(self.at_work("d.txt"), "Firmato da openssl.\n")
        harness.openssl_sign(plain, self.at_work("d.txt.p7m"), self.pki)
        tree = self.open_signed("d.txt.p7m")
        self.assertTrue(any(SIGNER in c for c in self.tree_cells(tree)), self.tree_cells(tree))
        # The content node tells the size of what openssl signed.
        self.assertTrue(any("dimensione 20" in c for c in self.tree_cells(tree)), self.tree_cells(tree))

    def signs_of_the_tree(self, name, code):
        """The file opened from the list: the sign that the screen shows on the images of its
        envelope, signers and signer, read from the pixels once the signer's line tells code; and
        whether the verdict at the end of the signer's line is inside the tree or past its edge."""
        tree = self.open_signed(name)
        signer = wait_for(lambda: next((c for c in self.at.find_all(tree, "table cell", contains=SIGNER)
                                        if f"Esito {code}" in c.name), None), 30, f"{name}: the signer's verdict")
        cells = {"envelope": self.node(tree, "CAdES"), "signers": self.node(tree, "Firmatari :"), "signer": signer}
        wait_for(lambda: all(self.desktop.node_sign(c) for c in cells.values()), 10, "the images drawn")
        self.shot("signs-" + name)
        signs = {k: self.desktop.node_sign(c) for k, c in cells.items()}
        cell, view = signer.queryComponent().getExtents(0), tree.queryComponent().getExtents(0)
        signs["verdict"] = "inside" if cell.x + cell.width <= view.x + view.width else "past the edge"
        return signs

    def test_06b_valid_openssl_signature_shows_the_warning_sign(self):
        """openssl's envelope, whose signer's certificate no shipped engine checks (20127): its
        envelope, signers and signer carry the warning sign, not the red cross."""
        plain = harness.write(self.at_work("valida.txt"), "Firmato da openssl, testo integro.\n")
        harness.openssl_sign(plain, self.at_work("valida.txt.p7m"), self.pki)
        self.assertEqual(self.signs_of_the_tree("valida.txt.p7m", 20127),
                         {"envelope": "warning", "signers": "warning", "signer": "warning", "verdict": "inside"})

    def test_06c_tampered_openssl_signature_shows_the_error_sign(self):
        """The same envelope with a word of its content changed (20115): the red cross on its
        envelope, signers and signer."""
        self.assertTrue(os.path.exists(self.at_work("valida.txt.p7m")), "no valida.txt.p7m")
        harness.write(self.at_work("alterata.txt.p7m"),
                      harness.read(self.at_work("valida.txt.p7m")).replace(b"integro", b"INTEGRO"))
        self.assertEqual(self.signs_of_the_tree("alterata.txt.p7m", 20115),
                         {"envelope": "error", "signers": "error", "signer": "error", "verdict": "inside"})

    def test_07_openssl_encrypted_file_opens(self):
        plain = harness.write(self.at_work("e.txt"), "Cifrato da openssl.\n")
        harness.openssl_encrypt(plain, self.at_work("e.txt.enc"), self.pki, "encrypt")
        os.remove(plain)
        row = self.open_envelope("e.txt.enc", "encrypt", "Cifrato da openssl.")
        a = harness.Answers(self.desktop)
        a.pkcs12_login(self.pki, "encrypt")
        self.operation("Decifra/Verifica", row)
        a.until(lambda: os.path.exists(plain), step="decrypt-openssl")
        self.assertEqual(harness.read(plain), b"Cifrato da openssl.\n")

    # -- the waiting notice, files handed to the running program, the document pane ----------

    def notice_showing(self):
        """Whether KDL shows its waiting notice ("operazione in corso...")."""
        return any(self.at.showing(w) and any("operazione in corso" in t for t in self.at.texts(w))
                   for w in self.app if w is not None)

    def at_rest(self):
        """No waiting notice; a window that leaves the bus while it is read counts as still there."""
        try:
            return not self.notice_showing()
        except Exception:
            return False

    def detached(self, name, content):
        """A detached signature by openssl of a new file name (content), at name + ".p7s"."""
        document = harness.write(self.at_work(name), content)
        harness.run(["openssl", "cms", "-sign", "-binary", "-cades", "-md", "sha256", "-outform", "DER",
                     "-in", document, "-signer", self.pki.cert("signer"), "-inkey", self.pki.key("signer"),
                     "-out", document + ".p7s"])
        return document

    def no_temporary_files_box(self, answers):
        answers.saying("temporary-files", "più file temporanei", lambda w: self.fail(
            "the pane speaks of temporary files: " + " | ".join(self.at.texts(w))))
        return answers

    def test_08_notice_closes_after_a_tampered_detached_file(self):
        document = self.detached("alterato.txt", "Contenuto firmato.\n")
        harness.write(document, "Contenuto cambiato dopo la firma.\n")
        a = harness.Answers(self.desktop)
        # Any box the opening shows is answered: the notice must be gone after it all the same.
        a.saying("box", "", a.button("OK"))
        self.open_file(document + ".p7s")
        tree = self.signature_tree()
        a.until(lambda: self.at.find(tree, "table cell", contains="20115"), timeout=30, step="open-tampered")
        # The pane's page comes last, after any box of the opening: the road has ended.
        a.until(lambda: any("non può essere mostrato" in t for t in self.at.texts(self.document_pane())),
                timeout=30, step="pane")
        self.shot("tampered-opened")
        a.until(lambda: not self.notice_showing(), timeout=15, step="notice")
        self.shot("notice-gone")

    def test_09_valid_detached_file_opens_without_a_word_on_temporary_files(self):
        document = self.detached("separato.txt", "Firma separata valida.\n")
        a = self.no_temporary_files_box(harness.Answers(self.desktop))
        self.open_file(document + ".p7s")
        a.until(lambda: any("Firma separata valida." in t for t in self.at.texts(self.document_pane())),
                timeout=30, step="open-detached")
        tree = self.signature_tree()
        a.until(lambda: self.at.find(tree, "table cell", contains="CAdES"), timeout=30, step="tree")
        self.shot("detached-opened")
        self.assertFalse(self.notice_showing())

    def test_10_pane_names_the_persons_document(self):
        plain = harness.write(self.at_work("dati.bin"), bytes(range(256)))
        harness.openssl_sign(plain, self.at_work("dati.bin.p7m"), self.pki)
        a = harness.Answers(self.desktop)
        self.open_file(self.at_work("dati.bin.p7m"))
        expected = "Il documento dati.bin non può essere mostrato qui."
        a.until(lambda: any(expected in t for t in self.at.texts(self.document_pane())), timeout=30, step="open-binary")
        self.shot("binary-opened")
        self.assertFalse(any("kdltmp" in t for t in self.at.texts(self.frame)), self.at.texts(self.frame))

    def test_11_added_folder_is_selected_for_the_folder_operations(self):
        """A folder added to the list is selected, with the folder operations on; its archive
        takes only a free name."""
        folder = self.at_work("cartella")
        harness.write(os.path.join(folder, "uno.txt"), "uno\n")
        a = harness.Answers(self.desktop)  # a message about the folder fails the step
        row = self.open_file(folder)
        selected = self.at.pyatspi.STATE_SELECTED
        a.until(lambda: row.getState().contains(selected), timeout=15, step="folder-selected")
        self.shot("folder-added")
        menu = self.at.context_menu(row)
        self.shot("folder-menu")
        for name in ("Cifra", "Marcatura Temporale"):
            item = self.at.find(menu, "menu item", name, showing=True, depth=2)
            self.assertTrue(item and self.at.enabled(item), self.at.dump(menu))
        self.at.key("Escape")
        self.at.wait_gone(menu)

        # The folder's archive takes only a free name: a person's link to nothing yet there stays
        # as it is, and KDL names it.
        archive = folder + ".vkr"
        os.symlink("non-ancora.vkr", archive)
        told = []
        a.saying("name-taken", archive, lambda w: (told.append(self.at.texts(w)), a.button("OK")(w)))
        self.operation("Marcatura Temporale", row)
        a.until(lambda: told, timeout=30, step="name-taken")
        self.assertEqual(os.readlink(archive), "non-ancora.vkr")
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith("cartella.vkr")], ["cartella.vkr"])

    def second_kdl(self, *arguments):
        """Another start of the installed desktop entry's command with arguments; its exit code."""
        second = self.desktop.start(harness.desktop_entry_command(self.desktop) + list(arguments), label="KDL-second")
        try:
            return second.wait(30)
        finally:
            harness.ended(second)

    def test_12_second_kdl_hands_its_file_to_the_running_one(self):
        document = harness.write(self.at_work("consegnato.txt"), "Aperto da un secondo KDL.\n")
        a = harness.Answers(self.desktop)
        self.assertEqual(self.second_kdl(document), 0)
        self.row("consegnato.txt")
        a.until(lambda: any("Aperto da un secondo KDL." in t for t in self.at.texts(self.document_pane())),
                timeout=30, step="handed")
        self.shot("handed")
        self.assertEqual([x.name for x in self.at.apps() if x.name == "KDL"], ["KDL"])

    def test_13_second_kdl_with_a_folder_a_missing_file_and_fifty_files(self):
        folder = self.at_work("cartella2")
        harness.write(os.path.join(folder, "due.txt"), "due\n")
        missing = self.at_work("mancante.txt")
        many = [harness.write(self.at_work("molti", f"f{i:02d}.txt"), f"file {i}\n") for i in range(50)]
        a = harness.Answers(self.desktop)
        a.saying("not-added", "non sono stati aggiunti", a.button("OK"))
        self.assertEqual(self.second_kdl(folder, missing, *many), 0)
        a.until(lambda: self.at.find(self.list_view(), "table cell", "f49.txt") and a.answered("not-added"),
                timeout=60, step="handed-many")
        self.shot("handed-many")
        said = " ".join(a.answered("not-added")[0])
        self.assertIn(missing, said)
        names = [c.name for c in self.at.find_all(self.list_view(), "table cell")]
        self.assertIn("cartella2", names)
        self.assertEqual(sum(1 for n in names if n.startswith("f") and n.endswith(".txt")), 50)
        a.until(lambda: any("file 49" in t for t in self.at.texts(self.document_pane())), timeout=30, step="last-open")


    def test_14_a_file_named_with_a_dash_after_the_end_of_the_options(self):
        """KDL -- -nome.txt: one row, "-nome.txt"; "--" itself is no file."""
        harness.write(self.at_work("-nome.txt"), "Il nome comincia con un trattino.\n")
        a = harness.Answers(self.desktop)  # a message about a file not added fails the step
        second = self.desktop.start(harness.desktop_entry_command(self.desktop) + ["--", "-nome.txt"],
                                    label="KDL-second")
        try:
            self.assertEqual(second.wait(30), 0)
        finally:
            harness.ended(second)
        self.row("-nome.txt")
        a.until(lambda: any("trattino" in t for t in self.at.texts(self.document_pane())), timeout=30, step="dash")
        self.shot("dash-name")
        names = [c.name for c in self.at.find_all(self.list_view(), "table cell")]
        self.assertEqual(names.count("-nome.txt"), 1, names)
        self.assertNotIn("--", names)

    def test_15_a_name_with_quotes_is_taken_whole(self):
        """KDL 'q"x.txt' (the shell has taken its own quotes off): the row is q"x.txt, never the
        other file qx.txt."""
        harness.write(self.at_work('q"x.txt'), "Il nome ha le virgolette.\n")
        harness.write(self.at_work("qx.txt"), "Un altro file.\n")
        a = harness.Answers(self.desktop)  # a message about a file not added fails the step
        self.assertEqual(self.second_kdl('q"x.txt'), 0)
        self.row('q"x.txt')
        a.until(lambda: any("virgolette" in t for t in self.at.texts(self.document_pane())), timeout=30, step="quotes")
        self.shot("quoted-name")
        names = [c.name for c in self.at.find_all(self.list_view(), "table cell")]
        self.assertNotIn("qx.txt", names)

    def test_16_firma_after_decifra_verifica_of_the_opened_file(self):
        """A signed file opened, Decifra/Verifica with its content already there, then Firma: the
        file is still the one opened, so KDL asks whether to sign it again instead of refusing it
        as changed."""
        plain = harness.write(self.at_work("verbale.txt"), "Verbale della riunione.\n")
        harness.openssl_sign(plain, self.at_work("verbale.txt.p7m"), self.pki)
        self.open_signed("verbale.txt.p7m")
        row = self.row("verbale.txt.p7m")
        a = self.answers()
        a.saying("existing", "risulta già esistente", a.button("No"))
        self.operation("Decifra/Verifica", row)
        a.until(lambda: a.answered("existing") and not a._windows(), timeout=30, step="verify-again")
        wait_for(self.at_rest, 30, "the road of Decifra/Verifica ended")
        b = self.answers()
        b.saying("changed", "cambiato dopo l'apertura",
                 lambda w: self.fail("refused as changed: " + " | ".join(self.at.texts(w))))
        b.saying("sign-again", "già firmato", b.button("No"))
        self.operation("Firma", row)
        b.until(lambda: b.answered("sign-again"), timeout=30, step="sign-after-verify")

    def test_17_decifra_of_a_signed_then_encrypted_file_labels_the_inner_signature(self):
        """After Decifra/Verifica of a plain openssl signature (no signing-certificate attribute)
        that openssl then encrypted, the tree labels the inner signature as the same envelope
        opened on its own: PKCS#7."""
        plain = harness.write(self.at_work("interno.txt"), "Firmato e poi cifrato.\n")
        harness.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER", "-in", plain,
                     "-signer", self.pki.cert("signer"), "-inkey", self.pki.key("signer"),
                     "-out", self.at_work("interno.txt.p7m")])
        harness.openssl_encrypt(self.at_work("interno.txt.p7m"), self.at_work("interno.txt.p7m.enc"), self.pki,
                                "encrypt")
        os.remove(plain)
        os.remove(self.at_work("interno.txt.p7m"))
        row = self.open_envelope("interno.txt.p7m.enc", "encrypt", "Firmato e poi cifrato.")
        a = harness.Answers(self.desktop)
        a.pkcs12_login(self.pki, "encrypt")
        self.operation("Decifra/Verifica", row)
        a.until(lambda: os.path.exists(self.at_work("interno.txt.p7m")), timeout=30, step="decrypt-nested")
        wait_for(self.at_rest, 30, "the road of Decifra/Verifica ended")
        tree = self.signature_tree()
        wait_for(lambda: not any("Firmatari" in c for c in self.tree_cells(tree)), 30, "the report of Decifra/Verifica")
        self.expand_all(tree)
        self.shot("nested-label")
        cells = self.tree_cells(tree)
        self.assertTrue(any(c.startswith("PKCS#7") for c in cells), cells)
        self.assertFalse(any("CAdES" in c for c in cells), cells)

    def test_18_decifra_of_a_file_named_only_p7m(self):
        """A file named only ".p7m": cut, the extension would name its folder. Decifra/Verifica
        names the file in its message, asks nothing and writes nothing."""
        folder = self.at_work("solo-kdl")
        os.makedirs(folder, exist_ok=True)
        plain = harness.write(self.at_work("solo-kdl.txt"), "Solo estensione.\n")
        envelope = os.path.join(folder, ".p7m")
        harness.openssl_sign(plain, envelope, self.pki)
        row = self.open_file(envelope)
        a = harness.Answers(self.desktop)
        a.saying("existing", "risulta già esistente",
                 lambda w: self.fail("the folder was offered as the output: " + " | ".join(self.at.texts(w))))
        a.saying("refused", envelope, a.button("OK"))
        self.operation("Decifra/Verifica", row)
        a.until(lambda: a.answered("refused"), timeout=30, step="only-extension")
        self.shot("only-extension")
        self.assertEqual(os.listdir(folder), [".p7m"])

    def test_19_dot_dot_after_a_link_leads_where_the_link_leads(self):
        """KDL collegamento/../doc.txt, collegamento a link to a folder elsewhere: the list opens
        the doc.txt the name reaches (the one `cat` reads), never the doc.txt beside the link; when
        the name is handed to the running KDL, on a first start, and typed into File → Apri."""
        reached = harness.write(self.at_work("altrove", "doc.txt"), "Il documento a cui porta il collegamento.\n")
        os.makedirs(self.at_work("altrove", "cartella"))
        os.symlink(self.at_work("altrove", "cartella"), self.at_work("collegamento"))
        harness.write(self.at_work("doc.txt"), "Il documento accanto al collegamento.\n")
        name = os.path.join("collegamento", "..", "doc.txt")
        self.assertEqual(harness.read(self.at_work(name)), harness.read(reached))

        def shows_the_reached_file(step):
            a = harness.Answers(self.desktop)  # a message about a file not added fails the step
            self.row("doc.txt")
            a.until(lambda: any("a cui porta" in t for t in self.at.texts(self.document_pane())), timeout=30,
                    step=step)
            self.shot(step)
            texts = self.at.texts(self.document_pane())
            self.assertFalse(any("accanto al collegamento" in t for t in texts), texts)

        def start_again(*arguments):
            harness.ended(self.kdl)
            wait_for(lambda: not any(a.name == "KDL" for a in self.at.apps()), 10, "KDL gone")
            self.kdl = self.desktop.start(harness.desktop_entry_command(self.desktop) + list(arguments), label="KDL")
            self.app = self.at.app("KDL")
            self.frame = self.at.dialog(self.app, "KDL")

        self.assertEqual(self.second_kdl(name), 0)
        shows_the_reached_file("link-handed")

        start_again(name)
        shows_the_reached_file("link-first-start")

        start_again()
        self.open_file(self.at_work(name))
        shows_the_reached_file("link-typed")


    def test_20_a_basket_lost_with_the_session_bus_is_told(self):
        """KDL in a session of its own, three PDFs signed through the basket; that session's bus
        ends while Batchor's review shows, or while the service's password dialog shows: KDL's
        message says that the bus was lost, and with it the basket and the service; never a
        code 0, which means success."""
        harness.ended(self.kdl)
        wait_for(lambda: not any(a.name == "KDL" for a in self.at.apps()), 10, "KDL gone")
        for row, moment in enumerate(("review", "password")):
            with self.subTest(moment):
                try:
                    ended, said = self.basket_signature_losing_its_bus(row, moment)
                finally:
                    harness.ended(self.kdl)
                    wait_for(lambda: not any(a.name == "KDL" for a in self.at.apps()), 10, "KDL gone")
                self.assertTrue(ended, "the bus did not end first: " + said)
                self.assertIn("la connessione al bus di sessione è stata perduta", said)
                self.assertNotIn("codice 0", said)

    def basket_signature_losing_its_bus(self, row, moment):
        """KDL started in a session of its own with three PDFs through the basket, whose bus ends
        at moment ("review", "password"); (whether the bus ended, what KDL's message says)."""
        d = self.desktop
        bus, env = d.session_bus(f"basket-{row}", accessible=True)
        self.addCleanup(harness.ended, bus)
        self.kdl = d.start(harness.desktop_entry_command(d), label="KDL", env=env)
        self.app = self.at.app("KDL")
        self.frame = self.at.dialog(self.app, "KDL")
        names = [os.path.basename(harness.sample_pdf(self.at_work(f"paniere-{row}-{i}.pdf"), f"Pagina {i}"))
                 for i in range(3)]
        for name in names:
            # Off again once listed: Apri opens with nothing selected.
            self.at.click(self.open_file(self.at_work(name)), modifier="ctrl")
        for name in names:
            self.at.click(self.row(name), modifier="ctrl")
        self.shot("three-selected")

        a = harness.Answers(d, apps=("KDL", "Batchor", "KDLWrapperService"))
        ended, reviewed = [], []

        def end(window=None):
            self.shot("bus-ends")
            bus.terminate()
            bus.wait()
            ended.append(True)

        def review():
            """Batchor's frame, once shown: the end of the bus, or all accepted and Firma."""
            batchor = next((x for x in self.at.apps() if x.name == "Batchor" and x.childCount), None)
            if ended or reviewed or batchor is None:
                return
            reviewed.append(True)
            frame = self.at.dialog(batchor)
            self.shot("basket")
            if moment == "review":
                return end()
            for _ in names:
                button = self.at.wait(frame, "push button", "Accetta")
                wait_for(lambda: self.at.enabled(button), 10, "Accetta enabled")
                self.at.click(button)
            self.at.click(self.at.wait(frame, "push button", "Firma"))

        a.rule("password-ends", lambda w, t: any("password del P12" in x for x in t), end)
        a.pkcs12_login(self.pki, "signer")
        a.saying("time-stamp", "Vuoi aggiungere la marca temporale", a.button("No"))
        a.saying("basket-message", "dal basket", a.button("OK"))
        menu = self.at.context_menu(self.row(names[0]))
        self.at.choose(menu, "Firma (basket)")
        a.until(lambda: review() or a.answered("basket-message"), timeout=120, step="basket-" + moment)
        return bool(ended), "\n".join(a.answered("basket-message")[0])

    def test_21_a_signature_lost_with_the_session_bus_is_told(self):
        """KDL in a session of its own signs a PDF; that session's bus ends while the service's
        password dialog shows: KDL's message says that the bus was lost, and the signing service
        with it, never an untracked error; nothing is written, and KDL goes on and ends as asked,
        with 1: a bus lost is no success."""
        harness.ended(self.kdl)
        wait_for(lambda: not any(a.name == "KDL" for a in self.at.apps()), 10, "KDL gone")
        d = self.desktop
        bus, env = d.session_bus("signature", accessible=True)
        self.addCleanup(harness.ended, bus)
        self.kdl = d.start(harness.desktop_entry_command(d), label="KDL", env=env)
        self.app = self.at.app("KDL")
        self.frame = self.at.dialog(self.app, "KDL")
        pdf = harness.sample_pdf(self.at_work("perduta.pdf"), PDF_TEXT)
        row = self.open_file(pdf)

        a = harness.Answers(d)
        ended = []

        def end(window):
            self.shot("bus-ends")
            bus.terminate()
            bus.wait()
            ended.append(True)

        a.rule("password-ends", lambda w, t: any("password del P12" in x for x in t), end)
        a.pkcs12_login(self.pki, "signer")
        a.saying("time-stamp", "Vuoi aggiungere la marca temporale", a.button("No"))
        # Whatever KDL says once the bus has ended.
        a.rule("kdl-message", lambda w, t: bool(ended) and w.getRoleName() == "alert", a.button("OK"))
        self.operation("Firma", row)
        a.until(lambda: a.answered("kdl-message"), step="sign-lost")
        said = "\n".join(a.answered("kdl-message")[0])
        self.assertIn("La connessione al bus di sessione è stata perduta, e con essa il servizio di firma.", said)
        self.assertNotIn("non tracciato", said)
        self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("perduta")), ["perduta.pdf"])

        # The window goes on: its list still shows the file, and Chiudi ends it as asked.
        self.row("perduta.pdf")
        self.at.menu_path(self.app, "File", "Chiudi")
        b = harness.Answers(d, apps=("KDL",))
        b.saying("close", "Vuoi chiudere KDL?", b.button("Sì"))
        b.until(lambda: self.kdl.poll() is not None, timeout=20, step="close")
        self.assertEqual(self.kdl.returncode, 1, d.output(self.kdl))

    def test_22_kdl_stopped_during_a_signature_leaves_nothing_behind(self):
        """KDL stopped by SIGTERM while the signing service reads the 1 GiB document it signs ends
        at once, with the status of a run cut short; the service abandons the call, and nothing is
        left in KDL's temporary folder or beside the document once the service is done with it."""
        d = self.desktop
        document = self.at_work("grande.bin")
        with open(document, "wb") as f:
            f.truncate(1 << 30)
        row = self.open_file(document)
        a = self.answers()
        a.saying("time-stamp", "Vuoi aggiungere la marca temporale", a.button("No"))
        a.saying("another-signature", "aggiungere un'altra firma", a.button("No"))
        service = wait_for(lambda: d.bus_owner_pid(SERVICE[0]), 30, "the signing service")
        # The service holds the document open and has read 64 MiB of it since the signature began.
        reading = harness.reading(service, lambda path: path == document, 64 << 20)
        self.operation("Firma", row)
        a.until(reading, step="signing")
        self.kdl.send_signal(signal.SIGTERM)
        # A run cut short is no success.
        self.assertEqual(self.kdl.wait(timeout=20), 1, d.output(self.kdl))
        # Answered in order behind the abandoned signature.
        client = harness.BusClient(d, *SERVICE)
        try:
            self.assertEqual(client.call("GetFileTypeP7", "(s)", "", timeout=120)[-1], 9999)
        finally:
            client.close()
        temp = d.data("KDL", "temp")
        self.assertEqual([n for n in os.listdir(temp) if n.startswith("kdltmp")] if os.path.isdir(temp) else [], [])
        self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("grande")), ["grande.bin"])

    def test_23_the_session_bus_ends_while_kdl_starts_rests_or_shows_a_window(self):
        """KDL in a session of its own whose bus ends while KDL's start waits for the signing
        service (a stand-in that owns the service's name and never answers), or later, while KDL
        rests on "Pronto", or while a window of KDL's own shows (Guida → Informazioni Su, the
        chooser of File → Apri), which then closes (the chooser also with a document chosen, whose
        opening then meets the lost bus): its one message says that the bus was lost, in the same
        words every way, never that the service could not be made, and it ends with 1.
        Whatever ends KDL once it knows of the loss ends it with 1 too: a stop signal while its
        start's failure shows (the service's Attach unanswered, or answered and the settings not),
        its close question on show when the bus ends, answered Sì (the loss then told), and File →
        Chiudi → Sì after a window of the service's own (Rubrica → Visualizza, Opzioni → Chiavi
        Utente) went with the bus and KDL told the loss."""
        harness.ended(self.kdl)
        wait_for(lambda: not any(a.name == "KDL" for a in self.at.apps()), 10, "KDL gone")
        for moment in ("start", "rest", "about", "chooser", "chooser-document", "start-stopped", "settings-stopped",
                       "close-question", "address-book", "user-keys"):
            with self.subTest(moment):
                try:
                    said = self.session_bus_ending(moment)
                finally:
                    # A row that failed leaves no KDL for the next one to find.
                    harness.ended(self.kdl)
                    wait_for(lambda: not any(x.name == "KDL" for x in self.at.apps()), 10, "KDL gone")
                self.assertEqual(len(said), 1, said)
                self.assertIn("La connessione al bus di sessione è stata perduta, e con essa il servizio di firma.",
                              "\n".join(said[0]))
                self.assertNotIn("Impossibile creare", "\n".join(said[0]))
                self.assertEqual(self.kdl.returncode, 1, self.desktop.output(self.kdl))

    def session_bus_ending(self, moment):
        """KDL started in a session of its own whose bus ends at moment, the window of the moment
        closed after KDL has seen the loss; what each of KDL's messages says, once KDL has ended.
        While the start waits for the service ("start"), or for its settings once attached, then
        with a stop signal while the start's failure shows ("start-stopped", "settings-stopped"); at
        rest ("rest"); while a window of KDL's own shows ("about", "chooser", "chooser-document",
        "close-question": its question answered Sì); while a window of the service's shows
        ("address-book", "user-keys"), KDL then closed by File → Chiudi → Sì."""
        d = self.desktop
        windows = {"about": (("Guida", "Informazioni Su"), "Informazioni su KDL", "OK"),
                   "chooser": (("File", "Apri"), "Seleziona File o cartelle", "Annulla"),
                   "chooser-document": (("File", "Apri"), "Seleziona File o cartelle", "OK"),
                   "close-question": (("File", "Chiudi"), "KDL", "Sì")}
        service_windows = {"address-book": (("Rubrica", "Visualizza"), "Address Book"),
                           "user-keys": (("Opzioni", "Chiavi Utente"), "Elenco Certificati Utente")}
        stops = {"start-stopped": signal.SIGHUP, "settings-stopped": signal.SIGTERM}
        bus, env = d.session_bus(f"ends-at-{moment}", accessible=True)
        self.addCleanup(harness.ended, bus)
        window = None
        if moment in ("start", *stops):
            called = self.at_work(f"{moment}-called")
            attach = ["attach"] if moment == "settings-stopped" else []
            d.start_peer(["/usr/bin/python3", "-c", SILENT_SERVICE, called, *attach], "ready", env=env)
            self.kdl = d.start(harness.desktop_entry_command(d), label="KDL", env=env)
            wait_for(lambda: os.path.exists(called), 30, "KDL's call to the service")
        else:
            self.kdl = d.start(harness.desktop_entry_command(d), label="KDL", env=env)
            app = self.at.app("KDL")
            self.at.dialog(app, "KDL")  # its frame shows once its start is done
            if moment in windows:
                path, title, button = windows[moment]
                self.at.menu_path(app, *path)
                window = self.at.dialog(app, title, roles=("dialog", "alert", "file chooser", "window"))
            elif moment in service_windows:
                path, title = service_windows[moment]
                b = self.answers()
                shown = []
                b.titled("service-window", title, shown.append)
                self.at.menu_path(app, *path)
                b.until(lambda: shown, timeout=60, step=f"{moment}-shows")
        self.shot(f"bus-ends-{moment}")
        bus.terminate()
        bus.wait()
        if window:
            # KDL has seen the loss while its window shows; then the window closes.
            wait_for(lambda: "connessione al bus di sessione perduta" in d.output(self.kdl), 30,
                     "KDL's line on the lost bus")
            if moment == "chooser-document":
                document = self.at_work("scelto-a-bus-perduto.txt")
                with open(document, "w") as f:
                    f.write("documento scelto\n")
                self.at.set_text(self.at.wait(window, "text"), document)
            self.shot(f"window-closes-{moment}")
            self.at.press(self.at.wait(window, "push button", button))
            self.at.wait_gone(window)
        a = harness.Answers(d, apps=("KDL",))
        a.saying("close", "Vuoi chiudere KDL?", a.button("Sì"))
        a.rule("kdl-message", lambda w, t: w.getRoleName() == "alert",
               (lambda w: self.kdl.send_signal(stops[moment])) if moment in stops else a.button("OK"))
        if moment in service_windows:
            # The service's window went with the bus, and KDL told the loss; then it is closed.
            a.until(lambda: a.answered("kdl-message") and not self.at.dialogs(app), timeout=60,
                    step=f"bus-ended-{moment}")
            self.at.menu_path(app, "File", "Chiudi")
        a.until(lambda: self.kdl.poll() is not None, timeout=60, step=f"bus-ended-{moment}")
        return a.answered("kdl-message")

    def test_24_a_stop_as_kdl_places_a_signature_takes_its_working_output_along(self):
        """KDL signs a 36 MB document; the moment the service has put the signed file under the
        working name KDL gave it in its temporary folder, KDL is held (SIGSTOP) until the service
        has answered and is done with the call, then stopped (SIGINT) as it goes on to place that
        file beside the document: it ends with 1, its temporary folder holds no working file,
        nothing stands beside the document, and the document is as it was."""
        d = self.desktop
        document = harness.write(self.at_work("voluminoso.bin"), os.urandom(36 << 20))
        content = harness.read(document)
        row = self.open_file(document)
        temp = d.data("KDL", "temp")
        said = self.at_work("posto-dal-servizio")
        # KDL reserves the name first; the second time it appears, the service has put its output there.
        d.start_peer(["/usr/bin/python3", "-c", SIGNAL_AT_SECOND_APPEARANCE, temp, "kdltmp", ".p7m",
                      str(self.kdl.pid), str(int(signal.SIGSTOP)), said], "ready")
        a = self.answers()
        a.saying("time-stamp", "Vuoi aggiungere la marca temporale", a.button("No"))
        self.operation("Firma", row)
        a.until(lambda: os.path.exists(said), timeout=120, step="placed")
        # The service answers in order: once it answers this, the signature's call is done, its
        # answer handed to KDL, and the signed file kept for it.
        client = harness.BusClient(d, *SERVICE)
        try:
            client.call("GetFileTypeP7", "(s)", "", timeout=120)
        finally:
            client.close()
        self.assertIn(harness.read(said).decode(), os.listdir(temp))
        self.shot("held")
        self.kdl.send_signal(signal.SIGINT)
        self.kdl.send_signal(signal.SIGCONT)
        self.assertEqual(self.kdl.wait(timeout=20), 1, d.output(self.kdl))
        self.assertEqual([n for n in os.listdir(temp) if n.startswith("kdltmp")], [])
        self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("voluminoso")), ["voluminoso.bin"])
        self.assertEqual(harness.read(document), content)

if __name__ == "__main__":
    harness.main()
