// Group and folder archives: what the kit makes lists in unzip, what zip -r makes unpacks, and
// hostile archives are refused whole with nothing written anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "clientkit/core/Archives.h"
#include "clientkit/core/FolderTree.h"
#include "platform/AtomicOutputHook.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/Files.h"
#include "testing/PrivateMounts.h"
#include "testing/TempDir.h"
#include "clientkit/core/tests/ZipTool.h"
#include "testing/TestPki.h"

using namespace clientkit;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// TempDir paths arrive as std::string; the kit's functions take QString.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Every path below folder, relative to it.
std::set<std::string> Tree(const std::string& folder) {
  // A set, so order is ignored; used as a snapshot before and after, it shows any file or folder
  // written anywhere below folder.
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    paths.insert(fs::relative(entry.path(), folder).string());
  return paths;
}

// Writes archives that no honest tool makes, one per name given, into the folder.
constexpr const char* HOSTILE_ARCHIVES = R"(
import sys, zipfile
out = sys.argv[1]
def make(name, entries):
    with zipfile.ZipFile(out + '/' + name + '.vks', 'w') as z:
        for info, data in entries:
            z.writestr(info, data)
def entry(name, attr=None):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    if attr is not None: info.external_attr = attr << 16
    return info
make('absolute', [(entry('/tmp/evil.txt'), b'x')])
make('dotdot', [(entry('ok.txt'), b'x'), (entry('../evil.txt'), b'x')])
make('deepdotdot', [(entry('a/../../evil.txt'), b'x')])
make('backslash', [(entry('a\\..\\evil.txt'), b'x')])
make('emptycomponent', [(entry('a//b.txt'), b'x')])
make('control', [(entry('a\x01b.txt'), b'x')])
make('link', [(entry('ok.txt'), b'x'), (entry('link', 0o120777), b'/etc/passwd')])
make('encrypted', [(entry('secret.txt'), b'x')])
# zipfile writes no encrypted entries: set the flag in the local and the central header.
data = bytearray(open(out + '/encrypted.vks', 'rb').read())
data[6] |= 1
central = data.find(b'PK\x01\x02')
data[central + 8] |= 1
open(out + '/encrypted.vks', 'wb').write(data)
make('duplicate', [(entry('a.txt'), b'1'), (entry('a.txt'), b'2')])
make('fileanddir', [(entry('a'), b'1'), (entry('a/b.txt'), b'2')])
make('many', [(entry('f%d.txt' % i), b'x') for i in range(5)])
with zipfile.ZipFile(out + '/bomb.vks', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('zeros.bin', b'\0' * 1000000)
make('ssh', [(entry('.ssh/authorized_keys'), b'ssh-ed25519 AAAA')])
make('autostart', [(entry('.config/autostart/x.desktop'), b'[Desktop Entry]')])
make('hidden', [(entry('.bashrc'), b'x')])
make('nested', [(entry('sotto/x.txt'), b'x')])
def makefolder(name, entries):
    with zipfile.ZipFile(out + '/' + name + '.vkr', 'w') as z:
        for info, data in entries:
            z.writestr(info, data)
makefolder('folderssh', [(entry('.ssh/'), b''), (entry('.ssh/authorized_keys'), b'x')])
makefolder('foldertwo', [(entry('data/a.txt'), b'x'), (entry('altro.txt'), b'x')])
makefolder('folderbare', [(entry('a.txt'), b'x')])
)";

}  // namespace

