/*
 * Reads and writes vCard address books. ParseVCards unfolds the text into logical lines, groups
 * them between BEGIN and END markers into Contacts, and keeps each card's exact source text;
 * properties it does not handle stay in otherLines. Text outside a card, incomplete cards and
 * contacts over the limit go into book.unread, with a message for each in book.skipped.
 * FormatVCards writes a contact's source unchanged when it has one, and otherwise rebuilds the
 * card as vCard 3.0 with folded lines. SaveVCardFile appends unread text to a side file before it
 * replaces the book.
 */
#include "engines/addressbook/VCardStore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/AtomicFile.h"

namespace pab {
namespace {

// The first physical line of a property holds up to 75 octets; each continuation holds 74 after
// its leading blank, so no line goes past 75.
constexpr size_t FOLD_AT = 75;  // octets per written line, as vCard asks

// One property as read: continuation lines joined, with the place it came from.
struct LogicalLine {
  size_t start = 0;  // offset of its first character
  size_t end = 0;    // offset after the newline of its last physical line
  // The 1-based physical line where the property begins, used in messages.
  int number = 0;
  std::string text;
};

// Handles both "\n" and "\r\n" endings and a last line with no newline. "NOTE:ab\r\n c\r\n" gives
// one line "NOTE:abc" with start 0 and end 13. A continuation loses exactly one leading blank, and
// a blank-started first line starts a line of its own.
std::vector<LogicalLine> SplitLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    size_t newline = text.find('\n', at);
    size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view content = text.substr(at, (newline == std::string_view::npos ? text.size() : newline) - at);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    ++number;
    // A line that starts with a blank continues the one before it.
    if (!lines.empty() && !content.empty() && (content[0] == ' ' || content[0] == '\t')) {
      lines.back().text.append(content.substr(1));
      lines.back().end = next;
    } else {
      lines.push_back(LogicalLine{at, next, number, std::string(content)});
    }
    at = next;
  }
  return lines;
}

bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Case and surrounding blanks are ignored, so " begin:vcard" matches; a blank line never does.
bool Is(const std::string& line, const char* marker) {
  size_t first = line.find_first_not_of(" \t");
  size_t last = line.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  std::string trimmed = line.substr(first, last - first + 1);
  return strcasecmp(trimmed.c_str(), marker) == 0;
}

struct Property {
  std::string name;                                         // upper case, without its group
  std::vector<std::pair<std::string, std::string>> params;  // a bare parameter has an empty key
  std::string value;
};

// Splits at the separator outside double quotes; false when there is none.
size_t FindUnquoted(const std::string& text, char separator, size_t from = 0) {
  bool quoted = false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"')
      quoted = !quoted;
    else if (text[i] == separator && !quoted)
      return i;
  }
  return std::string::npos;
}

// The value is all the text after the first unquoted colon, so colons inside it stay.
// "item1.EMAIL;TYPE=INTERNET:a@b" gives name EMAIL, the parameter ("TYPE","INTERNET") and value
// "a@b". The result is false when there is no colon or the name is empty.
bool SplitProperty(const std::string& line, Property* property) {
  size_t colon = FindUnquoted(line, ':');
  if (colon == std::string::npos) return false;
  property->value = line.substr(colon + 1);
  std::string head = line.substr(0, colon);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t semicolon = FindUnquoted(head, ';', at);
    parts.push_back(head.substr(at, semicolon == std::string::npos ? std::string::npos : semicolon - at));
    if (semicolon == std::string::npos) break;
    at = semicolon + 1;
  }
  std::string name = parts[0];
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (name.empty()) return false;
  property->name = name;
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t equals = parts[i].find('=');
    if (equals == std::string::npos)
      property->params.emplace_back("", parts[i]);
    else
      property->params.emplace_back(parts[i].substr(0, equals), parts[i].substr(equals + 1));
  }
  return true;
}

