// File names, the clients' temporary names, pending outputs, and documents locked against writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/core/LockedDocuments.h"
#include "clientkit/core/PendingOutput.h"
#include "clientkit/core/TempFolderUse.h"
#include "platform/AtomicOutputHook.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/PrivateMounts.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"

using namespace clientkit;
namespace fs = std::filesystem;

TEST(FileNames, ExtensionsOfTheLastComponent) {
  struct Row {
    const char* path;
    const char* extension;
    const char* second;
    const char* all;
    const char* withoutLast;
    const char* output;  // an output named by cutting the last extension
  } rows[] = {
      {"/a/b.pdf.p7m", "p7m", ".pdf", ".pdf.p7m", "/a/b.pdf", "/a/b.pdf"},
      {"/a/b.p7m", "p7m", ".p7m", ".p7m", "/a/b", "/a/b"},
      {"/x/README", "", "", "", "", ""},
      {"README", "", "", "", "", ""},
      {"/home/u/.local/share/KDL/temp/kdltmp1.tmp.pdf", "pdf", ".tmp", ".tmp.pdf",
       "/home/u/.local/share/KDL/temp/kdltmp1.tmp", "/home/u/.local/share/KDL/temp/kdltmp1.tmp"},
      {"/my.docs/b.pdf", "pdf", ".pdf", ".pdf", "/my.docs/b", "/my.docs/b"},
      {"/my.docs/README", "", "", "", "", ""},
      // Only an extension: cut, it would name the folder.
      {"/only/.p7m", "p7m", ".p7m", ".p7m", "/only/", ""},
      {".p7m", "p7m", ".p7m", ".p7m", "", ""},
      {"/only/..p7m", "p7m", ".", "..p7m", "/only/.", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GetExtension(row.path), row.extension) << row.path;
    EXPECT_EQ(GetSecondExtension(row.path), row.second) << row.path;
    EXPECT_EQ(GetAllExtensions(row.path), row.all) << row.path;
    EXPECT_EQ(WithoutLastExtension(row.path), row.withoutLast) << row.path;
    EXPECT_EQ(OutputWithoutLastExtension(row.path), row.output) << row.path;
  }
  EXPECT_TRUE(IsFolderArchive("/a/x.vkr"));
  EXPECT_TRUE(IsFolderArchive("/a/x.VKR"));
  EXPECT_FALSE(IsFolderArchive("/a/x.Vkr"));
  EXPECT_TRUE(IsGroupArchive("/a/archive.vks"));
}

TEST(FileNames, PersonsNameOfAWorkingCopy) {
  struct Row {
    const char* document;
    const char* shown;
    const char* name;
  } rows[] = {
      {"/d/contratto.pdf.p7m", "/t/kdltmpA1.pdf", "contratto.pdf"},          // envelope extension dropped
      {"/d/Lettera.TXT.p7m.p7m", "/t/kdltmpA2.txt", "Lettera.TXT"},          // in any case, several levels
      {"/d/archivio.zzz.p7m", "/t/kdltmpA3.tmp", "archivio.zzz.p7m"},        // content of no known type
      {"/d/grezzo", "/t/kdltmpA4", "grezzo"},                                // no extension at all
      {"/d/pacco.vkr", "/t/estratti/fattura.pdf", "fattura.pdf"},            // not a working copy
  };
  for (const Row& row : rows) EXPECT_EQ(PersonsName(row.document, row.shown), row.name) << row.shown;
}

// A pending output gives the mode and the name of the file the person agreed to replace only to
// the file it finds under its free name when it looks: a link put there in its place, to another
// of the person's files, gets neither. That file keeps its mode, the one agreed to stays, and the
// link is left as it is.
TEST(PendingOutput, ALinkPutAtTheFreeNameGetsNeitherTheModeNorTheName) {
  TempDir dir;
  const std::string target = dir / "lettera.txt", other = dir / "altro.txt";
  lumadex::testsupport::WriteFile(target, "della persona");
  lumadex::testsupport::WriteFile(other, "un altro file");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(chmod(other.c_str(), 0644), 0);
  const auto Mode = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  PendingOutput pending(QString::fromStdString(target), platform::RegularFileAt(target));
  const std::string free = pending.Path().toStdString();
  ASSERT_FALSE(free.empty());
  lumadex::testsupport::WriteFile(free, "scritto dal servizio");
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  hook.At(LUMADEX_WRITER_ACTS, free, [&] {
    fs::create_symlink(other, free + ".link");
    fs::rename(free + ".link", free);
  });
  EXPECT_EQ(pending.Commit(), platform::Placed::FAILED);
  hook.Cancel();
  EXPECT_EQ(Mode(other), 0644u);
  EXPECT_EQ(lumadex::testsupport::ReadFile(target), "della persona");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_TRUE(fs::is_symlink(free));
}

