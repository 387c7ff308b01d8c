// The review of a basket in the server's frame, in process under the offscreen platform: the
// server's objects on their own connection, a client on a second one and another client on a
// third, the stand-in signing service on the same private bus, the dialog driver on the frame.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QPainter>
#include <QPdfWriter>
#include <QScreen>
#include <QTemporaryDir>

#include <memory>

#include "basket/BasketModel.h"
#include "basket/BasketNames.h"
#include "basket/FrameGeometry.h"
#include "basket/SigningHost.h"
#include "basket/WrapperCom2.h"
#include "client/BasketHandOff.h"
#include "client/RowListView.h"
#include "client/tests/KdlTestSupport.h"
#include "clientkit/core/ClientResources.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"
#include "com.vantorel.Lumadex.IWrapperCom2_adaptor.h"
#include "com.vantorel.Lumadex.IWrapperCom2_proxy.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"
#include "service/ClientRegistry.h"
#include "testing/SamplePdf.h"

namespace {

using namespace batchor;
namespace dd = dialogdriver;
namespace ts = clientkit::testsupport;
using Proxy = ComVantorelLumadexIWrapperCom2Interface;
using ReadReply = QDBusPendingReply<QByteArray, QString, int>;

// The server's objects, made and used on the GUI thread.
struct Server {
  // Members are built in declaration order and each takes the ones above it: the named "batchor"
  // connection first, then the registry and host on it, the model on the host, and com on all
  // three. Reordering them would hand a member an object not yet built.
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("batchor"));
  wrapperservice::ClientRegistry clients{bus};
  SigningHost host{bus, true};
  BasketModel model{host};
  WrapperCom2 com{model, clients, bus};

  Server() {
    // This is set before the object is registered, so the hook is in place before any client can
    // reach com. The first test shows its effect: once the review starts, calls from another
    // client are answered at once while the reviewing client's read stays pending.
    host.reviewStarting = [this] { com.AnswerWaitingCalls(); };
    // The adaptor has com as its Qt parent, so it is deleted with com and needs no delete of its
    // own.
    new IWrapperCom2Adaptor(&com);
    // Clients reach com by BUS_NAME at OBJECT_PATH, so both the object path and the service name
    // are registered on the server's connection.
    bus.registerObject(OBJECT_PATH, &com);
    bus.registerService(BUS_NAME);
  }
};

struct Client {
  // Each client gets a connection of its own name, so the server sees "client", "other" and "gone"
  // as different senders.
  explicit Client(const char* name)
      : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString::fromLatin1(name))),
        proxy(BUS_NAME, OBJECT_PATH, bus) {
    // A ReadBasketSign call stays unanswered for as long as the review lasts, so the proxy must
    // never give up on it with a timeout error.
    proxy.setTimeout(INT_MAX);
  }
  QDBusConnection bus;
  Proxy proxy;
};

// Blocks until the reply arrives. Any bus error becomes -999, so an expectation against a basket
// status fails instead of reading an absent value.
int Wait(QDBusPendingReply<int> reply) {
  reply.waitForFinished();
  return reply.isError() ? -999 : reply.value();
}