// A bare parameter counts for any key, so "KEY;PGP:..." matches TYPE=PGP as "KEY;TYPE=PGP:..."
// would. Quotes are removed before splitting at commas.
bool HasParam(const Property& property, const char* key, const char* value) {
  for (const auto& [k, v] : property.params) {
    if (!k.empty() && strcasecmp(k.c_str(), key) != 0) continue;
    // TYPE=a,b and quoted values list several values.
    std::string values = v;
    std::erase(values, '"');
    for (size_t at = 0;;) {
      size_t comma = values.find(',', at);
      std::string one = values.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (strcasecmp(one.c_str(), value) == 0) return true;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return false;
}

// A backslash before n or N gives a line feed, and before any other character gives that
// character; a trailing lone backslash stays.
std::string Unescape(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      text.push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else {
      text.push_back(value[i]);
    }
  }
  return text;
}

// Carriage returns are dropped, and colons are not escaped.
std::string Escape(const std::string& text) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        break;
      case ',':
        value += "\\,";
        break;
      case ';':
        value += "\\;";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

// The components of a structured value, split at the separators that are not escaped.
std::vector<std::string> Components(const std::string& value) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      parts.back().append(value, i, 2);
      ++i;
    } else if (value[i] == ';') {
      parts.emplace_back();
    } else {
      parts.back().push_back(value[i]);
    }
  }
  for (std::string& part : parts) part = Unescape(part);
  return parts;
}

// Blanks are removed first, since folded base64 keeps any blanks past the one that unfolding
// drops. The output is sized to an upper bound and then cut to the bytes decoded. Empty input
// counts as a failure.
bool DecodeBase64(std::string_view text, std::string* bytes) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
  if (clean.empty()) return false;
  bytes->assign(clean.size() / 4 * 3 + 3, '\0');
  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  if (!context) return false;
  EVP_DecodeInit(context);
  int written = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(bytes->data());
  bool ok = EVP_DecodeUpdate(context, out, &written, reinterpret_cast<const unsigned char*>(clean.data()),
                             static_cast<int>(clean.size())) >= 0 &&
            EVP_DecodeFinal(context, out + written, &last) == 1;
  EVP_ENCODE_CTX_free(context);
  if (!ok) return false;
  bytes->resize(static_cast<size_t>(written + last));
  return true;
}

std::string EncodeBase64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes, plus a zero: 5 bytes give 8
  // characters in a 9-byte buffer, and the resize drops the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length > 0 ? length : 0));
  return text;
}

// The DER of a KEY value: base64 in vCard 2.1 and 3.0, a data URI in 4.0. Empty with *why when
// it holds no certificate.
std::string KeyCertificate(const Property& key, std::string* why) {
  std::string_view value = key.value;
  std::string bytes;
  if (value.size() >= 5 && strncasecmp(value.data(), "data:", 5) == 0) {
    size_t comma = value.find(',');
    if (comma == std::string_view::npos || value.substr(0, comma).find(";base64") == std::string_view::npos) {
      *why = "certificato in un formato non gestito";
      return {};
    }
    value.remove_prefix(comma + 1);
  } else if (HasParam(key, "VALUE", "uri")) {
    *why = "il certificato e' un riferimento esterno, non incluso";
    return {};
  } else if (HasParam(key, "TYPE", "PGP") || HasParam(key, "TYPE", "GPG")) {
    *why = "chiave PGP, non un certificato X.509";
    return {};
  }
  if (!DecodeBase64(value, &bytes)) {
    *why = "certificato non leggibile (base64 errato)";
    return {};
  }
  // The decoded bytes must be exactly one DER certificate, with no trailing bytes.
  if (!IsCertificateDer(bytes)) {
    *why = "il valore non e' un certificato X.509";
    return {};
  }
  return bytes;
}

// A line that cannot be used is kept verbatim, unfolded, in otherLines so it is written back. Its
// problem is held with its line number until the card is complete. For UID, FN and N the last
// occurrence wins, and an empty EMAIL is dropped.
void AddProperty(Contact* contact, const LogicalLine& line, std::vector<std::pair<int, std::string>>* problems) {
  Property property;
  if (!SplitProperty(line.text, &property)) {
    contact->otherLines.push_back(line.text);
    problems->emplace_back(line.number, "riga non valida");
    return;
  }
  const std::string& name = property.name;
  if (name == "VERSION") return;  // written anew for a changed contact
  if (name == "UID") {
    contact->uid = Unescape(property.value);
  } else if (name == "FN") {
    contact->displayName = Unescape(property.value);
  } else if (name == "N") {
    contact->name = Components(property.value);
  } else if (name == "EMAIL") {
    std::string email = Unescape(property.value);
    if (!email.empty()) contact->emails.push_back(email);
  } else if (name == "KEY") {
    std::string why;
    std::string der = KeyCertificate(property, &why);
    if (der.empty()) {
      contact->otherLines.push_back(line.text);
      problems->emplace_back(line.number, why);
    } else {
      contact->certificates.push_back(std::move(der));
    }
  } else {
    contact->otherLines.push_back(line.text);
  }
}