TEST(ClientTempFiles, NamesInTheFolderOnlyWhenItExists) {
  TempDir dir;
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  QString name;
  EXPECT_FALSE(MakeClientTempName(".pdf", name));
  EXPECT_FALSE(fs::exists(ClientTempFolder().toStdString()));

  ASSERT_TRUE(CreateClientTempFolder());
  EXPECT_EQ(fs::status(ClientTempFolder().toStdString()).permissions() & fs::perms::all, fs::perms::owner_all);
  QString other;
  ASSERT_TRUE(MakeClientTempName(".pdf", name));
  ASSERT_TRUE(MakeClientTempName(".pdf", other));
  EXPECT_NE(name, other);
  EXPECT_TRUE(name.startsWith(ClientTempFolder() + "/kdltmp"));
  EXPECT_TRUE(name.endsWith(".tmp.pdf"));
  EXPECT_TRUE(fs::is_empty(ClientTempFolder().toStdString()));  // the placeholder is gone
  EXPECT_TRUE(IsInsideClientTempFolder(name));
  EXPECT_FALSE(IsInsideClientTempFolder(QString::fromStdString(dir / "x")));
  EXPECT_FALSE(IsInsideClientTempFolder(ClientTempFolder() + "/../x"));
}

// Emptying the temporary folder goes through the folders it opens: it neither enters a folder
// bound there from elsewhere (in it, or deeper) nor follows a link, and removes the rest.
TEST(ClientTempFiles, EmptyingNeverGoesThroughAMountOrALink) {
  TempDir dir;
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  ASSERT_TRUE(CreateClientTempFolder());
  const std::string temp = ClientTempFolder().toStdString();
  for (const char* folder : {"fuori/a", "fuori/b", "fuori/collegata"}) fs::create_directories(dir / folder);
  for (const char* file : {"fuori/a/uno.txt", "fuori/b/due.txt", "fuori/collegata/tre.txt"})
    lumadex::testsupport::WriteFile(dir / file, "altrui");
  for (const char* folder : {"/legata", "/sotto/legata", "/sotto/vuota"}) fs::create_directories(temp + folder);
  lumadex::testsupport::WriteFile(temp + "/sotto/kdltmp1.txt", "copia");
  fs::create_directory_symlink(dir / "fuori/collegata", temp + "/sotto/collegamento");
  const lumadex::testsupport::MountedRun run = lumadex::testsupport::RunWithBindMounts(
      {{dir / "fuori/a", temp + "/legata"}, {dir / "fuori/b", temp + "/sotto/legata"}}, [] {
        TempFolderUse use;
        bool emptied = true;
        return use.Begin(true, &emptied) && !emptied ? 0 : 1;  // something is left: the mounts
      });
  if (!run.skipped.empty()) GTEST_SKIP() << "no bind mounts here: " << run.skipped;
  EXPECT_EQ(run.status, 0);
  for (const char* file : {"fuori/a/uno.txt", "fuori/b/due.txt", "fuori/collegata/tre.txt"})
    EXPECT_EQ(lumadex::testsupport::ReadFile(dir / file), "altrui") << file;
  // The rest went; the mount points stay, and the folder that holds one.
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp)) left.insert(entry.path().string().substr(temp.size()));
  EXPECT_EQ(left, (std::set<std::string>{"/.inuse", "/legata", "/sotto", "/sotto/legata"}));
}

