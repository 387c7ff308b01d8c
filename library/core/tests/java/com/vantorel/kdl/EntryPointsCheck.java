package com.vantorel.kdl;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Drives the natives the way a Java program does: before a start, started, logged in to the
 * PKCS#12 engine, after the end and started again in the same machine. Prints one line per check
 * and ends with 1 when any failed. Arguments: the work folder and the signer's PKCS#12 file; the
 * localised-text file is written where LUMADEX_LOCRES_FILE points.
 */
public final class EntryPointsCheck {
    private static final String PASSWORD = "prova123";
    // Two-, three- and four-byte UTF-8 sequences: the last one is a surrogate pair in Java and
    // six bytes in modified UTF-8.
    private static final String ACCENTED_TEXT =
        "Impossibile aprire il file: \u00e8 gi\u00e0 in uso, perch\u00e9? \u20ac \ud834\udd1e";
    private static final String SIGNER_NAME = "Nicol\u00f2 Rossi";

    private static int failures;

    private interface Call {
        void run();
    }

    private static void check(String name, boolean ok, Object detail) {
        System.out.println((ok ? "ok - " : "FAIL - ") + name + (ok ? "" : ": " + detail));
        if (!ok) {
            failures++;
        }
    }

    private static void checkEquals(String name, Object expected, Object actual) {
        check(name, expected.equals(actual), "atteso <" + expected + ">, ottenuto <" + actual + ">");
    }

