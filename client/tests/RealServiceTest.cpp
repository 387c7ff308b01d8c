// The main client's service client against the real signing service with a PKCS#12 key: a
// signature that openssl accepts.
#include <gtest/gtest.h>

#include "client/KdlServiceClient.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/TestPki.h"

namespace {

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TestPki;
using lumadex::testsupport::WriteFile;

TEST(KdlRealServiceTest, ASignatureVerifiesWithOpenssl)
{
    servicetest::EnsureApplication();
    servicetest::ServiceBus bus;
    QDBusConnection connection = bus.Connect();
    // The key is chosen by the test, as the service's login dialog would let the user do.
    ASSERT_EQ(servicetest::LogonWithKeyFile(connection, SharedTestPki().P12("signer"), TestPki::PASSWORD), 0);

    TempDir work;
    const std::string document = work / "contratto.txt";
    WriteFile(document, "Contratto firmato da KDL.\n");
    kdl::CQVWrapperClient client(nullptr, connection);
    ASSERT_EQ(client.Create(), 0);
    QString signer, xml, err;
    const QString input = QString::fromStdString(document);
    ASSERT_EQ(client.SignFile(input, "", -1, 0, false, false, input + ".p7m", signer, xml, err), 0) << err.toStdString();
    EXPECT_FALSE(signer.isEmpty());

    int status = -1;
    RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", document + ".p7m", "-CAfile",
             SharedTestPki().CertPem("ca"), "-out", work / "verificato.txt"},
            &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(work / "verificato.txt"), "Contratto firmato da KDL.\n");
    client.Close();
}

}  // namespace
