#!/usr/bin/python3
"""The toolkit as a script uses it: QVKDLToolkit imported from the staged folder into this
interpreter, the library started from a configuration of the test's own with the PKCS#12 engine,
logged in with the test PKI's files, no display. What the toolkit signs is checked with
openssl cms -verify, and what openssl cms -sign writes is opened through the toolkit.

The suites run in the order of SUITES: the first one before any Init."""

import base64
import gc
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import traceback
import unittest

WORK = pathlib.Path(tempfile.mkdtemp(prefix="lumadex-toolkit."))
# The library reads and writes nothing of the real user's, and without a display every dialog
# answers as cancelled instead of waiting.
os.environ["LUMADEX_REGISTRY_ROOT"] = str(WORK / "reg")
os.environ["XDG_DATA_HOME"] = str(WORK / "data")
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    os.environ.pop(name, None)

import QVKDLToolkit  # noqa: E402  (after the environment above)

PKI = WORK / "pki"
PASSWORD = "prova123"
CONFIG = WORK / "start.cfg"
NOT_STARTED, ALREADY_STARTED, MISSING = 8888, 8889, 9999
# No certificate-check engine is enabled: a signature that verifies answers this warning.
OPENED = 20127
CONTENT = b"Contenuto da firmare\x00con un byte nullo"
# In every secret a mistaken call hands over: a password, a document about to be encrypted, the
# recipient of that document.
MARK = "7f3a9c"
SECRET, PLAINTEXT, RECIPIENT = f"Segreto-{MARK}", f"Riservato-{MARK}".encode(), f"Destinatario-{MARK}".encode()


def ToolEnvironment():
    # The sanitiser's runtime is for this interpreter, not for the tools it starts.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def Run(*argv, stdin=None):
    done = subprocess.run(argv, input=stdin, capture_output=True, env=ToolEnvironment(), timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"{argv[0]} {argv[1]}: {done.stderr.decode(errors='replace')}")
    return done.stdout


def CmsVerify(envelope, content=None):
    """The content openssl cms -verify finds in a DER envelope against the test CA."""
    envelopeFile = WORK / "verify.der"
    envelopeFile.write_bytes(envelope)
    argv = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(envelopeFile),
            "-CAfile", str(PKI / "ca.cert.pem")]
    if content is not None:
        (WORK / "verify.content").write_bytes(content)
        argv += ["-content", str(WORK / "verify.content")]
    return Run(*argv)


def CmsSign(content, detached):
    """A DER envelope of openssl cms -sign by the test signer."""
    (WORK / "sign.content").write_bytes(content)
    argv = ["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", str(WORK / "sign.content"),
            "-signer", str(PKI / "signer.cert.pem"), "-inkey", str(PKI / "signer.key.pem")]
    if not detached:
        argv.append("-nodetach")
    return Run(*argv)


def Lenient(data):
    """Bytes as the toolkit reads the library's text: UTF-8, a stray byte as its Latin-1 character."""
    text, i = [], 0
    while i < len(data):
        for n in (1, 2, 3, 4):
            try:
                text.append(data[i:i + n].decode("utf-8"))
                i += n
                break
            except UnicodeDecodeError:
                pass
        else:
            text.append(chr(data[i]))
            i += 1
    return "".join(text)


def Told(exception):
    """Everything an exception tells where it is shown or logged: its text, its args and its whole
    traceback with the exceptions chained to it."""
    return "\n".join([str(exception), repr(exception.args), *traceback.format_exception(exception)])


def Result(answer):
    return answer[-1] if isinstance(answer, tuple) else answer


class StderrCapture:
    """What the library writes on file descriptor 2 (headless message boxes) while the block runs."""

    def __enter__(self):
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode(errors="replace")
        self.file.close()


class BeforeInitTest(unittest.TestCase):
    def test_members_with_a_result_answer_not_started(self):
        tk = QVKDLToolkit.KDLToolkit()
        document = str(WORK / "absent.txt")
        calls = [
            ("Logon", lambda: tk.Logon("P12_ENGINE", str(PKI / "signer.p12"), PASSWORD, None)),
            ("P7CreateBuffer", lambda: tk.P7CreateBuffer(b"x", 0, None, 0, 0, 0, 1)),
            ("P7CreateFile", lambda: tk.P7CreateFile(document, document + ".p7m", 0, None, 0, 0, 0, 1)),
            ("P7OpenBuffer", lambda: tk.P7OpenBuffer(b"x", None, 0, 0)),
            ("P7OpenFile", lambda: tk.P7OpenFile(document, None, 0, 0)),
            ("WipeFile", lambda: tk.WipeFile(document)),
            ("GetFileTypeP7", lambda: tk.GetFileTypeP7(b"x", -1)),
            ("InstallCerts", tk.InstallCerts),
            ("RequestCerts", tk.RequestCerts),
            ("GetConfValue", lambda: tk.GetConfValue("BaseConfig", "LoginTimeout")),
        ]
        for name, call in calls:
            with self.subTest(member=name):
                self.assertEqual(Result(call()), NOT_STARTED)
        self.assertEqual(tk.P7CreateBuffer(b"x", 0, None, 0, 0, 0, 1), (None, None, NOT_STARTED))
        self.assertIsNone(tk.UserDN())
        # What needs no library still works.
        self.assertEqual(tk.Error2String(0), "")
        self.assertEqual(tk.Error2String(20204), "Documento non firmato")
        self.assertEqual(tk.IsLogged(), 0)
        self.assertEqual((tk.LastErrorCode, tk.LastErrorString, tk.LastXMLString, tk.LastOutString), (0, "", "", ""))

    def test_basket_works_and_each_signature_answers_not_started(self):
        tk = QVKDLToolkit.KDLToolkit()
        self.assertEqual(tk.OpenBasketSign(1, 1, 0, 0, 1), 0)
        self.assertEqual(tk.WriteBasketSign(b"documento", None, "uno", "1"), 0)
        self.assertEqual(tk.ReadBasketSign(None), (None, "1", NOT_STARTED))
        self.assertEqual(tk.LastErrorCode, NOT_STARTED)
        self.assertEqual(tk.CloseBasketSign(), 0)

    def test_unavailable_functions_tell_so_through_the_library(self):
        tk = QVKDLToolkit.KDLToolkit()
        for member in (tk.UnblockPin, tk.ChangePuk):
            with self.subTest(member=member.__name__), StderrCapture() as captured:
                self.assertIsNone(member())
            self.assertIn("Security Wrapper Alert: Non disponibile.", captured.text)


