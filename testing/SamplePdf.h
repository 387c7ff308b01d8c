// A one-page PDF for tests and screenshot tools that need a real document to show or sign.
#pragma once

#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>

namespace lumadex::testsupport {

inline void WriteSamplePdf(const QString& path,
                           const QString& text = QStringLiteral("Contratto di fornitura – pagina 1\nPerché è così?")) {
  QPdfWriter writer(path);
  writer.setPageSize(QPageSize(QPageSize::A4));
  QPainter painter(&writer);
  painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 24));
  painter.drawText(QRect(0, 0, writer.width(), writer.height() / 4), Qt::AlignCenter, text);
}

}  // namespace lumadex::testsupport
