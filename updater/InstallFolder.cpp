#include "updater/InstallFolder.h"

#include <QDir>
#include <QString>

#include <algorithm>

namespace updatra {
namespace {

// A root that no destination can name: destinations hold no tab, so only the placeholders lead
// below it, and what they lead below it they lead below any installation.
constexpr const char* ANY_ROOT = "/\t";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The folder, with ".." steps taken by name when stepsUp allows them.
std::optional<std::string> Folder(const std::string& positionFinal, const std::string& root, bool stepsUp) {
  if (root.empty() || root[0] != '/' || positionFinal.find_first_of("\t\r\n") != std::string::npos) return std::nullopt;
  std::string folder = positionFinal;
  ReplaceAll(folder, "@APP@", root);
  ReplaceAll(folder, "@SYS32@", root);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  const QString path = QString::fromStdString(folder);
  if (!stepsUp && path.split(u'/').contains(QStringLiteral(".."))) return std::nullopt;
  std::string clean = QDir::cleanPath(path).toStdString();
  std::string cleanRoot = QDir::cleanPath(QString::fromStdString(root)).toStdString();
  if (!PathInside(clean, cleanRoot)) return std::nullopt;
  return clean;
}

}  // namespace

bool PathInside(const std::string& path, const std::string& root) {
  return !root.empty() && (path == root || path.rfind(root + "/", 0) == 0);
}

std::optional<std::string> InstallFolder(const std::string& positionFinal, const std::string& root) {
  return Folder(positionFinal, root, false);
}

std::optional<std::string> FolderInEveryInstallation(const std::string& positionFinal) {
  return InstallFolder(positionFinal, ANY_ROOT);
}

bool RefusedForItsStepUpAlone(const std::string& positionFinal) {
  return !FolderInEveryInstallation(positionFinal) && Folder(positionFinal, ANY_ROOT, true).has_value();
}

}  // namespace updatra
