#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "testing/EffectiveCapability.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/NamedFilesFolder.h"
#include "testing/RenameFlagsRefused.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "platform/AtomicFile.h"
#include "platform/AtomicOutputHook.h"
#include "platform/KnownFolders.h"
#include "platform/Module.h"
#include "platform/ModuleHook.h"
#include "platform/TreeRemoval.h"

using namespace platform;

namespace {

// The limit on a name that every folder's file system tells, for the rows of a file system that
// takes shorter names than this machine's (eCryptfs: about 143 bytes); 0 for the real answer.
std::atomic<long> toldNameLimit{0};

}  // namespace

extern "C" long fpathconf(int fd, int name) noexcept {
  static const auto real = reinterpret_cast<long (*)(int, int)>(dlsym(RTLD_NEXT, "fpathconf"));
  if (name == _PC_NAME_MAX && toldNameLimit.load() > 0) return toldNameLimit.load();
  return real(fd, name);
}

namespace {

// The person removes the file of output at path and saves a file of their own there, holding
// content: with output's inode number where the file system hands it on (ext4 hands the lowest
// free number in the folder's group, which the files made meanwhile take first). The stamp of the
// file saved; none when it cannot be.
std::optional<FileStamp> SaveWithTheFreedNumber(const std::string& path, const std::string& content,
                                               const FileStamp& output) {
  namespace fs = std::filesystem;
  if (unlink(path.c_str()) != 0) return std::nullopt;
  std::vector<std::string> fillers;
  std::optional<FileStamp> saved;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!WriteFileAtomically(path, content)) break;
    saved = StampAt(AT_FDCWD, path.c_str());
    if (!saved || saved->identity == output.identity) break;
    // A lower number was free: the file made holds it, and the next one is made.
    fillers.push_back(path + ".riempitivo" + std::to_string(attempt));
    fs::rename(path, fillers.back());
    saved.reset();
  }
  for (const std::string& filler : fillers) fs::remove(filler);
  if (!saved && WriteFileAtomically(path, content)) saved = StampAt(AT_FDCWD, path.c_str());
  return saved;
}

// What stands at a path, as lstat sees it; empty for nothing.
std::string Describe(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_directory(status)) return "folder";
  if (status.type() == fs::file_type::fifo) return "FIFO";
  std::string content;
  if (fs::is_regular_file(status) && ReadWholeFile(path, &content)) return "file holding " + content;
  return {};
}

}  // namespace

TEST(KnownFolders, CommonFolderIsPrivateAndBelowTheUsersData) {
  TempDir dir;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(LocalAppDataFolder(), dir / "data");
  std::string common = CommonAppDataFolder();
  EXPECT_EQ(common.rfind(dir / "data", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(common.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);
  EXPECT_FALSE(UserName().empty());
  unsetenv("XDG_DATA_HOME");
}

TEST(KnownFolders, ConfigurationFolderFollowsXdgThenHome) {
  TempDir dir;
  const char* savedHome = getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  EXPECT_EQ(UserConfigFolder(), dir / "config");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", dir.path.c_str(), 1);
  EXPECT_EQ(UserConfigFolder(), dir / ".config");
  if (savedHome) setenv("HOME", home.c_str(), 1);
  else unsetenv("HOME");
}

// The base-directory rules take absolute paths only: a relative value counts as unset, so that
// starts from two folders find the same tree, and nothing is made below the current folder.
TEST(KnownFolders, RelativeXdgValuesAreIgnored) {
  TempDir dir;
  const char* savedHome = getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  const std::string savedFolder = std::filesystem::current_path();
  setenv("HOME", (dir / "casa").c_str(), 1);
  std::filesystem::create_directories(dir / "qui");
  ASSERT_EQ(chdir((dir / "qui").c_str()), 0);
  for (const char* value : {"dati", "./dati", "../dati", "~/dati", ""}) {
    SCOPED_TRACE(value);
    setenv("XDG_DATA_HOME", value, 1);
    setenv("XDG_CONFIG_HOME", value, 1);
    EXPECT_EQ(LocalAppDataFolder(), dir / "casa/.local/share");
    EXPECT_EQ(UserConfigFolder(), dir / "casa/.config");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "qui"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dati"));
  const struct {
    const char* value;
    std::vector<std::string> folders;
  } lists[] = {
      {"/etc/uno:etc/due::./tre:/opt/quattro", {"/etc/uno", "/opt/quattro"}},
      {"relativa:~/altra", {"/etc/xdg"}},
      {"", {"/etc/xdg"}},
      {nullptr, {"/etc/xdg"}},
  };
  for (const auto& row : lists) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value) setenv("XDG_CONFIG_DIRS", row.value, 1);
    else unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(SystemConfigFolders(), row.folders);
  }
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) unsetenv(name);
  ASSERT_EQ(chdir(savedFolder.c_str()), 0);
  if (savedHome) setenv("HOME", home.c_str(), 1);
  else unsetenv("HOME");
}

TEST(AtomicFile, CopyReplacesWholeKeepsTheModeAndTakesOnlyRegularFiles) {
  TempDir dir;
  const std::string target = dir / "out.txt";
  ASSERT_TRUE(WriteFileAtomically(target, "vecchio"));
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomically(dir / "in.txt", std::string(200000, 'n')));
  ASSERT_TRUE(CopyFileAtomically(dir / "in.txt", target));
  std::string content;
  ASSERT_TRUE(ReadWholeFile(target, &content));
  EXPECT_EQ(content, std::string(200000, 'n'));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing to copy from: the target stays as it was, and nothing is left beside it.
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& source : {dir / "missing", fifo, std::string("/dev/zero")})
    EXPECT_FALSE(CopyFileAtomically(source, target)) << source;
  ASSERT_TRUE(ReadWholeFile(target, &content));
  EXPECT_EQ(content.size(), 200000u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3);
}

// The folder is the one the path named when the writer began: a link on the way switched to the
// source's folder afterwards neither lets the copy replace its source nor sends it elsewhere.
TEST(AtomicFile, AFolderSwitchedOnTheWayNeverLetsACopyReplaceItsSource) {
  TempDir dir;
  const std::string source = dir / "documenti/contratto.txt";
  std::filesystem::create_directories(dir / "documenti");
  ASSERT_TRUE(WriteFileAtomically(source, "il contratto"));
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  const auto copy = [](const std::string& in, const std::string& out) { return CopyFileAtomically(in, out) ? 0 : 1; };
  lumadex::testsupport::ExpectSwitchedFolderChangesNothing(source, 1, copy, hook, LUMADEX_WRITER_OPENS_FOLDER, false);
  lumadex::testsupport::ExpectSwitchedFolderChangesNothing(source, 1, copy, hook, LUMADEX_WRITER_REPLACES, true);
  // Nor by its own name.
  EXPECT_FALSE(CopyFileAtomically(source, source));
}

