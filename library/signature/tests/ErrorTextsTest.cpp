/*
 * Tests the error-text lookups: GetErrorText returns a code's built-in text, FormatErrorText the
 * form shown to users, and CopyErrorText copies that form into the caller's buffer. Parameterised
 * suites check codes at the edges of each range and the display fallbacks. One test runs two
 * threads to show that each keeps its own returned text. The override tests write a localised-text
 * file whose ERRORCODES entries replace built-in texts; a global environment points
 * LUMADEX_LOCRES_FILE at that temporary path before any test runs.
 */
#include "library/signature/ErrorTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The localised-text file's path is resolved once per process, so every test of this binary
// shares one temporary path; it is absent unless a test writes it.
class LocalisedTextFileEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place and creates the folder, which is why the
        // pattern must be writable; a null return fails the set-up.
        std::string pattern = (fs::temp_directory_path() / "lumadex-errortexts.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder / "VtrCoreLocRes.cfg";
        // Set before any test calls into the library, with overwrite on, so the one-time path
        // resolution picks up this file.
        setenv("LUMADEX_LOCRES_FILE", file.c_str(), 1);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // The error_code form keeps a missing or partly removed folder from throwing during
        // teardown.
        fs::remove_all(folder, ignored);
    }

    // Static, so the override fixture below can reach the paths without an instance.
    static inline fs::path folder;
    static inline fs::path file;
};

// Registering during static initialisation puts the environment in place before the tests run;
// gtest takes ownership of it.
[[maybe_unused]] const auto* const localisedTextFile =
    ::testing::AddGlobalTestEnvironment(new LocalisedTextFileEnvironment);

struct CodeText {
    int code;
    const char* text;
};

// Names each parameter by its code alone in the test output.
void PrintTo(const CodeText& c, std::ostream* os)
{
    *os << c.code;
}

class BuiltInText : public ::testing::TestWithParam<CodeText> {};

TEST_P(BuiltInText, GetErrorText)
{
    EXPECT_STREQ(GetErrorText(GetParam().code), GetParam().text);
}

// A few codes of each area and its borders; texts keep the system's own spelling.
INSTANTIATE_TEST_SUITE_P(EveryRange, BuiltInText, ::testing::Values(
    CodeText{0, "Funzione terminata con successo"},
    CodeText{1999, "Errore"},
    CodeText{2000, "Errore richiesta certificati(2000)"},
    CodeText{2005, "Errore richiesta certificati(2005)"},
    CodeText{2015, "Errore di comunicazione con la CA"},
    CodeText{2016, "Errore di comunicazione con la CA"},
    CodeText{2100, "Errore richiesta certificati(2100)"},
    CodeText{2101, "Errore"},
    CodeText{9000, "Operazione cancellata"},
    CodeText{11101, "Errore PSE filename inesistente"},
    CodeText{11115, "Nessuna smartcard disponibile"},
    CodeText{11117, "Operazione cancellata"},
    CodeText{11118, "Richiesta all'utente non possibile: nessun display disponibile"},
    CodeText{11119, "PIN della smartcard bloccato"},
    CodeText{11120, "Errore"},
    CodeText{20100, "Errore in apertura file input"},
    CodeText{20115, "Errore integrita' verifica firma"},
    CodeText{20116, "Errore"},
    CodeText{20124, "Errore manca la crl per la firma"},
    CodeText{20127, "Verifica certificato non abilitata"},
    CodeText{20203, "Errore"},
    CodeText{20206, "Almeno un riferimento esterno non verificato o verificabile"},
    CodeText{20303, "Errore libreria cancellazione sicura non trovata"},
    CodeText{20400, "Errore marca temporale ()"},
    CodeText{20401, "Errore marca temporale (interno)"},
    CodeText{20413, "Errore marca temporale (intrno verifica)"},
    CodeText{20422, "Errore marca temporale (TSA name non corrispondente)"},
    CodeText{20429, "Errore marca temporale (dati mancanti)"},
    CodeText{20430, "Errore marca temporale (data fuori dalla validita' del certificato)"},
    CodeText{20432, "Errore marca temporale (data anteriore alla firma)"},
    CodeText{20433, "Errore marca temporale (certificato non abilitato alla marcatura temporale)"},
    CodeText{20434, "Errore marca temporale (attributo signing certificate mancante o errato)"},
    CodeText{20435, "Errore marca temporale ()"},
    CodeText{20450, "Errore marca temporale ()"},
    CodeText{20499, "Errore marca temporale ()"},
    CodeText{20500, "Errore"},
    CodeText{21401, "Errore"},
    CodeText{22000, "Errore"},
    CodeText{22006, "Impossibile decodificare la chiuave pubblica dell'emittente"},
    CodeText{22010, "Certificato scaduto"},
    CodeText{22026, "KeuUsage del certificato non valido per la firma"},
    CodeText{22098, "Attenzione verifica della CRL non effettuabile"},
    CodeText{22517, "Certificato revocato"},
    CodeText{22518, "Errore"},
    CodeText{22900, "Verifica CRL disabilitata"},
    CodeText{22916, "Certificato revocato"},
    CodeText{24000, "OCSP errore connessione"},
    CodeText{24013, "Errore"},
    CodeText{24120, "OCSP errore estensionesconosciuta"},
    CodeText{24129, "OCSP errore typo di richiedente sconosciuto"},
    CodeText{24499, "Errore"},
    CodeText{24500, "OCSP responder - Errore"},
    CodeText{24510, "OCSP responder - Certificato scaduto"},
    CodeText{24523, "OCSP responder - Certificato revocato"},
    CodeText{24699, "OCSP responder - Errore"},
    CodeText{24700, "Errore"},
    CodeText{26000, "Errore Signing Certificate Attribute mancante"},
    CodeText{26008, "Errore Algoritmo Hash non Sha256"},
    CodeText{46001, "Attenzione Signing Certificate Attribute mancanta"},
    CodeText{46003, "Attenzione QCSTAT mancante"},
    CodeText{-1, "Errore"},
    CodeText{INT_MIN, "Errore"},
    CodeText{INT_MAX, "Errore"}));

