#!/usr/bin/python3
"""KDL installed and used as a person uses it: started from its desktop entry, the files chosen
with its own chooser, the operations from the list's pop-up menu, the key through the signing
service's log-in dialogs, and every output checked with openssl."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

PDF_TEXT = "Contratto di prova"


class KdlTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        d = cls.desktop
        # The registration starts the user's configuration afresh: the settings come after it.
        d.register_service()
        d.configure(harness.suite_configuration(tsa_url=d.tsa(), extra=["KDL\\controfirmaState=1"]))
        harness.address_book(d, [("Anna Cifrata", "anna.cifrata@prova.it", cls.pki.cert("encrypt"))])
        cls.kdl = d.start(harness.desktop_entry_command(d), label="KDL")
        cls.app = cls.at.app("KDL")
        cls.frame = cls.at.dialog(cls.app, contains="KDL")

    # -- steps ------------------------------------------------------------------------------

    def answers(self):
        """The questions of KDL's roads and the service's log-in, answered as a user who does not
        want time stamps or extra signatures, with the signer's PKCS#12 key."""
        a = harness.Answers(self.desktop)
        a.rule("pkcs12-file", lambda w, t: "pkcs12" in (w.name or "").lower(), a.key_file(self.pki.p12("signer")))
        a.rule("pkcs12-password", lambda w, t: any("password del P12" in x or "PIN" in x for x in t),
               a.secret(harness.PKI_PASSWORD))
        return a

    def open_file(self, path):
        """File → Apri, the path typed into the chooser, OK; the row that shows it."""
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


if __name__ == "__main__":
    harness.main()
