#!/usr/bin/python3
"""Vedrix and Elvaris installed, started by the bus from the files their registration wrote, and
called by a client script: their preview, batch and result windows read and driven through the
accessibility bus, what they sign checked with openssl."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unittest  # noqa: E402

import harness  # noqa: E402
from harness import wait_for  # noqa: E402

OBJECT_PATH = "/com/vantorel/Lumadex/IVisualizzatore"
VEDRIX = ("com.vantorel.Lumadex.Vedrix", OBJECT_PATH, "com.vantorel.Lumadex.Vedrix.IIVisualizzatore")
ELVARIS = ("com.vantorel.Lumadex.Elvaris", OBJECT_PATH, "com.vantorel.Lumadex.Elvaris.IIVisualizzatore")
LAST_RESULT = 6021


class ViewersTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        cls.desktop.serve(("Vedrix", "-RegServer"), ("Elvaris", "-RegServer"))

    def client(self, viewer):
        c = harness.BusClient(self.desktop, *viewer)
        self.addCleanup(c.close)
        return c

    def answers(self, app):
        a = harness.Answers(self.desktop, apps=(app, "KDLWrapperService"))
        a.pkcs12_login(self.pki, "signer")
        return a

    def window_with(self, app_name, button, timeout=harness.DEFAULT_TIMEOUT):
        """The window of app_name on show that has a button called button."""
        def found():
            for app in self.at.apps():
                if app.name != app_name:
                    continue
                for w in app:
                    if w is not None and self.at.showing(w) and self.at.find(w, "push button", button, showing=True):
                        return w
            return None
        try:
            return wait_for(found, timeout, f"window of {app_name} with {button}")
        except harness.Timeout:
            if timeout < 1:
                return None
            raise

    # -- Vedrix -----------------------------------------------------------------------------

    def test_1_vedrix_preview_shows_the_document_and_its_buttons(self):
        pdf = harness.sample_pdf(self.at_work("anteprima.pdf"), "Anteprima Vedrix")
        client = self.client(VEDRIX)
        # A plain document (kind 0) to be signed (operation 10).
        client.send("PreviewDocument", "(siisis)", pdf, 0, 10, "", 0, "")
        window = self.window_with("Vedrix", "Procedi")
        self.shot("preview")
        for name in ("Procedi", "Annulla"):
            self.assertTrue(self.at.enabled(self.at.find(window, "push button", name, showing=True)), name)
        self.assertIsNotNone(self.at.find(window, "check box", "Richiedi Timestamp", showing=True))
        self.at.click(self.at.find(window, "push button", "Annulla", showing=True))
        answer = client.answer()
        self.assertNotEqual(answer[-1], 0, "a cancelled preview answered as accepted")

    @unittest.skip("unfinished: OpenXmlBufferMassiveSign(3, 10, 2) answers 6005 on the installed Vedrix; "
                   "the batch's operation and format are still to be matched to what its frame takes")
    def test_2_vedrix_batch_of_three_reviewed_and_signed(self):
        client = self.client(VEDRIX)
        self.assertEqual(client.call("OpenXmlBufferMassiveSign", "(iii)", 3, 10, 2), [0])
        documents = [b"<ordine>1</ordine>\n", b"<ordine>2</ordine>\n", b"<ordine>3</ordine>\n"]
        for i, doc in enumerate(documents):
            self.assertEqual(client.call("WriteXmlBufferMassiveSign", "(ayss)", doc, f"Ordine {i + 1}", str(i)), [0])
        client.send("ReadXmlBufferMassiveSign")
        frame = self.window_with("Vedrix", "Conferma")
        self.shot("batch")
        a = self.answers("Vedrix")
        a.saying("time-stamp", "marca temporale", a.button("No"))
        for _ in documents:
            conferma = self.at.find(frame, "push button", "Conferma", showing=True)
            self.at.click(conferma)
        procedi = self.window_with("Vedrix", "Procedi")
        self.shot("summary")
        self.at.click(self.at.find(procedi, "push button", "Procedi", showing=True))
        a.until(client.ready, step="batch-sign")
        results = []
        answer = client.answer()
        while True:
            results.append(answer)
            if answer[-1] == LAST_RESULT:
                break
            answer = client.call("ReadXmlBufferMassiveSign")
        self.assertEqual(len(results), 3)
        for signed, index, _ in results:
            der = __import__("base64").b64decode(signed)
            envelope = harness.write(self.at_work(f"ordine{index}.p7m"), der)
            self.assertEqual(harness.cms_verify(envelope, self.at_work(f"ordine{index}.out"), self.pki),
                             documents[int(index)])
        self.assertEqual(client.call("CloseXmlBufferMassiveSign"), [0])

    @unittest.skip("unfinished: the test does not yet fetch the service's report to hand to ViewOperationResult")
    def test_3_vedrix_result_tree(self):
        document = harness.write(self.at_work("rapporto.txt"), "Rapporto.\n")
        envelope = self.at_work("rapporto.txt.p7m")
        harness.openssl_sign(document, envelope, self.pki)
        report = self.report_of(envelope)
        client = self.client(VEDRIX)
        client.send("ViewOperationResult", "(s)", report)
        window = self.window_with("Vedrix", "Chiudi")
        self.shot("tree")
        tree = self.at.wait(window, "tree table", showing=None) or self.at.wait(window, "tree", showing=None)
        self.assertTrue(self.at.find_all(tree, None, contains="Firmatario") or self.at.find_all(tree, None, contains="Lumadex"))
        self.at.click(self.at.find(window, "push button", "Chiudi", showing=True))
        self.assertEqual(client.answer()[-1], 0)

    def report_of(self, envelope):
        """The verification report the service writes for an envelope (as a client reads it)."""
        raise NotImplementedError

    # -- Elvaris ----------------------------------------------------------------------------

    def elvaris_sign(self, path, out, envelope=False):
        """VisualSignFile of path answered as a person answers it: its preview (for a signed file,
        envelope: the signature tree, whose top node, the envelope, is marked through its menu),
        Procedi, the service's log-in, then the result tree, read and closed. The call's answer
        and what the result tree showed."""
        client = self.client(ELVARIS)
        client.send("VisualSignFile", "(siis)", path, 0, 0, out)
        name = os.path.basename(path)
        a = self.answers("Elvaris")
        a.until(lambda: self.window_with("Elvaris", "Procedi", timeout=0.5), timeout=60, step="elvaris-preview")
        window = self.window_with("Elvaris", "Procedi")
        procedi = self.at.find(window, "push button", "Procedi", showing=True)
        # The viewer starts the signature's preview with the time stamp chosen (none): no box.
        self.assertIsNone(self.at.find(window, "check box", "Richiedi Timestamp", showing=True))
        if envelope:
            self.assertFalse(self.at.enabled(procedi), "Procedi enabled before anything is marked")
            node = wait_for(lambda: self.at.find(window, "table cell"), 10, "the envelope's node")
            self.at.click(node)
            menu = self.at.context_menu(node)
            self.shot("menu-" + name)
            self.at.choose(menu, "Firma di nuovo la busta")
            wait_for(lambda: self.at.enabled(procedi), 10, "Procedi enabled by the mark")
            self.assertIn("La busta è selezionata per una nuova firma.", self.at.texts(window))
        self.shot("preview-" + name)
        self.at.click(procedi)
        self.at.wait_gone(window)

        shown = []

        def read_and_close(w):
            shown.append({role_name: sorted(c.name for c in self.at.find_all(w, role_name, showing=True))
                          for role_name in ("push button", "check box")})
            shown[-1]["texts"] = self.at.texts(w)
            # Nothing can be marked: the node's menu offers its "Firma" disabled.
            node = self.at.wait(w, "table cell", timeout=10)
            self.at.click(node)
            menu = self.at.context_menu(node)
            self.shot("result-menu-" + name)
            firma = self.at.find(menu, "menu item", "Firma", depth=2)
            shown[-1]["firma"] = None if firma is None else self.at.enabled(firma)
            self.at.key("Escape")
            self.at.wait_gone(menu)
            self.at.press(self.at.wait(w, "push button", "Chiudi", timeout=10))
        a.saying("result-tree", "Sola visualizzazione.", read_and_close)
        a.until(client.ready, step="elvaris-sign")
        self.assertEqual(len(shown), 1, "one result tree after the signature")
        return client.answer(), shown[0]

    def assert_view_only(self, tree):
        """The result tree only shows: no choice to make, nothing to go on with, one way out."""
        self.assertEqual(tree["push button"], ["Chiudi"])
        self.assertEqual(tree["check box"], [])
        self.assertIs(tree["firma"], False, "the result tree offers a mark")
        self.assertIn("Certificato", tree["texts"])

    def test_4_elvaris_signs_a_pdf_after_its_preview(self):
        pdf = harness.sample_pdf(self.at_work("elvaris.pdf"), "Anteprima Elvaris")
        out = pdf + ".p7m"
        answer, tree = self.elvaris_sign(pdf, out)
        self.assertEqual(answer, [0])
        self.assertEqual(harness.cms_verify(out, self.at_work("elvaris.out"), self.pki), harness.read(pdf))
        self.assert_view_only(tree)

    def test_5_elvaris_signs_an_openssl_envelope_after_its_tree(self):
        plain = harness.write(self.at_work("lettera.txt"), "Lettera firmata da openssl.\n")
        signed = self.at_work("lettera.txt.p7m")
        harness.openssl_sign(plain, signed, self.pki)
        out = self.at_work("lettera.txt.p7m.p7m")
        answer, tree = self.elvaris_sign(signed, out, envelope=True)
        self.assertEqual(answer, [0])
        inner = harness.cms_verify(out, self.at_work("lettera.inner"), self.pki)
        self.assertEqual(inner, harness.read(signed))
        self.assertEqual(harness.cms_verify(signed, self.at_work("lettera.out"), self.pki), harness.read(plain))
        self.assert_view_only(tree)


if __name__ == "__main__":
    harness.main()
