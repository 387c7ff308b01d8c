// The built-in texts are the system's own wording, slips of spelling included: they are what users,
// logs and reports have always shown, so they stay exactly as they read.
#include "library/signature/ErrorTable.h"

#include <algorithm>
#include <iterator>

namespace {

// Pairs one error code with its text. The text always points at a string literal, so a pointer
// handed out by the lookup stays valid for the whole run and the caller must not free it.
struct ErrorTextRow {
    int code;
    const char* text;
};

// Rows must stay in strictly ascending code order, because BuiltInErrorText finds them by binary
// search and the static_assert below rejects any row out of place at compile time. Different codes
// may share one text, as the several "Operazione cancellata" rows do, but a code may appear only
// once. A new code goes in at its numeric position, not at the end of its group. The time-stamp
// codes 20401 to 20434 are absent here and are answered by TimeStampErrorSuffix instead.
constexpr ErrorTextRow ERROR_TEXTS[] = {
    // Success.
    {0, "Funzione terminata con successo"},

    // Certificate request engine.
    {2015, "Errore di comunicazione con la CA"},
    {2016, "Errore di comunicazione con la CA"},

    // Cancelled.
    {9000, "Operazione cancellata"},

    // Token engines.
    {11101, "Errore PSE filename inesistente"},
    {11102, "Errore apertura file PSE"},
    {11103, "Errore PSE password errata"},
    {11104, "Errore PSE file non conforme"},
    {11105, "Errore protezione PSE non valida"},
    {11106, "Operazione cancellata"},
    {11107, "Errore file p12 non conforme"},
    {11108, "Errore DN non valido"},
    {11109, "Errore nessun certificato reperito"},
    {11110, "Errore PSE session non valida"},
    {11111, "Errore in importazione certificato"},
    {11112, "Errore in apertura certificate store"},
    {11113, "Errore in importazione certificato"},
    {11114, "Operazione cancellata"},
    {11115, "Nessuna smartcard disponibile"},
    {11116, "Errore in apertura sessione smartcard"},
    {11117, "Operazione cancellata"},
    {11118, "Richiesta all'utente non possibile: nessun display disponibile"},
    {11119, "PIN della smartcard bloccato"},

    // Files, envelopes and signatures.
    {20100, "Errore in apertura file input"},
    {20101, "Errore in apertura file output"},
    {20102, "Errore file non PKCS7"},
    {20103, "Errore file non PKCS7 signed"},
    {20104, "Errore file non PKCS7 enveloped"},
    {20105, "Errore file PKCS7 signed detached"},
    {20106, "Errore in scrittura file"},
    {20107, "Errore in fase di firma"},
    {20108, "Errore in fase di cifra"},
    {20109, "Errore in verifica/decifra"},
    {20110, "Destinatario non trovato"},
    {20111, "Errore interno indici"},
    {20112, "Errore firmatario non trovato"},
    {20113, "Errore certificato firmatario non trovato"},
    {20114, "Errore dati detached non trovati"},
    {20115, "Errore integrita' verifica firma"},
    {20117, "Errore dati originali marca temporale mancanti"},
    {20118, "Errore nei dati della marca temporale"},
    {20119, "Errore in verifica della marca temporale"},
    {20121, "Almeno un firmatario non verificato"},
    {20122, "Verifica fallita per assenza certificato firmatario"},
    {20123, "Errore nessun destinatario specificato"},
    {20124, "Errore manca la crl per la firma"},
    {20125, "Almeno un destinatario non verificato"},
    {20126, "Almeno un controfirmatario non verificato"},
    {20127, "Verifica certificato non abilitata"},

    // Engines, recipients and documents.
    // Also the code of an output format that the target does not take, which callers test for:
    // the text names both.
    {20200, "Formato di uscita non ammesso o errore interno di allocazione memoria"},
    {20201, "Errore certificato marca temporale non trovato"},
    {20202, "Operazione cancellata"},
    {20204, "Documento non firmato"},
    {20205, "Documento non XML"},
    {20206, "Almeno un riferimento esterno non verificato o verificabile"},

    // Keys, session, secure-erase library.
    {20300, "Smartcard non inizializzata"},
    {20301, "Chiave non trovata"},
    {20302, "Utente non loggato"},
    {20303, "Errore libreria cancellazione sicura non trovata"},

    // Certificate verification; 22510 and 22910 plus a revocation reason.
    {22001, "Certificato non testato a causa di un errore precedente"},
    {22002, "Certificato dell'emittente non reperibile"},
    {22003, "Lista delle revoche aggiornata non reperibile"},
    {22004, "Firma del certificato non decifrabile"},
    {22005, "Firma della lista delle revoche non decifrabile"},
    {22006, "Impossibile decodificare la chiuave pubblica dell'emittente"},
    {22007, "Firma del certificato non valida"},
    {22008, "Firma della lista delle revoche non valida"},
    {22009, "Certificato non ancora valido"},
    {22010, "Certificato scaduto"},
    {22011, "Lista delle revoche non ancora valida"},
    {22012, "Lista delle revoche scaduta"},
    {22013, "Il campo inizio validita' del certificato ha un formato non corretto"},
    {22014, "Il campo fine validita' del certificato ha un formato non corretto"},
    {22015, "Il campo inizio validita' della lista delle revoche ha un formato non corretto"},
    {22016, "Il campo prossima emissione della lista delle revoche ha un formato non corretto"},
    {22017, "Memoria insufficiente"},
    {22018, "Certificato autofirmato nella catena dei certificati"},
    {22019, "Certificato autofirmato nella catena dei certificati"},
    {22020, "Certificato dell'emittente non reperibile localmente"},
    {22021, "Certificato primario non verificato"},
    {22022, "Catena dei certificati troppo lunga"},
    {22023, "Certificato revocato"},
    {22024, "Certificate di CA non valido"},
    {22025, "La catena dei certificati ha superato i limiti di lunghezza stabiliti"},
    {22026, "KeuUsage del certificato non valido per la firma"},
    {22027, "Certificate non verificato"},
    {22028, "Certificate rigettato"},
    {22029, "Errore nel confronto soggetto emittente"},
    {22030, "Errore nel confronto tra identificativi della chiave emittente e soggetto"},
    {22031, "Errore nel confronto tra serial CA e emittente"},
    {22032, "Il certificato non include tra gli usi della chiave la firma dei certificati"},
    {22033, "Certificato dell'emittente della lista delle revoche non reperibile"},
    {22034, "Estensione critica non supportata"},
    {22050, "Verifica dell'utilizzo fallita"},
    {22098, "Attenzione verifica della CRL non effettuabile"},
    {22510, "Certificato revocato"},
    {22511, "Certificato revocato"},
    {22512, "Certificato revocato"},
    {22513, "Certificato revocato"},
    {22514, "Certificato revocato"},
    {22515, "Certificato revocato"},
    {22516, "Certificato revocato"},
    {22517, "Certificato revocato"},
    {22900, "Verifica CRL disabilitata"},
    {22910, "Certificato revocato"},
    {22911, "Certificato revocato"},
    {22912, "Certificato revocato"},
    {22913, "Certificato revocato"},
    {22914, "Certificato revocato"},
    {22915, "Certificato revocato"},
    {22916, "Certificato revocato"},

    // OCSP checks.
    {24000, "OCSP errore connessione"},
    {24001, "OCSP ssl non abilitato"},
    {24002, "OCSP ssl non abilitato"},
    {24003, "OCSP errore in aggiunta certificato"},
    {24004, "OCSP errore in creazione store"},
    {24005, "OCSP status non trovato (2)"},
    {24006, "OCSP errore connessione"},
    {24007, "OCSP errore query"},
    {24008, "OCSP errore response status"},
    {24009, "OCSP errore verifica response"},
    {24010, "OCSP status non trovato (1)"},
    {24011, "OCSP status time non valido"},
    {24012, "OCSP responder cert policy errata"},
    {24014, "OCSP errore in verifica nounce"},
    {24100, "OCSP errore nei dati"},
    {24101, "OCSP errore verifica certificato"},
    {24102, "OCSP errore impronta"},
    {24103, "OCSP errore nel key usage del certificato"},
    {24104, "OCSP errore nessun responso"},
    {24105, "OCSP errore nessun certificato nella catena"},
    {24106, "OCSP errore nessun contenuto"},
    {24108, "OCSP errore nessun responso"},
    {24109, "OCSP errore manca il tempo di revoca"},
    {24110, "OCSP errore le chiavi private sono errate"},
    {24111, "OCSP errore responso errato"},
    {24112, "OCSP errore CA non trusted"},
    {24117, "OCSP errore nella firma"},
    {24118, "OCSP errore nessun certificato firmatario"},
    {24119, "OCSP errore message digest sconosciuto"},
    {24120, "OCSP errore estensionesconosciuta"},
    {24121, "OCSP errore nel parsing della url"},
    {24122, "OCSP errore nel campo nextupdate"},
    {24123, "OCSP errore nel campo thisupdate"},
    {24124, "OCSP errore nextupdate prima di lastupdate"},
    {24125, "OCSP errore status expired"},
    {24126, "OCSP errore status non ancora valido"},
    {24127, "OCSP errore status troppo vecchio"},
    {24128, "OCSP errore richiesta non firmata"},
    {24129, "OCSP errore typo di richiedente sconosciuto"},

    // Signing-certificate attribute and digest.
    {26000, "Errore Signing Certificate Attribute mancante"},
    {26001, "Errore Signing Certificate Attribute non testato"},
    {26002, "Errore Signing Certificate Attribute Hash errato"},
    {26003, "Errore Signing Certificate Attribute issuer serial errati"},
    {26004, "Errore Signing Certificate Attribute deve essere uno solo"},
    {26005, "Errore Signing Certificate Attribute Value deve essere uno solo"},
    {26006, "Errore Signing Certificate Attribute errato"},
    {26007, "Errore Signing Certificate Attribute Algorithm errato"},
    {26008, "Errore Algoritmo Hash non Sha256"},

    // Warnings of the signing-certificate attribute and of the QC statements.
    {46001, "Attenzione Signing Certificate Attribute mancanta"},
    {46002, "Attenzione Signing Certificate Attribute V1"},
    {46003, "Attenzione QCSTAT mancante"},
};

// Compares each row with the one before it, so it tests every adjacent pair once. The comparison
// uses >=, so a repeated code fails just as a descending one does: two rows of 22023 give 22023 >=
// 22023 and the result is false. With zero or one row the loop never runs and the answer is true.
constexpr bool StrictlyAscending()
{
    for (std::size_t i = 1; i < std::size(ERROR_TEXTS); ++i) {
        if (ERROR_TEXTS[i - 1].code >= ERROR_TEXTS[i].code)
            return false;
    }
    return true;
}
// The check runs at compile time, so a badly ordered table stops the build instead of making
// lookups miss. lower_bound on unsorted rows could skip a present code and return null. A
// duplicate code would make only the first of its rows reachable.
static_assert(StrictlyAscending(), "the lookup searches the rows by binary search");

// The code that maps to index 0 of TIME_STAMP_SUFFIXES; code n maps to index n - 20401. The suffix
// codes must therefore stay contiguous with no gaps. A new code can only be appended after 20434,
// and removing an entry in the middle would shift the meaning of every later code.
constexpr int FIRST_TIME_STAMP_SUFFIX = 20401;

// Lookup is purely by position, so the trailing number comments document each slot but enforce
// nothing. Reordering entries silently changes which code gets which text. Each entry ends with a
// closing parenthesis and carries no opening one. Texts may repeat, as "interno verifica)" does at
// 20415 and 20423, and each copy still holds its own slot. There are 34 entries, covering 20401 to
// 20434.
constexpr const char* TIME_STAMP_SUFFIXES[] = {
    "interno)", // 20401
    "invio richiesta)", // 20402
    "ricezione richiesta)", // 20403
    "responso errato)", // 20404
    "responso non supportato)", // 20405
    "formato errato)", // 20406
    "status errato)", // 20407
    "versione errata)", // 20408
    "creazione impronta)", // 20409
    "creazione nonce)", // 20410
    "responso non supportato verifica)", // 20411
    "status errato verifica)", // 20412
    "intrno verifica)", // 20413
    "calcolo impronta)", // 20414
    "interno verifica)", // 20415
    "contenttype errato)", // 20416
    "numero firmatari)", // 20417
    "manca contenuto)", // 20418
    "versione non supportata)", // 20419
    "impronta non corrispondente)", // 20420
    "nonce non corrispondente)", // 20421
    "TSA name non corrispondente)", // 20422
    "interno verifica)", // 20423
    "impronta mancante)", // 20424
    "interno)", // 20425
    "digest)", // 20426
    "certificato ts)", // 20427
    "verifica fallita)", // 20428
    "dati mancanti)", // 20429
    "data fuori dalla validita' del certificato)", // 20430
    "data lontana dall'ora locale)", // 20431
    "data anteriore alla firma)", // 20432
    "certificato non abilitato alla marcatura temporale)", // 20433
    "attributo signing certificate mancante o errato)", // 20434
};

} // namespace