// While a writer works its folder shows nothing where the file system has files without a name,
// so a writer killed before its rename leaves nothing; elsewhere, and for the moment between
// naming the finished file and the rename, the temporary file has a name that
// IsAtomicWriteTemporary recognises. Either way it is read back through what the writer opened,
// whatever the folder's path leads to by then. Names that no file can have make nothing.
TEST(AtomicFile, TemporaryFilesAreRecognisedAndReadThroughTheFolderOpened) {
  TempDir dir;
  lumadex::testsupport::NamedFilesFolder fuse(dir / "vista-di", dir / "fuse");
  if (!fuse.Error().empty()) std::cout << "[ skipped ] a folder without unnamed files: " << fuse.Error() << std::endl;
  const struct {
    const char* what;
    std::string folder;
    bool named;
  } volumes[] = {{"a file system with unnamed files", dir / "locale", false},
                 {"a file system without them", fuse.Path(), true}};
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  for (const auto& volume : volumes) {
    if (volume.named && !fuse.Error().empty()) continue;
    SCOPED_TRACE(volume.what);
    std::filesystem::create_directories(volume.folder + "/cartella");
    const std::string target = volume.folder + "/cartella/uscita.txt";
    {
      AtomicOutput output(target);
      ASSERT_GE(output.Descriptor(), 0);
      ASSERT_EQ(write(output.Descriptor(), "scritto", 7), 7);
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(volume.folder + "/cartella"))
        names.push_back(entry.path());
      ASSERT_EQ(names.size(), volume.named ? 1u : 0u);
      if (volume.named) {
        EXPECT_TRUE(IsAtomicWriteTemporary(target, names[0])) << names[0];
      }
      std::filesystem::rename(volume.folder + "/cartella", volume.folder + "/altrove");
      std::string content;
      ASSERT_TRUE(ReadWholeFile(output.TemporaryPath(), &content));
      EXPECT_EQ(content, "scritto");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(volume.folder + "/altrove"), {}), 0);
    // Names up to the file system's limit, in bytes: their temporary files fit it too.
    std::string accents;
    for (int i = 0; i < 123; ++i) accents += "\u00e0";
    for (const std::string& name :
         {std::string(245, 'a'), std::string(246, 'b'), std::string(255, 'c'), accents + ".p7m"}) {
      SCOPED_TRACE(name.size());
      const std::string longTarget = volume.folder + "/altrove/" + name;
      AtomicOutput output(longTarget);
      ASSERT_GE(output.Descriptor(), 0);
      std::vector<std::string> temporaries;
      hook.At(LUMADEX_WRITER_REPLACES, longTarget, [&] {
        for (const auto& entry : std::filesystem::directory_iterator(volume.folder + "/altrove"))
          temporaries.push_back(entry.path());
      });
      ASSERT_EQ(output.Commit(), AtomicOutput::Outcome::REPLACED);
      ASSERT_EQ(temporaries.size(), 1u);
      EXPECT_TRUE(IsAtomicWriteTemporary(longTarget, temporaries[0])) << temporaries[0];
      EXPECT_FALSE(IsAtomicWriteTemporary(volume.folder + "/altrove/altro", temporaries[0]));
      EXPECT_TRUE(std::filesystem::is_regular_file(longTarget));
      std::filesystem::remove(longTarget);
    }
  }
  // On a file system of shorter names, the temporary names are cut to its limit.
  toldNameLimit = 143;
  for (const std::string& name : {std::string(134, 'e'), std::string(143, 'f')}) {
    SCOPED_TRACE(name.size());
    const std::string target = dir / ("locale/altrove/" + name);
    AtomicOutput output(target);
    ASSERT_GE(output.Descriptor(), 0);
    std::string temporary;
    hook.At(LUMADEX_WRITER_REPLACES, target, [&] {
      for (const auto& entry : std::filesystem::directory_iterator(dir / "locale/altrove")) temporary = entry.path();
    });
    EXPECT_EQ(output.Commit(), AtomicOutput::Outcome::REPLACED);
    EXPECT_LE(std::filesystem::path(temporary).filename().string().size(), 143u);
    EXPECT_TRUE(IsAtomicWriteTemporary(target, temporary)) << temporary;
    std::filesystem::remove(target);
  }
  toldNameLimit = 0;
  for (const std::string& name :
       {std::string(), std::string(".."), dir / "locale/altrove/", dir / "locale/cartella/uscita.txt"}) {
    SCOPED_TRACE(name);
    AtomicOutput output(name);
    EXPECT_EQ(output.Descriptor(), -1);
    EXPECT_EQ(output.Commit(), AtomicOutput::Outcome::REFUSED);
  }
}