// Two files from different folders are packed under their bare names and unpacked beside the
// archive, not back into their own folders.
TEST(Archives, GroupArchiveOfBareNamesListsAndUnpacks) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  WriteFile(dir / "a/one.txt", "uno");
  WriteFile(dir / "b/two.txt", std::string(100000, 'd'));
  const std::string archive = dir / "a/archive.vks";
  // Creation returns 0 on success.
  ASSERT_EQ(CreateArchive({Q(dir / "a/one.txt"), Q(dir / "b/two.txt")}, Q(archive)), 0);

  int status = 0;
  const std::string listing = RunTool({"unzip", "-l", archive}, &status);
  EXPECT_EQ(status, 0);
  // The leading space and the newline match only a bare name in unzip's listing, never one with a
  // folder before it.
  EXPECT_NE(listing.find(" one.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" two.txt\n"), std::string::npos) << listing;

  bool exists = false;
  EXPECT_EQ(ArchiveEntriesExist(Q(archive), exists), 0);
  // The check tells whether any entry's place beside the archive is taken; once one.txt goes,
  // two.txt was never in a/, so nothing is.
  EXPECT_TRUE(exists);  // one.txt is still beside it
  fs::remove(dir / "a/one.txt");
  EXPECT_EQ(ArchiveEntriesExist(Q(archive), exists), 0);
  EXPECT_FALSE(exists);

  QStringList files;
  ASSERT_EQ(ExtractArchive(Q(archive), files), 0);
  // The list of files unpacked follows the archive's order, each path in the archive's own folder.
  EXPECT_EQ(files, (QStringList{Q(dir / "a/one.txt"), Q(dir / "a/two.txt")}));
  EXPECT_EQ(ReadFile(dir / "a/one.txt"), "uno");
  EXPECT_EQ(ReadFile(dir / "a/two.txt"), std::string(100000, 'd'));
}

// Two files with the same name, a missing file and an empty list are each refused with -1.
TEST(Archives, CreateRefusesCollidingNamesAndMissingFiles) {
  TempDir dir;
  fs::create_directories(dir / "b");
  WriteFile(dir / "one.txt", "1");
  WriteFile(dir / "b/one.txt", "2");
  EXPECT_EQ(CreateArchive({Q(dir / "one.txt"), Q(dir / "b/one.txt")}, Q(dir / "archive.vks")), -1);
  EXPECT_EQ(CreateArchive({Q(dir / "one.txt"), Q(dir / "missing.txt")}, Q(dir / "archive.vks")), -1);
  EXPECT_EQ(CreateArchive({}, Q(dir / "archive.vks")), -1);
  // None of the refusals leaves an archive behind.
  EXPECT_FALSE(fs::exists(dir / "archive.vks"));
}

// A new archive is packed under a free name and takes its own only where nothing stands then,
// link or not, or over the one file the person agreed to replace: a dangling link there, or a
// file put there while it is packed, stays as it is, and nothing else is left beside it.
TEST(Archives, ANewArchiveTakesItsNameOnlyWhereNothingStands) {
  TempDir dir;
  fs::create_directories(dir / "dati/sotto");
  WriteFile(dir / "dati/a.txt", "a");
  WriteFile(dir / "dati/sotto/b.txt", "b");
  using Maker = std::function<int(const std::string& archive, const std::optional<platform::FileIdentity>&,
                                  platform::FileIdentity*)>;
  // Both kinds of archive share one signature, so every row runs against each: replaces is the
  // identity of the file the person agreed to replace, and made receives the identity of the
  // archive written.
  const std::vector<std::pair<const char*, Maker>> makers{
      {"folder archive",
       [&](const std::string& archive, const auto& replaces, auto* made) {
         return CreateFolderArchive(Q(dir / "dati"), Q(archive), replaces, made);
       }},
      {"group archive",
       [&](const std::string& archive, const auto& replaces, auto* made) {
         return CreateArchive({Q(dir / "dati/a.txt"), Q(dir / "dati/sotto/b.txt")}, Q(archive), replaces, made);
       }},
  };
  const auto person = [](const std::string& path) { WriteFile(path, "della persona"); };
  // One case: what stands at the archive's name before packing, whether its replacement was
  // agreed, what appears there during packing, and the expected result.
  struct Row {
    const char* what;
    std::function<void(const std::string&)> before;     // there before the packing
    bool agreed;                                        // the person agreed to replace it
    std::function<void(const std::string&)> packing;    // put there while it is packed
    int result;
  };
  // A free name and the agreed file give 0; a dangling link, or a file that appears while the
  // archive is packed, gives ARCHIVE_NAME_TAKEN.
  const std::vector<Row> rows{
      {"a free name", {}, false, {}, 0},
      {"a dangling link", [](const std::string& a) { fs::create_symlink("non-ancora.vkr", a); }, false, {},
       ARCHIVE_NAME_TAKEN},
      {"a file put there while it is packed", {}, false, person, ARCHIVE_NAME_TAKEN},
      {"the file the person agreed to replace", person, true, {}, 0},
  };
  // The hook lets the test run code at the writer's LUMADEX_WRITER_REPLACES point for a given
  // path, to put a file there while the archive is packed.
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  int run = 0;
  for (const auto& [kind, make] : makers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind) + ": " + row.what);
      // A fresh folder per run, so the tree check below sees only this run's outcome.
      const std::string folder = dir / ("uscita" + std::to_string(run++));
      fs::create_directories(folder);
      const std::string archive = folder + "/dati.vkr";
      if (row.before) row.before(archive);
      // Only an agreed row passes the identity of the file standing there; otherwise nullopt, and
      // nothing may be replaced.
      const std::optional<platform::FileIdentity> replaces = row.agreed ? platform::RegularFileAt(archive) : std::nullopt;
      bool packed = false;
      hook.At(LUMADEX_WRITER_REPLACES, archive, [&] {
        if (row.packing) row.packing(archive);
        packed = true;
      });
      platform::FileIdentity made;
      EXPECT_EQ(make(archive, replaces, &made), row.result);
      // Cancelled after each run, so this callback does not fire for the next archive path.
      hook.Cancel();
      // Whatever the outcome, only the archive's name is left in the folder: no packing file stays
      // beside it.
      EXPECT_EQ(Tree(folder), std::set<std::string>{"dati.vkr"});
      if (row.result == 0) {
        // On success, the file at the name is the very one the maker reported writing.
        EXPECT_EQ(platform::RegularFileAt(archive), std::optional(made));
        int status = 0;
        RunTool({"unzip", "-l", archive}, &status);
        EXPECT_EQ(status, 0);
      } else if (fs::is_symlink(archive)) {
        // A refused link keeps its target: it was not replaced or followed.
        EXPECT_EQ(fs::read_symlink(archive), "non-ancora.vkr");
      } else {
        // packed proves that the hook ran, so the person's file appeared during packing and still
        // holds its own content.
        EXPECT_TRUE(packed);
        EXPECT_EQ(ReadFile(archive), "della persona");
      }
    }
  }
}