    public static void main(String[] args) throws Exception {
        final Path work = Path.of(args[0]);
        final String p12 = args[1];
        // The names reach the library as UTF-8 only when the machine takes file names that way.
        checkEquals("file names in UTF-8", "UTF-8", System.getProperty("sun.jnu.encoding"));

        final Path document = work.resolve("documento \u00e8 \ud834\udd1e.txt");
        final byte[] content = ("Contenuto da firmare: citt\u00e0, perch\u00e9\n").getBytes(StandardCharsets.UTF_8);
        Files.write(document, content);
        final Path config = work.resolve("start.cfg");
        Files.writeString(config, "Plugins\\Pkcs12Plugin\\enabled#1\r\n", StandardCharsets.UTF_8);
        Files.writeString(Path.of(System.getenv("LUMADEX_LOCRES_FILE")),
            "[ERRORCODES]\r\nERR_20100=" + ACCENTED_TEXT + "\r\n", StandardCharsets.UTF_8);
        final String doc = document.toString();
        final String missing = work.resolve("manca \u00e8.p7m").toString();

        final QVBasic q = new QVBasic();

        // Before any start every call answers, with an error where there is one to give.
        check("Login before Initialize fails", q.Login("P12_ENGINE", p12, PASSWORD, "", 0) != 0, "0");
        final Path early = work.resolve("early.p7m");
        check("Pkcs7Sign before Initialize fails",
            q.Pkcs7Sign(false, false, doc, early.toString()) != 0 && !Files.exists(early), "signed");
        // No report comes back before a start, so Verify makes its own text of the code.
        checkEquals("Verify before Initialize gives an error text", "Error:1 " + q.GetErrorString(1),
            q.Verify(doc, work.resolve("early.txt").toString()));
        checkEquals("GetErrorString of 0 is empty", "", q.GetErrorString(0));

        checkEquals("Initialize", 1, q.Initialize(config.toString()));
        checkEquals("Login with the PKCS#12 engine", 0, q.Login("P12_ENGINE", p12, PASSWORD, "", 0));

        // Bad arguments end in a Java exception, and the library goes on working afterwards.
        final String out = work.resolve("bad.p7m").toString();
        final Map<String, Call> nullCalls = new LinkedHashMap<>();
        nullCalls.put("Login engineName", () -> q.Login(null, p12, PASSWORD, "", 0));
        nullCalls.put("Login param", () -> q.Login("P12_ENGINE", null, PASSWORD, "", 0));
        nullCalls.put("Login pin", () -> q.Login("P12_ENGINE", p12, null, "", 0));
        nullCalls.put("Login dn", () -> q.Login("P12_ENGINE", p12, PASSWORD, null, 0));
        nullCalls.put("Pkcs7Sign in", () -> q.Pkcs7Sign(false, false, null, out));
        nullCalls.put("Pkcs7Sign out", () -> q.Pkcs7Sign(false, true, doc, null));
        nullCalls.put("PDFSign in", () -> q.PDFSign(false, null, out));
        nullCalls.put("PDFSign out", () -> q.PDFSign(true, doc, null));
        nullCalls.put("Verify in", () -> q.Verify(null, out));
        nullCalls.put("Verify out", () -> q.Verify(doc, null));
        for (Map.Entry<String, Call> call : nullCalls.entrySet()) {
            expectThrows("null " + call.getKey(), NullPointerException.class, call.getValue());
        }
        // A NUL would cut the path short in the library, naming another file: refused before
        // anything is read or written, as java.nio.file refuses it.
        final Path victim = work.resolve("vittima.txt");
        Files.writeString(victim, "da non toccare", StandardCharsets.UTF_8);
        final Map<String, Call> nulCalls = new LinkedHashMap<>();
        nulCalls.put("Pkcs7Sign in", () -> q.Pkcs7Sign(false, false, doc + "\u0000/../../etc/passwd", out));
        nulCalls.put("Pkcs7Sign out", () -> q.Pkcs7Sign(false, false, doc, victim + "\u0000.p7m"));
        nulCalls.put("PDFSign out", () -> q.PDFSign(false, doc, victim + "\u0000.pdf"));
        nulCalls.put("Verify out", () -> q.Verify(doc, victim + "\u0000.txt"));
        for (Map.Entry<String, Call> call : nulCalls.entrySet()) {
            expectThrows("NUL in " + call.getKey(), IllegalArgumentException.class, call.getValue());
        }
        check("nothing written by the refused calls", !Files.exists(Path.of(out)), out);
        checkEquals("the victim of a NUL untouched", "da non toccare", Files.readString(victim, StandardCharsets.UTF_8));

        final Path signed = work.resolve("signed.p7m");
        checkEquals("Pkcs7Sign attached", 0, q.Pkcs7Sign(false, false, doc, signed.toString()));
        checkEquals("Pkcs7Sign detached", 0, q.Pkcs7Sign(false, true, doc, work.resolve("detached.p7s").toString()));

        final Path extracted = work.resolve("estratto \u00e0.txt");
        final String report = q.Verify(signed.toString(), extracted.toString());
        check("Verify returns the XML report", report.startsWith("<"), report);
        check("the report names the signer with its accented letter", report.contains(SIGNER_NAME), report);
        check("Verify writes out the signed content",
            Files.exists(extracted) && Arrays.equals(content, Files.readAllBytes(extracted)), extracted);

        // A file that cannot be read still has its report, which carries the code and its text.
        final String missingReport = q.Verify(missing, work.resolve("nulla.txt").toString());
        check("Verify of a missing file reports 20100 with its accented text",
            missingReport.startsWith("<") && missingReport.contains(">20100 " + ACCENTED_TEXT + "<"), missingReport);
        checkEquals("GetErrorString with accented letters", ACCENTED_TEXT, q.GetErrorString(20100));

        final Path pdf = work.resolve("documento.pdf");
        check("PDFSign without a PDF engine fails",
            q.PDFSign(false, doc, pdf.toString()) != 0 && !Files.exists(pdf), "signed");

        checkEquals("Logout", 0, q.Logout());
        q.Finalize();

        final Path after = work.resolve("after.p7m");
        check("Login after Finalize fails", q.Login("P12_ENGINE", p12, PASSWORD, "", 0) != 0, "0");
        check("Pkcs7Sign after Finalize fails",
            q.Pkcs7Sign(false, false, doc, after.toString()) != 0 && !Files.exists(after), "signed");

        // A second start in the same machine works like the first.
        checkEquals("Initialize again", 1, q.Initialize(config.toString()));
        checkEquals("Login again", 0, q.Login("P12_ENGINE", p12, PASSWORD, "", 0));
        final Path again = work.resolve("again.p7m");
        checkEquals("Pkcs7Sign again", 0, q.Pkcs7Sign(false, false, doc, again.toString()));
        final String againReport = q.Verify(again.toString(), work.resolve("again.txt").toString());
        check("Verify again names the signer", againReport.contains(SIGNER_NAME), againReport);
        checkEquals("Logout again", 0, q.Logout());
        q.Finalize();

        // A configuration file that cannot be read: the session runs on the defaults, the
        // PKCS#12 engine off, and saves nothing over the settings the starts above saved.
        checkEquals("Initialize with a missing file", 1, q.Initialize(work.resolve("manca.cfg").toString()));
        check("Login on the defaults fails", q.Login("P12_ENGINE", p12, PASSWORD, "", 0) != 0, "0");
        q.Finalize();
        // Nor is a FIFO that nobody writes to, at once: a start that waited for a writer would
        // wait for ever, so it gets a thread of its own and the check ends if it does not return.
        final Path fifo = work.resolve("coda.cfg");
        checkEquals("mkfifo", 0, new ProcessBuilder("mkfifo", fifo.toString()).inheritIO().start().waitFor());
        final AtomicInteger fifoStart = new AtomicInteger(-1);
        final Thread starting = new Thread(() -> fifoStart.set(q.Initialize(fifo.toString())));
        starting.setDaemon(true);
        starting.start();
        starting.join(60_000L * timeScale());
        if (starting.isAlive()) {
            check("Initialize with a FIFO returns", false, "still waiting");
            System.out.println(failures + " checks failed");
            Runtime.getRuntime().halt(1);
        }
        checkEquals("Initialize with a FIFO", 1, fifoStart.get());
        check("Login on the defaults of the FIFO fails", q.Login("P12_ENGINE", p12, PASSWORD, "", 0) != 0, "0");
        q.Finalize();

        // Without a configuration file the library looks for its own: here the settings saved by
        // the starts on start.cfg, the PKCS#12 engine on.
        checkEquals("Initialize with null", 1, q.Initialize(null));
        checkEquals("Login on the saved settings", 0, q.Login("P12_ENGINE", p12, PASSWORD, "", 0));
        checkEquals("Logout of the saved settings", 0, q.Logout());
        q.Finalize();

        System.out.println(failures == 0 ? "all checks passed" : failures + " checks failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    // How many times slower than the ordinary build this run is (the sanitizer build sets it).
    private static int timeScale() {
        final String scale = System.getenv("LUMADEX_TEST_TIME_SCALE");
        return scale == null ? 1 : Math.max(1, Integer.parseInt(scale));
    }

    private static void expectThrows(String name, Class<? extends Throwable> expected, Call call) {
        try {
            call.run();
            check(name, false, "no exception");
        } catch (Throwable thrown) {
            check(name, expected.isInstance(thrown), thrown);
        }
    }
}