class ShownText : public ::testing::TestWithParam<CodeText> {};

TEST_P(ShownText, FormatErrorText)
{
    EXPECT_STREQ(FormatErrorText(GetParam().code), GetParam().text);
}

// The cases show the display rules. Code 0 gives an empty text, a bare generic text becomes Codice
// Errore: plus the code, and other texts pass through unchanged. Codes 21001 to 21999 show the
// text of the code 1000 lower after Marca Temporale:, so 21115 shows the text of 20115, and the
// prefix stays even when that text is the generic one. Codes 21000 and 22000 fall outside that
// range.
INSTANTIATE_TEST_SUITE_P(Fallbacks, ShownText, ::testing::Values(
    CodeText{0, ""},
    CodeText{20124, "Errore manca la crl per la firma"},
    CodeText{20116, "Codice Errore:20116"},
    CodeText{-1, "Codice Errore:-1"},
    CodeText{INT_MIN, "Codice Errore:-2147483648"},
    CodeText{2005, "Errore richiesta certificati(2005)"},
    CodeText{20450, "Errore marca temporale ()"},
    // Only the bare generic word becomes the numbered form, not a text that merely contains it.
    CodeText{24699, "OCSP responder - Errore"},
    CodeText{21000, "Codice Errore:21000"},
    CodeText{21001, "Marca Temporale:Errore"},
    CodeText{21115, "Marca Temporale:Errore integrita' verifica firma"},
    CodeText{21401, "Marca Temporale:Errore marca temporale (interno)"},
    CodeText{21999, "Marca Temporale:Errore"},
    CodeText{22000, "Codice Errore:22000"}));

