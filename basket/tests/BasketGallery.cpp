// Screenshots for review (not a test): the server's frame as it lies on a 1920 x 1080 screen,
// reviewing three documents with a PDF and its tree shown, and its summary. Run under Xvfb.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QScreen>

#include "basket/SigningHost.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "clientkit/widgets/RowListView.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/ResourceLibrary.h"
#include "testing/Screenshot.h"
#include "testing/SamplePdf.h"

namespace ts = lumadex::testsupport;

// Needs the output folder as its first argument and returns 1 without it or when the resource
// library does not load; screenshots, the sample documents and the data folder are all made under
// that folder.
int main(int argc, char** argv) {
  // No signing service is needed for the pictures: the frame's client finds none at once.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumadex-gallery");
  QApplication app(argc, argv);
  if (argc < 2 || !platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
  const QString output = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(output);
  // Data home points inside the output folder before the clients' temporary folder is created on
  // the next line, so what follows lands under the output folder.
  qputenv("XDG_DATA_HOME", (output + QStringLiteral("/data")).toLocal8Bit());
  clientkit::CreateClientTempFolder();
  clientkit::StartWaitingSplash(false);

  const QString pdf = output + QStringLiteral("/contratto.pdf");
  lumadex::testsupport::WriteSamplePdf(pdf);
  const QString note = output + QStringLiteral("/nota.txt");
  {
    QFile file(note);
    file.open(QIODevice::WriteOnly);
    file.write("Perché sì: è così.\n");
  }

  batchor::SigningHost host(QDBusConnection::sessionBus(), true);
  host.MakeFrame();
  clientkit::CMultipleSignFrame& frame = *host.Frame();
  auto& basket = frame.Basket();
  // The basket is filled by hand, with no bus call: three documents expected, and the three
  // elements pushed below complete it.
  basket.docType = 2;
  basket.opType = 0;
  basket.nDoc = 3;
  const QString files[3] = {pdf, note, pdf};
  const char* labels[3] = {"contratto.pdf", "nota.txt", "allegato è.pdf"};
  for (int i = 0; i < 3; ++i) {
    auto element = std::make_unique<clientkit::ElementStruct>();
    element->inputPath = files[i];
    // The extension is the text after the last dot, without the dot: ".../contratto.pdf" gives
    // "pdf".
    element->extension = files[i].section(QLatin1Char('.'), -1);
    element->label = QString::fromUtf8(labels[i]);
    element->index = QString::number(i);
    element->type = 0;
    basket.elements.push_back(std::move(element));
  }
  // Filled only after all three elements are in the basket, so the list shows each of them.
  frame.ListView()->FillList();
  frame.show();
  frame.ShowDocumentPane();
  ts::Settle();
  // Window 0 grabs the whole screen, so the frame is shown where it lies on it.
  ts::SaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), output + QStringLiteral("/screen.png"));
  ts::SaveScreenshot(ts::WithCaption(frame.grab(), frame.windowTitle()), output + QStringLiteral("/frame.png"));
  // Accept, skip, accept: the summary then shows two documents accepted and the middle one
  // skipped.
  frame.ListView()->AcceptDocument(false);
  frame.ListView()->SkipDocument();
  frame.ListView()->AcceptDocument(false);
  ts::Settle();
  ts::SaveScreenshot(ts::WithCaption(frame.grab(), frame.windowTitle()), output + QStringLiteral("/frame-summary.png"));
  frame.hide();
  // Only the two sample documents are removed; the screenshots stay in the output folder.
  QFile::remove(pdf);
  QFile::remove(note);
  return 0;
}
