// A token's information as the verification report shows it.
#include "engines/common/Asn1Time.h"
#include "engines/common/HexCodec.h"
#include "engines/common/IntegerText.h"
#include "engines/common/TimeStampClient.h"

#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Appends text to the terminated text in buffer, never beyond size - 1 characters.
void Append(char* buffer, int size, const char* text)
{
    // Append expects buffer to already hold a terminated text shorter than size, and room is what
    // is left before the last byte, which is kept for the terminator. For example, with size 10
    // and 7 characters used, room is 2, so appending "abc" copies "ab" and writes the terminator
    // at index 9.
    size_t used = std::strlen(buffer);
    size_t room = static_cast<size_t>(size) - 1 - used;
    size_t length = std::strlen(text);
    if (length > room)
        length = room;
    std::memcpy(buffer + used, text, length);
    buffer[used + length] = '\0';
}

// The element is built as <name label="label">content</name> with label and content inserted as
// they are; Append cuts it mid-element when the buffer fills.
void AppendElement(char* buffer, int size, const char* name, const char* label, const char* content)
{
    std::string element = std::string("<") + name + " label=\"" + label + "\">" + content + "</" + name + ">";
    Append(buffer, size, element.c_str());
}

}  // namespace

// The text is returned as a string so that the caller can pass its c_str() within a single full
// expression.
static std::string SerialText(const ASN1_INTEGER* serial)
{
    std::string text;
    PrintAsn1Integer(serial, text);
    return text;
}

// Each of the three fields gives either its number with its unit or its "non specificati" text,
// and the millis and micros texts bring their own leading commas. A null accuracy gives all three
// unknown texts.
int AccuracyToText(char* buffer, int size, const TS_ACCURACY* accuracy)
{
    if (buffer == nullptr || size <= 0)
        return 1;
    buffer[0] = '\0';
    struct Part {
        const ASN1_INTEGER* value;
        const char* known;
        const char* unknown;
    };
    const Part parts[] = {
        {accuracy ? TS_ACCURACY_get_seconds(accuracy) : nullptr, "%ld secondi", "secondi non specificati"},
        {accuracy ? TS_ACCURACY_get_millis(accuracy) : nullptr, ",%ld millesecondi", ",millisecondi non specificati"},
        {accuracy ? TS_ACCURACY_get_micros(accuracy) : nullptr, ",%ld microsecondi", ",microsecondi non specificati"},
    };
    // 64 characters hold any one part, so only Append at size - 1 ever cuts the result.
    for (const Part& part : parts) {
        char text[64];
        if (part.value != nullptr)
            std::snprintf(text, sizeof text, part.known, ASN1_INTEGER_get(part.value));
        else
            std::snprintf(text, sizeof text, "%s", part.unknown);
        Append(buffer, size, text);
    }
    return 1;
}

int TsInfoToXml(char* buffer, int size, TS_TST_INFO* info)
{
    // With no room nothing is written, but the result still tells whether info was given.
    if (buffer == nullptr || size <= 0)
        return info != nullptr ? 1 : 0;
    buffer[0] = '\0';
    if (info == nullptr)
        return 0;

    char work[1024];
    std::snprintf(work, sizeof work, "%ld", TS_TST_INFO_get_version(info));
    AppendElement(buffer, size, "VERSIONE", "Versione", work);

    work[0] = '\0';
    // With 1 as its last argument, OBJ_obj2txt gives the dotted numeric OID; a token without a
    // policy gives an empty element.
    if (const ASN1_OBJECT* policy = TS_TST_INFO_get_policy_id(info))
        OBJ_obj2txt(work, sizeof work, policy, 1);
    AppendElement(buffer, size, "POLICY", "Policy OID", work);

    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
    const X509_ALGOR* algorithm = imprint != nullptr ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
    const ASN1_OBJECT* oid = nullptr;
    if (algorithm != nullptr)
        X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    const int algorithmNid = oid != nullptr ? OBJ_obj2nid(oid) : NID_undef;
    const char* algorithmName = algorithmNid != NID_undef ? OBJ_nid2ln(algorithmNid) : nullptr;
    AppendElement(buffer, size, "ALGORITHM", "Algor.Impronta", algorithmName != nullptr ? algorithmName : "Sconosciuta");

    const ASN1_OCTET_STRING* hashed = imprint != nullptr ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
    std::string hex;
    if (hashed != nullptr) {
        // The hex text is sized at two digits a byte plus one character of room, which is dropped
        // again. For example, a 32-byte imprint resizes to 65 and then to 64.
        hex.resize(2 * static_cast<size_t>(ASN1_STRING_length(hashed)) + 1);
        BinToHex(hex.data(), ASN1_STRING_get0_data(hashed), ASN1_STRING_length(hashed));
        hex.resize(hex.size() - 1);
    }
    AppendElement(buffer, size, "IMPRINT", "Impronta Messaggio", hex.c_str());

    const ASN1_INTEGER* serial = TS_TST_INFO_get_serial(info);
    // SerialText's temporary lives to the end of this full expression, so its c_str() stays valid
    // while AppendElement copies it.
    AppendElement(buffer, size, "SERIAL", "Numero di serie",
                  serial != nullptr ? SerialText(serial).c_str() : "Non specificato");

    FormatAsn1Time(TS_TST_INFO_get_time(info), work, sizeof work);
    AppendElement(buffer, size, "TIME", "Time Stamp", work);

    // work is reused here; the accuracy text is cut to 1024 characters.
    if (const TS_ACCURACY* accuracy = TS_TST_INFO_get_accuracy(info))
        AccuracyToText(work, sizeof work, accuracy);
    else
        std::snprintf(work, sizeof work, "%s", "Non specificata");
    AppendElement(buffer, size, "ACCURACY", "Accuratezza", work);
    return 1;
}
