/*
 * Prints an X509_NAME through an OpenSSL memory BIO. X509NameToText prints with a given flag word
 * and copies the UTF-8 result only when the whole text fits. The three wrappers each fix one flag
 * word and then convert the same buffer in place to the system code page.
 */
#include "engines/common/NamePrinting.h"

#include "engines/common/TextUtil.h"

#include <openssl/bio.h>

#include <cstring>

// The flag words are what stored names were printed with; a changed header must not change them.
static_assert(NAME_FLAGS_SPACED == 0x82031B);
static_assert(NAME_FLAGS_DN == 0x1120313);
static_assert(NAME_FLAGS_DN_COMPACT == 0x1110313);

char* X509NameToText(const X509_NAME* name, char* buffer, int size, unsigned long flags)
{
    if (buffer == nullptr || size <= 0)
        return buffer;
    // The buffer is emptied first, so each early return leaves the empty text, and so does a print
    // that fails or does not fit.
    buffer[0] = '\0';
    if (name == nullptr)
        return buffer;

    BIO* text = BIO_new(BIO_s_mem());
    if (text == nullptr)
        return buffer;
    if (X509_NAME_print_ex(text, name, 0, flags) >= 0) {
        char* data = nullptr;
        long length = BIO_get_mem_data(text, &data);
        // Keeping length below size leaves one byte for the terminator: with size 16, a 15-byte
        // text is copied and a 16-byte one leaves the buffer empty.
        if (data != nullptr && length >= 0 && length < size) {
            std::memcpy(buffer, data, static_cast<size_t>(length));
            buffer[length] = '\0';
        }
    }
    BIO_free(text);
    return buffer;
}

char* X509NameToTextSpaced(const X509_NAME* name, char* buffer, int size)
{
    X509NameToText(name, buffer, size, NAME_FLAGS_SPACED);
    return Utf8ToAnsi(buffer, -1, buffer, size);
}

char* X509NameToDN(const X509_NAME* name, char* buffer, int size)
{
    X509NameToText(name, buffer, size, NAME_FLAGS_DN);
    return Utf8ToAnsi(buffer, -1, buffer, size);
}

char* X509NameToDNCompact(const X509_NAME* name, char* buffer, int size)
{
    X509NameToText(name, buffer, size, NAME_FLAGS_DN_COMPACT);
    return Utf8ToAnsi(buffer, -1, buffer, size);
}
