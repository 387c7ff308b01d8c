// The folder and file-group archives that arrive from other people: the checks made before
// unpacking and the unpacking itself, over a file holding the input. Whatever the entries say,
// nothing may appear outside the archive's folder, and no link anywhere.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "clientkit/core/Archives.h"
#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

// Small bounds keep each input quick; the checks are the same whatever they are.
const clientkit::ArchiveLimits LIMITS{200, 4 << 20};

// The archive sits four folders below a folder of its own, so that entries climbing out with
// "../" land where they are seen.
const fs::path& Top() {
  static const fs::path top = fs::path(fuzzsupport::ScratchFolder()) / "archives";
  return top;
}
const fs::path& Box() {
  static const fs::path box = Top() / "a" / "b" / "c" / "box";
  return box;
}

bool InsideBox(const fs::path& path) {
  const fs::path relative = path.lexically_relative(Box());
  return !relative.empty() && *relative.begin() != "..";
}

// Every path below Top() is one of the folders above the box, or inside the box; none a link.
void CheckTree() {
  std::error_code error;
  for (fs::recursive_directory_iterator it(Top(), error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (it->is_symlink()) fuzzsupport::Fail("a link was made");
    if (InsideBox(path) || path == Box()) continue;
    const fs::path relative = Box().lexically_relative(path);
    if (relative.empty() || *relative.begin() == "..") fuzzsupport::Fail("something was written outside the folder");
  }
  if (error) fuzzsupport::Fail("the scratch tree cannot be walked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::remove_all(Top());
  fs::create_directories(Box());
  const std::string path = (Box() / "ricevuto.vkr").string();
  fuzzsupport::WriteScratchFile("archive-input", data, size);
  fs::rename(fs::path(fuzzsupport::ScratchFolder()) / "archive-input", path);
  const QString archive = QString::fromStdString(path);

  bool exists = false;
  clientkit::ArchiveEntriesExist(archive, exists, LIMITS);
  QString folder;
  if (clientkit::ArchiveTopLevelFolder(archive, folder, LIMITS) == 0 && !InsideBox(fs::path(folder.toStdString()).lexically_normal()))
    fuzzsupport::Fail("the top folder is outside the archive's folder");
  QStringList files;
  const int result = clientkit::ExtractArchive(archive, files, LIMITS);
  CheckTree();
  if (result == 0) {
    for (const QString& file : files) {
      const fs::path written = fs::path(file.toStdString()).lexically_normal();
      if (!InsideBox(written) || !fs::is_regular_file(fs::symlink_status(written)))
        fuzzsupport::Fail("a listed file is not a file inside the folder");
    }
  }
  fs::remove_all(Top());
  return 0;
}
