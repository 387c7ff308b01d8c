#pragma once
// What one message of the session bus can carry. The protocol allows an array of 64 MiB and a
// message of 128 MiB (a session bus is configured to allow both); the bus library ends the
// process that tries to send more, so the service measures a reply before it sends it and the
// clients measure a buffer, and what may come back for it, before they call.
//
// A reply is held smaller still: a client's bus library stops reading while the messages it
// received and has not released pass 63 MiB, and this Qt starts it again only from the
// connection's own thread, so a client that took in a larger reply would hear nothing more.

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
// The arguments of one reply, all together.
inline constexpr int64_t MAX_REPLY_BYTES = (int64_t(63) << 20) - MESSAGE_OVERHEAD;
// What a creation adds to its content: certificates, attributes, signatures, recipients, a time
// stamp; far more than any envelope holds.
inline constexpr int64_t CREATION_GROWTH = int64_t(1) << 20;
// The creation's output formats that change the size (the others are DER or refused for buffers).
inline constexpr int FORMAT_BASE64 = 2;

// Whether a reply of these arguments can be sent and taken in.
inline bool FitsOneReply(const QVariantList& arguments) {
  int64_t total = 0;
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
  return total <= MAX_REPLY_BYTES;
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
         CreationOutputBound(contentBytes, optionBytes, format) <= MAX_REPLY_BYTES;
}

// Whether an opening call of these sizes can be sent and its output, the content of the
// envelope, can come back; the content is mostly smaller than the envelope, and content that
// inflates past the limit is the service's to refuse.
inline bool OpeningFitsTheBus(int64_t inputBytes, int64_t contentBytes) {
  return inputBytes <= MAX_REPLY_BYTES && contentBytes <= MAX_ARRAY_BYTES &&
         inputBytes + contentBytes + MESSAGE_OVERHEAD <= MAX_MESSAGE_BYTES;
}

}  // namespace wrapperbus