// An output under a person's name takes it only where nothing stands, link or not, or over the
// one regular file the person agreed to replace while it is still that file; whatever else stands
// there at that moment stays as it is, also when it comes between the last look and the rename.
// So for a finished file given the name and for a copy, also on a file system without exchanges
// or renames that never replace (FUSE); and a removal by identity takes away only the file it
// names.
TEST(AtomicFile, AnOutputTakesOnlyAFreeNameOrTheFileAgreedTo) {
  namespace fs = std::filesystem;
  TempDir dir;
  lumadex::testsupport::NamedFilesFolder fuse(dir / "vista-di", dir / "fuse");
  if (!fuse.Error().empty()) std::cout << "[ skipped ] a FUSE folder: " << fuse.Error() << std::endl;
  const auto person = [](const std::string& path) { ASSERT_TRUE(WriteFileAtomically(path, "della persona")); };
  const auto away = [](const std::string& path) { fs::rename(path, fs::path(path).parent_path().parent_path() / "via"); };
  struct Row {
    const char* what;
    std::function<void(const std::string& target)> before;  // what stands there when the person is asked
    bool agreed;                                            // the person agreed to replace it
    std::function<void(const std::string& target)> meanwhile;  // what changes before the output is placed
    bool placed;
    int point = LUMADEX_WRITER_REPLACES;  // where meanwhile comes
  };
  const auto another = [&](const std::string& t) {
    away(t);
    person(t);
  };
  const std::vector<Row> rows{
      {"a free name", {}, false, {}, true},
      {"a free name taken meanwhile", {}, false, person, false},
      {"a dangling link", [](const std::string& t) { fs::create_symlink("non-ancora.txt", t); }, false, {}, false},
      {"a file nobody agreed to replace", person, false, {}, false},
      {"a folder", [](const std::string& t) { fs::create_directory(t); }, false, {}, false},
      {"the file agreed to", person, true, {}, true},
      {"the file agreed to, gone since", person, true, away, true},
      {"another file in place of the one agreed to", person, true, another, false},
      {"another file in place of the one agreed to, after the last look", person, true, another, false,
       LUMADEX_WRITER_ACTS},
      {"the file agreed to, behind a link now", person, true,
       [&](const std::string& t) {
         away(t);
         fs::create_symlink("../via", t);
       },
       false},
  };
  const struct {
    const char* what;
    std::function<bool(const std::string& from, const std::string& to, const std::optional<FileIdentity>&)> place;
  } writers[] = {
      {"a finished file renamed", [](const std::string& from, const std::string& to,
                                     const std::optional<FileIdentity>& replaces) {
         return PlaceFile(from, to, replaces) == Placed::PLACED;
       }},
      {"a copy", [](const std::string& from, const std::string& to, const std::optional<FileIdentity>& replaces) {
         return CopyFileToPlace(from, to, replaces);
       }},
  };
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  int run = 0;
  const auto place = [&](const std::string& volume, const auto& writer, const Row& row) {
    const std::string base = volume + "/" + std::to_string(run++);
    fs::create_directories(base + "/cartella");
    fs::create_directories(base + "/fonte");
    const std::string target = base + "/cartella/uscita.txt", source = base + "/fonte/pronto.txt";
    ASSERT_TRUE(WriteFileAtomically(source, "nuovo"));
    if (row.before) row.before(target);
    const std::optional<FileIdentity> replaces = row.agreed ? RegularFileAt(target) : std::nullopt;
    ASSERT_EQ(replaces.has_value(), row.agreed);
    std::string there;
    hook.At(row.point, target, [&] {
      if (row.meanwhile) row.meanwhile(target);
      there = Describe(target);
    });
    EXPECT_EQ(writer.place(source, target, replaces), row.placed);
    hook.Cancel();
    // Nothing of the writer's own is left beside the name.
    EXPECT_EQ(std::distance(fs::directory_iterator(base + "/cartella"), {}), 1);
    if (row.placed) {
      EXPECT_EQ(Describe(target), "file holding nuovo");
      // What this run placed goes by its identity, and only it.
      const std::optional<FileIdentity> made = RegularFileAt(target);
      ASSERT_TRUE(made);
      ASSERT_TRUE(WriteFileAtomically(base + "/altro.txt", "altro"));
      EXPECT_FALSE(RemoveIfSame(target, *IdentityOf(base + "/altro.txt")));
      EXPECT_TRUE(RemoveIfSame(target, *made));
      EXPECT_TRUE(fs::is_empty(base + "/cartella"));
    } else {
      EXPECT_FALSE(there.empty());
      EXPECT_EQ(Describe(target), there);
    }
  };
  for (const std::string& volume : {dir / "locale", fuse.Path()}) {
    if (volume == fuse.Path() && !fuse.Error().empty()) continue;
    for (const auto& writer : writers) {
      for (const Row& row : rows) {
        SCOPED_TRACE(volume + ", " + writer.what + ": " + row.what);
        place(volume, writer, row);
      }
    }
  }
}

// On a file system without a rename that never replaces, a finished file takes a free name by a
// hard link; when its own name cannot go then, the new name goes again and the placement fails:
// the output never stands under two names.
TEST(AtomicFile, AHardLinkedOutputThatKeepsItsOwnNameIsNotPlaced) {
  namespace fs = std::filesystem;
  using namespace lumadex::testsupport;
  TempDir dir;
  fs::create_directories(dir / "fonte");
  fs::create_directories(dir / "cartella");
  const std::string source = dir / "fonte/pronto.txt", target = dir / "cartella/uscita.txt";
  ASSERT_TRUE(WriteFileAtomically(source, "nuovo"));
  // A folder the finished file's name may not leave, also for root.
  ASSERT_EQ(chmod((dir / "fonte").c_str(), 0555), 0);
  std::optional<Placed> placed;
  const std::string refused = RunWithoutRenameFlags([&] {
    if (!HoldsCapability(CAP_DAC_OVERRIDE) || SetEffectiveCapability(CAP_DAC_OVERRIDE, false))
      placed = PlaceFile(source, target, std::nullopt);
  });
  ASSERT_EQ(chmod((dir / "fonte").c_str(), 0755), 0);
  if (!refused.empty()) GTEST_SKIP() << refused;
  ASSERT_TRUE(placed) << "the thread's capability could not be set aside";
  EXPECT_EQ(*placed, Placed::FAILED);
  EXPECT_TRUE(fs::is_empty(dir / "cartella"));
  EXPECT_EQ(Describe(source), "file holding nuovo");
}

// A removal takes away only what it looked at: whatever takes the name between that look and the
// removal stays, for a removal by identity as for the removal of a tree, a file as a folder, also
// on a file system without a rename that never replaces, and on a full disk, where what it looked
// at still goes.
TEST(AtomicFile, ARemovalTakesOnlyWhatItLookedAt) {
  namespace fs = std::filesystem;
  TempDir dir;
  const auto file = [](const std::string& path) { ASSERT_TRUE(WriteFileAtomically(path, "della persona")); };
  const auto folder = [](const std::string& path) { fs::create_directory(path); };
  const auto byIdentity = [](const std::string& path, const FileIdentity& made) { return RemoveIfSame(path, made); };
  const auto asTree = [](const std::string& path, const FileIdentity&) { return RemovePath(path); };
  const struct {
    const char* what;
    std::function<void(const std::string& path)> make;  // by the run, and then by another program
    std::function<bool(const std::string& path, const FileIdentity& made)> remove;
    bool entryName;  // the hook hears of the entry's name alone
  } rows[] = {
      {"a file removed by identity", file, byIdentity, false},
      {"a file of a tree", file, asTree, true},
      {"an emptied folder of a tree", folder, asTree, true},
  };
  // Where the removal runs: as it is, on a file system without renames with flags, or on a full
  // disk, which takes no new name: what the other program puts at the name then comes by an
  // exchange with a name it made before.
  using Runner = std::string (*)(const std::function<void()>& body);
  const struct {
    const char* name;
    Runner run;
    bool full;
  } volumes[] = {
      {"locale",
       [](const std::function<void()>& body) {
         body();
         return std::string();
       },
       false},
      {"senza-flag", lumadex::testsupport::RunWithoutRenameFlags, false},
      {"piena", lumadex::testsupport::RunWithoutRoomForNewNames, true},
  };
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  int run = 0;
  const auto remove = [&](const auto& volume, const auto& row) {
    const std::string base = dir / (std::string(volume.name) + "/" + std::to_string(run++));
    fs::create_directories(base + "/cartella");
    const std::string target = base + "/cartella/fatto", aside = base + "/via";
    row.make(target);
    std::optional<FileIdentity> made = IdentityOf(target);
    ASSERT_TRUE(made);
    bool removed = false;
    std::string refused;
    if (volume.full) {
      // Left alone, what was made goes.
      refused = volume.run([&] { removed = row.remove(target, *made); });
      if (!refused.empty()) GTEST_SKIP() << refused;
      EXPECT_TRUE(removed);
      EXPECT_TRUE(fs::is_empty(base + "/cartella"));
      row.make(target);
      row.make(aside);
      made = IdentityOf(target);
    }
    std::string there;
    hook.At(LUMADEX_WRITER_ACTS, row.entryName ? fs::path(target).filename().string() : target, [&] {
      if (volume.full) {
        ASSERT_EQ(renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE), 0);
      } else {
        fs::rename(target, aside);
        row.make(target);
      }
      there = Describe(target);
    });
    removed = true;
    refused = volume.run([&] { removed = row.remove(target, *made); });
    hook.Cancel();
    if (!refused.empty()) GTEST_SKIP() << refused;
    EXPECT_FALSE(removed);
    EXPECT_FALSE(there.empty()) << "the remover reached its fixed point";
    EXPECT_EQ(Describe(target), there);
    EXPECT_EQ(std::distance(fs::directory_iterator(base + "/cartella"), {}), 1);
  };
  for (const auto& volume : volumes) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(volume.name) + ": " + row.what);
      remove(volume, row);
      if (IsSkipped()) return;
    }
  }
}