TEST(ErrorTextBuffers, EachThreadKeepsItsOwnTextUntilItsNextCall)
{
    // Each thread holds a composed text while the other composes a different one in between; a
    // buffer shared between threads would show the other thread's text.
    std::barrier step(2);
    std::string firstSeen, firstShown, secondSeen, secondShown;
    const char* firstPointer = nullptr;
    const char* secondPointer = nullptr;

    std::thread first([&] {
        // Shown first: it goes through GetErrorText, which would reuse the text buffer.
        const char* shown = FormatErrorText(20116);
        const char* text = GetErrorText(20401);
        firstPointer = text;
        // The first wait lets the second thread start its calls, and the second wait holds this
        // thread until those calls are done. This thread's texts are therefore read only after the
        // other thread has composed different ones.
        step.arrive_and_wait();
        step.arrive_and_wait();
        firstSeen = text;
        firstShown = shown;
    });
    std::thread second([&] {
        step.arrive_and_wait();
        const char* shown = FormatErrorText(20120);
        const char* text = GetErrorText(20402);
        secondPointer = text;
        secondSeen = text;
        secondShown = shown;
        step.arrive_and_wait();
    });
    first.join();
    second.join();

    EXPECT_EQ(firstSeen, "Errore marca temporale (interno)");
    EXPECT_EQ(firstShown, "Codice Errore:20116");
    EXPECT_EQ(secondSeen, "Errore marca temporale (invio richiesta)");
    EXPECT_EQ(secondShown, "Codice Errore:20120");
    // Different pointers show that the returned texts live in storage kept per thread.
    EXPECT_NE(firstPointer, secondPointer);
}

// "Errore manca la crl per la firma": 32 characters.
constexpr int CRL_CODE = 20124;
constexpr int CRL_LENGTH = 32;

struct CopyCase {
    int size;
    const char* expected;
};

void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << "size " << c.size;
}

class CopyIntoBuffer : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyIntoBuffer, CutsTerminatesAndReturnsWholeLength)
{
    char buf[64];
    // The buffer is filled with a marker so that any byte written past the terminator shows up.
    std::fill(std::begin(buf), std::end(buf), '#');

    // The full length, 32, comes back whatever size is passed. The buffer gets at most size - 1
    // characters plus a terminator, so size 10 keeps the nine characters of "Errore ma".
    EXPECT_EQ(CopyErrorText(CRL_CODE, buf, GetParam().size), CRL_LENGTH);

    const std::string expected = GetParam().expected;
    EXPECT_EQ(std::string(buf, expected.size()), expected);
    EXPECT_EQ(buf[expected.size()], '\0');
    // Nothing past the terminator is touched, whatever room the caller announced.
    for (std::size_t i = expected.size() + 1; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], '#') << "byte " << i;
}

// Size 32 is one short of the text plus its terminator and loses the last letter; 33 is the first
// size that holds the whole text.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyIntoBuffer, ::testing::Values(
    CopyCase{1, ""},
    CopyCase{2, "E"},
    CopyCase{10, "Errore ma"},
    CopyCase{CRL_LENGTH, "Errore manca la crl per la firm"},
    CopyCase{CRL_LENGTH + 1, "Errore manca la crl per la firma"},
    CopyCase{64, "Errore manca la crl per la firma"}));

TEST(CopyErrorText, WithoutRoomOnlyReportsTheLength)
{
    char buf[8] = "#######";
    // A zero or negative size, or a null buffer, writes nothing and still returns the length, so a
    // caller can ask for the size first.
    EXPECT_EQ(CopyErrorText(CRL_CODE, buf, 0), CRL_LENGTH);
    EXPECT_EQ(CopyErrorText(CRL_CODE, buf, -5), CRL_LENGTH);
    EXPECT_STREQ(buf, "#######");
    EXPECT_EQ(CopyErrorText(CRL_CODE, nullptr, 10), CRL_LENGTH);
    EXPECT_EQ(CopyErrorText(CRL_CODE, nullptr, 0), CRL_LENGTH);
}

