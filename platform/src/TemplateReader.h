// What the dialog and menu builders share: reading a template's text and refusing bad input with
// a message that names the template.
#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <stdexcept>
#include <string>

namespace platform::templates {

// Callers read texts into buffers of 260 bytes.
inline constexpr int MAX_TEXT_BYTES = 259;

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Refuse(const std::string& name, const std::string& what);
// The template's top object; refused when the text is not one.
QJsonObject ParseTemplate(const QByteArray& text, const std::string& name);
// The optional text under key; refused when it is not a text or is too long.
QString CheckedText(const QJsonObject& item, const char* key, const std::string& name, const std::string& where);
// A numeric id under key; refused when missing.
int RequiredId(const QJsonObject& item, const char* key, const std::string& name, const std::string& where);
// Widgets can be made only by a widget application, on its GUI thread; refused otherwise.
void RequireGuiThread(const std::string& name);
// The message on standard error and in error.
void Report(const std::string& message, std::string* error);

// What make builds; null, with the refusal reported, when it refuses the template.
template <typename Make>
auto Guarded(Make make, std::string* error) -> decltype(make()) {
  try {
    return make();
  } catch (const Refusal& refusal) {
    Report(refusal.what(), error);
    return nullptr;
  }
}

}  // namespace platform::templates