// A folder on the way that belongs to another user (root started with that user's HOME) is
// refused before anything of it changes: neither its mode, nor a folder made in it, nor what it
// holds.
TEST(ClientTempFiles, AnotherUsersFolderIsRefusedAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  constexpr uid_t OTHER = 65534;
  for (const char* owned : {"data", "data/KDL", "data/KDL/temp"}) {
    SCOPED_TRACE(owned);
    TempDir dir;
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    fs::create_directories(dir / owned);
    lumadex::testsupport::WriteFile(dir / owned + "/suo.txt", "suo");
    ASSERT_EQ(chmod((dir / owned).c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / owned).c_str(), OTHER, OTHER), 0);
    EXPECT_FALSE(CreateClientTempFolder());
    TempFolderUse use;
    EXPECT_FALSE(use.Begin(true));
    struct stat st {};
    ASSERT_EQ(stat((dir / owned).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, OTHER);
    EXPECT_EQ(lumadex::testsupport::ReadFile(dir / owned + "/suo.txt"), "suo");
    std::set<std::string> inside;
    for (const auto& entry : fs::directory_iterator(dir / owned)) inside.insert(entry.path().filename());
    EXPECT_EQ(inside, std::set<std::string>{"suo.txt"});
  }
}

TEST(LockedDocuments, ReadLockStopsLockingWritersUntilReleased) {
  TempDir dir;
  const std::string path = dir / "doc.pdf";
  lumadex::testsupport::WriteFile(path, "pdf");
  EXPECT_EQ(LockDocumentFile("", true), 1);
  EXPECT_EQ(LockDocumentFile(QString::fromStdString(dir / "missing"), true), 1);

  auto writerCanLock = [&] {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock region = {};
    region.l_type = F_WRLCK;
    const bool locked = fcntl(fd, F_OFD_SETLK, &region) == 0;
    close(fd);
    return locked;
  };
  ASSERT_EQ(LockDocumentFile(QString::fromStdString(path), true), 0);
  ASSERT_EQ(LockDocumentFile(QString::fromStdString(path), true), 0);
  EXPECT_EQ(LockedDocumentCount(), 2);
  EXPECT_FALSE(writerCanLock());
  LockDocumentFile(QString::fromStdString(path), false);
  EXPECT_FALSE(writerCanLock());
  LockDocumentFile(QString::fromStdString(path), false);
  EXPECT_EQ(LockedDocumentCount(), 0);
  EXPECT_TRUE(writerCanLock());

  // A writer that holds a lock first keeps the document from being locked.
  const int fd = open(path.c_str(), O_RDWR);
  struct flock region = {};
  region.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &region), 0);
  EXPECT_EQ(LockDocumentFile(QString::fromStdString(path), true), 1);
  close(fd);
}

namespace {

// The descriptors of this process open on path.
std::set<int> DescriptorsOn(const std::string& path)
{
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == fs::path(path)) fds.insert(std::stoi(entry.path().filename()));
    }
    return fds;
}

}  // namespace

TEST(LockedDocuments, TheLatestLockOfAPathIsReleasedFirst) {
  TempDir dir;
  const std::string path = dir / "doc.pdf";
  lumadex::testsupport::WriteFile(path, "pdf");
  ASSERT_EQ(LockDocumentFile(QString::fromStdString(path), true), 0);
  const std::set<int> first = DescriptorsOn(path);
  ASSERT_EQ(LockDocumentFile(QString::fromStdString(path), true), 0);
  ASSERT_EQ(DescriptorsOn(path).size(), 2u);
  LockDocumentFile(QString::fromStdString(path), false);
  EXPECT_EQ(DescriptorsOn(path), first);
  LockDocumentFile(QString::fromStdString(path), false);
  EXPECT_EQ(LockedDocumentCount(), 0);
}

// A FIFO with no writer would keep a plain open waiting for ever, and the server with it.
TEST(LockedDocuments, OnlyRegularFilesAreLockedAndNothingWaits) {
  TempDir dir;
  const std::string fifo = dir / "pipe.pdf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path}) {
    SCOPED_TRACE(path);
    auto locked = std::async(std::launch::async, [&] { return LockDocumentFile(QString::fromStdString(path), true); });
    if (locked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) close(unblock);
      ADD_FAILURE() << "the lock waited on the file";
    }
    EXPECT_EQ(locked.get(), 1);
  }
  EXPECT_EQ(LockedDocumentCount(), 0);
}