// An archive made by the zip tool from folder Pratica, with a subfolder and an empty folder,
// unpacks into a folder of that name beside it.
TEST(Archives, FolderArchiveFromZipUnpacksWithItsFolders) {
  TempDir dir;
  fs::create_directories(dir / "src/Pratica/sotto");
  fs::create_directories(dir / "src/Pratica/vuota");
  WriteFile(dir / "src/Pratica/lettera.txt", "lettera");
  WriteFile(dir / "src/Pratica/sotto/allegato.pdf", "pdf");
  fs::create_directories(dir / "out");
  const std::string zip = dir / "out/Pratica.vkr";
  clientkit::testsupport::ZipInto(dir / "src", zip, {"Pratica"});

  QStringList files;
  ASSERT_EQ(ExtractArchive(Q(zip), files), 0);
  EXPECT_EQ(ReadFile(dir / "out/Pratica/sotto/allegato.pdf"), "pdf");
  EXPECT_TRUE(fs::is_directory(dir / "out/Pratica/vuota"));
  // Only the two regular files are listed; the folder entries sotto and vuota create folders but
  // add no names.
  EXPECT_EQ(files.size(), 2);  // folder entries add nothing
  EXPECT_TRUE(files.contains(Q(dir / "out/Pratica/lettera.txt")));

  bool exists = false;
  EXPECT_EQ(ArchiveEntriesExist(Q(zip), exists), 0);
  EXPECT_TRUE(exists);
  // The folder it unpacks to is the one its entries name, whatever the archive is called.
  fs::copy_file(zip, dir / "out/kdltmp1234.vkr");
  QString folder;
  EXPECT_EQ(ArchiveTopLevelFolder(Q(dir / "out/kdltmp1234.vkr"), folder), 0);
  EXPECT_EQ(folder, Q(dir / "out/Pratica"));
  const std::string mixed = dir / "out/misto.vkr";
  clientkit::testsupport::ZipInto(dir / "src/Pratica", mixed, {"lettera.txt", "sotto"});
  // A file and a folder at the top level give no single folder, so -1.
  EXPECT_EQ(ArchiveTopLevelFolder(Q(mixed), folder), -1);  // no one folder
  // A second unpacking keeps a file it finds, unless the person agreed to its replacement; even
  // then a link where a file goes stays, and so does the archive's file that points nowhere.
  const std::string letter = dir / "out/Pratica/lettera.txt";
  WriteFile(letter, "cambiata");
  // By default an existing file stops the unpacking, and the file keeps its changed content.
  EXPECT_EQ(ExtractArchive(Q(zip), files), -1);
  EXPECT_EQ(ReadFile(letter), "cambiata");
  // REPLACE overwrites the file the person agreed to.
  EXPECT_EQ(ExtractArchive(Q(zip), files, ConfiguredArchiveLimits(), ExistingFiles::REPLACE), 0);
  EXPECT_EQ(ReadFile(letter), "lettera");
  fs::remove(letter);
  fs::create_symlink("non-ancora.txt", letter);
  // Even with REPLACE, a link at a file's path is refused: the link stays, and its target is not
  // created.
  EXPECT_EQ(ExtractArchive(Q(zip), files, ConfiguredArchiveLimits(), ExistingFiles::REPLACE), -1);
  EXPECT_TRUE(fs::is_symlink(letter));
  EXPECT_FALSE(fs::exists(dir / "out/Pratica/non-ancora.txt"));
}

