/*
 * Checks one certificate at one moment and fills its CertCheckResult record. A first pass of the
 * certificate-verification engine builds the chain and, when no revocation engine is enabled, the
 * revocation list. When a revocation engine is enabled and that pass succeeds, the revocation
 * engine checks the certificate against its issuer, and the responder's certificate is then
 * verified. A missing or failed responder check sets a fallback flag; the verification engine then
 * runs again in mode -1, and the revocation data comes from its list. Chain and list stay local
 * until the end, when the chain and the first entry's CRL move into the record and the rest is
 * freed.
 */
#include "library/signature/CertificateCheck.h"

#include "engines/common/TextUtil.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/signature/CertDetails.h"
#include "library/signature/ErrorTexts.h"

#include <openssl/stack.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int NO_VERIFICATION_ENGINE = 20127;
// A caller whose record could not be allocated passes none.
constexpr int NO_RECORD = 20200;
// Set when the chain holds no issuer for the certificate; this code stands, since that path sets
// no fallback.
constexpr int NO_ISSUER_FOR_OCSP = 2;
constexpr int REVOCATION_NOT_CHECKED = 22900;
// Reason 1, for instance, gives 22511 as the result code.
constexpr int REVOKED_BEFORE_USE = 22510;  // plus the reason
// Reason 1 gives warningCode 22911, and the result code is left as it was.
constexpr int REVOKED_AFTER_USE = 22910;   // plus the reason: only a warning
// Added to a failing responder-certificate check: 10 becomes 2510.
constexpr int RESPONDER_CERT_OFFSET = 2500;
// -2 from the revocation engine: status unknown, no answer worth checking the responder for.
constexpr int REASON_UNKNOWN = -2;

constexpr const char* TEXT_NOT_CHECKED = "Verifica CRL non effettuata";
constexpr const char* TEXT_NO_ISSUER = "verifica via OCSP fallita : emittente non trovato";
constexpr const char* TEXT_RESPONDER_FAILED = "verifica certificato emittente OCSP fallita";
constexpr const char* TEXT_RESPONDER_OK = "verifica certificato emittente OCSP terminata con successo";
constexpr const char* TEXT_ANSWER_REFUSED = "verifica via OCSP fallita : risposta del responder non accettata";
constexpr const char* TEXT_REVOKED_AFTER_USE = "Certificato Revocato (verifica via OCSP) ma valido all'utilizzo";
constexpr const char* TEXT_REVOKED = "Certificato Revocato (verifica via OCSP)";

// Converts into a fixed char field of size N; a null text becomes empty.
template <size_t N>
void CopyText(char (&field)[N], const char* text)
{
    Utf8ToAnsi(text ? text : "", -1, field, static_cast<int>(N));
}

// The verification time as asctime writes its UTC breakdown, without the line feed.
void AsctimeUtc(ResultTime when, char* out, size_t size)
{
    time_t seconds = static_cast<time_t>(when);
    struct tm parts {};
    char text[64];
    if (gmtime_r(&seconds, &parts) && asctime_r(&parts, text)) {
        // asctime_r ends its text with a line feed, which is cut here so the log entry stays on
        // one line.
        text[strcspn(text, "\n")] = '\0';
        snprintf(out, size, "%s", text);
    } else {
        snprintf(out, size, "?");
    }
}

// The engine's revocation list and everything in it; the record keeps at most the first
// entry's CRL, taken out of its entry beforehand.
void FreeRevocationInfo(OPENSSL_STACK*& list)
{
    if (!list) return;
    for (int i = 0; i < OPENSSL_sk_num(list); ++i) {
        auto* entry = static_cast<RevocationInfoEntry*>(OPENSSL_sk_value(list, i));
        if (!entry) continue;
        X509_CRL_free(entry->crl);
        free(entry);
    }
    OPENSSL_sk_free(list);
    // Nulled so that a later call on the same variable does nothing.
    list = nullptr;
}

void FreeChain(STACK_OF(X509)*& chain)
{
    if (chain) sk_X509_pop_free(chain, X509_free);
    chain = nullptr;
}

