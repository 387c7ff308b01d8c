#include "TemplateReader.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QThread>
#include <QtGlobal>

namespace platform::templates {

void Refuse(const std::string& name, const std::string& what) {
  throw Refusal("modello " + name + ": " + what);
}

QJsonObject ParseTemplate(const QByteArray& text, const std::string& name) {
  if (text.isEmpty()) Refuse(name, "non trovato");
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (!document.isObject()) Refuse(name, "testo non valido (" + error.errorString().toStdString() + ")");
  return document.object();
}

QString CheckedText(const QJsonObject& item, const char* key, const std::string& name, const std::string& where) {
  QJsonValue value = item.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return {};
  if (!value.isString()) Refuse(name, where + ": il testo non è una stringa");
  QString text = value.toString();
  if (text.toUtf8().size() > MAX_TEXT_BYTES)
    Refuse(name, where + ": testo di " + std::to_string(text.toUtf8().size()) + " byte, oltre il limite di " +
                     std::to_string(MAX_TEXT_BYTES));
  return text;
}

int RequiredId(const QJsonObject& item, const char* key, const std::string& name, const std::string& where) {
  QJsonValue value = item.value(QLatin1String(key));
  if (!value.isDouble() || value.toDouble() != static_cast<double>(value.toInt()))
    Refuse(name, where + ": identificativo mancante");
  return value.toInt();
}

void RequireGuiThread(const std::string& name) {
  // A headless program (no display) has no widget application: its dialogs are refused, not fatal.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) Refuse(name, "nessuna interfaccia grafica");
  if (QThread::currentThread() != QCoreApplication::instance()->thread())
    Refuse(name, "costruito fuori dal thread dell'interfaccia grafica");
}

void Report(const std::string& message, std::string* error) {
  qWarning("%s", message.c_str());
  if (error) *error = message;
}

}  // namespace platform::templates
