#include "updater/InstallFolder.h"

#include <QDir>
#include <QString>

#include <algorithm>
#include <string_view>

namespace updatra {
namespace {

// A root that no destination can name: destinations hold no tab, so only the placeholders lead
// below it, and what they lead below it they lead below any installation.
constexpr const char* ANY_ROOT = "/\t";

// The names of the installation's folder in a destination ("@SYS32@", the suite's libraries, live
// there as well).
constexpr const char* PLACEHOLDERS[] = {"@APP@", "@SYS32@"};

// positionFinal with the placeholder it starts with replaced by root; none when a placeholder
// stands anywhere else, where it would put the installation's path inside the installation.
std::optional<std::string> Expanded(const std::string& positionFinal, const std::string& root) {
  size_t after = 0;  // where the text after a leading placeholder begins
  for (const std::string_view placeholder : PLACEHOLDERS)
    if (positionFinal.starts_with(placeholder)) {
      after = placeholder.size();
      break;
    }
  for (const char* placeholder : PLACEHOLDERS)
    if (positionFinal.find(placeholder, after) != std::string::npos) return std::nullopt;
  return (after ? root : std::string()) + positionFinal.substr(after);
}

// The folder, with ".." steps taken by name when stepsUp allows them.
std::optional<std::string> Folder(const std::string& positionFinal, const std::string& root, bool stepsUp) {
  if (root.empty() || root[0] != '/' || positionFinal.find_first_of("\t\r\n") != std::string::npos) return std::nullopt;
  std::optional<std::string> expanded = Expanded(positionFinal, root);
  if (!expanded) return std::nullopt;
  std::string folder = *expanded;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  const QString path = QString::fromStdString(folder);
  if (!stepsUp && path.split(u'/').contains(QStringLiteral(".."))) return std::nullopt;
  std::string clean = QDir::cleanPath(path).toStdString();
  if (!PathInside(clean, CleanRoot(root))) return std::nullopt;
  return clean;
}

}  // namespace

bool PathInside(const std::string& path, const std::string& root) {
  return !root.empty() && (path == root || path.rfind(root + "/", 0) == 0);
}

std::string CleanRoot(const std::string& root) { return QDir::cleanPath(QString::fromStdString(root)).toStdString(); }

std::optional<std::string> InstallFolder(const std::string& positionFinal, const std::string& root) {
  return Folder(positionFinal, root, false);
}

std::optional<std::string> FolderInEveryInstallation(const std::string& positionFinal) {
  return InstallFolder(positionFinal, ANY_ROOT);
}

bool PlaceholderOutOfPlace(const std::string& positionFinal) { return !Expanded(positionFinal, ANY_ROOT); }

bool RefusedForItsStepUpAlone(const std::string& positionFinal) {
  return !FolderInEveryInstallation(positionFinal) && Folder(positionFinal, ANY_ROOT, true).has_value();
}

}  // namespace updatra