// What an output replaced stays aside in the folder the output was placed in, wherever that
// folder is moved, until it is put back in the output's place or dropped; a stop of the process
// before the writer handed the output over puts it back as well, and a writer that never hands it
// over drops it. Dropped on a full disk too.
TEST(AtomicFile, WhatAnOutputReplacedIsPutBackOrDroppedInItsOwnFolder) {
  namespace fs = std::filesystem;
  TempDir dir;
  enum class End { TAKEN_BACK, DROPPED, STOPPED, NOT_HANDED_OVER };
  const struct {
    const char* what;
    bool folderMoved;  // once the output is placed
    End end;
    bool fullDisk;      // when it ends
    const char* left;   // the content at the name, alone in the folder
    bool personSaved = false;  // once the output is placed, the person removes it and saves a file
                               // of their own at its name, with the inode number it freed
  } rows[] = {
      {"put back, the folder moved", true, End::TAKEN_BACK, false, "della persona"},
      // The person's file took the output's place: the file kept goes, as it would have.
      {"put back once the person saved a file with the output's inode number", false, End::TAKEN_BACK, false,
       "salvato dopo", true},
      {"dropped, the folder moved", true, End::DROPPED, false, "nuovo"},
      {"dropped on a full disk", false, End::DROPPED, true, "nuovo"},
      {"a stop before it was handed over, the folder moved", true, End::STOPPED, false, "della persona"},
      {"never handed over, the folder moved", true, End::NOT_HANDED_OVER, false, "nuovo"},
  };
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = dir / std::to_string(run++);
    std::string folder = base + "/cartella";
    fs::create_directories(folder);
    ASSERT_TRUE(WriteFileAtomically(folder + "/contratto.bin.p7m", "della persona"));
    std::optional<AtomicOutput> output(std::in_place, folder + "/contratto.bin.p7m");
    output->KeepReplaced();
    ASSERT_EQ(write(output->Descriptor(), "nuovo", 5), 5);
    ASSERT_EQ(output->Commit(), AtomicOutput::Outcome::REPLACED);
    ASSERT_TRUE(output->Placement());
    PlacedOutput placed = *output->Placement();
    ASSERT_TRUE(placed.kept);
    if (row.personSaved) {
      const std::optional<FileStamp> saved =
          SaveWithTheFreedNumber(folder + "/contratto.bin.p7m", "salvato dopo", placed.stamp);
      ASSERT_TRUE(saved);
      // Where the file system handed the number to another file, the stamp names the person's
      // file's number, as it would have been.
      placed.stamp.identity = saved->identity;
    }
    if (row.folderMoved) {
      fs::rename(folder, base + "/spostata");
      folder = base + "/spostata";
    }
    bool settled = true;
    const auto end = [&] {
      switch (row.end) {
        case End::TAKEN_BACK:
          output->HandedOver();
          settled = TakeBackOutput(placed);
          break;
        case End::DROPPED:
          output->HandedOver();
          settled = DropKept(placed);
          break;
        case End::STOPPED:
          RemoveUnfinishedTemporaries();
          break;
        case End::NOT_HANDED_OVER:
          break;
      }
      output.reset();
    };
    if (row.fullDisk) {
      const std::string refused = lumadex::testsupport::RunWithoutRoomForNewNames(end);
      if (!refused.empty()) {
        std::cout << "[ skipped ] " << row.what << ": " << refused << std::endl;
        continue;
      }
    } else {
      end();
    }
    EXPECT_EQ(settled, !row.personSaved);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"contratto.bin.p7m"});
    EXPECT_EQ(Describe(folder + "/contratto.bin.p7m"), std::string("file holding ") + row.left);
  }
}

