// The document pane's viewer: text and HTML in a QTextBrowser that loads nothing the document
// refers to (no network, no scripts, no images from elsewhere), PDF through Qt PDF, pictures
// through the Qt image readers, and for anything else (or text over the size bound) a page saying
// that the document cannot be shown here, with the offer to open it with the desktop's program.
// Each navigation reports its steps to the parent as numbered notifications; an answer other
// than 0 to the first one cancels the navigation.
#pragma once

#include <QByteArray>
#include <QStackedWidget>
#include <QString>

#include <functional>

class QLabel;
class QPdfDocument;
class QPdfView;
class QTextBrowser;

namespace clientkit {

struct SimpleBrowserNotify {
    int code = 0;  // 0 before navigate ... 7 title change
    QString url;
    QString frameName;
    QByteArray postData;  // empty: none
    QString headers;
    int progress = 0;
    int progressMax = 0;
    QString text;
};

class SimpleBrowser_Example;

class SimpleBrowser : public QStackedWidget {
public:
    // Text and HTML larger than this are not shown here.
    static constexpr qint64 MAX_TEXT_BYTES = 8 * 1024 * 1024;
    enum class Shown { NOTHING, TEXT, HTML, PDF, IMAGE, CANNOT_SHOW };

    explicit SimpleBrowser(QWidget* parent = nullptr);
    ~SimpleBrowser() override;

    // Where notifications go (the parent's handler); its answer to code 0 cancels when not 0.
    void SetNotifySink(std::function<int(const SimpleBrowserNotify&)> sink) { sink_ = std::move(sink); }
    // Replaces the dialog control id with a browser at its place.
    static SimpleBrowser_Example* CreateFromControl(QWidget* dialog, int controlId);

    // Shows the local file path (a plain path or a file URL); false when vetoed. name: what the
    // page and the title call the document (a private copy's owner knows the person's name for
    // it); the file's own name when empty.
    bool Navigate(const QString& url, const QString& name = QString());
    void Clear();
    void Write(const QString& html);
    bool IsProgramNavigation() const { return programNavigation_; }
    QString GetLocationURL() const { return url_; }
    Shown GetShown() const { return shown_; }
    QTextBrowser* TextView() const { return text_; }

    // The hooks; each default builds its notification and sends it to the sink.
    virtual bool OnBeforeNavigate2(const QString& url, const QString& frame, const QByteArray& postData,
                                   const QString& headers);
    virtual void OnDocumentComplete(const QString& url);
    virtual void OnDownloadBegin();
    virtual void OnProgressChange(int progress, int progressMax);
    virtual void OnDownloadComplete();
    virtual void OnNavigateComplete2(const QString& url);
    virtual void OnStatusTextChange(const QString& text);
    virtual void OnTitleChange(const QString& text);

protected:
    // The document called name cannot be shown: the page says so; the offer is the derived
    // browsers'.
    void ShowCannotShow(const QString& name);
    int Send(const SimpleBrowserNotify& notify);

    bool programNavigation_ = false;

private:
    Shown Load(const QString& path, const QString& name);

    std::function<int(const SimpleBrowserNotify&)> sink_;
    QString url_;
    Shown shown_ = Shown::NOTHING;
    QTextBrowser* text_;
    QPdfView* pdfView_;
    QPdfDocument* pdf_;
    QLabel* image_;
};

// The document pane's browser: after a document that cannot be shown completes, offers to open
// it with the desktop's program (xdg-open, never through a shell; no program, script or desktop
// entry is offered).
class SimpleBrowser_Example : public SimpleBrowser {
public:
    using SimpleBrowser::SimpleBrowser;
    bool OnBeforeNavigate2(const QString& url, const QString& frame, const QByteArray& postData,
                           const QString& headers) override;
    void OnDocumentComplete(const QString& url) override;
    // The question of the offer; resource string 262 when empty.
    void SetOpenQuestion(const QString& text) { openQuestion_ = text; }
    // Whether the offer may be made for that file.
    static bool MayOpenExternally(const QString& path);
    // Starts the desktop's program for the file; false when it cannot be started.
    static bool OpenExternally(const QString& path);

private:
    QString openQuestion_;
};

}  // namespace clientkit