std::string Message(int line, const std::string& text) { return "riga " + std::to_string(line) + ": " + text; }

// Ends text kept as read with a line end. A last line that ends in a lone carriage return only
// lacks its line feed: another "\r\n" would give it a second carriage return, and "END:VCARD\r"
// would no longer end its card when read back.
void EndLine(std::string* text) {
  if (text->empty() || text->back() == '\n') return;
  *text += text->back() == '\r' ? "\n" : "\r\n";
}

// The loop backs off over UTF-8 continuation bytes (10xxxxxx). If the whole chunk is such bytes,
// it takes the full room instead. A 160-octet ASCII line becomes 75, 74 and 11 octets. An empty
// line still writes one "\r\n".
void Fold(std::string* out, const std::string& line) {
  size_t at = 0;
  size_t room = FOLD_AT;
  do {
    size_t take = std::min(room, line.size() - at);
    // Never between the bytes of one UTF-8 character.
    while (take > 0 && at + take < line.size() && (static_cast<unsigned char>(line[at + take]) & 0xC0) == 0x80) --take;
    if (take == 0) take = std::min(room, line.size() - at);
    if (at > 0) out->push_back(' ');
    out->append(line, at, take);
    out->append("\r\n");
    at += take;
    room = FOLD_AT - 1;
  } while (at < line.size());
}

// Used only for contacts with no source text. N is padded to five components, so an empty name
// writes "N:;;;;". Certificates are written as base64 KEY lines of type X509, in the contact's
// order.
std::string FormatContact(const Contact& contact) {
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  if (!contact.uid.empty()) Fold(&card, "UID:" + Escape(contact.uid));
  Fold(&card, "FN:" + Escape(contact.displayName));
  std::vector<std::string> name = contact.name;
  name.resize(std::max<size_t>(name.size(), 5));
  std::string n = "N:";
  for (size_t i = 0; i < name.size(); ++i) n += (i ? ";" : "") + Escape(name[i]);
  Fold(&card, n);
  for (const std::string& email : contact.emails) Fold(&card, "EMAIL;TYPE=INTERNET:" + Escape(email));
  for (const std::string& der : contact.certificates) Fold(&card, "KEY;ENCODING=b;TYPE=X509:" + EncodeBase64(der));
  for (const std::string& line : contact.otherLines) {
    // A line that begins with a blank would be read back as part of the property before it;
    // as the continuation of an empty line it comes back on its own, as it was read.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // The empty line read back starts a logical line, and the blank-led physical line that
      // follows continues it. Unfolding drops the added blank and restores the line with its own
      // leading blank.
      card += "\r\n";
      Fold(&card, " " + line);
    } else {
      Fold(&card, line);
    }
  }
  card += "END:VCARD\r\n";
  return card;
}

}  // namespace

// FN comes first; otherwise N's given name (component 1) and family name (component 0), so
// "Rossi;Mario" gives "Mario Rossi"; then the first e-mail address, or an empty string.
std::string ContactDisplayName(const Contact& contact) {
  if (!contact.displayName.empty()) return contact.displayName;
  std::string name;
  for (size_t i : {size_t{1}, size_t{0}})
    if (i < contact.name.size() && !contact.name[i].empty()) name += (name.empty() ? "" : " ") + contact.name[i];
  if (!name.empty()) return name;
  return contact.emails.empty() ? std::string() : contact.emails.front();
}

bool IsCertificateDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate make the result false.
  bool whole = cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(cert);
  return whole;
}

