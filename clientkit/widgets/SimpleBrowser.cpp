/*
 * SimpleBrowser is a stack of three viewers, a text browser, a PDF view and an image label in a
 * scroll area, and shows a local file in the one its MIME type picks. When none can show the file,
 * a notice naming it appears in the text browser instead. Navigate runs a web browser's sequence
 * of events and sends each one to sink_ as a SimpleBrowserNotify; a nonzero reply to the first one
 * cancels the navigation. SimpleBrowser_Example never cancels. After document complete it may ask
 * whether to open the file in the desktop's program, once the file's kind and type pass
 * MayOpenExternally.
 */
#include "clientkit/widgets/SimpleBrowser.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QPdfDocument>
#include <QPdfView>
#include <QProcess>
#include <QSet>
#include <QScrollArea>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTextBrowser>
#include <QUrl>

#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "platform/GuiThread.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

// A text browser that never fetches: every resource the document names is answered with a
// placeholder. An empty answer would let the document load it itself, local files included.
class OfflineTextBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl&) override
    {
        if (type == QTextDocument::ImageResource) {
            // Built once and shared by every image any document names.
            static const QImage placeholder = [] {
                QImage image(16, 16, QImage::Format_ARGB32);
                image.fill(QColor(0xd0, 0xd0, 0xd0));
                return image;
            }();
            return placeholder;
        }
        if (type == QTextDocument::StyleSheetResource) return QStringLiteral("");
        return QByteArray("");
    }
};

// What the desktop's program may open: documents that are only viewed. Exact names, because
// scripts and many programs' files inherit text/plain or a zip type.
bool IsViewableType(const QString& name)
{
    // Exact names, compared without inheritance.
    static const QSet<QString> viewable = {
        QStringLiteral("application/pdf"),
        QStringLiteral("text/plain"),
        QStringLiteral("text/csv"),
        QStringLiteral("text/rtf"),
        QStringLiteral("application/rtf"),
        QStringLiteral("image/png"),
        QStringLiteral("image/jpeg"),
        QStringLiteral("image/gif"),
        QStringLiteral("image/bmp"),
        QStringLiteral("image/tiff"),
        QStringLiteral("image/webp"),
        QStringLiteral("application/msword"),
        QStringLiteral("application/vnd.ms-excel"),
        QStringLiteral("application/vnd.ms-powerpoint"),
        QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
        QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
        QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"),
        QStringLiteral("application/vnd.oasis.opendocument.text"),
        QStringLiteral("application/vnd.oasis.opendocument.spreadsheet"),
        QStringLiteral("application/vnd.oasis.opendocument.presentation"),
    };
    return viewable.contains(name);
}

QString LocalPath(const QString& url)
{
    const QUrl u(url);
    return u.isLocalFile() ? u.toLocalFile() : url;
}

}  // namespace

SimpleBrowser::SimpleBrowser(QWidget* parent) : QStackedWidget(parent)
{
    text_ = new OfflineTextBrowser(this);
    text_->setOpenLinks(false);
    text_->setOpenExternalLinks(false);
    text_->setReadOnly(true);
    pdf_ = new QPdfDocument(this);
    pdfView_ = new QPdfView(this);
    pdfView_->setDocument(pdf_);
    pdfView_->setPageMode(QPdfView::PageMode::MultiPage);
    pdfView_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    auto* scroll = new QScrollArea(this);
    image_ = new QLabel(scroll);
    scroll->setWidget(image_);
    scroll->setAlignment(Qt::AlignCenter);
    // The order of these widgets sets the stack indices: text 0, PDF 1, images 2, and Load selects
    // the images by index 2.
    addWidget(text_);
    addWidget(pdfView_);
    addWidget(scroll);
}

SimpleBrowser::~SimpleBrowser() = default;

