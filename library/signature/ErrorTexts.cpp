#include "library/signature/ErrorTexts.h"

#include "library/core/LocalisedText.h"
#include "library/signature/ErrorTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int TEXT_BUFFER_SIZE = 256;
constexpr int SHOWN_BUFFER_SIZE = 512;

// The signing service asks for texts from many client threads at once; a buffer per thread keeps
// every returned pointer stable without a lock.
thread_local char textBuffer[TEXT_BUFFER_SIZE];
thread_local char shownBuffer[SHOWN_BUFFER_SIZE];

constexpr const char* GENERIC_TEXT = "Errore";

// The OCSP responder's own certificate is checked like any other; its codes are the plain
// certificate-verification codes moved up by this much.
constexpr int RESPONDER_OFFSET = 2500;
// A time-stamp result reported for a signature is the time-stamp code moved up by this much.
constexpr int SIGNATURE_TIME_STAMP_OFFSET = 1000;

bool IsResponderCode(int code)
{
    return code >= 24500 && code <= 24699;
}

bool IsTimeStampCode(int code)
{
    return code >= 20400 && code < 20500;
}

bool IsSignatureTimeStampCode(int code)
{
    return code >= 21001 && code < 22000;
}

bool IsCertificateRequestCode(int code)
{
    return code >= 2000 && code <= 2100;
}

} // namespace

const char* GetErrorText(int code)
{
    // A responder code shares the override of its certificate-verification code, and the override
    // then stands for the whole text.
    const int keyCode = IsResponderCode(code) ? code - RESPONDER_OFFSET : code;
    char key[24];
    std::snprintf(key, sizeof key, "ERR_%d", keyCode);
    textBuffer[0] = '\0';
    GetLocalisedString(0, "ERRORCODES", key, "", textBuffer, TEXT_BUFFER_SIZE);
    if (textBuffer[0] != '\0')
        return textBuffer;

    if (IsTimeStampCode(code)) {
        const char* suffix = TimeStampErrorSuffix(code);
        std::snprintf(textBuffer, TEXT_BUFFER_SIZE, "Errore marca temporale (%s", suffix ? suffix : ")");
        return textBuffer;
    }
    if (const char* text = BuiltInErrorText(code))
        return text;
    if (IsResponderCode(code)) {
        // The override of the base code was the key looked up above, so only its built-in text is
        // left; taking it directly also keeps the base text out of the buffer being written.
        const char* base = BuiltInErrorText(code - RESPONDER_OFFSET);
        std::snprintf(textBuffer, TEXT_BUFFER_SIZE, "OCSP responder - %s", base ? base : GENERIC_TEXT);
        return textBuffer;
    }
    if (IsCertificateRequestCode(code)) {
        std::snprintf(textBuffer, TEXT_BUFFER_SIZE, "Errore richiesta certificati(%d)", code);
        return textBuffer;
    }
    return GENERIC_TEXT;
}

const char* FormatErrorText(int code)
{
    if (code == 0) {
        shownBuffer[0] = '\0';
    } else if (IsSignatureTimeStampCode(code)) {
        std::snprintf(shownBuffer, SHOWN_BUFFER_SIZE, "Marca Temporale:%s",
                      GetErrorText(code - SIGNATURE_TIME_STAMP_OFFSET));
    } else {
        const char* text = GetErrorText(code);
        // The user is never shown the bare generic word: the number at least lets support look
        // the code up.
        if (std::strcmp(text, GENERIC_TEXT) == 0)
            std::snprintf(shownBuffer, SHOWN_BUFFER_SIZE, "Codice Errore:%d", code);
        else
            std::snprintf(shownBuffer, SHOWN_BUFFER_SIZE, "%s", text);
    }
    return shownBuffer;
}

int CopyErrorText(int code, char* buf, int size)
{
    const char* text = FormatErrorText(code);
    const std::size_t length = std::strlen(text);
    if (buf != nullptr && size > 0) {
        const std::size_t copied = std::min(length, static_cast<std::size_t>(size) - 1);
        std::memcpy(buf, text, copied);
        buf[copied] = '\0';
    }
    return static_cast<int>(length);
}