// Content that is not a zip and a path with no file are both refused with -1.
TEST(Archives, NotAnArchiveIsRefused) {
  TempDir dir;
  WriteFile(dir / "x.vks", "not a zip file at all");
  bool exists = true;
  EXPECT_EQ(ArchiveEntriesExist(Q(dir / "x.vks"), exists), -1);
  QStringList files;
  EXPECT_EQ(ExtractArchive(Q(dir / "x.vks"), files), -1);
  EXPECT_EQ(ExtractArchive(Q(dir / "missing.vks"), files), -1);
}

// Each archive written by the Python script is unpacked under tight limits: at most 4 entries, so
// "many" with 5 is past them, and 100000 bytes inflated, so the million zeros of "bomb" are past
// them too.
TEST(Archives, HostileArchivesAreRefusedWithNothingWritten) {
  TempDir dir;
  fs::create_directories(dir / "made");
  int status = 0;
  RunTool({"python3", "-c", HOSTILE_ARCHIVES, dir / "made"}, &status);
  ASSERT_EQ(status, 0);
  ArchiveLimits limits;
  limits.maxEntries = 4;
  limits.maxInflatedBytes = 100000;

  for (const char* name : {"absolute", "dotdot", "deepdotdot", "backslash", "emptycomponent", "control", "link",
                           "encrypted", "duplicate", "fileanddir", "many", "bomb", "ssh", "autostart", "hidden",
                           "nested", "folderssh", "foldertwo", "folderbare"}) {
    SCOPED_TRACE(name);
    // The target sits two levels down, so that "../" and "../../" land in folders we watch.
    const std::string target = dir / (std::string("t/") + name + "/in");
    fs::create_directories(target);
    // The script wrote the names starting with "folder" as .vkr, and the rest as .vks.
    const std::string extension = std::string(name).rfind("folder", 0) == 0 ? ".vkr" : ".vks";
    const std::string archive = target + "/" + name + extension;
    fs::copy_file(dir / (std::string("made/") + name + extension), archive);
    // The snapshot covers t and everything below it, so an entry that climbs out of in/ with ../
    // shows as a change.
    const auto before = Tree(dir / "t");

    QStringList files;
    EXPECT_EQ(ExtractArchive(Q(archive), files, limits), -1);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(Tree(dir / "t"), before);
    // The absolute entry must not appear at its own path either.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    bool exists = false;
    // Every archive but bomb must also be refused by the entry check under the same limits.
    if (std::string(name) != "bomb") {
      EXPECT_EQ(ArchiveEntriesExist(Q(archive), exists, limits), -1);
    }
  }
}

// The target's sotto is a link to outside; an archive with entries under sotto/ is refused, and
// nothing is written through the link.
TEST(Archives, LinkInTheTargetIsNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "in/sotto");
  fs::create_directories(dir / "src/sotto");
  WriteFile(dir / "src/sotto/x.txt", "x");
  clientkit::testsupport::ZipInto(dir / "src", dir / "in/a.vkr", {"sotto"});
  QStringList files;
  EXPECT_EQ(ExtractArchive(Q(dir / "in/a.vkr"), files), -1);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// The folder an entry goes into already exists: that is a question too, not only a file.
TEST(Archives, AnExistingFolderOnAnEntrysPathCountsAsPresent) {
  // An existing folder with the name of an entry's parent folder makes the check report present;
  // once that folder is removed, it does not.
  TempDir dir;
  fs::create_directories(dir / "src/Pratica");
  WriteFile(dir / "src/Pratica/lettera.txt", "lettera");
  fs::create_directories(dir / "out/Pratica");
  clientkit::testsupport::ZipInto(dir / "src", dir / "out/Pratica.vkr", {"Pratica/lettera.txt"});
  bool exists = false;
  EXPECT_EQ(ArchiveEntriesExist(Q(dir / "out/Pratica.vkr"), exists), 0);
  EXPECT_TRUE(exists);
  fs::remove(dir / "out/Pratica");
  EXPECT_EQ(ArchiveEntriesExist(Q(dir / "out/Pratica.vkr"), exists), 0);
  EXPECT_FALSE(exists);
}