TEST(CopyErrorText, SuccessAndUnknownCodes)
{
    char buf[32] = "#######";
    // Success has an empty text of length 0. A code that has only the generic text is copied in
    // its display form, "Codice Errore:20116", which is 14 + 5 = 19 characters.
    EXPECT_EQ(CopyErrorText(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(CopyErrorText(20116, buf, sizeof buf), 19);
    EXPECT_STREQ(buf, "Codice Errore:20116");
}

class ErrorTextOverride : public ::testing::Test {
protected:
    // Removing the written file after each test leaves the built-in texts in place for the tests
    // that follow.
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove(LocalisedTextFileEnvironment::file, ignored);
    }

    static void WriteFile(const std::string& content)
    {
        // Binary and truncating, so the file holds exactly the given bytes with LF line ends.
        std::ofstream out(LocalisedTextFileEnvironment::file, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good());
    }
};

TEST_F(ErrorTextOverride, CertificateCodeOverrideServesTheResponderCodeWhole)
{
    // 24510 is the responder form of 22010. An override of 22010 is served for 24510 as written,
    // without the responder prefix that the built-in text carries.
    WriteFile("[ERRORCODES]\nERR_22010=Certificato non piu' valido\n");

    EXPECT_STREQ(GetErrorText(22010), "Certificato non piu' valido");
    EXPECT_STREQ(GetErrorText(24510), "Certificato non piu' valido");
    EXPECT_STREQ(FormatErrorText(24510), "Certificato non piu' valido");
    // Neighbours without a key keep their built-in texts.
    EXPECT_STREQ(GetErrorText(22012), "Lista delle revoche scaduta");
    EXPECT_STREQ(GetErrorText(24512), "OCSP responder - Lista delle revoche scaduta");
}

TEST_F(ErrorTextOverride, WinsOverComposedAndMissingTexts)
{
    // Each key replaces a different kind of built-in text: a composed time-stamp text, one with
    // empty parentheses, a numbered request text, the generic text, and the text of a negative
    // code.
    WriteFile("[ERRORCODES]\n"
              "ERR_20401=Servizio marche interno\n"
              "ERR_20450=Marca sconosciuta\n"
              "ERR_2005=Richiesta rifiutata\n"
              "ERR_20116=Integrita' non verificata\n"
              "ERR_-1=Errore generico\n");

    EXPECT_STREQ(GetErrorText(20401), "Servizio marche interno");
    EXPECT_STREQ(GetErrorText(20450), "Marca sconosciuta");
    EXPECT_STREQ(GetErrorText(2005), "Richiesta rifiutata");
    EXPECT_STREQ(FormatErrorText(20116), "Integrita' non verificata");
    EXPECT_STREQ(FormatErrorText(-1), "Errore generico");
    // 21401 takes the override of 20401 and still gets its Marca Temporale: prefix.
    EXPECT_STREQ(FormatErrorText(21401), "Marca Temporale:Servizio marche interno");
}

TEST_F(ErrorTextOverride, BareGenericOverrideIsShownWithTheCode)
{
    // An override that is itself the bare generic word is turned into the numbered form on
    // display, just like the built-in generic text.
    WriteFile("[ERRORCODES]\nERR_20124=Errore\n");

    EXPECT_STREQ(GetErrorText(20124), "Errore");
    EXPECT_STREQ(FormatErrorText(20124), "Codice Errore:20124");
}

TEST_F(ErrorTextOverride, TextIsShownLiterallyAndCutToTheBuffer)
{
    const std::string longText(400, 'x');
    // Percent signs must come out as written rather than be read as format directives. The
    // 400-character value is cut to 255 characters, and CopyErrorText reports the cut length.
    WriteFile("[ERRORCODES]\nERR_20100=Disco pieno al 100% (%s %d %n)\nERR_20101=" + longText + "\n");

    EXPECT_STREQ(FormatErrorText(20100), "Disco pieno al 100% (%s %d %n)");
    EXPECT_EQ(GetErrorText(20101), longText.substr(0, 255));
    EXPECT_EQ(CopyErrorText(20101, nullptr, 0), 255);
}

TEST_F(ErrorTextOverride, KeysOutsideTheSectionChangeNothing)
{
    // A key under another section is ignored, and an empty value under ERRORCODES leaves the
    // built-in text in place.
    WriteFile("[XMLMESS]\nERR_20124=Altro testo\n[ERRORCODES]\nERR_20125=\n");

    EXPECT_STREQ(GetErrorText(20124), "Errore manca la crl per la firma");
    EXPECT_STREQ(GetErrorText(20125), "Almeno un destinatario non verificato");
}

} // namespace