// Each step a placement tells names every file where it stands then, by a stamp that matches it
// there: from before the output has any name in the folder until it stands at its name, with the
// file it replaced under a name of its own, also on a file system without exchanges (FUSE), where
// that file goes to a fresh name of its own first. A stamp whose file the next act moves on has
// no change time.
TEST(AtomicFile, EachStepOfAPlacementNamesEveryFileWhereItStands) {
  namespace fs = std::filesystem;
  using Stage = PlacementStep::Stage;
  TempDir dir;
  const struct {
    const char* what;
    bool earlier;        // a file stands at the name
    bool renameFlags;    // the file system renames with flags
    std::vector<Stage> stages;
  } rows[] = {
      {"over a file", true, true, {Stage::NAMING, Stage::NAMED, Stage::PLACING, Stage::PLACED}},
      {"at a free name", false, true, {Stage::NAMING, Stage::NAMED, Stage::PLACING, Stage::PLACED}},
      // The exchange is tried first, then the move aside.
      {"over a file, without exchanges", true, false,
       {Stage::NAMING, Stage::NAMED, Stage::PLACING, Stage::PLACING, Stage::ASIDE, Stage::PLACED}},
      {"at a free name, without exchanges", false, false,
       {Stage::NAMING, Stage::NAMED, Stage::PLACING, Stage::PLACED}},
  };
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = dir / std::to_string(run++);
    fs::create_directories(folder);
    const std::string target = folder + "/contratto.bin.p7m";
    if (row.earlier) {
      ASSERT_TRUE(WriteFileAtomically(target, "della persona"));
    }
    const std::optional<FileStamp> earlier = StampAt(AT_FDCWD, target.c_str());
    // Whether the entry name of the folder is the file of stamp, which tells it apart.
    const auto at = [&](const std::string& name, const FileStamp& stamp) {
      const std::optional<FileStamp> found = StampAt(AT_FDCWD, (folder + "/" + name).c_str());
      return stamp.Unique() && found && stamp.Names(*found);
    };
    std::vector<Stage> stages;
    std::string keptLast;  // the name the last PLACING step gave the file replaced
    const auto place = [&] {
      AtomicOutput output(target);
      output.KeepReplaced();
      output.Observe([&](const PlacementStep& step) {
        stages.push_back(step.stage);
        EXPECT_EQ(step.name, "contratto.bin.p7m");
        EXPECT_FALSE(step.temporary.empty());
        // Birth times, where the file system keeps them, tell a file apart before its change.
        const bool born = step.output.born.has_value();
        switch (step.stage) {
          case Stage::NAMING:
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/" + step.temporary))) << step.temporary;
            EXPECT_FALSE(step.output.changed);
            break;
          case Stage::NAMED:
            EXPECT_TRUE(step.output.changed);
            EXPECT_TRUE(at(step.temporary, step.output));
            break;
          case Stage::PLACING:
            if (born) {
              EXPECT_TRUE(at(step.temporary, step.output));
            }
            EXPECT_EQ(step.kept.empty(), !row.earlier);
            if (row.earlier) {
              EXPECT_FALSE(step.keptStamp.changed);
              EXPECT_EQ(step.keptStamp.identity, earlier->identity);
              if (born) {
                EXPECT_TRUE(at("contratto.bin.p7m", step.keptStamp));
              }
              // An exchange takes it to the output's temporary name, a move aside to its own.
              if (row.renameFlags) {
                EXPECT_EQ(step.kept, step.temporary);
              }
              keptLast = step.kept;
            }
            break;
          case Stage::ASIDE:
            EXPECT_TRUE(at(step.kept, step.keptStamp));
            EXPECT_EQ(step.kept, keptLast);
            EXPECT_NE(step.kept, step.temporary);
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            if (born) {
              EXPECT_TRUE(at(step.temporary, step.output));
            }
            break;
          case Stage::PLACED:
            EXPECT_TRUE(at("contratto.bin.p7m", step.output));
            EXPECT_EQ(step.kept.empty(), !row.earlier);
            if (row.earlier) {
              EXPECT_TRUE(at(step.kept, step.keptStamp));
            }
            break;
        }
        return true;
      });
      ASSERT_EQ(write(output.Descriptor(), "nuovo", 5), 5);
      ASSERT_EQ(output.Commit(), AtomicOutput::Outcome::REPLACED);
      output.HandedOver();
    };
    if (row.renameFlags) {
      place();
    } else {
      const std::string refused = lumadex::testsupport::RunWithoutRenameFlags(place);
      if (!refused.empty()) {
        std::cout << "[ skipped ] " << row.what << ": " << refused << std::endl;
        continue;
      }
    }
    EXPECT_EQ(stages, row.stages);
  }
}

// A step of a placement that its observer cannot note is not taken: the output answers as one that
// could not be stored, and the name holds what it held, with nothing beside it, whichever the step
// (an output that took the name goes again and the file it replaced comes back), with what it
// replaced kept for the caller or not; so also on a file system without exchanges, where that
// file is moved aside first.
TEST(AtomicFile, AStepThatCannotBeNotedIsNotTakenAndTheNameStaysAsItWas) {
  namespace fs = std::filesystem;
  using Stage = PlacementStep::Stage;
  TempDir dir;
  const struct {
    Stage refused;
    bool renameFlags;
    bool keepReplaced = true;
  } rows[] = {
      {Stage::NAMING, true},  {Stage::NAMED, true},  {Stage::PLACING, true},
      {Stage::PLACED, true},  {Stage::PLACED, true, false},
      {Stage::PLACING, false}, {Stage::ASIDE, false}, {Stage::PLACED, false},
  };
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "refused at " << static_cast<int>(row.refused)
                                    << (row.renameFlags ? "" : ", without exchanges")
                                    << (row.keepReplaced ? "" : ", nothing kept for the caller"));
    const std::string folder = dir / std::to_string(run++);
    fs::create_directories(folder);
    const std::string target = folder + "/contratto.bin.p7m";
    ASSERT_TRUE(WriteFileAtomically(target, "della persona"));
    const auto place = [&] {
      AtomicOutput output(target);
      if (row.keepReplaced) output.KeepReplaced();
      output.Observe([&](const PlacementStep& step) { return step.stage != row.refused; });
      ASSERT_EQ(write(output.Descriptor(), "nuovo", 5), 5);
      EXPECT_EQ(output.Commit(), AtomicOutput::Outcome::NOT_STORED);
      EXPECT_FALSE(output.Placement());
    };
    if (row.renameFlags) {
      place();
    } else {
      const std::string refused = lumadex::testsupport::RunWithoutRenameFlags(place);
      if (!refused.empty()) {
        std::cout << "[ skipped ] without exchanges: " << refused << std::endl;
        continue;
      }
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"contratto.bin.p7m"});
    EXPECT_EQ(Describe(target), "file holding della persona");
  }
}

// A writer renames its file only over what it may replace (a regular file or a link, and none of
// its inputs), as the rename finds it: what takes the name after the last look and may not be
// replaced stays as it is, and the file takes the mode of the file it did replace. Also on a file
// system without renames with flags (FUSE).
TEST(AtomicFile, AWriterReplacesOnlyWhatItMayWhenItRenames) {
  namespace fs = std::filesystem;
  TempDir dir;
  lumadex::testsupport::NamedFilesFolder fuse(dir / "vista-di", dir / "fuse");
  if (!fuse.Error().empty()) std::cout << "[ skipped ] a FUSE folder: " << fuse.Error() << std::endl;
  const auto Mode = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const struct {
    const char* what;
    int point;
    std::function<void(const std::string& target, const std::string& source)> meanwhile;
    bool replaced;
    mode_t mode;  // of what stands there afterwards
  } rows[] = {
      {"a FIFO after the last look", LUMADEX_WRITER_ACTS,
       [](const std::string& target, const std::string&) {
         fs::remove(target);
         ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
       },
       false, 0600},
      {"a hard link to the input after the last look", LUMADEX_WRITER_ACTS,
       [](const std::string& target, const std::string& source) {
         fs::remove(target);
         fs::create_hard_link(source, target);
       },
       false, 0644},
      {"a file of another mode after the mode was read", LUMADEX_WRITER_REPLACES,
       [](const std::string& target, const std::string&) {
         ASSERT_TRUE(WriteFileAtomically(target + ".altro", "di un altro"));
         ASSERT_EQ(chmod((target + ".altro").c_str(), 0604), 0);
         fs::rename(target + ".altro", target);
       },
       true, 0604},
  };
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  int run = 0;
  const auto write = [&](const std::string& volume, const auto& row) {
    const std::string base = volume + "/" + std::to_string(run++);
    fs::create_directories(base + "/cartella");
    const std::string target = base + "/cartella/uscita.txt", source = base + "/letto.txt";
    ASSERT_TRUE(WriteFileAtomically(source, "letto"));
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    ASSERT_TRUE(WriteFileAtomically(target, "vecchio"));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    std::string there;
    hook.At(row.point, target, [&] {
      row.meanwhile(target, source);
      there = Describe(target);
    });
    EXPECT_EQ(CopyFileAtomically(source, target), row.replaced);
    hook.Cancel();
    EXPECT_FALSE(there.empty()) << "the writer reached its fixed point";
    EXPECT_EQ(Describe(target), row.replaced ? "file holding letto" : there);
    EXPECT_EQ(Mode(target), row.mode);
    EXPECT_EQ(std::distance(fs::directory_iterator(base + "/cartella"), {}), 1);
  };
  for (const std::string& volume : {dir / "locale", fuse.Path()}) {
    if (volume == fuse.Path() && !fuse.Error().empty()) continue;
    for (const auto& row : rows) {
      SCOPED_TRACE(volume + ": " + row.what);
      write(volume, row);
    }
  }
}