class BasketReviewTest : public ::testing::Test {
 protected:
  // There is one Server for the whole suite, made on the GUI thread where its objects are used,
  // after the widgets and the client temp folder exist.
  static void SetUpTestSuite() {
    ASSERT_TRUE(widgettest::StartWidgets());
    ASSERT_TRUE(clientkit::CreateClientTempFolder());
    dd::OnGui([] { server = new Server; });
  }
  static void TearDownTestSuite() {
    // The server is deleted on the GUI thread as well, as its objects belong there.
    dd::OnGui([] { delete server; });
  }
  void SetUp() override {
    // The server is shared across tests, so each test resets ts first and the counts of Calls
    // below reflect only that test's own pushes.
    ts::Reset();
    pdf = folder.filePath(QStringLiteral("contratto.pdf"));
    // Each test writes a fresh PDF into its own temporary folder.
    lumadex::testsupport::WriteSamplePdf(pdf, QStringLiteral("Pagina uno"));
  }
  void TearDown() override {
    // Dialogs are closed first; the result of CloseBasketSign is ignored because some tests never
    // open a basket for client, and the KDL test's basket is already closed.
    dd::CloseAllDialogs();
    Wait(client.proxy.CloseBasketSign());
  }
  // A basket of a PDF and two texts, for review.
  void OpenThree() {
    // The basket must be open before any write is accepted.
    ASSERT_EQ(Wait(client.proxy.OpenBasketSign(3, 2, 0, 0, 1, 1)), BASKET_OK);
    paths = {pdf, widgettest::WriteFile(folder.path(), "nota.txt", "Perché sì.\n"),
             widgettest::WriteFile(folder.path(), "lettera.txt", "Cara Anna,\n")};
    for (int i = 0; i < 3; ++i) {
      // The file name is the last path segment, and the extension is "." plus everything after its
      // first dot. For example, ".../contratto.pdf" gives "contratto.pdf" and ".pdf". The index i
      // is written as "0", "1" or "2", and reads give it back.
      const QString name = paths[i].section('/', -1);
      ASSERT_EQ(Wait(client.proxy.WriteBasketSign(paths[i].toUtf8(), "." + name.section('.', 1), name, QString::number(i))),
                BASKET_OK);
    }
  }
  int State() {
    int state = 0;
    // The model is read on the GUI thread. The value is used after OnGui returns, so the lambda
    // has already run there.
    dd::OnGui([&] { state = server->model.State(); });
    return state;
  }
  // Each document that gets signed takes one P7CreateFile answer (the bytes it writes and a
  // signature) and one UserDN answer. A test therefore pushes one pair for each document it
  // expects to be signed.
  static void SignsOne(const char* bytes) {
    ts::Push("P7CreateFile", {{"write", bytes}, {"s", QJsonArray{"<PKCS7SIGNATURE/>"}}});
    ts::Push("UserDN", {{"s", QJsonArray{"CN=Firmatario"}}});
  }

  // The pointer is static, so the single Server outlives each test's fixture object.
  static inline Server* server = nullptr;
  Client client{"client"};
  Client other{"other"};
  QTemporaryDir folder;
  QString pdf;
  QStringList paths;
};

TEST_F(BasketReviewTest, ReviewedBasketIsSignedAndReadBackWhileOtherCallsAreAnsweredAtOnce) {
  OpenThree();
  // This read is left pending: it is answered only after the review ends, and it is checked at
  // first.waitForFinished().
  ReadReply first = client.proxy.ReadBasketSign();
  dd::Dialog window = dd::WaitForDialog("MultipleSignFrame");
  ASSERT_TRUE(window);
  ASSERT_TRUE(dd::WaitUntil([&] { return State() == BasketModel::REVIEW; }));
  dd::OnGui([] {
    auto* frame = server->host.Frame();
    EXPECT_EQ(frame->windowTitle().toStdString(), platform::ResourceString(317));
    EXPECT_EQ(frame->geometry(), FrameGeometry(QGuiApplication::primaryScreen()->geometry().size()));
  });
  // The review lists its rows as index, a tab and then the name, in the order they were written.
  EXPECT_EQ(dd::ListItems(window, 0xE900),
            (std::vector<std::string>{"0\tcontratto.pdf", "1\tnota.txt", "2\tlettera.txt"}));

  // While the review is shown every call is answered at once by the basket's situation.
  EXPECT_EQ(Wait(other.proxy.OpenBasketSign(1, 2, 0, 0, 1, 1)), ALREADY_OPEN);
  EXPECT_EQ(Wait(other.proxy.WriteBasketSign("/tmp/x.txt", ".txt", "x", "9")), NOT_EXPECTED);
  ReadReply nested = other.proxy.ReadBasketSign();
  nested.waitForFinished();
  // The nested read from another client is answered at once with SIGNING_RUNS in its status slot,
  // and lastError then holds the same code.
  EXPECT_EQ(nested.argumentAt<2>(), SIGNING_RUNS);
  EXPECT_EQ(Wait(other.proxy.lastError()), SIGNING_RUNS);
  EXPECT_FALSE(first.isFinished());

  ASSERT_TRUE(dd::Click(window, 10156));  // accept the PDF
  ASSERT_TRUE(dd::Click(window, 10157));  // skip the first text
  ASSERT_TRUE(dd::Click(window, 10156));  // accept the second: the summary
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10167); }));
  // Only the PDF and the second text are accepted, so exactly two answer pairs are pushed; the
  // count of P7CreateFile calls at the end checks this.
  SignsOne("uno");
  SignsOne("due");
  ASSERT_TRUE(dd::Click(window, 10167));
  EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::No).text, platform::ResourceString(326));

  first.waitForFinished();
  ASSERT_FALSE(first.isError()) << first.error().message().toStdString();
  // MORE_FOLLOW, because a second signed output is still waiting. The content is the output path,
  // the PDF path plus ".p7m", with one NUL byte at its end.
  EXPECT_EQ(first.argumentAt<2>(), MORE_FOLLOW);
  EXPECT_EQ(first.argumentAt<0>(), (pdf + ".p7m").toUtf8() + QByteArray(1, '\0'));
  EXPECT_EQ(first.argumentAt<1>(), "0");
  ReadReply second = client.proxy.ReadBasketSign();
  second.waitForFinished();
  EXPECT_EQ(second.argumentAt<2>(), LAST_ONE);
  // The second read gives index "2", because "1" was skipped.
  EXPECT_EQ(second.argumentAt<1>(), "2");
  ReadReply after = client.proxy.ReadBasketSign();
  after.waitForFinished();
  EXPECT_EQ(after.argumentAt<2>(), LAST_ONE);
  // A read past the last output repeats LAST_ONE with empty content.
  EXPECT_TRUE(after.argumentAt<0>().isEmpty());
  dd::OnGui([] { EXPECT_FALSE(server->host.Frame()->isVisible()); });
  EXPECT_EQ(ts::Calls("P7CreateFile").size(), 2u);
}