// What the size bound and the ratio refuse, and what an archive that fails halfway leaves: nothing.
TEST(Archives, InflationIsBoundedAndAFailureLeavesNothing) {
  TempDir dir;
  fs::create_directories(dir / "in");
  int status = 0;
  // 1:1000 of zeros, within any size bound but far past the ratio.
  RunTool({"python3", "-c",
           "import sys, zipfile\n"
           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    z.writestr('primo.txt', b'uno')\n"
           "    z.writestr('zeros.bin', b'\\0' * 2000000)\n",
           dir / "in/bomba.vks"},
          &status);
  ASSERT_EQ(status, 0);
  QStringList files;
  // Default limits refuse this archive by its ratio, and primo.txt, the first entry, is not left
  // behind either.
  EXPECT_EQ(ExtractArchive(Q(dir / "in/bomba.vks"), files), -1);
  EXPECT_EQ(Tree(dir / "in"), (std::set<std::string>{"bomba.vks"}));
  ArchiveLimits generous;
  // With the ratio raised to 100000 the same archive unpacks.
  generous.maxRatio = 100000;
  EXPECT_EQ(ExtractArchive(Q(dir / "in/bomba.vks"), files, generous), 0);
  // The entries total 3 + 2000000 = 2000003 bytes, past a bound of 1000000, so this run is refused
  // by size.
  generous.maxInflatedBytes = 1000000;
  // The files unpacked before are removed, so the refusal below can come only from the size bound,
  // not from files already present.
  fs::remove(dir / "in/primo.txt");
  fs::remove(dir / "in/zeros.bin");
  files.clear();
  EXPECT_EQ(ExtractArchive(Q(dir / "in/bomba.vks"), files, generous), -1);
  EXPECT_EQ(Tree(dir / "in"), (std::set<std::string>{"bomba.vks"}));

  // The second file would replace a folder: the first is not left behind either.
  fs::create_directories(dir / "src");
  WriteFile(dir / "src/a.txt", "a");
  WriteFile(dir / "src/b.txt", "b");
  ASSERT_EQ(CreateArchive({Q(dir / "src/a.txt"), Q(dir / "src/b.txt")}, Q(dir / "in/gruppo.vks")), 0);
  // A folder where b.txt goes makes the second entry fail.
  fs::create_directories(dir / "in/b.txt");
  EXPECT_EQ(ExtractArchive(Q(dir / "in/gruppo.vks"), files), -1);
  // Only the two archives and that folder remain; a.txt, written first, was not left.
  EXPECT_EQ(Tree(dir / "in"), (std::set<std::string>{"bomba.vks", "gruppo.vks", "b.txt"}));
}

// A folder bound into the tree from elsewhere (same file system, same device) is left out of the
// listing that a folder archive packs and the removal after it takes, as another file system is.
TEST(Archives, AFolderBoundIntoTheTreeIsNotListed) {
  TempDir dir;
  fs::create_directories(dir / "src/legata");
  fs::create_directories(dir / "altrove");
  WriteFile(dir / "src/lettera.txt", "lettera");
  WriteFile(dir / "altrove/altrui.txt", "altrui");
  const QString folder = Q(dir / "src");
  // The lambda runs with altrove bound onto src/legata: 0 means only lettera.txt and the folder
  // itself were listed, 1 a different listing, 2 a failed listing.
  const auto run = lumadex::testsupport::RunWithBindMounts({{dir / "altrove", dir / "src/legata"}}, [&] {
    QList<FolderEntry> entries;
    QString odd;
    if (!ListFolderEntries(folder, entries, odd)) return 2;
    QStringList paths;
    for (const FolderEntry& entry : entries) paths << entry.path;
    return paths == QStringList{folder + "/lettera.txt", folder} ? 0 : 1;
  });
  // Without bind mounts in this environment the test cannot run and is skipped.
  if (!run.skipped.empty()) GTEST_SKIP() << "no bind mounts here: " << run.skipped;
  EXPECT_EQ(run.status, 0);
}

// A zero-byte file is packed, unpacked and listed like any other, in the order given to
// CreateArchive.
TEST(Archives, EmptyFilesAreListedToo) {
  TempDir dir;
  fs::create_directories(dir / "src");
  WriteFile(dir / "src/vuoto.txt", "");
  WriteFile(dir / "src/pieno.txt", "x");
  fs::create_directories(dir / "in");
  ASSERT_EQ(CreateArchive({Q(dir / "src/vuoto.txt"), Q(dir / "src/pieno.txt")}, Q(dir / "in/gruppo.vks")), 0);
  QStringList files;
  ASSERT_EQ(ExtractArchive(Q(dir / "in/gruppo.vks"), files), 0);
  EXPECT_EQ(files, (QStringList{Q(dir / "in/vuoto.txt"), Q(dir / "in/pieno.txt")}));
}
