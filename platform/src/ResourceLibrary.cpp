#include "platform/ResourceLibrary.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/Module.h"

namespace platform {
namespace {

// Every resource of the library lives below this prefix; the text table doubles as the mark
// that the file loaded is ours.
const char* const STRING_TABLE = ":/vtr/strings.json";

std::mutex lock;
bool loaded = false;
std::map<int, std::string> strings;

std::string ProgramFolder() {
  const std::string program = ProgramPath();
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Programs started by the service live in plugins/other below the installation.
std::vector<std::string> DefaultFolders() {
  std::vector<std::string> folders;
  std::string program = ProgramFolder();
  if (program.empty()) return folders;
  folders.push_back(program);
  for (const char* tail : {"/plugins/other", "/plugins"}) {
    if (EndsWith(program, tail)) {
      folders.push_back(program.substr(0, program.size() - std::char_traits<char>::length(tail)));
      break;
    }
  }
  return folders;
}

bool ReadStringTable(std::string* reason) {
  QFile file(QString::fromLatin1(STRING_TABLE));
  if (!file.open(QIODevice::ReadOnly)) {
    *reason = "il file non contiene le risorse dei programmi";
    return false;
  }
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  if (!document.isObject()) {
    *reason = "tabella dei testi non valida: " + error.errorString().toStdString();
    return false;
  }
  const QJsonObject table = document.object();
  for (auto it = table.begin(); it != table.end(); ++it) {
    bool number = false;
    int id = it.key().toInt(&number);
    if (number && it.value().isString()) strings[id] = it.value().toString().toStdString();
  }
  return true;
}

bool TryFolder(const std::string& folder, std::string* reason) {
  if (folder.empty() || folder[0] != '/') {
    *reason = "cartella non assoluta: \"" + folder + "\"";
    return false;
  }
  std::string path = folder + "/" + RESOURCE_LIBRARY_FILE;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    *reason = path + ": file mancante";
    return false;
  }
  std::string error;
  void* module = LoadModule(path, &error);
  if (!module) {
    *reason = error;  // names the file
    return false;
  }
  if (!ReadStringTable(&error)) {
    UnloadModule(module);
    *reason = path + ": " + error;
    return false;
  }
  // The module handle is dropped on purpose: the library stays mapped until the process ends.
  return true;
}

QString ResourcePath(const char* folder, int id, const char* suffix = "") {
  return QStringLiteral(":/vtr/%1/%2%3").arg(QLatin1String(folder)).arg(id).arg(QLatin1String(suffix));
}

QByteArray ReadResource(const QString& path) {
  if (!ResourceLibraryLoaded()) return {};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace

bool LoadResourceLibraryFrom(const std::vector<std::string>& folders, std::string* reason) {
  std::lock_guard<std::mutex> guard(lock);
  if (loaded) return true;
  std::string reasons;
  for (const std::string& folder : folders) {
    std::string why;
    if (TryFolder(folder, &why)) {
      loaded = true;
      return true;
    }
    reasons += (reasons.empty() ? "" : "; ") + why;
  }
  if (reasons.empty()) reasons = "nessuna cartella in cui cercarla";
  std::string message = std::string(RESOURCE_LIBRARY_FILE) + " non caricata: " + reasons;
  qWarning("%s", message.c_str());
  if (reason) *reason = message;
  return false;
}

bool LoadResourceLibrary(std::string* reason) { return LoadResourceLibraryFrom(DefaultFolders(), reason); }

bool ResourceLibraryLoaded() {
  std::lock_guard<std::mutex> guard(lock);
  return loaded;
}

std::string ResourceString(int id) {
  std::lock_guard<std::mutex> guard(lock);
  auto it = strings.find(id);
  return it == strings.end() ? std::string() : it->second;
}

QPixmap ResourceIconPixmap(int id) {
  if (!ResourceLibraryLoaded()) return {};
  return QPixmap(ResourcePath("icons", id, ".png"));
}

QIcon ResourceIcon(int id) {
  // Even an empty pixmap needs a GUI application; a headless program gets no icon, not an abort.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
  QPixmap main = ResourceIconPixmap(id);
  if (main.isNull()) return {};
  QIcon icon(main);
  QPixmap small(ResourcePath("icons", id, "-16.png"));
  if (!small.isNull()) icon.addPixmap(small);
  return icon;
}

QPixmap ResourceBitmap(int id) {
  if (!ResourceLibraryLoaded()) return {};
  return QPixmap(ResourcePath("bitmaps", id, ".png"));
}

QByteArray ResourceData(const char* type, int id) {
  if (!type || !*type || std::strchr(type, '/')) return {};
  return ReadResource(ResourcePath(type, id));
}

QByteArray ResourceTemplate(const char* kind, int id) {
  for (const char* known : {"dialogs", "menus", "toolbars"})
    if (kind && std::strcmp(kind, known) == 0) return ReadResource(ResourcePath(kind, id, ".json"));
  return {};
}

}  // namespace platform