SimpleBrowser_Example* SimpleBrowser::CreateFromControl(QWidget* dialog, int controlId)
{
    // Without a control of that id there is nothing to replace, and the result is null.
    QWidget* place = platform::FindControl(dialog, controlId);
    if (!place) return nullptr;
    auto* browser = new SimpleBrowser_Example(place->parentWidget());
    browser->setGeometry(place->geometry());
    // The browser takes the placeholder's parent, geometry and control id before the placeholder
    // is deleted, so lookups by id find the browser.
    platform::SetControlId(browser, controlId);
    delete place;
    browser->show();
    return browser;
}

int SimpleBrowser::Send(const SimpleBrowserNotify& notify)
{
    // Without a sink every reply is 0, so no navigation is cancelled.
    return sink_ ? sink_(notify) : 0;
}

bool SimpleBrowser::Navigate(const QString& url, const QString& name)
{
    // Set before any event, so the handlers see this navigation as the program's own.
    programNavigation_ = true;
    url_ = url;
    if (OnBeforeNavigate2(url, QString(), QByteArray(), QString())) return false;
    OnDownloadBegin();
    const QString path = LocalPath(url);
    const QString shownName = name.isEmpty() ? QFileInfo(path).fileName() : name;
    const qint64 size = QFileInfo(path).size();
    // The notify fields are int, so sizes are clamped: a 3 GB file reports INT_MAX. A missing file
    // reports 0 of 0.
    OnProgressChange(0, int(std::min<qint64>(size, INT_MAX)));
    shown_ = Load(path, shownName);
    OnProgressChange(int(std::min<qint64>(size, INT_MAX)), int(std::min<qint64>(size, INT_MAX)));
    OnDownloadComplete();
    OnNavigateComplete2(url);
    OnStatusTextChange(QString());
    OnTitleChange(shownName);
    // Like a download the viewer could not show: the offer follows document complete.
    if (shown_ == Shown::CANNOT_SHOW) programNavigation_ = false;
    OnDocumentComplete(url);
    return true;
}

// The tests run in order: PDF, image, then HTML or plain text within MAX_TEXT_BYTES. Any other
// file, and any file that fails to load, gets the notice.
SimpleBrowser::Shown SimpleBrowser::Load(const QString& path, const QString& name)
{
    QFileInfo info(path);
    if (!info.isFile()) {
        ShowCannotShow(name);
        return Shown::CANNOT_SHOW;
    }
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
    if (type.inherits(QStringLiteral("application/pdf"))) {
        // The previous document is released before the new one loads; a PDF with no pages counts
        // as a failure.
        pdf_->close();
        if (pdf_->load(path) == QPdfDocument::Error::None && pdf_->pageCount() > 0) {
            setCurrentWidget(pdfView_);
            return Shown::PDF;
        }
        pdf_->close();
        ShowCannotShow(name);
        return Shown::CANNOT_SHOW;
    }
    if (type.name().startsWith(QLatin1String("image/"))) {
        QImageReader reader(path);
        const QImage image = reader.read();  // the reader's allocation limit bounds what it takes
        if (!image.isNull()) {
            image_->setPixmap(QPixmap::fromImage(image));
            image_->adjustSize();
            setCurrentIndex(2);
            return Shown::IMAGE;
        }
        ShowCannotShow(name);
        return Shown::CANNOT_SHOW;
    }
    // text/html is tested first, and the flag decides whether the text is rendered or shown
    // literally.
    const bool html = type.inherits(QStringLiteral("text/html"));
    // Larger text files get the notice without being read.
    if ((html || type.inherits(QStringLiteral("text/plain"))) && info.size() <= MAX_TEXT_BYTES) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // Stateless: the whole file is decoded in one call, with nothing carried over.
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = utf8.decode(bytes);
            // Not UTF-8: shown byte for byte as Latin-1 rather than refused.
            if (utf8.hasError()) text = QString::fromLatin1(bytes);
            if (html) text_->setHtml(text);
            else text_->setPlainText(text);
            setCurrentWidget(text_);
            return html ? Shown::HTML : Shown::TEXT;
        }
    }
    ShowCannotShow(name);
    return Shown::CANNOT_SHOW;
}

void SimpleBrowser::ShowCannotShow(const QString& name)
{
    // The name is escaped, so markup in a file name shows as text.
    text_->setHtml(QStringLiteral("<p>Il documento <b>%1</b> non può essere mostrato qui.</p>").arg(name.toHtmlEscaped()));
    setCurrentWidget(text_);
}

