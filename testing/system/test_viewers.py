#!/usr/bin/python3
"""Vedrix and Elvaris installed, started by the bus from the files their registration wrote, and
called by a client script: their preview, batch and result windows read and driven through the
accessibility bus, what they sign checked with openssl."""
import base64
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unittest  # noqa: E402
from xml.etree import ElementTree  # noqa: E402

import harness  # noqa: E402
from harness import wait_for  # noqa: E402

OBJECT_PATH = "/com/vantorel/Lumadex/IVisualizzatore"
VEDRIX = ("com.vantorel.Lumadex.Vedrix", OBJECT_PATH, "com.vantorel.Lumadex.Vedrix.IIVisualizzatore")
ELVARIS = ("com.vantorel.Lumadex.Elvaris", OBJECT_PATH, "com.vantorel.Lumadex.Elvaris.IIVisualizzatore")
SERVICE = ("com.vantorel.Lumadex.QVWrapperService", "/com/vantorel/Lumadex/QVWrapperCom",
           "com.vantorel.Lumadex.IQVWrapperCom")
CERTIFICATE_NOT_CHECKED = 20127
INTEGRITY_FAILED = 20115
COUNTERSIGNER_FAILED = 20126
COUNTERSIGN_FIRST_SIGNER = 10
MORE_RESULTS = 6020
LAST_RESULT = 6021


def spoilt_second_signer(document, out, pki):
    """openssl's envelope with two signers, the second one's signature spoilt: its value is the
    last thing of the DER, and a changed byte there fails that signer alone."""
    harness.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-outform", "DER",
                 "-in", document, "-signer", pki.cert("signer"), "-inkey", pki.key("signer"),
                 "-signer", pki.cert("qualified"), "-inkey", pki.key("qualified"), "-out", out])
    last_byte_spoilt(out, out)


def last_byte_spoilt(envelope, out):
    """envelope with its last byte changed, into out."""
    spoilt = bytearray(harness.read(envelope))
    spoilt[-1] ^= 1
    return harness.write(out, bytes(spoilt))


class ViewersTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        cls.desktop.serve(("Vedrix", "-RegServer"), ("Elvaris", "-RegServer"))

    def client(self, viewer):
        c = harness.BusClient(self.desktop, *viewer)
        self.addCleanup(c.close)
        return c

    def answers(self, app, key="signer"):
        a = harness.Answers(self.desktop, apps=(app, "KDLWrapperService"))
        a.pkcs12_login(self.pki, key)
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

    def stylesheet_on_the_web(self):
        """A stylesheet and its signed copy on a loopback web server: what a batch's documents name."""
        folder = self.at_work("web")
        xsl = harness.write(os.path.join(folder, "ordine.xsl"),
                            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"/>\n')
        harness.openssl_sign(xsl, xsl + ".p7m", self.pki)
        return self.desktop.web_folder(folder) + "ordine.xsl"

    def says(self, window, text):
        """Whether a name or text under window holds text."""
        return any(text in self.at.text(acc) for acc in self.at.find_all(window, showing=True))

    def test_2_vedrix_batch_of_three_reviewed_and_signed(self):
        href = self.stylesheet_on_the_web()
        documents = [f'<?xml-stylesheet type="text/xsl" href="{href}"?>\n'
                     f'<ordine numero="{n}">Ordine numero {n}, consegna a Forlì</ordine>\n'.encode() for n in (1, 2, 3)]
        client = self.client(VEDRIX)
        # "Sign these three": a signature (operation 0), handed back in base64 (format 2).
        self.assertEqual(client.call("OpenXmlBufferMassiveSign", "(iii)", 3, 0, 2), [0])
        for i, doc in enumerate(documents):
            self.assertEqual(client.call("WriteXmlBufferMassiveSign", "(ayss)", doc, f"Ordine {i + 1}", str(i)), [0])
        client.send("ReadXmlBufferMassiveSign")
        frame = self.window_with("Vedrix", "Conferma")
        for n in (1, 2, 3):
            # Each document on show before its decision: a click while the next one loads is lost.
            wait_for(lambda: self.says(frame, f"Ordine numero {n}"), what=f"document {n} in the frame")
            self.shot(f"document-{n}")
            self.at.click(self.at.find(frame, "push button", "Conferma", showing=True))
        wait_for(lambda: self.says(frame, "RIEPILOGO"), what="summary of the batch")
        self.shot("summary")
        self.assertTrue(self.says(frame, "documenti da firmare: 3"))
        self.assertTrue(self.says(frame, "documenti scartati: 0"))
        # The frame signs with the key for qualified signatures, whatever the batch was opened with.
        a = self.answers("Vedrix", "qualified")
        self.at.click(self.at.find(frame, "push button", "Procedi", showing=True))
        a.until(client.ready, step="batch-sign")
        results = [client.answer()]
        while results[-1][-1] != LAST_RESULT and len(results) < len(documents):
            results.append(client.call("ReadXmlBufferMassiveSign"))
        # The last written comes back first.
        self.assertEqual([(index, code) for _, index, code in results],
                         [("2", MORE_RESULTS), ("1", MORE_RESULTS), ("0", LAST_RESULT)])
        self.assertEqual(client.call("ReadXmlBufferMassiveSign")[-1], LAST_RESULT)
        for signed, index, _ in results:
            envelope = harness.write(self.at_work(f"ordine{index}.p7m"), base64.b64decode(signed))
            self.assertEqual(harness.cms_verify(envelope, self.at_work(f"ordine{index}.out"), self.pki),
                             documents[int(index)])
        self.assertEqual(client.call("CloseXmlBufferMassiveSign"), [0])
        wait_for(lambda: not self.says(frame, "RIEPILOGO"), what="end of the frame")

    def test_2b_vedrix_batch_signatures_tell_a_spoilt_signer(self):
        """Two signed orders in a batch, each reviewed through "Dettaglio Firme": openssl's
        envelope, whose signer's certificate no engine checks, carries the warning sign; in one
        of two signers whose second signature was spoilt, that signer, its group and the envelope
        carry the error sign, the sound signer the warning sign."""
        href = self.stylesheet_on_the_web()
        orders = []
        for n in (1, 2):
            order = harness.write(self.at_work(f"firmato{n}.xml"),
                                  f'<?xml-stylesheet type="text/xsl" href="{href}"?>\n'
                                  f'<ordine numero="{n}">Ordine firmato {n}, consegna a Forlì</ordine>\n')
            orders.append(order + ".p7m")
        harness.openssl_sign(orders[0][:-4], orders[0], self.pki)
        spoilt_second_signer(orders[1][:-4], orders[1], self.pki)
        client = self.client(VEDRIX)
        self.assertEqual(client.call("OpenXmlBufferMassiveSign", "(iii)", 2, 0, 2), [0])
        for i, order in enumerate(orders):
            self.assertEqual(client.call("WriteXmlBufferMassiveSign", "(ayss)", harness.read(order),
                                         f"Ordine {i + 1}", str(i)), [0])
        client.send("ReadXmlBufferMassiveSign")
        frame = self.window_with("Vedrix", "Conferma")
        expected = [{"CAdES": "warning", "Firmatari :": "warning", "Nicolò Rossi": "warning"},
                    {"CAdES": "error", "Firmatari :": "error", "Nicolò Rossi": "warning", "Anna Bianchi": "error"}]
        for n, wanted in enumerate(expected, start=1):
            wait_for(lambda: self.says(frame, f"Ordine firmato {n}"), what=f"order {n} in the frame")
            self.at.click(self.at.find(frame, "push button", "Dettaglio Firme", showing=True))
            tree = wait_for(lambda: next((t for t in self.at.find_all(frame, "tree", showing=True)
                                          if self.at.find(t, "table cell", contains="CAdES")), None),
                            what="the signature tree")
            cells = {text: self.at.wait(tree, "table cell", contains=text) for text in wanted}
            wait_for(lambda: all(self.desktop.node_sign(c) for c in cells.values()), 10, "the images drawn")
            self.shot(f"signatures-{n}")
            self.assertEqual({text: self.desktop.node_sign(c) for text, c in cells.items()}, wanted, f"order {n}")
            self.at.click(self.at.find(frame, "push button", "Chiudi", showing=True))
            if n < len(expected):
                self.at.click(self.at.wait(frame, "push button", "Conferma"))
        self.at.click(self.at.wait(frame, "push button", "Annulla Tutto"))
        self.assertNotEqual(client.answer()[-1], LAST_RESULT, "a closed review handed out signatures")
        self.assertEqual(client.call("CloseXmlBufferMassiveSign"), [0])

    def test_3_vedrix_result_tree(self):
        document = harness.write(self.at_work("rapporto.txt"), "Rapporto.\n")
        envelope = self.at_work("rapporto.txt.p7m")
        harness.openssl_sign(document, envelope, self.pki)
        report, content = self.report_of(envelope)
        self.assertEqual(harness.read(content), harness.read(document))
        signer = ElementTree.fromstring(report).find(".//SIGNER").get("label")
        self.assertIn("Nicolò Rossi", signer)
        # No engine checks the signer's certificate: the signature holds, and its envelope and
        # signer say so with the warning sign, not the red cross of a broken one.
        self.assertEqual(self.result_tree(VEDRIX, "Vedrix", report, "tree"),
                         {"envelope": "warning", "signers": "warning", "signer": "warning", "verdict": "inside"})

    def test_3b_tampered_content_shows_the_error_sign_in_both_viewers(self):
        document = harness.write(self.at_work("alterato.txt"), "Rapporto integro.\n")
        envelope = self.at_work("alterato.txt.p7m")
        harness.openssl_sign(document, envelope, self.pki)
        harness.write(envelope, harness.read(envelope).replace(b"integro", b"INTEGRO"))
        report, _ = self.report_of(envelope, codes=(INTEGRITY_FAILED,))
        for viewer, app in ((VEDRIX, "Vedrix"), (ELVARIS, "Elvaris")):
            self.assertEqual(self.result_tree(viewer, app, report, "tampered"),
                             {"envelope": "error", "signers": "error", "signer": "error", "verdict": "inside"}, app)
        # The valid envelope in Elvaris's result tree, beside it.
        valid = self.at_work("integro.txt.p7m")
        harness.openssl_sign(document, valid, self.pki)
        report, _ = self.report_of(valid)
        self.assertEqual(self.result_tree(ELVARIS, "Elvaris", report, "valid"),
                         {"envelope": "warning", "signers": "warning", "signer": "warning", "verdict": "inside"})

    def test_3c_vedrix_tells_a_forged_countersignature_from_a_sound_one(self):
        """openssl's envelope countersigned by the service, and the same with the countersignature
        spoilt: in Vedrix's result tree the sound countersigner and its group carry the warning
        sign, as its signer does, the forged ones the red cross."""
        document = harness.write(self.at_work("controfirmato.txt"), "Rapporto controfirmato.\n")
        signed = self.at_work("controfirmato.txt.p7m")
        harness.openssl_sign(document, signed, self.pki)
        sound = self.countersigned(signed, self.at_work("controfirma.txt.p7m"))
        # The countersignature's signature value is the envelope's last field: a changed last
        # byte spoils it alone, and the signer's own signature still holds for openssl.
        forged = last_byte_spoilt(sound, self.at_work("falsa.txt.p7m"))
        self.assertEqual(harness.cms_verify(forged, self.at_work("falsa.out"), self.pki), harness.read(document))
        rows = {"countersigners": "Controfirmatari :", "countersigner": "Anna Bianchi"}
        report, _ = self.report_of(sound)
        self.assertEqual(self.result_tree(VEDRIX, "Vedrix", report, "countersigned", rows, "PKCS#7"),
                         {"envelope": "warning", "signers": "warning", "signer": "warning", "verdict": "inside",
                          "countersigners": "warning", "countersigner": "warning"})
        report, _ = self.report_of(forged, codes=(COUNTERSIGNER_FAILED,))
        self.assertEqual(self.result_tree(VEDRIX, "Vedrix", report, "forged", rows, "PKCS#7"),
                         {"envelope": "error", "signers": "error", "signer": "error", "verdict": "inside",
                          "countersigners": "error", "countersigner": "error"})

    def countersigned(self, envelope, out):
        """envelope countersigned over its signer by the service, in DER: a qualified signature
        (op 3), with the key for such signatures."""
        service = harness.BusClient(self.desktop, *SERVICE)
        self.addCleanup(service.close)
        service.send("P7CreateFile", "(ssisiiii)", envelope, out, 3, "", 0, COUNTERSIGN_FIRST_SIGNER, 0, 1)
        a = harness.Answers(self.desktop, apps=("KDLWrapperService",)).pkcs12_login(self.pki, "qualified")
        a.until(service.ready, timeout=60, step="countersign")
        report, code = service.answer()
        # The signatures the later tests make are the other key's.
        service.call("Logout")
        self.assertEqual(code, 0, report)
        return out

    def result_tree(self, viewer, app, report, step, rows=None, envelope="CAdES"):
        """ViewOperationResult of report in viewer, as a person reads it: the tree unfolded from
        the envelope's menu (the line that holds envelope), the sign on the images of the
        envelope, the signers and the signer (by the screen's pixels), and of each row of rows
        (name: a text its line holds), and whether the signer's line with its verdict ends inside
        the tree or runs past its edge; then closed."""
        client = self.client(viewer)
        client.send("ViewOperationResult", "(s)", report)
        window = self.window_with(app, "Chiudi")
        tree = self.at.wait(window, "tree")
        envelope_row = self.at.wait(tree, "table cell", contains=envelope)
        menu = self.at.context_menu(envelope_row)
        if self.at.find(menu, "menu item", "Espandi tutto", depth=2):
            self.at.choose(menu, "Espandi tutto")
        else:  # opened unfolded
            self.at.key("Escape")
            self.at.wait_gone(menu)
        code = ElementTree.fromstring(report).find(".//SIGNER/STATUS").text.split()[0]
        row = wait_for(lambda: next((c for c in self.at.find_all(tree, "table cell", contains="Nicolò Rossi")
                                     if "Esito " + code in c.name), None), 10, "the signer's line with its verdict")
        # A row's name can be read before the row is painted: its image is waited for.
        wait_for(lambda: self.desktop.node_sign(row), 10, "the signer's image drawn")
        self.shot(f"{app}-{step}")
        signs = {"envelope": self.desktop.node_sign(envelope_row),
                 "signers": self.desktop.node_sign(self.at.find(tree, "table cell", contains="Firmatari :")),
                 "signer": self.desktop.node_sign(row)}
        for name, text in (rows or {}).items():
            signs[name] = self.desktop.node_sign(self.at.find(tree, "table cell", contains=text))
        cell, view = row.queryComponent().getExtents(0), tree.queryComponent().getExtents(0)
        signs["verdict"] = "inside" if cell.x + cell.width <= view.x + view.width else "past the edge"
        self.at.click(self.at.find(window, "push button", "Chiudi", showing=True))
        self.assertEqual(client.answer()[-1], 0)
        self.at.wait_gone(window)
        return signs

    def report_of(self, envelope, codes=(0, CERTIFICATE_NOT_CHECKED)):
        """The verification report the service writes for an envelope, read as a client reads it:
        the envelope opened through the service's bus; (report, the content it wrote)."""
        service = harness.BusClient(self.desktop, *SERVICE)
        self.addCleanup(service.close)
        content = self.at_work(os.path.basename(envelope) + ".contenuto")
        service.send("P7OpenFile", "(ssii)", envelope, content, 1, 0)
        harness.Answers(self.desktop, apps=("KDLWrapperService",)).until(service.ready, timeout=60, step="report")
        report, code = service.answer()
        # No engine here checks the signer's certificate: the report says so, the content is written.
        self.assertIn(code, codes, report)
        return report, content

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
        # The preview, answered below, may show before its Procedi does.
        self.answers("Elvaris").rule("preview", lambda w, t: "Procedi" in t, None).until(
            lambda: self.window_with("Elvaris", "Procedi", timeout=0.5), timeout=60, step="elvaris-preview")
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

    # -- a caller that goes --------------------------------------------------------------------

    def test_6_the_window_of_a_caller_that_is_gone_closes_as_cancelled(self):
        """A client killed while a viewer shows a preview or a result tree for it: the window
        closes, nothing is signed for the gone caller (no log-in, no output), and the viewer, with
        no client left, ends as when idle."""
        pdf = harness.sample_pdf(self.at_work("per nessuno.pdf"), "Per nessuno")
        out = pdf + ".p7m"
        document = harness.write(self.at_work("esito.txt"), "Esito.\n")
        harness.openssl_sign(document, document + ".p7m", self.pki)
        report, _ = self.report_of(document + ".p7m")
        rows = [
            (VEDRIX, "Vedrix", "PreviewDocument", "(siisis)", (pdf, 0, 10, "", 0, ""), "Procedi"),
            (VEDRIX, "Vedrix", "ViewOperationResult", "(s)", (report,), "Chiudi"),
            (ELVARIS, "Elvaris", "ViewOperationResult", "(s)", (report,), "Chiudi"),
            (ELVARIS, "Elvaris", "VisualSignFile", "(siis)", (pdf, 0, 0, out), "Procedi"),
        ]
        for viewer, app, method, signature, args, button in rows:
            with self.subTest(f"{app} {method}"):
                client = self.client(viewer)
                client.send(method, signature, *args)
                a = harness.Answers(self.desktop, apps=(app, "KDLWrapperService"))
                a.until(lambda: self.window_with(app, button, timeout=0.5), timeout=60, step=f"{app}-{method}")
                window = self.window_with(app, button)
                self.shot(f"{app}-{method}")
                client.proc.kill()
                self.at.wait_gone(window, timeout=10)
                # Any window shown meanwhile (a key chooser, a log-in) fails the row.
                a.until(lambda: not self.desktop.bus_owner_pid(viewer[0]), timeout=30, step=f"{app}-{method}-end")
                self.assertFalse(os.path.exists(out), "signed for a caller that is gone")

    def test_7_kdl_started_and_closed_during_a_preview_takes_nothing_away(self):
        """Vedrix's VisualSignFile; KDL starts (it empties the temporary folder when nobody uses
        it) and closes while the preview shows; Procedi: the copy that was shown is signed."""
        d = self.desktop
        pdf = harness.sample_pdf(self.at_work("durante kdl.pdf"), "Firmato mentre KDL parte")
        out = pdf + ".p7m"
        client = self.client(VEDRIX)
        client.send("VisualSignFile", "(siis)", pdf, 0, 0, out)
        self.answers("Vedrix").titled("preview", "Visualizzatore", None).until(
            lambda: self.window_with("Vedrix", "Procedi", timeout=0.5), timeout=60, step="vedrix-preview")
        window = self.window_with("Vedrix", "Procedi")
        kdl = d.start([d.program("KDL")], label="KDL-meanwhile")
        self.at.dialog(self.at.app("KDL"), "KDL")  # its frame shows once its start is done
        self.assertEqual(harness.ended(kdl), 0, d.output(kdl))
        wait_for(lambda: not any(x.name == "KDL" for x in self.at.apps()), 10, "KDL gone")
        self.at.click(self.at.find(window, "push button", "Procedi", showing=True))
        self.at.wait_gone(window)
        a = self.answers("Vedrix")
        a.rule("result-tree", lambda w, t: "Chiudi" in t,
               lambda w: self.at.click(self.at.wait(w, "push button", "Chiudi", timeout=10)))
        a.until(client.ready, step="vedrix-sign")
        self.assertEqual(client.answer(), [0])
        self.assertEqual(harness.cms_verify(out, self.at_work("durante kdl.out"), self.pki), harness.read(pdf))

    def previewing(self, viewer, app, pdf, out):
        """A client whose VisualSignFile of pdf into out waits, its preview on show until the
        viewer stops."""
        client = self.client(viewer)
        client.send("VisualSignFile", "(siis)", pdf, 0, 0, out)
        self.answers(app).titled("preview", "Visualizzatore", None).until(
            lambda: self.window_with(app, "Procedi", timeout=0.5), timeout=60, step=f"{app}-preview")
        return client

    def test_8_a_viewer_stopped_at_its_preview_says_so(self):
        """A stop signal (as a log-out sends) to the viewer while the preview of VisualSignFile
        shows: the window closes and the caller's answer is the viewer's own error, not the code of
        Annulla; nothing is signed and the viewer's copy is gone."""
        pdf = harness.sample_pdf(self.at_work("fermato.pdf"), "Mai firmato")
        out = pdf + ".p7m"
        for viewer, app, number in ((VEDRIX, "Vedrix", signal.SIGTERM), (ELVARIS, "Elvaris", signal.SIGHUP)):
            with self.subTest(app):
                copies = set(self.desktop.working_copies())
                client = self.previewing(viewer, app, pdf, out)
                window = self.window_with(app, "Procedi")
                self.shot(f"{app}-before-stop")
                os.kill(self.desktop.bus_owner_pid(viewer[0]), number)
                self.at.wait_gone(window, timeout=10)
                with self.assertRaises(AssertionError) as told:
                    client.answer()
                self.assertIn(f"com.vantorel.Lumadex.Error.Closing: {app} sta terminando", str(told.exception))
                self.assertFalse(os.path.exists(out), "signed by a viewer that was stopped")
                self.assertEqual(set(self.desktop.working_copies()) - copies, set(), "copies left behind")

    def test_8b_the_copies_of_a_killed_viewer_go_at_the_next_start_of_another(self):
        """A viewer killed outright while the preview of VisualSignFile shows its copy of the
        document: the copy stays until the next start of the other viewer, which removes it."""
        pdf = harness.sample_pdf(self.at_work("ucciso.pdf"), "Mai firmato")
        out = pdf + ".p7m"
        for viewer, app, other in ((VEDRIX, "Vedrix", ELVARIS), (ELVARIS, "Elvaris", VEDRIX)):
            with self.subTest(app):
                copies = set(self.desktop.working_copies())
                client = self.previewing(viewer, app, pdf, out)
                left = set(self.desktop.working_copies()) - copies
                self.assertTrue(left, "no copy made for the preview")
                os.kill(self.desktop.bus_owner_pid(viewer[0]), signal.SIGKILL)
                with self.assertRaises(AssertionError):  # no answer from a killed viewer
                    client.answer()
                self.assertTrue(all(os.path.exists(c) for c in left))
                self.assertEqual(len(self.client(other).call("Attach")), 0)
                self.assertEqual([c for c in left if os.path.exists(c)], [], "copies of the killed viewer kept")
                self.assertFalse(os.path.exists(out), "signed by a viewer that was killed")

if __name__ == "__main__":
    harness.main()
