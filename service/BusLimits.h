#pragma once
// What one message of the session bus can carry. The protocol allows an array of 64 MiB and a
// message of 128 MiB (a session bus is configured to allow both); the bus library ends the
// process that tries to send more, so the service measures a reply before it sends it and the
// clients measure a buffer, and what may come back for it, before they call.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstdint>

namespace wrapperbus {

inline constexpr int64_t MAX_ARRAY_BYTES = int64_t(64) << 20;
inline constexpr int64_t MAX_MESSAGE_BYTES = int64_t(128) << 20;
// Header, names, signature and alignment of a message besides its arguments, with room to spare.
inline constexpr int64_t MESSAGE_OVERHEAD = int64_t(64) << 10;
// What a creation adds to its content: certificates, attributes, signatures, recipients, a time
// stamp; far more than any envelope holds.
inline constexpr int64_t CREATION_GROWTH = int64_t(1) << 20;
// The creation's output formats that change the size (the others are DER or refused for buffers).
inline constexpr int FORMAT_BASE64 = 2;

// Whether a message of these arguments can be sent: every byte array within the array limit,
// all of them with the header within the message limit.
inline bool FitsOneMessage(const QVariantList& arguments) {
  int64_t total = MESSAGE_OVERHEAD;
  for (const QVariant& value : arguments) {
    int64_t bytes = 8;
    if (value.typeId() == QMetaType::QByteArray) {
      bytes += value.toByteArray().size();
      if (value.toByteArray().size() > MAX_ARRAY_BYTES) return false;
    } else if (value.typeId() == QMetaType::QString) {
      // UTF-8 takes at most three bytes for a UTF-16 unit; a long text is measured.
      const QString text = value.toString();
      bytes += text.size() < (int64_t(1) << 20) ? text.size() * int64_t(3) : text.toUtf8().size();
    }
    total += bytes;
  }
  return total <= MAX_MESSAGE_BYTES;
}

// The largest output a creation of contentBytes (with optionBytes of options) can give back in
// format.
inline int64_t CreationOutputBound(int64_t contentBytes, int64_t optionBytes, int format) {
  const int64_t der = contentBytes + optionBytes + CREATION_GROWTH;
  return format == FORMAT_BASE64 ? (der + 2) / 3 * 4 : der;
}

// Whether a creation call of these sizes can be sent and its output can come back.
inline bool CreationFitsTheBus(int64_t contentBytes, int64_t optionBytes, int format) {
  return contentBytes <= MAX_ARRAY_BYTES && optionBytes <= MAX_ARRAY_BYTES &&
         contentBytes + optionBytes + MESSAGE_OVERHEAD <= MAX_MESSAGE_BYTES &&
         CreationOutputBound(contentBytes, optionBytes, format) <= MAX_ARRAY_BYTES;
}

// Whether an opening call of these sizes can be sent. Its output, the content of the envelope,
// is mostly smaller than the envelope; content that inflates past the limit is the service's to
// refuse.
inline bool OpeningFitsTheBus(int64_t inputBytes, int64_t contentBytes) {
  return inputBytes <= MAX_ARRAY_BYTES && contentBytes <= MAX_ARRAY_BYTES &&
         inputBytes + contentBytes + MESSAGE_OVERHEAD <= MAX_MESSAGE_BYTES;
}

}  // namespace wrapperbus