// A writer's named temporary file (on a file system without unnamed files) is gone once the
// process removes its unfinished ones, as a program stopped by a signal does: the writer's commit
// then stores nothing, and the target keeps what it held.
TEST(AtomicFile, UnfinishedTemporariesAreRemovedAndTheirTargetsKept) {
  TempDir dir;
  lumadex::testsupport::NamedFilesFolder fuse(dir / "vista-di", dir / "fuse");
  if (!fuse.Error().empty()) GTEST_SKIP() << fuse.Error();
  const std::string target = fuse.Path() + "/uscita.txt";
  ASSERT_TRUE(WriteFileAtomically(target, "prima"));
  AtomicOutput output(target);
  ASSERT_GE(output.Descriptor(), 0);
  ASSERT_EQ(write(output.Descriptor(), "dopo", 4), 4);
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(fuse.Path()), {}), 2);
  RemoveUnfinishedTemporaries();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fuse.Path()), {}), 1);
  EXPECT_NE(output.Commit(), AtomicOutput::Outcome::REPLACED);
  std::string content;
  ASSERT_TRUE(ReadWholeFile(target, &content));
  EXPECT_EQ(content, "prima");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaries) {
  TempDir dir;
  std::string f = dir / "out.txt";
  ASSERT_TRUE(WriteFileAtomically(f, "first"));
  ASSERT_TRUE(WriteFileAtomically(f, "second"));
  std::string content;
  ASSERT_TRUE(ReadWholeFile(f, &content));
  EXPECT_EQ(content, "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  EXPECT_FALSE(WriteFileAtomically(dir / "missing/out.txt", "x"));
}

TEST(AtomicFile, NewFilesTakeTheUmaskAndPrivateOnesAreTheOwnersAlone) {
  TempDir dir;
  auto Mode = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const mode_t old = umask(077);
  ASSERT_TRUE(WriteFileAtomically(dir / "chiaro.txt", "contenuto"));
  EXPECT_EQ(Mode(dir / "chiaro.txt"), 0600u);
  umask(027);
  ASSERT_TRUE(WriteFileAtomically(dir / "altro.txt", "x"));
  EXPECT_EQ(Mode(dir / "altro.txt"), 0640u);
  EXPECT_EQ(NewFileMode(), 0640u);
  // A file written over keeps the mode its owner gave it, but no setuid, setgid or sticky bit.
  chmod((dir / "altro.txt").c_str(), 0604);
  ASSERT_TRUE(WriteFileAtomically(dir / "altro.txt", "y"));
  EXPECT_EQ(Mode(dir / "altro.txt"), 0604u);
  chmod((dir / "altro.txt").c_str(), 07757);
  ASSERT_TRUE(WriteFileAtomically(dir / "altro.txt", "z"));
  EXPECT_EQ(Mode(dir / "altro.txt"), 0757u);
  // A link at the name is replaced by a new file, which takes nothing from what the link points to.
  ASSERT_TRUE(WriteFileAtomically(dir / "bersaglio", "di un altro"));
  chmod((dir / "bersaglio").c_str(), 06777);
  ASSERT_EQ(symlink((dir / "bersaglio").c_str(), (dir / "firmato.p7m").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomically(dir / "firmato.p7m", "busta"));
  EXPECT_EQ(Mode(dir / "firmato.p7m"), 0640u);
  EXPECT_EQ(Mode(dir / "bersaglio"), 06777u);

  // Secrets: a new file is 0600 whatever the umask, also at the name of a dangling link, which
  // is replaced, not followed.
  umask(022);
  ASSERT_TRUE(WriteFileAtomically(dir / "segreto.cfg", "segreto", FileAccess::PRIVATE));
  EXPECT_EQ(Mode(dir / "segreto.cfg"), 0600u);
  ASSERT_EQ(symlink((dir / "nessuno").c_str(), (dir / "chiave.p12").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomically(dir / "chiave.p12", "segreto", FileAccess::PRIVATE));
  EXPECT_EQ(Mode(dir / "chiave.p12"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "nessuno"));
  // What other users' programs read: 0644 whatever the umask, also over a file of another mode.
  umask(077);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(WriteFileAtomically(dir / "voce.desktop", "[Desktop Entry]\n", FileAccess::EVERY_USER));
    EXPECT_EQ(Mode(dir / "voce.desktop"), 0644u);
    chmod((dir / "voce.desktop").c_str(), 0600);
  }
  umask(old);
}

TEST(KnownFolders, APrivateFolderIsNeverOneSomebodyElseMadeFirst) {
  TempDir dir;
  auto Private = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
  };
  // Missing: made, and kept on the next call.
  EXPECT_EQ(PrivateFolderBelow(dir.path, "lumadex-1"), dir / "lumadex-1");
  EXPECT_TRUE(Private(dir / "lumadex-1"));
  EXPECT_EQ(PrivateFolderBelow(dir.path, "lumadex-1"), dir / "lumadex-1");

  // Open to others, or a link to somebody's folder: a fresh folder of its own instead.
  std::filesystem::create_directory(dir / "aperta");
  chmod((dir / "aperta").c_str(), 0777);
  std::filesystem::create_directory(dir / "altrui");
  ASSERT_EQ(symlink((dir / "altrui").c_str(), (dir / "link").c_str()), 0);
  for (const char* name : {"aperta", "link"}) {
    SCOPED_TRACE(name);
    std::string folder = PrivateFolderBelow(dir.path, name);
    EXPECT_EQ(folder.rfind(dir / name + "-", 0), 0u) << folder;
    EXPECT_TRUE(Private(folder));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "altrui"));

  // Without HOME nor XDG variables the data folder is such a folder, never a shared one.
  const char* home = getenv("HOME");
  std::string savedHome = home ? home : "";
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  const std::string usual = "/tmp/lumadex-" + std::to_string(getuid());
  const bool existed = std::filesystem::exists(usual);
  std::string data = LocalAppDataFolder();
  std::string base = data.substr(0, data.find("/.local/share"));
  EXPECT_EQ(data, base + "/.local/share");
  EXPECT_EQ(base.rfind("/tmp/lumadex-", 0), 0u) << base;
  EXPECT_TRUE(Private(base));
  if (home) setenv("HOME", savedHome.c_str(), 1);
  // Made by this test: it goes (one that was there before is the user's).
  if (base != usual || !existed) std::filesystem::remove_all(base);
}