VCardBook ParseVCards(std::string_view text) {
  VCardBook book;
  // Dropped before splitting, so every line offset and every slice of text below refers to the
  // same shortened text.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<LogicalLine> lines = SplitLines(text);
  bool inCard = false;
  size_t cardStart = 0;
  int cardLine = 0;
  Contact contact;
  std::vector<std::pair<int, std::string>> problems;

  // Each piece is followed by a line end, so the next piece appended to unread starts on a line of
  // its own.
  auto keepUnread = [&](size_t from, size_t to) {
    book.unread.append(text.substr(from, to - from));
    EndLine(&book.unread);
  };
  auto startCard = [&](const LogicalLine& line) {
    inCard = true;
    cardStart = line.start;
    cardLine = line.number;
    contact = Contact{};
    problems.clear();
  };
  auto dropCard = [&](size_t upTo) {
    keepUnread(cardStart, upTo);
    book.skipped.push_back(Message(cardLine, "contatto incompleto (manca END:VCARD), non letto"));
    inCard = false;
  };

  for (const LogicalLine& line : lines) {
    if (!inCard) {
      if (IsBlank(line.text)) continue;
      if (!Is(line.text, "BEGIN:VCARD")) {
        keepUnread(line.start, line.end);
        book.skipped.push_back(Message(line.number, "testo fuori da un contatto, ignorato"));
        continue;
      }
      // Once the limit is reached, everything from this BEGIN to the end of the text goes to
      // unread and parsing stops.
      if (book.contacts.size() >= VCARD_CONTACTS_MAX) {
        keepUnread(line.start, text.size());
        book.skipped.push_back(Message(line.number, "troppi contatti, i successivi non sono stati letti"));
        break;
      }
      startCard(line);
      continue;
    }
    // A BEGIN inside an open card drops that card, from its BEGIN up to this line, into unread and
    // starts a new one.
    if (Is(line.text, "BEGIN:VCARD")) {
      dropCard(line.start);
      startCard(line);
      continue;
    }
    if (Is(line.text, "END:VCARD")) {
      // The source runs from the card's first byte through the END line's newline, so an unchanged
      // contact is written back byte for byte.
      contact.source = std::string(text.substr(cardStart, line.end - cardStart));
      EndLine(&contact.source);
      contact.line = cardLine;
      // Problems are reported only now, with the display name, because FN may come after the line
      // that caused them.
      for (const auto& [number, why] : problems)
        book.skipped.push_back(Message(number, why + " (contatto \"" + ContactDisplayName(contact) + "\")"));
      book.contacts.push_back(std::move(contact));
      inCard = false;
      continue;
    }
    if (IsBlank(line.text)) continue;
    AddProperty(&contact, line, &problems);
  }
  // A card still open at the end of the text goes, whole, to unread.
  if (inCard) dropCard(text.size());
  return book;
}

std::string FormatVCards(const VCardBook& book) {
  std::string text;
  // book.unread is not written here; only SaveVCardFile keeps it, in the side file.
  for (const Contact& contact : book.contacts) text += contact.source.empty() ? FormatContact(contact) : contact.source;
  return text;
}

std::string UnreadFilePath(const std::string& bookPath) { return bookPath + ".nonletto"; }

// *book is reset first, so it stays empty unless the result is LOADED. MISSING leaves *why unset.
// The size is checked again after reading in case the file grew.
BookRead LoadVCardFile(const std::string& path, VCardBook* book, std::string* why) {
  *book = VCardBook{};
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return BookRead::MISSING;
    if (why) *why = "file non accessibile";
    return BookRead::UNREADABLE;
  }
  if (!S_ISREG(info.st_mode)) {
    if (why) *why = "non e' un file";
    return BookRead::UNREADABLE;
  }
  if (static_cast<size_t>(info.st_size) > VCARD_FILE_MAX) {
    if (why) *why = "file troppo grande";
    return BookRead::UNREADABLE;
  }
  std::string text;
  if (!platform::ReadWholeFile(path, &text) || text.size() > VCARD_FILE_MAX) {
    if (why) *why = "file non leggibile";
    return BookRead::UNREADABLE;
  }
  *book = ParseVCards(text);
  return BookRead::LOADED;
}

bool SaveVCardFile(const std::string& path, const VCardBook& book) {
  size_t slash = path.rfind('/');
  // Parent directories are created first; a path with no slash, or only a leading one, creates
  // none.
  if (slash != std::string::npos && slash > 0 && !platform::MakeDirectories(path.substr(0, slash))) return false;
  if (!book.unread.empty()) {
    const std::string aside = UnreadFilePath(path);
    std::string kept;
    platform::ReadWholeFile(aside, &kept);
    // Unread text is appended only when the side file does not already end with it, so saving the
    // same book twice does not duplicate it. If the side file cannot be read, kept stays empty and
    // the text is written fresh.
    const bool there = kept.size() >= book.unread.size() &&
                       kept.compare(kept.size() - book.unread.size(), book.unread.size(), book.unread) == 0;
    // Kept first: the book is only replaced once nothing of the old one can be lost.
    if (!there && !platform::WriteFileAtomically(aside, kept + book.unread, platform::FileAccess::PRIVATE))
      return false;
  }
  return platform::WriteFileAtomically(path, FormatVCards(book));
}

std::string NewContactUid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // These two bytes set the version-4 and variant bits of a random UUID. On a random-source
  // failure the result is an empty string.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // "urn:uuid:" plus 36 characters and the zero fill 46 of the 64 bytes.
  char text[64];
  snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace pab
