// Screenshots of windows for a person to look at (tools run under Xvfb, not tests).
#pragma once

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QThread>

#include <cstdio>

namespace lumadex::testsupport {

// Lets the X server draw; only the screenshot tools wait, no test result depends on it.
inline void Settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
}

// No window manager runs under Xvfb: the caption bar is drawn here so the title can be checked.
inline QImage WithCaption(const QPixmap& body, const QString& caption) {
  const int bar = caption.isNull() ? 0 : 24;
  QImage image(body.width() + 2, body.height() + bar + 2, QImage::Format_RGB32);
  image.fill(QColor(60, 60, 60));
  QPainter painter(&image);
  if (bar) {
    painter.fillRect(1, 1, body.width(), bar, QColor(40, 70, 130));
    painter.setPen(Qt::white);
    painter.drawText(QRect(8, 1, body.width() - 8, bar), Qt::AlignVCenter | Qt::AlignLeft, caption);
  }
  painter.drawPixmap(1, 1 + bar, body);
  return image;
}

inline bool SaveScreenshot(const QImage& image, const QString& path) {
  bool saved = image.save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

}  // namespace lumadex::testsupport