class InitTest(unittest.TestCase):
    def test_concurrent_starts_one_answers_zero_and_none_meets_an_unstarted_library(self):
        CONFIG.write_bytes(b"Plugins\\Pkcs12Plugin\\enabled#1\r\nBaseConfig\\LoginTimeout#45\r\n")
        answers = [None] * 4
        barrier = threading.Barrier(len(answers))

        def Start(slot):
            tk = QVKDLToolkit.KDLToolkit()
            barrier.wait()
            # A start answered 8889 means a started library: the call right after finds the
            # configuration of the start in force.
            answers[slot] = (tk.Init(0, CONFIG), tk.GetConfValue("BaseConfig", "LoginTimeout"))

        threads = [threading.Thread(target=Start, args=(i,)) for i in range(len(answers))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(sorted(a[0] for a in answers), [0, ALREADY_STARTED, ALREADY_STARTED, ALREADY_STARTED])
        self.assertEqual({a[1] for a in answers}, {("45", 0)})

    def test_second_start_keeps_the_first_configuration(self):
        other = WORK / "other.cfg"
        other.write_bytes(b"BaseConfig\\LoginTimeout#77\r\n")
        tk = QVKDLToolkit.KDLToolkit()
        self.assertEqual(tk.Init(0, other), ALREADY_STARTED)
        self.assertEqual(tk.GetConfValue("BaseConfig", "LoginTimeout"), ("45", 0))
        self.assertEqual(tk.GetConfValue("BaseConfig", "NoSuchKey"), (None, 1))


def Saved():
    """Every file of the user's saved settings, with its bytes."""
    root = WORK / "reg"
    return {str(p): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


class UnreadableConfigurationTest(unittest.TestCase):
    def test_a_start_on_a_file_that_cannot_be_read_saves_nothing(self):
        """A script started where its start.cfg is not, or given a folder or a FIFO nobody writes
        to: the library runs on its defaults (no PKCS#12 engine) at once, and the settings saved
        by this process's start stay as they were."""
        before = Saved()
        self.assertTrue(before)
        elsewhere = WORK / "altrove"
        (elsewhere / "cartella.cfg").mkdir(parents=True)
        os.mkfifo(elsewhere / "coda.cfg")
        for name in ("start.cfg", "cartella.cfg", "coda.cfg"):
            with self.subTest(name):
                script = f"""
import QVKDLToolkit
tk = QVKDLToolkit.KDLToolkit()
print(tk.Init(0, {name!r}), tk.GetConfValue("BaseConfig", "LoginTimeout"),
      tk.Logon("P12_ENGINE", {str(PKI / "signer.p12")!r}, {PASSWORD!r}, None) != 0)
"""
                done = subprocess.run([sys.executable, "-c", script], cwd=elsewhere, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                self.assertEqual(done.stdout.decode().split("\n")[0], "0 ('60', 0) True")
                self.assertEqual(Saved(), before)


def LoggedIn(kind="signer"):
    tk = QVKDLToolkit.KDLToolkit()
    result = tk.Logon("P12_ENGINE", PKI / f"{kind}.p12", PASSWORD, None)
    if result != 0:
        raise AssertionError(f"Logon {kind}: {result} {tk.Error2String(result)}")
    return tk


class SessionTest(unittest.TestCase):
    def test_each_object_keeps_its_own_login_flag(self):
        first = LoggedIn("signer")
        self.assertEqual(first.IsLogged(), 1)
        self.assertIn("CN=Nicolò Rossi", first.UserDN())
        second = QVKDLToolkit.KDLToolkit()
        self.assertEqual(second.IsLogged(), 0)  # the process's session is open all the same
        self.assertEqual(second.Logon("P12_ENGINE", str(PKI / "qualified.p12"), PASSWORD, None), 0)
        first.Logout()
        self.assertEqual((first.IsLogged(), second.IsLogged()), (0, 1))

    def test_a_logon_naming_another_key_logs_in_to_that_key(self):
        # Logon renews the open session for that session's key only: another key named is logged
        # in to and signs; refused, it leaves no session to sign in the previous key's name.
        def Fingerprint(pem):
            return Run("openssl", "x509", "-in", str(pem), "-noout", "-fingerprint", "-sha256")

        cases = [
            ("another file", "expiring", PASSWORD, 0, False),
            ("another file, wrong password", "expiring", "sbagliata", 11103, False),
            # A renewed store saved over the open one at its name holds another key.
            ("a renewed file saved at the same name", "expiring", PASSWORD, 0, True),
        ]
        for name, kind, password, code, saved_over in cases:
            with self.subTest(name):
                if saved_over:
                    store = WORK / "firma.p12"
                    shutil.copyfile(PKI / "signer.p12", store)
                    tk = QVKDLToolkit.KDLToolkit()
                    self.assertEqual(tk.Logon("P12_ENGINE", store, PASSWORD, None), 0)
                    shutil.copyfile(PKI / f"{kind}.p12", WORK / "firma.nuovo")
                    os.replace(WORK / "firma.nuovo", store)
                else:
                    tk = LoggedIn("signer")
                    store = PKI / f"{kind}.p12"
                self.assertEqual(tk.Logon("P12_ENGINE", store, password, None), code)
                signed, _, result = tk.P7CreateBuffer(CONTENT, 0, None, 0, 0, 0, 1)
                if code != 0:
                    self.assertNotEqual(result, 0)
                    continue
                self.assertEqual(result, 0, tk.LastErrorString)
                (WORK / "altro.der").write_bytes(signed)
                Run("openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(WORK / "altro.der"),
                    "-CAfile", str(PKI / "ca.cert.pem"), "-signer", str(WORK / "altro.pem"), "-out", os.devnull)
                self.assertEqual(Fingerprint(WORK / "altro.pem"), Fingerprint(PKI / f"{kind}.cert.pem"))

    def test_failed_logons_leave_the_flag_down(self):
        cases = [
            ("wrong password", PKI / "signer.p12", "sbagliata"),
            ("missing file", WORK / "absent.p12", PASSWORD),
        ]
        for name, path, password in cases:
            with self.subTest(name):
                tk = QVKDLToolkit.KDLToolkit()
                self.assertNotEqual(tk.Logon("P12_ENGINE", path, password, None), 0)
                self.assertEqual(tk.IsLogged(), 0)


    def test_members_after_the_start_without_a_display(self):
        tk = LoggedIn()
        for member in (tk.ShowAddressBook, tk.ShowUserCertsList, tk.ShowUserFinger, tk.Test):
            with self.subTest(member=member.__name__):
                self.assertIsNone(member())  # no display: nothing waits for a window
        self.assertEqual(tk.RequestCerts(), 0)
        self.assertEqual(tk.WipeFile(WORK / "absent.txt"), 1)  # no secure-erase engine here
        self.assertEqual(tk.InstallCerts(), 0)
        # A key usage the session's key lacks: no name, the code and the toolkit's own text.
        self.assertIsNone(tk.UserDNExt(32))
        self.assertEqual((tk.LastErrorCode, tk.LastErrorString), (11108, "Error retrieving user name"))
        tk.ChangePin()
        self.assertEqual((tk.LastErrorCode, tk.LastErrorString), (0, ""))


class EnvelopeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tk = LoggedIn()

    def test_buffer_signature_verifies_and_comes_back_whole_but_the_text_stops_at_nul(self):
        signed, report, result = self.tk.P7CreateBuffer(CONTENT, 0, None, 0, 0, 0, 1)
        self.assertEqual(result, 0, self.tk.LastErrorString)
        self.assertEqual(CmsVerify(signed), CONTENT)
        self.assertIn(b"\x00", signed)
        self.assertEqual(self.tk.LastOutString, Lenient(signed[:signed.index(b"\x00")]))
        self.assertEqual(report, self.tk.LastXMLString)
        self.assertTrue(report.startswith("<"))
        self.assertEqual((self.tk.LastErrorCode, self.tk.LastErrorString), (0, ""))

    def test_any_bytes_like_buffer_is_taken_as_its_bytes(self):
        interleaved = bytes(b for pair in zip(CONTENT, b"#" * len(CONTENT)) for b in pair)
        buffers = [
            ("bytearray", bytearray(CONTENT)),
            ("memoryview", memoryview(CONTENT)),
            ("memoryview of a slice", memoryview(b"--" + CONTENT)[2:]),
            ("strided memoryview", memoryview(interleaved)[::2]),
        ]
        for name, buffer in buffers:
            with self.subTest(name):
                signed, _, result = self.tk.P7CreateBuffer(buffer, 0, None, 0, 0, 0, 1)
                self.assertEqual(result, 0, self.tk.LastErrorString)
                self.assertEqual(CmsVerify(signed), CONTENT)
                # The envelope opens again from the same kind of buffer.
                opened, _, result = self.tk.P7OpenBuffer(type(buffer)(signed) if name == "bytearray" else memoryview(signed), None, 0, 0)
                self.assertEqual((opened, result), (CONTENT, OPENED))

    def test_detached_and_text_buffers(self):
        signed, _, result = self.tk.P7CreateBuffer(CONTENT, 0, "detach", 0, 0, 0, 1)
        self.assertEqual(result, 0)
        self.assertEqual(CmsVerify(signed, CONTENT), CONTENT)
        # A str buffer travels one byte per character.
        signed, _, result = self.tk.P7CreateBuffer("caffè", 0, None, 0, 0, 0, 1)
        self.assertEqual(result, 0)
        self.assertEqual(CmsVerify(signed), b"caff\xe8")

    def test_add_sign_modes_without_a_meaning_are_refused(self):
        # Before any key is asked for, and also a mode that an int would cut to a meaningful one
        # and modes beyond any C integer.
        signed, _, result = self.tk.P7CreateBuffer(CONTENT, 0, None, 0, 0, 0, 1)
        self.assertEqual(result, 0)
        for addsign in (30, 100, 1000, -1, -5, 2**32 + 1, 2**64, -2**64, 2**200):
            with self.subTest(addsign=addsign):
                self.assertEqual(self.tk.P7CreateBuffer(signed, 0, None, 0, addsign, 0, 1), (None, None, 20105))
                self.assertEqual(self.tk.LastErrorCode, 20105)

    def test_ts_asks_for_a_time_stamp_and_a_crl(self):
        # Neither can be had here: the failure tells which was asked for (the CRL is checked first).
        rows = [(0, 0), (1, 1), (2, 20124), (3, 20124)]
        for ts, code in rows:
            with self.subTest(ts=ts):
                self.assertEqual(self.tk.P7CreateBuffer(b"abc", 0, None, ts, 0, 0, 1)[2], code)

    def test_file_signature_verifies(self):
        document = WORK / "documento.txt"
        document.write_bytes(CONTENT)
        for name, inbuff, outbuff in [("str", str(document), str(WORK / "a.p7m")),
                                      ("path-like", document, WORK / "b.p7m"),
                                      ("bytes", bytes(document), bytes(WORK / "c.p7m"))]:
            with self.subTest(name):
                report, result = self.tk.P7CreateFile(inbuff, outbuff, 0, None, 0, 0, 0, 2)
                self.assertEqual(result, 0, self.tk.LastErrorString)
                self.assertEqual(report, self.tk.LastXMLString)
                der = base64.b64decode(pathlib.Path(os.fsdecode(outbuff)).read_bytes())
                self.assertEqual(CmsVerify(der), CONTENT)

    def test_smime_signatures_in_text_open_again_to_their_file(self):
        # Sizes whose attachment once closed the envelope's base64 right after itself.
        for size in (8, 1000):
            for format in (2, 3):
                with self.subTest(size=size, format=format):
                    document, envelope, opened = WORK / "allegato.txt", WORK / "allegato.p7m", WORK / "allegato.out"
                    document.write_bytes((CONTENT * (size // len(CONTENT) + 1))[:size])
                    _, result = self.tk.P7CreateFile(document, envelope, 0, None, 0, 0, 1, format)
                    self.assertEqual(result, 0, self.tk.LastErrorString)
                    _, result = self.tk.P7OpenFile(envelope, opened, 0, 0)
                    self.assertEqual(result, OPENED)
                    self.assertEqual(opened.read_bytes(), document.read_bytes())

    def test_openssl_envelopes_open_as_buffer_and_as_file(self):
        attached = CmsSign(CONTENT, detached=False)
        content, report, result = self.tk.P7OpenBuffer(attached, None, 0, 0)
        self.assertEqual((content, result), (CONTENT, OPENED))
        self.assertIn("Nicolò Rossi", report)
        self.assertEqual(self.tk.LastOutString, "Contenuto da firmare")

        envelope, extracted = WORK / "openssl.p7m", WORK / "openssl.out"
        envelope.write_bytes(attached)
        report, result = self.tk.P7OpenFile(envelope, extracted, 0, 0)
        self.assertEqual(result, OPENED)
        self.assertEqual(extracted.read_bytes(), CONTENT)
        self.assertEqual(report, self.tk.LastXMLString)

    def test_detached_base64_envelope_checked_against_the_given_content(self):
        detached = base64.b64encode(CmsSign(CONTENT, detached=True))
        given = bytearray(CONTENT)
        content, _, result = self.tk.P7OpenBuffer(detached, given, 0, 0)
        self.assertEqual(result, OPENED)
        self.assertIs(content, given)  # not replaced: the same object comes back
        self.assertEqual(given, CONTENT)
        _, _, result = self.tk.P7OpenBuffer(detached, b"altro contenuto", 0, 0)
        self.assertNotIn(result, (0, OPENED))

        path = WORK / "detached.b64"
        path.write_bytes(detached)
        for name, inbuff, format in [("content", detached, -1), ("path", str(path), 0), ("path-like", path, 7)]:
            with self.subTest(name):
                self.assertEqual(self.tk.GetFileTypeP7(inbuff, format), (2, 1, 1, 0))
                self.assertEqual(self.tk.LastErrorCode, 1201)
        self.assertEqual(self.tk.GetFileTypeP7(b"testo semplice", -1), (0, 0, 0, 20102))
        self.assertEqual(self.tk.LastErrorCode, 0)

    def test_bad_input_gives_a_code_or_type_error(self):
        tk = self.tk
        codes = [
            ("empty buffer", lambda: tk.P7CreateBuffer(b"", 0, None, 0, 0, 0, 1), MISSING),
            ("null buffer", lambda: tk.P7CreateBuffer(None, 0, None, 0, 0, 0, 1), MISSING),
            ("null open buffer", lambda: tk.P7OpenBuffer(None, None, 0, 0), MISSING),
            ("null input path", lambda: tk.P7CreateFile(None, WORK / "x.p7m", 0, None, 0, 0, 0, 1), MISSING),
            ("null open path", lambda: tk.P7OpenFile(None, None, 0, 0), MISSING),
            ("null wipe path", lambda: tk.WipeFile(None), MISSING),
            ("null type input", lambda: tk.GetFileTypeP7(None), MISSING),
        ]
        for name, call, code in codes:
            with self.subTest(name):
                self.assertEqual(Result(call()), code)
        document = WORK / "intatto.txt"
        document.write_bytes(CONTENT)
        failures = [
            ("missing input", lambda: tk.P7CreateFile(WORK / "absent.txt", WORK / "absent.p7m", 0, None, 0, 0, 0, 1)),
            ("unwritable output", lambda: tk.P7CreateFile(document, WORK / "no" / "such.p7m", 0, None, 0, 0, 0, 1)),
            ("missing envelope", lambda: tk.P7OpenFile(WORK / "absent.p7m", None, 0, 0)),
        ]
        for name, call in failures:
            with self.subTest(name):
                result = Result(call())
                self.assertNotIn(result, (0, OPENED))
                self.assertEqual((tk.LastErrorCode, tk.LastErrorString), (result, tk.Error2String(result)))
        self.assertEqual(document.read_bytes(), CONTENT)
        self.assertFalse((WORK / "no").exists())
        # A format that no file takes: its code, and a text that names the format.
        self.assertEqual(tk.P7CreateFile(document, WORK / "formato.p7m", 0, None, 0, 0, 0, -5)[1], 20200)
        self.assertTrue(tk.LastErrorString.startswith("Formato di uscita non ammesso"), tk.LastErrorString)
        self.assertFalse((WORK / "formato.p7m").exists())
        # A NUL would end the text where the library reads it: the victim would be replaced, or
        # another file signed. Refused as Python's own file functions refuse it, before anything
        # is read or written; content buffers keep their NULs.
        folder = WORK / "nul"
        folder.mkdir()
        doc, victim, envelope = str(folder / "doc.txt"), folder / "vittima.txt", folder / "firmato.p7m"
        shutil.copyfile(document, doc)
        victim.write_bytes(b"da non toccare")
        self.assertEqual(tk.P7CreateFile(doc, envelope, 0, None, 0, 0, 0, 1)[1], 0)
        der = envelope.read_bytes()
        self.assertIn(b"\x00", der)
        self.assertEqual(tk.GetFileTypeP7(der, -1), (1, 1, 0, 0))
        basket = QVKDLToolkit.KDLToolkit()
        self.assertEqual(basket.OpenBasketSign(1, 0, 0, 0, 1), 0)
        other = QVKDLToolkit.KDLToolkit()
        p12 = str(PKI / "signer.p12")
        nulTexts = [
            ("Init conffile", lambda: tk.Init(0, str(CONFIG) + "\x00.altro")),
            ("Logon enginename", lambda: other.Logon("P12_ENGINE\x00", p12, PASSWORD, None)),
            ("Logon param", lambda: other.Logon("P12_ENGINE", p12 + "\x00.altro", PASSWORD, None)),
            ("Logon password", lambda: other.Logon("P12_ENGINE", p12, PASSWORD + "\x00", None)),
            ("Logon dn", lambda: other.Logon("P12_ENGINE", p12, PASSWORD, "CN=\x00")),
            ("P7CreateFile outbuff", lambda: tk.P7CreateFile(doc, str(victim) + "\x00.p7m", 0, None, 0, 0, 0, 1)),
            ("P7CreateFile bytes outbuff", lambda: tk.P7CreateFile(doc, bytes(victim) + b"\x00.p7m", 0, None, 0, 0, 0, 1)),
            ("P7CreateFile inbuff", lambda: tk.P7CreateFile(doc + "\x00/../../etc/passwd", folder / "x.p7m", 0, None, 0, 0, 0, 1)),
            ("P7CreateFile detachorlist", lambda: tk.P7CreateFile(doc, folder / "x.p7s", 0, "detach\x00", 0, 0, 0, 1)),
            ("P7OpenFile inbuff", lambda: tk.P7OpenFile(str(envelope) + "\x00.altro", folder / "x.txt", 0, 0)),
            ("P7OpenFile outbuff", lambda: tk.P7OpenFile(envelope, str(victim) + "\x00.txt", 0, 0)),
            ("WipeFile", lambda: tk.WipeFile(str(victim) + "\x00.altro")),
            ("GetFileTypeP7 path", lambda: tk.GetFileTypeP7(str(envelope) + "\x00.altro", 0)),
            ("GetConfValue key", lambda: tk.GetConfValue("BaseConfig\x00", "LoginTimeout")),
            ("GetConfValue name", lambda: tk.GetConfValue("BaseConfig", "LoginTimeout\x00")),
            ("WriteBasketSign path", lambda: basket.WriteBasketSign(doc + "\x00.altro", None, None, None)),
            ("WriteBasketSign ext", lambda: basket.WriteBasketSign(doc, "\x00.p7m", None, None)),
            ("WriteBasketSign label", lambda: basket.WriteBasketSign(doc, None, "uno\x00", None)),
            ("WriteBasketSign index", lambda: basket.WriteBasketSign(doc, None, None, "1\x00")),
            ("ReadBasketSign index", lambda: basket.ReadBasketSign("1\x00")),
        ]
        before = FolderState(folder)
        for name, call in nulTexts:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, "embedded null byte") as raised:
                    call()
                self.assertIn(name.split()[0] + "()", str(raised.exception))
                self.assertNotIn(PASSWORD, Told(raised.exception))
        self.assertEqual(FolderState(folder), before)
        self.assertEqual(other.IsLogged(), 0)
        self.assertEqual(basket.ReadBasketSign(None), (None, None, 2))  # nothing was put in


    def test_a_mistaken_call_names_member_and_argument_and_no_value_handed_over(self):
        """A TypeError (a ValueError for a text no file name can hold) whose text names the member,
        the argument at fault and what it takes; the password and the document that were handed
        over are nowhere in it: not in its text, its args, nor its traceback."""
        tk = self.tk
        p12, path = str(PKI / "signer.p12"), str(WORK / f"riservato-{MARK}.txt")
        basket = QVKDLToolkit.KDLToolkit()
        self.assertEqual(basket.OpenBasketSign(1, 1, 0, 0, 1), 0)
        # what, the exception, member, argument, what it takes, call
        rows = [
            ("without dn", TypeError, "Logon", "dn", "str", lambda: tk.Logon("P12_ENGINE", p12, SECRET)),
            ("one too many", TypeError, "Logon", None, "dn", lambda: tk.Logon("P12_ENGINE", p12, SECRET, None, 1)),
            ("list engine name", TypeError, "Logon", "enginename", "str",
             lambda: tk.Logon(["P12_ENGINE"], p12, SECRET, None)),
            ("list dn", TypeError, "Logon", "dn", "path-like", lambda: tk.Logon("P12_ENGINE", p12, SECRET, ["CN=x"])),
            ("a keyword it has not", TypeError, "Logon", None, "password, dn",
             lambda: tk.Logon("P12_ENGINE", p12, password=SECRET, subject=None)),
            ("password twice", TypeError, "Logon", "password", "twice",
             lambda: tk.Logon("P12_ENGINE", p12, SECRET, None, password=SECRET)),
            ("a lone surrogate in the password", ValueError, "Logon", "password", "surrogate",
             lambda: tk.Logon("P12_ENGINE", p12, SECRET + "\ud800", None)),
            ("called on another object", TypeError, "Logon", None, "KDLToolkit",
             lambda: QVKDLToolkit.KDLToolkit.Logon(object(), "P12_ENGINE", p12, SECRET, None)),
            ("number buffer", TypeError, "P7CreateBuffer", "inbuff", "bytes-like",
             lambda: tk.P7CreateBuffer(123, 1, RECIPIENT, 0, 0, 0, 1)),
            ("beyond Latin-1", TypeError, "P7CreateBuffer", "inbuff", "U+00FF",
             lambda: tk.P7CreateBuffer(PLAINTEXT.decode() + " €", 1, RECIPIENT, 0, 0, 0, 1)),
            ("text for a number", TypeError, "P7CreateBuffer", "op", "int",
             lambda: tk.P7CreateBuffer(PLAINTEXT, "1", RECIPIENT, 0, 0, 0, 1)),
            ("float format", TypeError, "P7CreateBuffer", "format", "int",
             lambda: tk.P7CreateBuffer(PLAINTEXT, 1, RECIPIENT, 0, 0, 0, 1.0)),
            ("ts beyond a long", TypeError, "P7CreateBuffer", "ts", "int",
             lambda: tk.P7CreateBuffer(PLAINTEXT, 1, RECIPIENT, 2**64, 0, 0, 1)),
            ("text addsign", TypeError, "P7CreateBuffer", "addsign", "int",
             lambda: tk.P7CreateBuffer(PLAINTEXT, 0, None, 0, "10", 0, 1)),
            ("without format", TypeError, "P7CreateBuffer", "format", "int",
             lambda: tk.P7CreateBuffer(bytearray(PLAINTEXT), 1, RECIPIENT, 0, 0, 0)),
            ("number path", TypeError, "P7CreateFile", "inbuff", "str",
             lambda: tk.P7CreateFile(42, path, 1, RECIPIENT.decode(), 0, 0, 0, 1)),
            ("text ts", TypeError, "P7CreateFile", "ts", "int",
             lambda: tk.P7CreateFile(path, path + ".p7m", 1, RECIPIENT.decode(), "0", 0, 0, 1)),
            ("object content", TypeError, "P7OpenBuffer", "outbuff", "bytes-like",
             lambda: tk.P7OpenBuffer(PLAINTEXT, object(), 0, 0)),
            ("without format", TypeError, "P7OpenBuffer", "format", "int",
             lambda: tk.P7OpenBuffer(PLAINTEXT, memoryview(PLAINTEXT), 0)),
            ("text onelevel", TypeError, "P7OpenFile", "onelevel", "int", lambda: tk.P7OpenFile(path, None, "0", 0)),
            ("one too many", TypeError, "WipeFile", None, "inbuff", lambda: tk.WipeFile(path, True)),
            ("text format", TypeError, "GetFileTypeP7", "format", "int", lambda: tk.GetFileTypeP7(PLAINTEXT, "-1")),
            ("without conffile", TypeError, "Init", "conffile", "str", lambda: tk.Init(path)),
            ("text hwnd", TypeError, "Init", "hwnd", "int", lambda: tk.Init(SECRET, path)),
            ("one too many", TypeError, "GetConfValue", None, "key, name",
             lambda: tk.GetConfValue("BaseConfig", "ProxyPassword", SECRET)),
            ("text code", TypeError, "Error2String", "err", "int", lambda: tk.Error2String(SECRET)),
            ("text type", TypeError, "UserDNExt", "type", "int", lambda: tk.UserDNExt(SECRET)),
            ("a new PIN", TypeError, "ChangePin", None, "no arguments", lambda: tk.ChangePin(SECRET)),
            ("text format", TypeError, "OpenBasketSign", "format", "int",
             lambda: basket.OpenBasketSign(1, 1, 0, 0, SECRET)),
            ("without index", TypeError, "WriteBasketSign", "index", "str",
             lambda: basket.WriteBasketSign(PLAINTEXT, None, "etichetta")),
            ("number label", TypeError, "WriteBasketSign", "label", "str",
             lambda: basket.WriteBasketSign(PLAINTEXT, None, 7, None)),
            ("one too many", TypeError, "ReadBasketSign", None, "index", lambda: basket.ReadBasketSign(None, SECRET)),
            ("an argument", TypeError, "KDLToolkit", None, "no arguments", lambda: QVKDLToolkit.KDLToolkit(SECRET)),
            ("a property's getter with an argument", TypeError, "LastErrorCode", None, "no arguments",
             lambda: type(tk).LastErrorCode.fget(tk, SECRET)),
        ]
        for what, kind, member, argument, takes, call in rows:
            with self.subTest(member=member, mistake=what):
                with self.assertRaises(kind) as raised:
                    call()
                told = str(raised.exception)
                self.assertNotIn(MARK, Told(raised.exception))
                self.assertEqual(type(raised.exception), kind, told)
                self.assertTrue(told.startswith(member + "()"), told)
                if argument:
                    self.assertIn(f"'{argument}'", told)
                self.assertIn(takes, told)
        self.assertEqual(basket.ReadBasketSign(None), (None, None, 2))  # nothing was put in
        # The form of a call is still there for help().
        self.assertIn("Logon(enginename, param, password, dn)", QVKDLToolkit.KDLToolkit.Logon.__doc__)
        self.assertIn("GetFileTypeP7(inbuff, format=0)", QVKDLToolkit.KDLToolkit.GetFileTypeP7.__doc__)


def Aliases(path):
    """The file at path named otherwise, made beside it."""
    folder, name = os.path.split(path)
    os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
    link, linkToLink, hardLink = (os.path.join(folder, n) for n in ("link", "link-to-link", "hard-link"))
    os.symlink(path, link)
    os.symlink(link, linkToLink)
    os.link(path, hardLink)
    return [("its own path", path), ("./", os.path.join(folder, ".", name)), ("//", folder + "//" + name),
            ("..", os.path.join(folder, "sub", "..", name)), ("trailing slash", path + "/"),
            ("a link", link), ("a link to a link", linkToLink), ("a hard link", hardLink)]


def Specials(folder):
    """A FIFO, a socket, a character device (only root may make one) and a folder, made in folder."""
    import socket
    made = []
    os.mkfifo(os.path.join(folder, "fifo"))
    made.append(("a FIFO", os.path.join(folder, "fifo")))
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(os.path.join(folder, "socket"))
    made.append(("a socket", os.path.join(folder, "socket")))
    try:
        os.mknod(os.path.join(folder, "device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        made.append(("a character device", os.path.join(folder, "device")))
    except PermissionError as error:
        print(f"skipped: no character device ({error})", file=sys.stderr)
    os.mkdir(os.path.join(folder, "folder"))
    made.append(("a folder", os.path.join(folder, "folder")))
    return made


def FolderState(folder):
    """Every entry below folder as lstat sees it; regular files by their SHA-256, links by target."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            if stat.S_ISREG(st.st_mode):
                detail = hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                detail = os.readlink(path)
            else:
                detail = st.st_rdev
            state[os.path.relpath(path, folder)] = (kind, st.st_ino, detail)
    return state


class ReadHook:
    """The library's test hook before each read of a request's input, set while the block runs:
    the action given to At runs once, before the time-th read that takes in byte at of the file at
    path (each pass over the file reads the byte once)."""

    def __enter__(self):
        import ctypes
        with open("/proc/self/maps") as maps:
            library = next(line.split()[-1] for line in maps if "libVtrSecurityWrapper" in line)
        self.kind = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64)
        self.callback = self.kind(self._Read)
        self.set = ctypes.CDLL(library).LumadexSetInputReadHook
        self.set.argtypes = [self.kind]
        self.set(self.callback)
        self.pending, self.ran = None, False
        return self

    def __exit__(self, *exc):
        self.set(self.kind())

    def _Read(self, path, offset, length):
        if self.pending and self.pending[0] == path.decode() and offset <= self.pending[1] < offset + length:
            self.times += 1
            if self.times < self.pending[3]:
                return
            action, self.pending = self.pending[2], None
            action()
            self.ran = True

    def At(self, path, at, action, time=1):
        self.pending, self.ran, self.times = (path, at, action, time), False, 0


def WithoutWaiting(call, fifos, seconds=20):
    """call's answer, or None when it had not come within seconds: the FIFOs are then let go."""
    answer = []
    thread = threading.Thread(target=lambda: answer.append(call()))
    thread.start()
    thread.join(seconds * int(os.environ.get("LUMADEX_TEST_TIME_SCALE", "1")))
    late = thread.is_alive()
    while thread.is_alive():
        for fifo in fifos:
            os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))
        thread.join(0.1)
    return None if late else answer[0]


class WriterTargetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tk = LoggedIn()

    def test_writers_refuse_their_input_and_anything_but_a_regular_file_as_output(self):
        tk = self.tk
        text = WORK / "contratto.txt"
        text.write_bytes(CONTENT)
        signed = WORK / "contratto.txt.p7m"
        self.assertEqual(tk.P7CreateFile(text, signed, 0, None, 0, 0, 0, 1)[1], 0)
        writers = [
            ("signature", text, lambda i, o: tk.P7CreateFile(i, o, 0, None, 0, 0, 0, 1)[1]),
            ("detached signature", text, lambda i, o: tk.P7CreateFile(i, o, 0, "detach", 0, 0, 0, 1)[1]),
            ("opening", signed, lambda i, o: tk.P7OpenFile(i, o, 0, 0)[1]),
        ]
        for name, source, write in writers:
            folder = WORK / name
            folder.mkdir()
            document = str(folder / source.name)
            shutil.copyfile(source, document)
            self.assertIn(write(document, str(folder / "uscita")), (0, OPENED))
            os.remove(folder / "uscita")
            for what, target in Aliases(document) + Specials(str(folder)):
                with self.subTest(writer=name, output=what):
                    before = FolderState(folder)
                    self.assertEqual(write(document, target), 20101)
                    self.assertEqual((tk.LastErrorCode, tk.LastErrorString), (20101, tk.Error2String(20101)))
                    self.assertEqual(FolderState(folder), before)

    def test_a_document_written_to_while_it_is_signed_or_encrypted_gets_no_output(self):
        """Other bytes of the same size over it from the start at the middle byte of the pass, by a
        program that has it open (also through a shared mapping whose pages it wrote already, which
        moves none of the file's times) or that opens it only at the second pass of a signature in
        base64 (and waits for the library's lease on it, which signals no one), or truncated and
        written again at its first byte: 20107, and nothing written beside it. An encryption is
        held to one version of the document as a signature is."""
        import mmap
        tk = self.tk
        folder = WORK / "cambiato"
        folder.mkdir()
        document = folder / "documento.bin"
        original = bytes(range(256)) * 4096
        other = bytes(255 - byte for byte in original)
        middle = len(original) // 2
        road = {}

        def Sign():
            return tk.P7CreateFile(str(document), str(document) + ".p7m", road["op"], road["options"], 0, 0, 0, 1)[1]

        def OverwrittenInPlace(hook):
            fd = os.open(document, os.O_WRONLY)
            try:
                hook.At(str(document), middle, lambda: os.pwrite(fd, other, 0))
                return Sign()
            finally:
                os.close(fd)

        def RewrittenThroughASharedMapping(hook):
            fd = os.open(document, os.O_RDWR)
            try:
                with mmap.mmap(fd, 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE) as mapped:
                    mapped[:] = original  # every page dirty from now on

                    def Rewrite():
                        mapped[:] = other

                    hook.At(str(document), middle, Rewrite)
                    return Sign()
            finally:
                os.close(fd)

        def OpenedForWritingAtTheSecondPass(hook):
            waiting = []

            def Rewrite(fd):
                os.pwrite(fd, other, 0)
                os.close(fd)

            def Open():
                try:
                    Rewrite(os.open(document, os.O_WRONLY | os.O_NONBLOCK))
                except BlockingIOError:
                    waiting.append(threading.Thread(target=lambda: Rewrite(os.open(document, os.O_WRONLY))))
                    waiting[-1].start()

            hook.At(str(document), middle, Open, time=2)
            try:
                return tk.P7CreateFile(str(document), str(document) + ".p7m", 0, None, 0, 0, 0, 2)[1]
            finally:
                for thread in waiting:
                    thread.join()
                self.assertTrue(waiting, "no lease on the document")
                self.assertEqual(document.read_bytes(), other)

        def TruncatedAndWrittenAgain(hook):
            def Reopen():
                fd = os.open(document, os.O_WRONLY | os.O_TRUNC)
                os.write(fd, other)
                os.close(fd)

            hook.At(str(document), 0, Reopen)
            return Sign()

        def UseKey(kind):
            # Each key on a session of its own.
            QVKDLToolkit.KDLToolkit().Logout()
            LoggedIn(kind)

        # The session's key for each road; the class's signer again at the end.
        self.addCleanup(UseKey, "signer")
        roads = [
            ("signature", "signer", 0, None,
             (OverwrittenInPlace, RewrittenThroughASharedMapping, OpenedForWritingAtTheSecondPass,
              TruncatedAndWrittenAgain)),
            ("encryption", "encrypt", 1, "ONLYME", (OverwrittenInPlace, RewrittenThroughASharedMapping)),
        ]
        for name, key, op, options, changes in roads:
            UseKey(key)
            road.update(op=op, options=options)
            for change in changes:
                with self.subTest(road=name, change=change.__name__), ReadHook() as hook:
                    document.write_bytes(original)
                    answer = change(hook)
                    self.assertTrue(hook.ran)
                    self.assertIn(answer, (20107, 20100))
                    self.assertEqual(os.listdir(folder), ["documento.bin"])

    def test_inputs_that_are_no_regular_file_give_a_code_at_once_and_their_own_text(self):
        tk = self.tk
        folder = WORK / "speciali"
        folder.mkdir()
        inputs = Specials(str(folder))
        fifos = [str(folder / "fifo")]
        before = FolderState(folder)
        document = WORK / "documento.txt"
        document.write_bytes(CONTENT)
        out = WORK / "uscita.p7m"

        def Unwritable():
            # Leaves the output-file text behind, which the call after must not show as its own.
            self.assertEqual(tk.P7CreateFile(document, WORK / "manca" / "x.p7m", 0, None, 0, 0, 0, 1)[1], 20101)

        for what, path in inputs:
            with self.subTest(input=what):
                for op in (0, 1, 2):
                    options = "ONLYME" if op == 1 else None
                    answer = WithoutWaiting(lambda: tk.P7CreateFile(path, out, op, options, 0, 0, 0, 1)[1], fifos)
                    self.assertEqual(answer, 20100, f"op {op}")
                self.assertEqual(WithoutWaiting(lambda: tk.P7OpenFile(path, out, 0, 0)[1], fifos), 20100)
                Unwritable()
                answer = WithoutWaiting(lambda: tk.GetFileTypeP7(path), fifos)
                self.assertEqual(answer, (0, 0, 0, 20100))
                self.assertEqual((tk.LastErrorCode, tk.LastErrorString), (0, tk.Error2String(20100)))
                Unwritable()
                wiped = WithoutWaiting(lambda: tk.WipeFile(path), fifos)
                self.assertNotIn(wiped, (None, 0))
                self.assertEqual((tk.LastErrorCode, tk.LastErrorString), (wiped, tk.Error2String(wiped)))

        def Refused(call):
            self.assertEqual(WithoutWaiting(lambda: call()[1], fifos), 20100)
            self.assertEqual((tk.LastErrorCode, tk.LastErrorString), (20100, tk.Error2String(20100)))

        # Reached through a link, or a file of the kernel's that only says it is regular: no
        # document either. Nor is any of them the data of a detached signature, to open or to sign.
        (WORK / "collegamenti").mkdir()
        others = [(f"a link to {what}", str(WORK / "collegamenti" / os.path.basename(path))) for what, path in inputs]
        for (_, path), (_, link) in zip(inputs, others):
            os.symlink(path, link)
        others.append(("a file of the kernel's", "/proc/self/status"))
        # The kernel's other pseudo file systems, where this machine mounts them: their files say
        # regular, with a size of 0 over hundreds of bytes.
        for what, candidates in (("a file of cgroup v1", ("/sys/fs/cgroup/memory/memory.stat",)),
                                 ("a file of cgroup v2", ("/sys/fs/cgroup/unified/cgroup.controllers",
                                                          "/sys/fs/cgroup/cgroup.controllers"))):
            others += [(what, path) for path in candidates[:1] if os.access(path, os.R_OK)]
        signature = WORK / "separata.p7s"
        self.assertEqual(tk.P7CreateFile(document, signature, 0, "detach", 0, 0, 0, 1)[1], 0)
        for what, path in others:
            with self.subTest(input=what):
                for op in (0, 1, 2):
                    Refused(lambda: tk.P7CreateFile(path, out, op, "ONLYME" if op == 1 else None, 0, 0, 0, 1))
                Refused(lambda: tk.P7OpenFile(path, out, 0, 0))
                self.assertEqual(WithoutWaiting(lambda: tk.GetFileTypeP7(path), fifos), (0, 0, 0, 20100))
        for what, path in inputs + others:
            with self.subTest(data=what):
                Refused(lambda: tk.P7OpenFile(signature, path, 0, 0))
                Refused(lambda: tk.P7CreateFile(signature, out, 0, path, 0, 1, 0, 1))
        self.assertEqual(FolderState(folder), before)
        self.assertFalse(out.exists())


class BasketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.signer = LoggedIn()

    def test_content_basket_from_open_to_close(self):
        tk = QVKDLToolkit.KDLToolkit()
        self.assertEqual((tk.ReadBasketSign("x"), tk.LastErrorString), ((None, "x", 1), "Basket not opened"))
        self.assertEqual(tk.OpenBasketSign(2, 1, 0, 0, 1), 0)
        self.assertEqual((tk.ReadBasketSign(None), tk.LastErrorString), ((None, None, 2), "Basket has no element"))
        for content in (None, b""):
            self.assertEqual((tk.WriteBasketSign(content, None, "vuoto", "0"), tk.LastErrorString),
                             (3, "Miss or wrong param"))
        documents = [b"primo\x00documento", b"secondo documento"]
        self.assertEqual(tk.WriteBasketSign(documents[0], None, "uno", "1"), 0)
        self.assertEqual(tk.WriteBasketSign(documents[1], None, "due", ""), 0)

        # The first read signs both; the refused documents were never kept.
        signed, index, result = tk.ReadBasketSign("in")
        self.assertEqual((index, result), ("1", 0))
        self.assertEqual(CmsVerify(signed), documents[0])
        self.assertEqual(tk.LastOutString, Lenient(signed[:signed.index(b"\x00")]))
        self.assertTrue(tk.LastXMLString.startswith("<"))
        signed, index, result = tk.ReadBasketSign("in")
        self.assertEqual((index, result), ("in", 0))  # an empty index is none: the argument stays
        self.assertEqual(CmsVerify(signed), documents[1])
        self.assertEqual((tk.ReadBasketSign(None), tk.LastErrorString),
                         ((None, None, 3), "Not other element to read"))
        self.assertEqual(tk.ReadBasketSign(None)[1:], ("1", 0))  # round again from the first
        self.assertEqual((tk.WriteBasketSign(b"tardi", None, None, None), tk.LastErrorString),
                         (1, "Basket not opened"))

        # Opened again: the same documents, signed anew on the next read.
        self.assertEqual((tk.OpenBasketSign(9, 0, 1, 0, 2), tk.LastErrorString), (2, "Basket already opened"))
        signed, index, result = tk.ReadBasketSign(None)
        self.assertEqual((index, result), ("1", 0))
        self.assertEqual(CmsVerify(signed), documents[0])  # still DER content: the first options stay
        self.assertEqual((tk.CloseBasketSign(), tk.LastErrorString), (0, ""))
        self.assertEqual((tk.CloseBasketSign(), tk.LastErrorString), (1, "Basket not opened"))

    def test_file_basket_names_outputs_after_the_operation(self):
        rows = [
            # op, ext, output ending, signature result
            (0, None, ".p7m", 0),
            (3, None, ".p7m", None),
            (0, ".firmato", ".firmato", 0),
            (6, None, ".signed.pdf", None),
        ]
        tk = QVKDLToolkit.KDLToolkit()
        for op, ext, ending, expected in rows:
            with self.subTest(op=op, ext=ext):
                document = WORK / f"cesto-{op}-{ext}.txt"
                document.write_bytes(CONTENT)
                self.assertEqual(tk.OpenBasketSign(1, 0, op, 0, 1), 0)
                self.assertEqual(tk.WriteBasketSign(document, ext, "doc", None), 0)
                output, index, result = tk.ReadBasketSign(None)
                self.assertEqual((output, index), (str(document) + ending, None))
                if expected is None:
                    self.assertNotEqual(result, 0)  # no qualified key, no PDF engine here
                else:
                    self.assertEqual(result, expected, tk.LastErrorString)
                    self.assertEqual(CmsVerify(pathlib.Path(output).read_bytes()), CONTENT)
                self.assertEqual(tk.LastErrorCode, result)
                self.assertEqual(tk.CloseBasketSign(), 0)

    def test_an_object_released_with_its_basket_open(self):
        tk = QVKDLToolkit.KDLToolkit()
        tk.OpenBasketSign(1, 1, 0, 0, 1)
        tk.WriteBasketSign(b"documento", None, None, None)
        del tk
        gc.collect()


class ThreadTest(unittest.TestCase):
    def test_four_threads_sign_at_once_while_a_fifth_keeps_running(self):
        LoggedIn()
        signers, rounds = 4, 3
        ticks = [0]
        done = threading.Event()
        outcomes = [[] for _ in range(signers)]
        barrier = threading.Barrier(signers)

        def Tick():
            while not done.is_set():
                ticks[0] += 1

        def Sign(slot):
            tk = QVKDLToolkit.KDLToolkit()
            barrier.wait()
            for i in range(rounds):
                content = f"documento {slot}.{i}".encode() * 2000
                before = ticks[0]
                signed, _, result = tk.P7CreateBuffer(content, 0, None, 0, 0, 0, 1)
                # The interpreter's lock is let go during the call: the fifth thread ran meanwhile.
                outcomes[slot].append((content, signed, result, ticks[0] > before))

        ticker = threading.Thread(target=Tick)
        ticker.start()
        threads = [threading.Thread(target=Sign, args=(i,)) for i in range(signers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        done.set()
        ticker.join(timeout=10)
        self.assertFalse(ticker.is_alive())
        everything = [o for slot in outcomes for o in slot]
        self.assertEqual(len(everything), signers * rounds)
        self.assertEqual({o[2] for o in everything}, {0})
        # A loaded machine may not schedule the fifth thread during such short calls: ask again with
        # longer ones, a bounded number of times, until it has been seen running during one.
        ran = any(o[3] for o in everything)
        if not ran:
            tk = QVKDLToolkit.KDLToolkit()
            done.clear()
            ticker = threading.Thread(target=Tick)
            ticker.start()
            for _ in range(40):
                before = ticks[0]
                _, _, result = tk.P7CreateBuffer(b"x" * (4 << 20), 0, None, 0, 0, 0, 1)
                self.assertEqual(result, 0)
                if ticks[0] > before:
                    ran = True
                    break
            done.set()
            ticker.join(timeout=10)
        self.assertTrue(ran, "the interpreter's lock was held through every call")
        for content, signed, _, _ in everything[::rounds]:
            self.assertEqual(CmsVerify(signed), content)


class ExitTest(unittest.TestCase):
    def test_script_ending_while_a_daemon_thread_is_inside_a_call_exits_cleanly(self):
        # The thread signs in a loop, so that the end of the script finds it inside the library or
        # on its way back; before the fix most runs ended in an abort.
        script = f"""
import sys, threading, QVKDLToolkit
tk = QVKDLToolkit.KDLToolkit()
if tk.Init(0, {str(CONFIG)!r}) != 0 or tk.Logon("P12_ENGINE", {str(PKI / "signer.p12")!r}, {PASSWORD!r}, None) != 0:
    sys.exit(3)
inside = threading.Event()
def Sign():
    while True:
        inside.set()
        tk.P7CreateBuffer(b"x" * 200000, 0, None, 0, 0, 0, 1)
threading.Thread(target=Sign, daemon=True).start()
inside.wait()
"""
        statuses = []
        for _ in range(20):
            done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
            statuses.append((done.returncode, done.stderr.decode(errors="replace")[-300:]))
        self.assertEqual([s for s in statuses if s[0] != 0], [])


SUITES = [BeforeInitTest, InitTest, UnreadableConfigurationTest, SessionTest, EnvelopeTest, WriterTargetTest,
          BasketTest, ThreadTest, ExitTest]


def main():
    try:
        Run("bash", os.environ["LUMADEX_TEST_PKI_SCRIPT"], str(PKI))
        loader = unittest.TestLoader()
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(s) for s in SUITES)
        outcome = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if outcome.wasSuccessful() else 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