TEST(Module, LoadFailureCarriesTheSystemText) {
  std::string error;
  EXPECT_EQ(LoadModule("/nonexistent/plugin.so", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/plugin.so"), std::string::npos);
  // A FIFO chosen as a module is refused at once, never waited for.
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "modulo.so").c_str(), 0600), 0);
  EXPECT_EQ(LoadModule(dir / "modulo.so", &error), nullptr);
  EXPECT_EQ(error, dir / "modulo.so" + ": non è un file ordinario");
  EXPECT_FALSE(ModuleFolderOf(reinterpret_cast<const void*>(&LoadModule)).empty());
}

// A module loads as any program loads it by its path: the library it needs beside it is found
// through $ORIGIN, and the loader (so a debugger and a core dump too) knows it by that path. The
// loader answers that path with the same object later on, also once another file has taken the
// name: that file is loaded then, as the one opened.
TEST(Module, LoadsByItsOwnPathBesideTheLibrariesItNeeds) {
  TempDir dir;
  const std::string path = dir / "helped.so";
  std::filesystem::copy_file(HELPED_MODULE, path);
  std::filesystem::copy_file(HELPER_LIBRARY, dir / "libhelper.so.1");
  std::string error;
  void* module = LoadModule(path, &error);
  const auto answer = reinterpret_cast<int (*)()>(FindSymbol(module, "HelpedAnswer"));
  ASSERT_NE(answer, nullptr) << error;
  EXPECT_EQ(answer(), 42);
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(answer), &info), 0);
  EXPECT_STREQ(info.dli_fname, path.c_str());

  std::filesystem::copy_file(P11_MODULE_WITHOUT_LIST, path + ".nuovo");
  std::filesystem::rename(path + ".nuovo", path);
  void* other = LoadModule(path, &error);
  EXPECT_NE(FindSymbol(other, "NotAPkcs11Module"), nullptr) << error;
  EXPECT_EQ(FindSymbol(other, "HelpedAnswer"), nullptr);
  UnloadModule(other);
  UnloadModule(module);

  // In a folder that others can change, what the loader's own open of the name finds could be
  // theirs (a FIFO would keep it waiting): the file opened is loaded through its descriptor. The
  // name the loader knows it by leads to its file from another process too (a debugger attached
  // to this one reads it by that name, never a descriptor of its own); the descriptor goes with
  // the module, and no program started meanwhile holds it.
  const std::filesystem::path shared = dir / "condivisa";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string file = shared / "modulo.so";
  std::filesystem::copy_file(P11_MODULE_WITHOUT_LIST, file);
  using lumadex::testsupport::RunTool;
  const std::string identity = RunTool({"stat", "-L", "-c", "%d %i", file});
  auto descriptors = [] {
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
      ++count;
    return count;
  };
  const size_t before = descriptors();
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("load " + std::to_string(cycle));
    void* through = LoadModule(file, &error);
    void* symbol = FindSymbol(through, "NotAPkcs11Module");
    ASSERT_NE(symbol, nullptr) << error;
    ASSERT_NE(dladdr(symbol, &info), 0);
    const std::string name = info.dli_fname;
    EXPECT_NE(name, file);
    int status = -1;
    EXPECT_EQ(RunTool({"stat", "-L", "-c", "%d %i", name}, &status), identity) << name;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunTool({"ls", "-l", "/proc/self/fd"}).find(file), std::string::npos);
    EXPECT_EQ(ModulePathOf(symbol), file);
    UnloadModule(through);
    EXPECT_EQ(descriptors(), before);
  }
}

// A folder made for a module's row: its mode, and whether it is another user's (nobody's).
struct RowFolder {
  const char* name;
  mode_t mode;
  bool another;
};

// text with every '@' replaced by folder.
std::string At(std::string text, const std::string& folder) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
    text.replace(at, 1, folder);
  return text;
}

constexpr uid_t NOBODY = 65534;

// Makes the row's folders below dir in their order; false when one would be another user's and
// this test cannot give it away (it does not run as root).
bool MakeRowFolders(const std::string& dir, const std::vector<RowFolder>& folders) {
  for (const RowFolder& folder : folders)
    if (folder.another && geteuid() != 0) return false;
  for (const RowFolder& folder : folders) {
    const std::string path = dir + "/" + folder.name;
    EXPECT_TRUE(std::filesystem::create_directory(path)) << path;
    EXPECT_EQ(chmod(path.c_str(), folder.mode), 0) << path;
    if (folder.another) {
      EXPECT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0) << path;
    }
  }
  return true;
}

