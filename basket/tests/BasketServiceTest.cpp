// Silent baskets through the real signing service with a PKCS#12 key, the basket server started
// by the bus from the activation file its own registration wrote: every output verifies with
// openssl.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>

#include <memory>

#include "basket/BasketNames.h"
#include "com.vantorel.Lumadex.IWrapperCom2_proxy.h"
#include "service/ServiceNames.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace {

using namespace batchor;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using Proxy = ComVantorelLumadexIWrapperCom2Interface;

class BasketServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One bus serves the whole suite. Registering the basket server writes the activation file, so
    // the bus can start the server on the first call; registration must exit with status 0.
    bus = new servicetest::ServiceBus();
    int status = -1;
    RunTool({BATCHOR_PATH, "-RegServerPerUser"}, &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() { delete bus; }

  void SetUp() override {
    // Each test has its own connection. The 120 s timeout covers calls that wait while the service
    // signs.
    connection = std::make_unique<QDBusConnection>(bus->Connect());
    basket = std::make_unique<Proxy>(BUS_NAME, OBJECT_PATH, *connection);
    basket->setTimeout(120000);
  }

  // The service's one login for every client; each document check ends it, so it comes after
  // the writes.
  void Logon() {
    // Logon is called directly on the service object with four arguments: the engine name, the
    // signer's PKCS#12 file, its password and an empty string. Both a reply message and a first
    // argument of 0 are required.
    QDBusMessage logon = QDBusMessage::createMethodCall(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH,
                                                        wrapperservice::METHOD_INTERFACE, QStringLiteral("Logon"));
    logon << QStringLiteral("P12_ENGINE") << QString::fromStdString(SharedTestPki().P12("signer"))
          << QString::fromLatin1(lumadex::testsupport::TestPki::PASSWORD) << QString();
    const QDBusMessage reply = connection->call(logon, QDBus::Block, 60000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_EQ(reply.arguments().value(0).toInt(), 0);
  }
  int Read(QByteArray& content, QString& index) {
    QDBusPendingReply<QByteArray, QString, int> reply = basket->ReadBasketSign();
    reply.waitForFinished();
    // A bus error only fails the expectation. The three outputs are still unpacked, and the status
    // is returned for the caller to compare.
    EXPECT_FALSE(reply.isError()) << reply.error().message().toStdString();
    content = reply.argumentAt<0>();
    index = reply.argumentAt<1>();
    return reply.argumentAt<2>();
  }
  // openssl cms -verify against the test CA; the content the envelope holds.
  std::string Verified(const std::string& envelope) {
    // openssl writes the verified content to work/verified.bin. On refusal the result is empty, so
    // the caller's comparison fails as well.
    const std::string content = work.path + "/verified.bin";
    int status = -1;
    RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile", SharedTestPki().CertPem("ca"),
             "-out", content},
            &status);
    EXPECT_EQ(status, 0) << "openssl cms -verify refused " << envelope;
    return status == 0 ? lumadex::testsupport::ReadFile(content) : std::string();
  }

  static inline servicetest::ServiceBus* bus = nullptr;
  std::unique_ptr<QDBusConnection> connection;
  std::unique_ptr<Proxy> basket;
  TempDir work;
};

TEST_F(BasketServiceTest, SilentBasketOfTwoPathsComesBackAsVerifiedFiles) {
  const std::string names[] = {"nota.txt", "lettera è.txt"};
  ASSERT_EQ(basket->OpenBasketSign(2, 2, 0, 0, 0, 1).value(), BASKET_OK);
  for (int i = 0; i < 2; ++i) {
    // The second name has a non-ASCII letter, so the path reaches the basket as UTF-8 bytes.
    lumadex::testsupport::WriteFile(work / names[i], "Documento " + std::to_string(i) + ", perché sì.\n");
    EXPECT_EQ(basket->WriteBasketSign(QByteArray::fromStdString(work / names[i]), ".txt",
                                      QString::fromStdString(names[i]), QString::number(i))
                  .value(),
              BASKET_OK);
  }
  Logon();
  QByteArray content;
  QString index;
  for (int i = 0; i < 2; ++i) {
    // The first output reports MORE_FOLLOW and the second reports LAST_ONE.
    EXPECT_EQ(Read(content, index), i == 0 ? MORE_FOLLOW : LAST_ONE);
    const QByteArray expected = QByteArray::fromStdString(work / names[i]) + ".p7m";
    EXPECT_EQ(content, expected + QByteArray(1, '\0'));  // the NUL counted in its length
    EXPECT_EQ(index, QString::number(i));
    EXPECT_EQ(Verified(expected.toStdString()), "Documento " + std::to_string(i) + ", perché sì.\n");
  }
  // lastSigned equals the content of the last output read.
  EXPECT_EQ(basket->lastSigned().value(), content);
  EXPECT_EQ(Read(content, index), LAST_ONE);
  EXPECT_TRUE(content.isEmpty());
  EXPECT_TRUE(index.isEmpty());
  EXPECT_EQ(basket->CloseBasketSign().value(), BASKET_OK);
}

TEST_F(BasketServiceTest, SilentBasketOfContentComesBackAsBase64OfAVerifiedEnvelope) {
  // The length is given explicitly; otherwise the constructor would stop at the embedded NUL.
  const QByteArray document("Contenuto \0 binario, perché sì.\n", 33);
  ASSERT_EQ(basket->OpenBasketSign(1, 1, 0, 0, 0, 1).value(), BASKET_OK);
  // With an empty extension the bytes themselves are the document, not a path.
  ASSERT_EQ(basket->WriteBasketSign(document, QString(), "contenuto", "7").value(), BASKET_OK);
  Logon();
  QByteArray content;
  QString index;
  ASSERT_EQ(Read(content, index), LAST_ONE);
  EXPECT_EQ(index, "7");
  // With AbortOnBase64DecodingErrors, content that is not valid base64 decodes to empty, which the
  // next assertion catches.
  const QByteArray der = QByteArray::fromBase64(content, QByteArray::AbortOnBase64DecodingErrors);
  ASSERT_FALSE(der.isEmpty());
  lumadex::testsupport::WriteFile(work / "envelope.der", der.toStdString());
  EXPECT_EQ(Verified(work / "envelope.der"), document.toStdString());
  EXPECT_EQ(basket->CloseBasketSign().value(), BASKET_OK);
}

}  // namespace
