// Protected files: the machine-bound password header, its reading bounds, and CreateProtectedP12.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "engines/p12/P12Codes.h"
#include "engines/p12/ProtectedP12.h"
#include "engines/p12/tests/P12TestSupport.h"
#include "platform/MachineIdentity.h"
#include "platform/Registry.h"

namespace p12test {
namespace {

// Fixture for protected files: a header line in front of an unchanged PKCS#12. ProtectPassword's
// first argument 0 encodes a password to hex, and 1 decodes a header back to it.
class ProtectedP12Test : public P12EngineTest {
 protected:
  // The name is reused across cases, and WriteFile replaces the earlier content.
  std::string Protected(const std::string& name, const std::string& header) {
    std::string file = dir / name;
    WriteFile(file, header + ReadFile(Pki().P12("signer")));
    return file;
  }
  // Two hex digits per byte plus the terminator. The header is made under THIS_MACHINE, the serial
  // SetUp sets.
  static std::string HeaderFor(const char* password) {
    char hex[2 * P12_PASSWORD_SIZE + 1];
    EXPECT_EQ(ProtectPassword(0, password, hex, sizeof hex), 1);
    return std::string("[HEADER]") + hex + "\r\n";
  }
};

// Passwords are padded to 8-byte blocks, with a full extra block when the length is already a
// multiple of eight. "" gives 8 bytes or 16 digits, and "12345678" gives 16 bytes or 32 digits.
// The last password is 20 UTF-8 bytes, padded to 24, which is 48 digits.
TEST_F(ProtectedP12Test, PasswordIsPaddedToWholeBlocksAndComesBack) {
  struct Case {
    const char* password;
    size_t digits;
  } cases[] = {{"", 16}, {"1234567", 16}, {"12345678", 32}, {"Pàssword con spazi!", 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    char hex[600];
    ASSERT_EQ(ProtectPassword(0, c.password, hex, sizeof hex), 1);
    EXPECT_EQ(strlen(hex), c.digits);
    EXPECT_EQ(strspn(hex, "0123456789ABCDEF"), c.digits) << "not upper-case hexadecimal";
    std::string lower = hex;
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    char back[P12_PASSWORD_SIZE];
    // Decoding accepts lower-case digits and a trailing CRLF.
    ASSERT_EQ(ProtectPassword(1, (lower + "\r\n").c_str(), back, sizeof back), 1);
    EXPECT_STREQ(back, c.password);
  }
}

// The output depends on both the volume serial and an optional IV value in the registry. Deleting
// IV restores the first output, so encoding is deterministic for the same machine and settings.
TEST_F(ProtectedP12Test, KeyMaterialIsTheMachinesAndTheSettings) {
  char here[64], elsewhere[64], otherIv[64];
  ASSERT_EQ(ProtectPassword(0, PASSWORD, here, sizeof here), 1);
  platform::SetVolumeSerialOverride(THIS_MACHINE + 1);
  ASSERT_EQ(ProtectPassword(0, PASSWORD, elsewhere, sizeof elsewhere), 1);
  platform::SetVolumeSerialOverride(std::nullopt);
  EXPECT_STRNE(here, elsewhere);
  ASSERT_TRUE(platform::RegSetBinary(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\P12Protection", "IV",
                                     {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(ProtectPassword(0, PASSWORD, otherIv, sizeof otherIv), 1);
  EXPECT_STRNE(here, otherIv);
  ASSERT_TRUE(platform::RegDeleteValue(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\P12Protection", "IV"));
  char again[64];
  ASSERT_EQ(ProtectPassword(0, PASSWORD, again, sizeof again), 1);
  EXPECT_STREQ(here, again);
}

// The header is attacker-controlled: it is sized before anything is copied.
TEST_F(ProtectedP12Test, AHeaderLongerThanThePasswordFieldIsRefusedNotCopied) {
  // 300 bytes pad to 304, which is 608 digits; the buffer holds those and a terminator.
  std::string longPassword(300, 'p');
  char hex[2 * 304 + 1];
  ASSERT_EQ(ProtectPassword(0, longPassword.c_str(), hex, sizeof hex), 1);
  // Filled with 0x5A, the guard detects writes past the field, and the field itself detects a
  // partial copy before the refusal.
  struct {
    char field[P12_PASSWORD_SIZE];
    char guard[64];
  } out;
  memset(&out, 0x5A, sizeof out);
  EXPECT_EQ(ProtectPassword(1, hex, out.field, sizeof out.field), 0);
  for (char c : out.guard) ASSERT_EQ(c, 0x5A);
  for (char c : out.field) ASSERT_EQ(c, 0x5A) << "refused, yet copied";

  // The longest password that fits the field still comes back.
  std::string longest(P12_PASSWORD_SIZE - 1, 'q');
  // P12_PASSWORD_SIZE-1 characters plus the terminator exactly fill the field.
  ASSERT_EQ(ProtectPassword(0, longest.c_str(), hex, sizeof hex), 1);
  ASSERT_EQ(ProtectPassword(1, hex, out.field, sizeof out.field), 1);
  EXPECT_EQ(std::string(out.field), longest);
}

// A header that decodes overrides any given password. When it does not decode, the given password
// is not tried either.
TEST_F(ProtectedP12Test, OpensWithoutAPasswordOnlyOnTheMachineThatMadeIt) {
  std::string file = Protected("protetto.p12", HeaderFor(PASSWORD));
  int session = -1;
  EXPECT_EQ(Open(file, nullptr, &session), 0);
  EXPECT_EQ(Open(file, "", &session), 0);
  // The header's password wins over one given.
  EXPECT_EQ(Open(file, "sbagliata", &session), 0);

  // Differs from THIS_MACHINE in a single bit.
  platform::SetVolumeSerialOverride(THIS_MACHINE ^ 0x00010000);
  EXPECT_EQ(Open(file, "", &session), P12_WRONG_PASSWORD);
  EXPECT_EQ(Open(file, PASSWORD, &session), P12_WRONG_PASSWORD);
}

TEST_F(ProtectedP12Test, MalformedHeadersGiveWrongPassword) {
  std::string good = HeaderFor(PASSWORD);
  // Strips the 8 characters of "[HEADER]" and the trailing CRLF, leaving the bare hex.
  std::string hex = good.substr(8, good.size() - 10);
  struct Case {
    const char* name;
    std::string header;
  } cases[] = {
      {"odd number of digits", "[HEADER]" + hex + "A\r\n"},
      {"one digit short", "[HEADER]" + hex.substr(1) + "\r\n"},
      {"part of a block", "[HEADER]" + hex.substr(0, hex.size() - 2) + "\r\n"},
      {"no digits", "[HEADER]\r\n"},
      {"not hexadecimal", "[HEADER]ZZ" + hex + "\r\n"},
      {"line longer than a header line", "[HEADER]" + std::string(1100, 'A') + "\r\n"},
      {"no line end", "[HEADER]" + hex},
      {"another password", HeaderFor("altra")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Protected("malformato.p12", c.header);
    int session = -1;
    // Every case fails even though the right password is given.
    EXPECT_EQ(Open(file, PASSWORD, &session), P12_WRONG_PASSWORD);
  }
  // Lower-case digits and a plain "\n" are read as well.
  std::string lower = hex;
  for (char& ch : lower) ch = static_cast<char>(tolower(ch));
  int session = -1;
  EXPECT_EQ(Open(Protected("minuscolo.p12", "[HEADER]" + lower + "\n"), "", &session), 0);
}

// Runs the CREATE_PROTECTED_P12 program, with args after the program path.
class CreateProtectedP12Test : public ProtectedP12Test {
 protected:
  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {CREATE_PROTECTED_P12};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input);
  }
};

// The three parts form one semicolon-separated argument. The child inherits the environment set in
// SetUp, so its header opens under THIS_MACHINE.
TEST_F(CreateProtectedP12Test, MakesAFileThatOpensHereWithoutAPassword) {
  std::string in = Fixture("signer.rc2.p12");
  std::string out = dir / "protetto.p12";
  ProgramResult r = Run({in + ";" + out + ";" + PASSWORD});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "P12Encryption: Operation successfully completed\n");
  std::string content = ReadFile(out);
  ASSERT_EQ(content.rfind("[HEADER]", 0), 0u);
  // Everything after the header line must match the input byte for byte.
  EXPECT_EQ(content.substr(content.find("\r\n") + 2), ReadFile(in)) << "the structure was not kept as it was";
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // 077 masks the group and other permission bits.
  EXPECT_EQ(st.st_mode & 077, 0u) << "others can read the new file";

  int session = -1;
  EXPECT_EQ(Open(out, "", &session), 0);
  platform::SetVolumeSerialOverride(THIS_MACHINE + 7);
  EXPECT_EQ(Open(out, "", &session), P12_WRONG_PASSWORD);
}

TEST_F(CreateProtectedP12Test, PasswordFromStandardInput) {
  std::string in = Fixture("signer.p12");
  std::string out = dir / "da-input.p12";
  // With --password-stdin, the argument has two parts and the password arrives as a line on
  // standard input.
  ProgramResult r = Run({"--password-stdin", in + ";" + out}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  int session = -1;
  EXPECT_EQ(Open(out, "", &session), 0);
}

// Command-line errors exit with 2 and processing errors with 1; each writes its message to stderr,
// nothing to stdout, and no output file. A missing output folder reports "P12 not found" and is
// not created.
TEST_F(CreateProtectedP12Test, FailuresSayWhyAndWriteNothing) {
  std::string in = Fixture("signer.p12");
  std::string out = dir / "uscita.p12";
  WriteFile(dir / "unreadable.p12", MakeUnreadablePkcs12(PASSWORD));
  WriteFile(dir / "testo.p12", "non un pkcs12");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
    int status;
  } cases[] = {
      {{in + ";" + out}, "", "Error cmd line: comandi: p12in;p12out;pwd;\n", 2},
      {{in + ";" + out + ";" + PASSWORD + ";extra"}, "", "Error cmd line: comandi: p12in;p12out;pwd;\n", 2},
      {{}, "", "Error cmd line: comandi: p12in;p12out;pwd;\n", 2},
      {{"--password-stdin", in + ";" + out + ";" + PASSWORD}, "", "Error cmd line: comandi: p12in;p12out;pwd;\n", 2},
      {{in + ";" + std::string(300, 'x') + ";" + PASSWORD}, "", "Error cmd line: comandi: p12in;p12out;pwd;\n", 2},
      {{dir / "manca.p12;" + out + ";" + PASSWORD}, "", "P12Encryption Error: P12 not found\n", 1},
      {{dir / "testo.p12;" + out + ";" + PASSWORD}, "", "P12Encryption Error: P12 not found\n", 1},
      {{in + ";" + out + ";sbagliata"}, "", "P12Encryption Error: P12 pwd wrong\n", 1},
      {{"--password-stdin", in + ";" + out}, "sbagliata\n", "P12Encryption Error: P12 pwd wrong\n", 1},
      {{dir / "unreadable.p12;" + out + ";" + PASSWORD}, "", "P12Encryption Error: P12 parse failed\n", 1},
      {{in + ";" + dir / "manca/uscita.p12;" + PASSWORD}, "", "P12Encryption Error: P12 not found\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramResult r = Run(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "manca"));
}

}  // namespace
}  // namespace p12test