TEST_F(BasketReviewTest, CloseFromAnotherClientEndsTheReviewAndClosingTheWindowCancels) {
  OpenThree();
  ReadReply first = client.proxy.ReadBasketSign();
  ASSERT_TRUE(dd::WaitForDialog("MultipleSignFrame"));
  ASSERT_TRUE(dd::WaitUntil([&] { return State() == BasketModel::REVIEW; }));
  // A close from another client is accepted while the review runs. It answers the pending read
  // with CANCELLED and empty content, and returns the model to READY.
  EXPECT_EQ(Wait(other.proxy.CloseBasketSign()), BASKET_OK);
  first.waitForFinished();
  EXPECT_EQ(first.argumentAt<2>(), CANCELLED);
  EXPECT_TRUE(first.argumentAt<0>().isEmpty());
  EXPECT_EQ(State(), BasketModel::READY);

  // The person closes the window: cancelled, each read says so until the basket is closed.
  OpenThree();
  first = client.proxy.ReadBasketSign();
  ASSERT_TRUE(dd::WaitUntil([&] { return State() == BasketModel::REVIEW; }));
  // The close is queued, so it runs on a later turn of the GUI loop after OnGui has returned, and
  // the frame closes the way the user would close it.
  dd::OnGui([] { QMetaObject::invokeMethod(server->host.Frame(), "close", Qt::QueuedConnection); });
  first.waitForFinished();
  EXPECT_EQ(first.argumentAt<2>(), CANCELLED);
  ReadReply again = client.proxy.ReadBasketSign();
  again.waitForFinished();
  EXPECT_EQ(again.argumentAt<2>(), CANCELLED);
  // A cancelled basket stays open: another client cannot open one until TearDown closes it.
  EXPECT_EQ(Wait(other.proxy.OpenBasketSign(1, 2, 0, 0, 1, 1)), ALREADY_OPEN);
  EXPECT_TRUE(ts::Calls("P7CreateFile").empty());
}

TEST_F(BasketReviewTest, ACloseWhileTheReviewSignsStopsTheLoopAfterItsDocument) {
  OpenThree();
  ReadReply first = client.proxy.ReadBasketSign();
  dd::Dialog window = dd::WaitForDialog("MultipleSignFrame");
  ASSERT_TRUE(window);
  ASSERT_TRUE(dd::Click(window, 10155));  // accept all: the summary
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10167); }));
  // A 300 ms delay keeps the first signing in progress, so the close below arrives while the
  // signing loop is waiting.
  ts::Push("P7CreateFile", {{"write", "uno"}, {"delay", 300}, {"s", QJsonArray{"<PKCS7SIGNATURE/>"}}});
  ts::Push("UserDN", {{"s", QJsonArray{"CN=Firmatario"}}});
  SignsOne("due");
  SignsOne("tre");
  ASSERT_TRUE(dd::Click(window, 10167));
  ASSERT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
  // The close is sent only after the first signing call has started.
  ASSERT_TRUE(dd::WaitUntil([&] { return !ts::Calls("P7CreateFile").empty(); }));
  // Answered at once, while the loop waits for the service.
  EXPECT_EQ(Wait(other.proxy.CloseBasketSign()), BASKET_OK);
  first.waitForFinished();
  EXPECT_EQ(first.argumentAt<2>(), CANCELLED);
  EXPECT_EQ(State(), BasketModel::READY);
  // Answers were pushed for three documents, but only the document under way when the close came
  // is signed.
  EXPECT_EQ(ts::Calls("P7CreateFile").size(), 1u);
  EXPECT_EQ(Wait(other.proxy.OpenBasketSign(1, 2, 0, 0, 1, 1)), BASKET_OK);
  Wait(other.proxy.CloseBasketSign());
}

