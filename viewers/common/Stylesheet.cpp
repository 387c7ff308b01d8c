/*
 * Runs the stylesheet check. The XML file is read with a 64 MiB cap, and the href of the first
 * top-level xml-stylesheet instruction is taken. The stylesheet and href + ".p7m" are then
 * downloaded, and the client opens the signed copy, whose content must equal the stylesheet byte
 * for byte. The connection never follows redirects by itself: DownloadDocument follows at most
 * one, checking the new address the same way as the first.
 */
#include "viewers/common/Stylesheet.h"

#include <QUrl>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "clientkit/core/QVWrapperClient.h"
#include "engines/common/SslConnection.h"
#include "viewers/common/PrivateFiles.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {

namespace {

inline constexpr qsizetype MAX_XML_BYTES = qsizetype(64) << 20;

bool AddressAllowed(const QString& address, RedirectRule rule)
{
    const QUrl url(address, QUrl::StrictMode);
    // A relative href such as "style.xsl" has no host and is refused, so FetchXmlStylesheet
    // returns BAD_ADDRESS for it.
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    // HTTPS is accepted only under RedirectRule::NONE. Under ONE_HTTP_ONLY, both the first address
    // and the redirected one must be plain HTTP.
    return scheme == u"http" || (scheme == u"https" && rule == RedirectRule::NONE);
}

struct Answer {
    long status = 0;
    std::string location;
};

bool Get(const QString& address, const DownloadLimits& limits, bool extraHeaders, Answer& answer, QByteArray& body)
{
    CSslConnection connection(address.toUtf8().constData(), 0);
    // Redirects are left to DownloadDocument, so that every hop passes AddressAllowed.
    connection.SetFollowRedirects(false);
    connection.SetTimeout(limits.idleMilliseconds);
    connection.SetOverallTimeout(limits.totalMilliseconds);
    // One byte over the limit is let through, so that a body of exactly maxBytes fits and a longer
    // one is seen as oversized by the check in the loop.
    connection.SetReplyLimit(size_t(limits.maxBytes) + 1);
    const char* headers = extraHeaders ? "Accept: text/*\r\nUser-Agent: MFC_Tear_Sample\r\n" : nullptr;
    if (!connection.Open() || !connection.SendRequest(headers, -1, nullptr, 0, nullptr)) return false;
    answer.status = connection.StatusCode();
    answer.location = connection.ResponseHeader("Location");
    body.clear();
    char buffer[16384];
    for (;;) {
        size_t size = sizeof buffer;
        const size_t n = connection.ReadAll(buffer, &size);
        if (n == 0) break;
        body.append(buffer, qsizetype(n));
        // An oversized body fails the download at once, even in the middle of the read.
        if (body.size() > limits.maxBytes) return false;
    }
    connection.Close();
    return true;
}

bool IsFollowedRedirect(long status)
{
    // 307 and 308 are not followed: DownloadDocument answers them with ANSWER_REFUSED.
    return status == 301 || status == 302 || status == 303;
}

}  // namespace

int FindStylesheetHref(const QByteArray& xml, QString& href)
{
    // NONET keeps the parser from fetching anything over the network; NOERROR and NOWARNING keep
    // libxml from printing diagnostics.
    xmlDocPtr doc = xmlReadMemory(xml.constData(), int(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return STYLESHEET_NOT_SEARCHABLE;
    // Only the document's top-level children are scanned, and the loop stops at the first
    // xml-stylesheet instruction whether or not it has an href.
    for (xmlNodePtr node = doc->children; node != nullptr; node = node->next) {
        if (node->type != XML_PI_NODE || xmlStrcmp(node->name, BAD_CAST "xml-stylesheet") != 0) continue;
        const QString text = QString::fromUtf8(reinterpret_cast<const char*>(node->content));
        // Only a double-quoted href is found. With content 'type="text/xsl" href="a.xsl"', from
        // lands just past the quote and href becomes "a.xsl"; a missing closing quote takes the
        // rest of the text.
        const qsizetype start = text.indexOf(QStringLiteral("href=\""));
        if (start >= 0) {
            const qsizetype from = start + 6;
            const qsizetype end = text.indexOf(u'"', from);
            href = end < 0 ? text.mid(from) : text.mid(from, end - from);
        }
        break;
    }
    xmlFreeDoc(doc);
    return 0;
}

int DownloadDocument(const QString& address, RedirectRule rule, QByteArray& body, const DownloadLimits& limits)
{
    if (!AddressAllowed(address, rule)) return BAD_ADDRESS;
    Answer answer;
    if (!Get(address, limits, false, answer, body)) return DOWNLOAD_FAILED;
    if (answer.status == 401) return ANSWER_REFUSED;
    if (answer.status >= 300 && answer.status < 400) {
        if (rule == RedirectRule::NONE || !IsFollowedRedirect(answer.status) || answer.location.empty())
            return ANSWER_REFUSED;
        const QString next = QString::fromStdString(answer.location);
        if (!AddressAllowed(next, rule)) return BAD_ADDRESS;
        // The same answer and body are reused. A second redirection cannot be followed, because
        // anything but exactly 200 is refused on the next line.
        if (!Get(next, limits, true, answer, body)) return DOWNLOAD_FAILED;
        if (answer.status != 200) return ANSWER_REFUSED;
    }
    // Any other answer is not the document: an error page must not pass for the stylesheet.
    if (answer.status < 200 || answer.status > 299) return DOWNLOAD_FAILED;
    return 0;
}

int FetchXmlStylesheet(clientkit::CQVWrapperClient& client, const QString& path, RedirectRule rule)
{
    QByteArray xml;
    // A file over the cap keeps NOT_CONVERTED; any other read failure becomes
    // STYLESHEET_NOT_SEARCHABLE.
    if (const int read = ReadWholeFile(path, MAX_XML_BYTES, xml)) return read == NOT_CONVERTED ? NOT_CONVERTED : STYLESHEET_NOT_SEARCHABLE;
    QString href;
    if (const int found = FindStylesheetHref(xml, href)) return found;
    // href starts empty here, so a document without a double-quoted href ends as NO_STYLESHEET.
    if (href.isEmpty()) return NO_STYLESHEET;
    QByteArray stylesheet, signedCopy;
    if (const int got = DownloadDocument(href, rule, stylesheet)) return got;
    if (const int got = DownloadDocument(href + QStringLiteral(".p7m"), rule, signedCopy)) return got;
    QByteArray content;
    QString report;
    const int opened = client.P7OpenBuffer(signedCopy, content, report);
    // Whether the opened envelope's content can be used is decided by IsContentUsable on the open
    // code.
    if (!clientkit::IsContentUsable(opened)) return SIGNED_STYLESHEET_UNREADABLE;
    return content == stylesheet ? 0 : STYLESHEET_DIFFERS;
}

}  // namespace viewers
