// Changing the password of a PKCS#12 file: every form, its algorithms kept, the file replaced
// only whole.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engines/p12/P12Codes.h"
#include "engines/p12/ProtectedP12.h"
#include "engines/p12/tests/P12TestSupport.h"

namespace p12test {
namespace {

using lumadex::testsupport::RunTool;

// Fixture for password changes: adds a listing of the test folder, used to show that no temporary
// file is left behind after a change.
class P12ChangePasswordTest : public P12EngineTest {
 protected:
  // Gives the sorted names of the regular files directly in the test folder. Sorting makes the
  // comparison independent of directory order, and subfolders are left out.
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// OpenSSL 3.0's PKCS12_newpass cannot read PBES2 parameters; the engine rebuilds the structure.
TEST_F(P12ChangePasswordTest, EveryFormTakesTheNewPasswordAndKeepsItsAlgorithms) {
  // Each form pairs a fixture with the extra options the openssl command line needs to read it
  // back. The two older forms take -legacy.
  struct Form {
    const char* file;
    std::vector<std::string> opensslOptions;
  } forms[] = {
      {"signer.p12", {}},
      {"signer.rc2.p12", {"-legacy"}},
      {"signer.legacy.p12", {"-legacy"}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.file);
    std::string file = Fixture(form.file);
    // The encryption algorithm identifiers before the change, compared after it. The empty check
    // keeps that comparison from passing on two empty lists.
    std::vector<int> algorithms = EncryptionNids(ReadFile(file));
    ASSERT_FALSE(algorithms.empty());
    // A second name for the old contents shows that the file is replaced, not rewritten in place.
    std::string oldName = dir / "old-contents";
    // Clears the link left by the previous form, since link fails when the name already exists.
    std::filesystem::remove(oldName);
    // A hard link to the same inode. If the engine wrote in place, oldName would show the new
    // bytes too. Replacing the file by a new one leaves the link on the old bytes.
    ASSERT_EQ(link(file.c_str(), oldName.c_str()), 0);
    std::string before = ReadFile(file);

    int session = -1;
    ASSERT_EQ(Open(file, PASSWORD, &session), 0);
    ASSERT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, PASSWORD, "nuova456"); }), 0);

    EXPECT_EQ(ReadFile(oldName), before);
    EXPECT_EQ(EncryptionNids(ReadFile(file)), algorithms);
    // Reading back with the command line tool proves other programs accept the new password.
    // -nodes with an empty output password writes the key unencrypted, so "PRIVATE KEY" appears in
    // the PEM.
    std::vector<std::string> args = {"openssl", "pkcs12", "-in", file, "-passin", "pass:nuova456", "-nodes",
                                     "-passout", "pass:"};
    args.insert(args.end(), form.opensslOptions.begin(), form.opensslOptions.end());
    int status = -1;
    std::string pem = RunTool(args, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(pem.find("PRIVATE KEY"), std::string::npos);
    // friendlyName is a bag attribute, so its presence shows that the rebuilt structure kept the
    // attributes.
    EXPECT_NE(pem.find("friendlyName: signer"), std::string::npos) << "bag attributes were lost";

    int again = -1;
    // The same variable takes both open attempts: the old password is refused and the new one
    // opens.
    EXPECT_EQ(Open(file, PASSWORD, &again), P12_WRONG_PASSWORD);
    EXPECT_EQ(Open(file, "nuova456", &again), 0);
    // The session still knows the password it was opened with.
    EXPECT_EQ(pse->Login(session, 0, "nuova456"), 0);
    std::filesystem::remove(oldName);
  }
  // Only the three fixtures remain: oldName was removed in each pass, and no file made during a
  // change stayed.
  EXPECT_EQ(Folder(), (std::vector<std::string>{"signer.legacy.p12", "signer.p12", "signer.rc2.p12"}))
      << "a temporary file was left behind";
}

TEST_F(P12ChangePasswordTest, AFailedChangeLeavesTheFileAsItWas) {
  std::string file = Fixture("signer.p12");
  std::string before = ReadFile(file);
  int session = -1;
  ASSERT_EQ(Open(file, PASSWORD, &session), 0);
  // A wrong old password is refused before anything is written.
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, "sbagliata", "nuova456"); }), P12_WRONG_PASSWORD);
  // An empty new password answers as cancelled rather than as an error of the file.
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, PASSWORD, ""); }), P12_CANCELLED);
  std::filesystem::remove(file);
  // With the file gone, the change cannot open it, and the check below shows that it does not
  // create it either.
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, PASSWORD, "nuova456"); }), P12_CANNOT_OPEN);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Writing back the very bytes the session read makes the file the session's again, so the same,
  // still open session can now change the password.
  WriteFile(file, before);
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, PASSWORD, "nuova456"); }), 0);
  EXPECT_NE(ReadFile(file), before);
  // None of the four attempts left a temporary file.
  EXPECT_EQ(Folder(), std::vector<std::string>{"signer.p12"});
}

TEST_F(P12ChangePasswordTest, AProtectedFileKeepsItsHeaderWithTheNewPassword) {
  std::string der = ReadFile(Pki().P12("signer"));
  std::string file = dir / "protetto.p12";
  // Wraps the DER in a protected file whose first line, "[HEADER]" followed by the protected
  // password up to CRLF, stores the password.
  ASSERT_EQ(WriteP12File(file.c_str(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), PASSWORD), 0);
  // A mode that differs from the default, checked at the end, shows that the replacement file
  // takes over the old one's permissions.
  chmod(file.c_str(), 0640);
  int session = -1;
  // An empty password: the password is taken from the header.
  ASSERT_EQ(Open(file, "", &session), 0);
  // The header's password is the old one, whatever the caller says.
  ASSERT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, "ignorata", "nuova456"); }), 0);

  std::string content = ReadFile(file);
  // rfind from position 0 only matches at the very start, so this checks that the file still
  // begins with the header.
  ASSERT_EQ(content.rfind("[HEADER]", 0), 0u);
  size_t lineEnd = content.find("\r\n");
  char password[P12_PASSWORD_SIZE];
  // The protected text lies between the 8 characters of "[HEADER]" and the first CRLF.
  // ProtectPassword called with 1 recovers the plain password from it, which must now be the new
  // one.
  ASSERT_EQ(ProtectPassword(1, content.substr(8, lineEnd - 8).c_str(), password, sizeof password), 1);
  EXPECT_STREQ(password, "nuova456");
  int again = -1;
  EXPECT_EQ(Open(file, "", &again), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Only the permission bits are compared, not the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file lost its mode";
}

}  // namespace
}  // namespace p12test
