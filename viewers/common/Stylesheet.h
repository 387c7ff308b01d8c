// The stylesheet check of documents to be signed: the document names its stylesheet, the
// stylesheet and its signed copy (address + ".p7m") are downloaded, and the signed copy's
// content must be the stylesheet byte for byte.
#pragma once

#include <QByteArray>
#include <QString>

namespace clientkit {
class CQVWrapperClient;
}

namespace viewers {

// href of the document's xml-stylesheet instruction; 0 also when there is none (href then left
// as it was), STYLESHEET_NOT_SEARCHABLE when the document does not parse.
int FindStylesheetHref(const QByteArray& xml, QString& href);

enum class RedirectRule {
    NONE,          // a redirection is refused
    ONE_HTTP_ONLY  // one 301/302/303 to a plain HTTP address is followed; only HTTP addresses
};

struct DownloadLimits {
    qsizetype maxBytes = qsizetype(16) << 20;
    int idleMilliseconds = 15000;
    int totalMilliseconds = 60000;
};

// 0 with the body of a 2xx answer; BAD_ADDRESS, ANSWER_REFUSED (401 or a redirection not
// followed), DOWNLOAD_FAILED (transport failure, another status, a body over the limit).
int DownloadDocument(const QString& address, RedirectRule rule, QByteArray& body, const DownloadLimits& limits = {});

// The whole check on the XML file at path.
int FetchXmlStylesheet(clientkit::CQVWrapperClient& client, const QString& path, RedirectRule rule);

}  // namespace viewers