// Runs the certificate-verification engine on the record's certificate and verification time;
// accreditation, chain, list, crlEnabled and text come back through the pointers.
int CallVerificationEngine(CertCheckResult* check, int mode, STACK_OF(X509)** chain, OPENSSL_STACK** list,
                           int* crlEnabled, char** text)
{
    return EngineX509VVerify(check->certificate, check->verificationTime, &check->accreditation, chain,
                             reinterpret_cast<void**>(list), mode, crlEnabled, text);
}

}  // namespace

int MapRevocationEngineCode(int engineCode)
{
    if (engineCode == 0) return 0;
    // Codes below 5000, negatives included: 17 becomes 24017 and -1 becomes 23999.
    if (engineCode < 5000) return engineCode + 24000;
    // 5003 becomes 45003.
    if (engineCode < 6000) return engineCode + 40000;
    // Only the low twelve bits are kept: 0x1234 keeps 0x234 (564) and gives 24564.
    return (engineCode & 0xFFF) + 24000;
}

int VerifyCertificate(const char* engineName, int reserved1, int reserved2, CertCheckResult* check)
{
    // Without a record there is nothing to fill, so 20200 is returned before any engine is looked
    // up.
    if (!check) return NO_RECORD;
    if (!FindEngine(engineName, ENGINE_CAT_X509V, 0)) {
        WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica certificato disabilitata");
        return NO_VERIFICATION_ENGINE;
    }

    // A nonzero value means a revocation engine is enabled; the first pass then uses mode 0, and
    // revocation is left to the step below.
    const int alternative = IsCrlEngineEnabled(nullptr);
    int mode = X509V_MODE_ENGINE_CHECKS_REVOCATION;
    if (alternative != 0) {
        WriteLog(LOG_LEVEL_DEBUG, 0, "Ricerca alternativa certificato abilitata");
        mode = X509V_MODE_LIBRARY_CHECKS_REVOCATION;
    }
    char timeText[64];
    AsctimeUtc(check->verificationTime, timeText, sizeof timeText);
    WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Certificato flag=%d verify time=%s", mode, timeText);

    STACK_OF(X509)* chain = nullptr;
    OPENSSL_STACK* revocationInfo = nullptr;
    char* engineText = nullptr;
    // Starts at 1. The engine may set it to 0, which skips every revocation step and ends in the
    // 22900 warning.
    int crlEnabled = 1;
    int code = CallVerificationEngine(check, mode, &chain, &revocationInfo, &crlEnabled, &engineText);
    if (engineText) CopyText(check->checkText, engineText);
    // A preset text that each later revocation step overwrites; it stays only when none of them
    // runs.
    CopyText(check->revocationText, TEXT_NOT_CHECKED);

    int fallback = 0;
    // The revocation-engine step runs only when the first pass accepted the certificate.
    if (crlEnabled == 1 && alternative != 0 && code == 0) {
        WriteLog(LOG_LEVEL_DEBUG, code, "Verifica Alternativa Certificato Inizio");
        X509* issuer = sk_X509_num(chain) > 0 ? FindIssuerInChain(check->certificate, chain) : nullptr;
        if (!issuer) {
            code = NO_ISSUER_FOR_OCSP;
            WriteLog(LOG_LEVEL_DEBUG, code, "Verifica Alternativa Certificato missing issuer");
            CopyText(check->revocationText, TEXT_NO_ISSUER);
        } else {
            WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Alternativa Certificato trovato issuer");
            // Reset to -1 (not revoked) so that a reason the engine leaves alone does not count as
            // a revocation.
            check->revocationReason = -1;
            STACK_OF(X509)* responderCerts = nullptr;  // the revocation engine's
            int noCheck = 0;
            char* crlText = nullptr;
            int answer = EngineCrlCheck(nullptr, 0, 0, check->certificate, issuer, &responderCerts, &noCheck,
                                        &check->revocationReason, &check->revocationTime, &check->thisUpdate,
                                        &check->nextUpdate, &crlText);
            code = MapRevocationEngineCode(answer);
            WriteLog(LOG_LEVEL_DEBUG, code, "Verifica Alternativa Certificato");

            // A reason of -2, or no responder certificate, leaves nothing to verify and sets the
            // fallback.
            if (check->revocationReason != REASON_UNKNOWN && sk_X509_num(responderCerts) > 0) {
                int responderFlags = 0;
                char* responderText = nullptr;
                // Mode 0 when the engine reports noCheck, mode -1 otherwise; only the first
                // responder certificate is verified.
                int responderMode =
                    noCheck > 0 ? X509V_MODE_LIBRARY_CHECKS_REVOCATION : X509V_MODE_ENGINE_CHECKS_REVOCATION;
                int responderCode = EngineX509VVerify(sk_X509_value(responderCerts, 0), check->verificationTime,
                                                      &responderFlags, nullptr, nullptr, responderMode, nullptr,
                                                      &responderText);
                WriteLog(LOG_LEVEL_DEBUG, code, "Verifica Alternativa Certificato Responder");
                if (responderCode != 0) {
                    code = responderCode + RESPONDER_CERT_OFFSET;
                    CopyText(check->revocationText, TEXT_RESPONDER_FAILED);
                    // The fallback pass below replaces this code with its own.
                    fallback = 1;
                } else {
                    // A sound responder whose answer was refused (about another certificate, say):
                    // the answer's code stands, and the text says so.
                    CopyText(check->revocationText, answer != 0 ? TEXT_ANSWER_REFUSED : TEXT_RESPONDER_OK);
                }
            } else {
                fallback = 1;
            }

            // If the certificate was revoked after the verification time, only warningCode
            // changes. If it was revoked at or before that time, code becomes 22510 plus the
            // reason.
            if (check->revocationReason > -1) {
                if (check->revocationTime > check->verificationTime) {
                    check->warningCode = REVOKED_AFTER_USE + check->revocationReason;
                    CopyText(check->revocationText, TEXT_REVOKED_AFTER_USE);
                } else {
                    code = REVOKED_BEFORE_USE + check->revocationReason;
                    CopyText(check->revocationText, TEXT_REVOKED);
                }
                WriteLog(LOG_LEVEL_DEBUG, code, "Verifica Alternativa Certificato fallita reason:%d",
                         check->revocationReason);
            }
        }
        WriteLog(LOG_LEVEL_DEBUG, code, "Verifica Alternativa Certificato Terminata");
    }

    // The first pass's chain and list are freed before the rerun in mode -1, which writes new ones
    // into the same variables; its result replaces code.
    if (crlEnabled == 1 && fallback == 1) {
        FreeRevocationInfo(revocationInfo);
        FreeChain(chain);
        char* fallbackText = nullptr;
        code = CallVerificationEngine(check, X509V_MODE_ENGINE_CHECKS_REVOCATION, &chain, &revocationInfo,
                                      &crlEnabled, &fallbackText);
    }

    // The list is read only when the engine checked revocation itself: in the fallback pass, or
    // when no revocation engine is enabled.
    if (crlEnabled == 1 && OPENSSL_sk_num(revocationInfo) > 0 && (fallback == 1 || alternative == 0)) {
        if (auto* entry = static_cast<RevocationInfoEntry*>(OPENSSL_sk_value(revocationInfo, 0))) {
            check->revocationReason = entry->reason;
            // On a certificate that passed, a revocation reason becomes only the 22910-plus-reason
            // warning.
            if (code == 0 && entry->reason > -1) check->warningCode = REVOKED_AFTER_USE + entry->reason;
            check->revocationTime = entry->revocationTime;
            check->thisUpdate = entry->thisUpdate;
            check->nextUpdate = entry->nextUpdate;
            // The engine's text need not be terminated within its field.
            Utf8ToAnsi(entry->text, static_cast<int>(sizeof entry->text), check->revocationText,
                       static_cast<int>(sizeof check->revocationText));
            // The CRL moves into the record, which frees any CRL it held. Nulling it in the entry
            // keeps FreeRevocationInfo from freeing it.
            if (entry->crl) {
                X509_CRL_free(check->crl);
                check->crl = entry->crl;
                entry->crl = nullptr;
            }
        }
    }

    // The engine did not check revocation, so the warning and the error table's text override
    // whatever was set above.
    if (crlEnabled == 0) {
        check->warningCode = REVOCATION_NOT_CHECKED;
        CopyText(check->revocationText, GetErrorText(REVOCATION_NOT_CHECKED));
    }

    // A nonempty chain replaces the record's chain; an empty one is freed below with the list.
    if (sk_X509_num(chain) > 0) {
        if (check->chain) sk_X509_pop_free(check->chain, X509_free);
        check->chain = chain;
        chain = nullptr;
    }
    FreeChain(chain);
    FreeRevocationInfo(revocationInfo);
    return code;
}