// Returns the table text for an exact code match, and null for any code without a row. That
// includes the time-stamp codes 20401 to 20434, which TimeStampErrorSuffix covers. For example, 0
// yields the success text, and 20116 yields null because no row carries it. Any code above 46003
// also yields null, since the search runs past the last row.
const char* BuiltInErrorText(int code)
{
    // lower_bound passes the table element first and the searched value second, so the comparator
    // takes the row and then the int. It returns the first row whose code is not below the
    // requested one. For 20116 that is the 20117 row.
    const auto row = std::lower_bound(std::begin(ERROR_TEXTS), std::end(ERROR_TEXTS), code,
                                      [](const ErrorTextRow& r, int c) { return r.code < c; });
    // The equality test is needed because lower_bound returns the insertion point for a missing
    // code, not only exact hits. Without it, 20116 would return the text of 20117. The end test
    // covers codes larger than every row, where dereferencing the iterator would be invalid.
    return row != std::end(ERROR_TEXTS) && row->code == code ? row->text : nullptr;
}

// Maps a time-stamp code to its suffix text and returns null outside 20401 to 20434. The returned
// pointer is a string literal, like those of BuiltInErrorText.
const char* TimeStampErrorSuffix(int code)
{
    // Turns the code into an offset from 20401. For example, 20420 gives index 19, which selects
    // "impronta non corrispondente)", and 20401 gives index 0, which selects "interno)".
    const long index = static_cast<long>(code) - FIRST_TIME_STAMP_SUFFIX;
    // Both bounds are needed: 20400 gives index -1 and 20435 gives index 34, which equals the
    // entry count. Both return null instead of reading outside the array.
    if (index < 0 || index >= static_cast<long>(std::size(TIME_STAMP_SUFFIXES)))
        return nullptr;
    // Reached only with an index from 0 to 33, so the read always falls inside
    // TIME_STAMP_SUFFIXES.
    return TIME_STAMP_SUFFIXES[index];
}