TEST_F(BasketReviewTest, AClientThatLeavesDuringItsReviewTakesItsBasketAlong) {
  {
    // This client lives only in this block; its named connection is dropped at the end of the
    // block.
    Client gone("gone");
    ASSERT_EQ(Wait(gone.proxy.OpenBasketSign(1, 2, 0, 0, 1, 1)), BASKET_OK);
    ASSERT_EQ(Wait(gone.proxy.WriteBasketSign(pdf.toUtf8(), ".pdf", "contratto.pdf", "0")), BASKET_OK);
    // The pending reply is discarded: nobody will read its answer.
    gone.proxy.ReadBasketSign();
    ASSERT_TRUE(dd::WaitUntil([&] { return State() == BasketModel::REVIEW; }));
    // Leaving the bus is what the server reacts to: the basket is dropped, the model returns to
    // READY and the frame hides.
    QDBusConnection::disconnectFromBus(QStringLiteral("gone"));
  }
  ASSERT_TRUE(dd::WaitUntil([&] { return State() == BasketModel::READY; }));
  bool visible = true;
  ASSERT_TRUE(dd::WaitUntil([&] {
    // Visibility is read on the GUI thread at each poll.
    dd::OnGui([&] { visible = server->host.Frame()->isVisible(); });
    return !visible;
  }));
  EXPECT_EQ(Wait(other.proxy.OpenBasketSign(1, 2, 0, 0, 1, 1)), BASKET_OK);
  Wait(other.proxy.CloseBasketSign());
  EXPECT_TRUE(ts::Calls("P7CreateFile").empty());
}

TEST_F(BasketReviewTest, KdlHandsItsSelectionOverAndGetsTheSignedRowsBack) {
  kdltest::Program program;
  bool started = false;
  dd::OnGui([&] { started = program.Start(); });
  ASSERT_TRUE(started);
  paths = {pdf, widgettest::WriteFile(folder.path(), "nota.txt", "Perché sì.\n")};
  dd::OnGui([&] {
    kdl::CRowListView* list = program.app->List();
    // Each file is added by folder and name, then every row is selected.
    for (const QString& path : paths) list->AddFileItem(folder.path(), path.section('/', -1), kdl::NO_HINT);
    for (int row = 0; row < list->Model().rowCount(); ++row)
      list->Selection()->select(list->Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->OnLeftClick();
  });
  // GuiCall runs the hand-off so this thread stays free to drive the review; Wait reports whether
  // the hand-off succeeded.
  widgettest::GuiCall handOff([&] { kdl::SendToBasket(*program.app, *program.app->List(), 10, client.bus); });
  dd::Dialog window = dd::WaitForDialog("MultipleSignFrame");
  ASSERT_TRUE(window);
  ASSERT_TRUE(dd::Click(window, 10155));  // accept all
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10167); }));
  SignsOne("uno");
  SignsOne("due");
  ASSERT_TRUE(dd::Click(window, 10167));
  ASSERT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
  ASSERT_TRUE(handOff.Wait());
  dd::OnGui([&] {
    kdl::CRowListView* list = program.app->List();
    // Four rows: the two original files plus their two ".p7m" outputs.
    EXPECT_EQ(list->Model().rowCount(), 4);
    for (const QString& path : paths) EXPECT_TRUE(list->FindItem(path + ".p7m")) << path.toStdString();
    EXPECT_EQ(program.recorder.Texts().value(program.recorder.Texts().size() - 1), clientkit::LoadResString(242));
    // The program's app is destroyed on the GUI thread, before program goes out of scope.
    program.app.reset();
  });
  EXPECT_EQ(State(), BasketModel::READY);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests needs no bus, so the private test bus is started only for a real run and stopped
  // after it.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  ts::StartTestBus();
  const int result = RUN_ALL_TESTS();
  ts::StopTestBus();
  return result;
}