void SimpleBrowser::Clear()
{
    pdf_->close();
    image_->clear();
    text_->clear();
    setCurrentWidget(text_);
    // Leaves an empty text view current, and reports nothing shown.
    shown_ = Shown::NOTHING;
}

void SimpleBrowser::Write(const QString& html)
{
    // Appends to the current document and parses it again as a whole.
    text_->setHtml(text_->toHtml() + html);
    setCurrentWidget(text_);
}

bool SimpleBrowser::OnBeforeNavigate2(const QString& url, const QString& frame, const QByteArray& postData,
                                      const QString& headers)
{
    SimpleBrowserNotify n;
    n.code = 0;
    n.url = url;
    n.frameName = frame;
    n.postData = postData;
    n.headers = headers;
    // Each event has its own code; only this one's reply is read, and nonzero cancels.
    return Send(n) != 0;
}

void SimpleBrowser::OnDocumentComplete(const QString& url)
{
    SimpleBrowserNotify n;
    n.code = 1;
    n.url = url;
    Send(n);
}

void SimpleBrowser::OnDownloadBegin()
{
    SimpleBrowserNotify n;
    n.code = 2;
    Send(n);
}

void SimpleBrowser::OnProgressChange(int progress, int progressMax)
{
    SimpleBrowserNotify n;
    n.code = 3;
    n.progress = progress;
    n.progressMax = progressMax;
    Send(n);
}

void SimpleBrowser::OnDownloadComplete()
{
    SimpleBrowserNotify n;
    n.code = 4;
    Send(n);
}

void SimpleBrowser::OnNavigateComplete2(const QString& url)
{
    SimpleBrowserNotify n;
    n.code = 5;
    n.url = url;
    Send(n);
}

void SimpleBrowser::OnStatusTextChange(const QString& text)
{
    SimpleBrowserNotify n;
    n.code = 6;
    n.text = text;
    Send(n);
}

void SimpleBrowser::OnTitleChange(const QString& text)
{
    SimpleBrowserNotify n;
    n.code = 7;
    n.text = text;
    Send(n);
}

bool SimpleBrowser_Example::OnBeforeNavigate2(const QString& url, const QString& frame, const QByteArray& postData,
                                              const QString& headers)
{
    // The sink still hears the event, but its reply is dropped, so navigation always goes on.
    SimpleBrowser::OnBeforeNavigate2(url, frame, postData, headers);
    return false;
}

void SimpleBrowser_Example::OnDocumentComplete(const QString& url)
{
    SimpleBrowser::OnDocumentComplete(url);
    // The offer comes only after three checks in turn: the navigation is not the program's, the
    // file passes MayOpenExternally, and the user answers yes.
    if (IsProgramNavigation()) return;
    const QString path = LocalPath(GetLocationURL());
    if (!MayOpenExternally(path)) return;
    const std::string question = openQuestion_.isEmpty() ? platform::ResourceString(262) : openQuestion_.toStdString();
    const int answer = platform::ShowMessageBox(nullptr, question, "", platform::MB_YESNO);
    if (answer == platform::IDYES) OpenExternally(path);
}

bool SimpleBrowser_Example::MayOpenExternally(const QString& path)
{
    const QFileInfo info(path);
    // Links, non-files and executables are refused before the type is looked at, even when that
    // type is viewable.
    if (info.isSymLink() || !info.isFile() || info.isExecutable()) return false;
    return IsViewableType(QMimeDatabase().mimeTypeForFile(info).name());
}

bool SimpleBrowser_Example::OpenExternally(const QString& path)
{
    // Found in the system folders only, started directly with the file as its one argument.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"), {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (opener.isEmpty()) return false;
    // An absolute path, so the opener does not resolve it against its own working directory. The
    // process is started detached and not waited for; false when no opener was found or it failed
    // to start.
    return QProcess::startDetached(opener, {QFileInfo(path).absoluteFilePath()});
}

}  // namespace clientkit