// The loader looks a module's name up itself only when nobody but this user and root can change a
// folder on its way there, from the root and through its links (a sticky folder counts, for
// entries of ours): otherwise another user could put a file of theirs at the name between the
// check and the load. Loaded through its descriptor, a module does not find the library beside it,
// and the reason names the folder or entry others can change, says why, and what would help.
TEST(Module, TheLoaderTakesTheNameOnlyBelowFoldersNobodyElseCanChange) {
  namespace fs = std::filesystem;
  const char* const WRITABLE = "per caricarlo, solo root o questo utente devono poter modificare quella cartella";
  const struct {
    const char* what;
    std::vector<RowFolder> folders;  // made in this order
    const char* link;                // made in the first folder, to the last one
    const char* module;              // the path named, below the test's folder
    const char* cause;               // what the reason names, '@' for the test's folder; null: by name
    const char* advice;
  } rows[] = {
      {"a folder above writable by others", {{"aperta", 0777, false}, {"aperta/privata", 0755, false}}, nullptr,
       "aperta/privata/helped.so", "la cartella @/aperta può essere modificata da altri utenti", WRITABLE},
      {"its own folder writable by its group", {{"gruppo", 0775, false}}, nullptr, "gruppo/helped.so",
       "la cartella @/gruppo può essere modificata da altri utenti", WRITABLE},
      {"a link in a folder writable by others", {{"aperta", 0777, false}, {"privata", 0700, false}}, "aperta/link",
       "aperta/link/helped.so", "la cartella @/aperta può essere modificata da altri utenti", WRITABLE},
      {"a private folder below a sticky one", {{"comune", 01777, false}, {"comune/privata", 0700, false}}, nullptr,
       "comune/privata/helped.so", nullptr, nullptr},
      {"its own folder another user's", {{"altrui", 0755, true}}, nullptr, "altrui/helped.so",
       "la cartella @/altrui appartiene a un altro utente",
       "per caricarlo, quella cartella deve appartenere a root o a questo utente"},
      {"another user's folder in a sticky one", {{"comune", 01777, false}, {"comune/altrui", 0755, true}}, nullptr,
       "comune/altrui/helped.so",
       "la cartella @/comune/altrui appartiene a un altro utente, in @/comune che altri utenti possono modificare",
       "per caricarlo, @/comune/altrui deve appartenere a root o a questo utente"},
      {"another user's folder writable by others", {{"altrui", 0777, true}}, nullptr, "altrui/helped.so",
       "la cartella @/altrui appartiene a un altro utente e può essere modificata da altri utenti",
       "per caricarlo, quella cartella deve appartenere a root o a questo utente, e solo loro devono poterla "
       "modificare"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    if (!MakeRowFolders(dir.path, row.folders)) continue;
    const std::string target = dir / row.folders.back().name;
    if (row.link) fs::create_directory_symlink(target, dir / row.link);
    fs::copy_file(HELPED_MODULE, target + "/helped.so");
    fs::copy_file(HELPER_LIBRARY, target + "/libhelper.so.1");
    std::string error;
    void* module = LoadModule(dir / row.module, &error);
    const auto answer = reinterpret_cast<int (*)()>(FindSymbol(module, "HelpedAnswer"));
    if (row.cause) {
      EXPECT_EQ(answer, nullptr);
      EXPECT_NE(error.find("libhelper.so.1"), std::string::npos) << error;
      EXPECT_NE(error.find(At(row.cause, dir.path) + ": il modulo è caricato dal file controllato"), std::string::npos)
          << error;
      EXPECT_NE(error.find(At(row.advice, dir.path) + ")"), std::string::npos) << error;
    } else {
      ASSERT_NE(answer, nullptr) << error;
      EXPECT_EQ(answer(), 42);
    }
    UnloadModule(module);
  }
}

// Below a folder that others can change, the file opened could be another user's, put at the name
// beforehand: it runs only when it is root's or this user's and nobody else can write it, as an
// engine's must be; anything else is refused and nothing of it runs. Below folders nobody else can
// change, the module is whoever installed it there and loads.
TEST(Module, BelowAFolderOthersCanChangeOnlyAModuleOfOursOrRootsRuns) {
  const struct {
    const char* what;
    std::vector<RowFolder> folders;  // made in this order; the module goes into the last
    bool another;                    // the module's file is another user's
    mode_t mode;                     // the module's file's
    const char* refused;             // the reason, '@' for the test's folder; null: it loads
  } rows[] = {
      {"another user's module below a folder writable by others", {{"aperta", 0777, false}, {"aperta/mods", 0755, true}},
       true, 0755,
       "@/aperta/mods/modulo.so appartiene a un altro utente: rifiutato, perché la cartella @/aperta può essere "
       "modificata da altri utenti, e lì un modulo è caricato solo se appartiene a root o a questo utente e nessun "
       "altro può scriverlo"},
      {"a module others can write below a folder writable by others", {{"aperta", 0777, false}}, false, 0777,
       "@/aperta/modulo.so scrivibile da altri utenti: rifiutato, perché la cartella @/aperta può essere modificata "
       "da altri utenti"},
      {"a module of ours below a folder writable by others", {{"aperta", 0777, false}}, false, 0755, nullptr},
      {"another user's module in folders nobody else can change", {{"fornitore", 0755, false}}, true, 0755, nullptr},
      {"a module others can write in folders nobody else can change", {{"fornitore", 0755, false}}, false, 0777,
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    if (!MakeRowFolders(dir.path, row.folders) || (row.another && geteuid() != 0)) continue;
    const std::string path = dir / row.folders.back().name + "/modulo.so";
    std::filesystem::copy_file(P11_MODULE_WITHOUT_LIST, path);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    if (row.another) {
      ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
    }
    const std::string mark = dir / "eseguiti";
    ASSERT_TRUE(std::filesystem::create_directory(mark));
    setenv("LUMADEX_TEST_MODULE_RAN", mark.c_str(), 1);
    std::string error;
    void* module = LoadModule(path, &error);
    unsetenv("LUMADEX_TEST_MODULE_RAN");
    if (row.refused) {
      EXPECT_EQ(module, nullptr);
      EXPECT_NE(error.find(At(row.refused, dir.path)), std::string::npos) << error;
      EXPECT_TRUE(std::filesystem::is_empty(mark)) << "its constructor ran";
    } else {
      EXPECT_NE(FindSymbol(module, "NotAPkcs11Module"), nullptr) << error;
      EXPECT_TRUE(std::filesystem::exists(mark + "/modulo.so"));
    }
    UnloadModule(module);
  }
}

// A module's file is opened once and read and loaded through what was opened: a FIFO or another
// module put at its path after it was opened and checked is neither waited for nor loaded.
TEST(Module, WhatTakesTheNameOnceTheFileIsOpenIsNeitherReadNorLoaded) {
  const struct {
    const char* what;
    std::function<void(const std::string& path)> put;
  } rows[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo((path + ".nuovo").c_str(), 0600), 0); }},
      {"another module", [](const std::string& path) { std::filesystem::copy_file(P11_MODULE_WITHOUT_LIST, path + ".nuovo"); }},
  };
  lumadex::testsupport::WriterHook hook(LumadexSetModuleHook);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string path = dir / "modulo.so";
    std::filesystem::copy_file(P11_FORWARDING_MODULE, path);
    hook.At(LUMADEX_MODULE_OPENED, path, [&] {
      row.put(path);
      std::filesystem::rename(path + ".nuovo", path);
    });
    void* module = nullptr;
    std::string error;
    EXPECT_TRUE(lumadex::testsupport::ReturnsWithoutWaiting([&] { module = LoadModule(path, &error); }, {path}));
    EXPECT_NE(FindSymbol(module, "C_GetFunctionList"), nullptr) << error;
    EXPECT_EQ(FindSymbol(module, "NotAPkcs11Module"), nullptr);
    UnloadModule(module);
  }
}
