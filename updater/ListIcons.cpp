/*
 * Paints the update window's pictures with QPainter on transparent, antialiased pixmaps. ListIcon
 * admits only the keys of ListIconKeys, and Draw then sends "F" keys to a numbered page and the
 * rest to a step picture. Both are built from a few shared shapes (disc, tick, page) in
 * coordinates of the 18-pixel square. The emblem is drawn in 48 units and scaled to the size asked
 * for.
 */
#include "updater/ListIcons.h"

#include <QPainter>
#include <QPainterPath>

namespace updatra {
namespace {

const QColor GREEN(46, 139, 87), BLUE(40, 90, 170), RED(200, 40, 40), GREY(110, 110, 110), ORANGE(220, 140, 30);

// Rounded caps and joins on every stroke of the pictures.
QPen Stroke(const QColor& colour, qreal width) { return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// Fills the square but for a one-pixel margin, with no outline.
void Disc(QPainter& p, const QColor& colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QRectF(1, 1, 16, 16));
}

void Tick(QPainter& p, const QColor& colour) {
  p.setPen(Stroke(colour, 2.6));
  p.drawPolyline(QPolygonF({QPointF(3, 9.5), QPointF(7.5, 14), QPointF(15, 4)}));
}

// A page with its top right corner cut off, and a coloured band across its lower part for a mark
// or a number. The half-pixel coordinates centre the one-pixel outline on a pixel row.
void Page(QPainter& p, const QColor& band) {
  QPainterPath page;
  page.moveTo(3.5, 1.5);
  page.lineTo(11, 1.5);
  page.lineTo(14.5, 5);
  page.lineTo(14.5, 16.5);
  page.lineTo(3.5, 16.5);
  page.closeSubpath();
  p.setPen(Stroke(GREY, 1));
  p.setBrush(Qt::white);
  p.drawPath(page);
  p.setPen(Qt::NoPen);
  p.setBrush(band);
  p.drawRect(QRectF(4, 11, 10, 5));
}

// KCU and KCN differ only in the tick's colour. A key not named here leaves the pixmap
// transparent.
void DrawStep(QPainter& p, const QString& key) {
  if (key == "KPS") {
    Disc(p, GREEN);
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({QPointF(7, 5), QPointF(13, 9), QPointF(7, 13)}));
  } else if (key == "KCH") {
    Disc(p, BLUE);
    p.setPen(Stroke(Qt::white, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(6, 2.5, 6, 13));
    p.drawLine(QPointF(2, 9), QPointF(16, 9));
  } else if (key == "KDF") {
    p.setPen(Stroke(BLUE, 2.4));
    p.drawLine(QPointF(9, 2), QPointF(9, 11));
    p.drawPolyline(QPolygonF({QPointF(5, 7.5), QPointF(9, 11.5), QPointF(13, 7.5)}));
    p.setPen(Stroke(GREY, 2));
    p.drawPolyline(QPolygonF({QPointF(2.5, 12), QPointF(2.5, 15.5), QPointF(15.5, 15.5), QPointF(15.5, 12)}));
  } else if (key == "KAN") {
    p.setPen(Stroke(BLUE, 2));
    p.setBrush(QColor(220, 235, 255));
    p.drawEllipse(QRectF(2, 2, 9, 9));
    p.setPen(Stroke(GREY, 3));
    p.drawLine(QPointF(10.5, 10.5), QPointF(15.5, 15.5));
  } else if (key == "KRW") {
    Page(p, BLUE);
    p.setPen(Stroke(ORANGE, 2.4));
    p.drawLine(QPointF(7, 12), QPointF(16, 3));
  } else if (key == "KCU") {
    Tick(p, GREEN);
  } else if (key == "KCN") {
    Tick(p, BLUE);
  } else if (key == "KAB") {
    Disc(p, RED);
    p.setPen(Stroke(Qt::white, 2.2));
    p.drawLine(QPointF(6, 6), QPointF(12, 12));
    p.drawLine(QPointF(12, 6), QPointF(6, 12));
  }
}

void DrawFileType(QPainter& p, int type) {
  // The hue is 47 times the type, modulo 360. Since 47 shares no factor with 360, the 15 types get
  // 15 different hues; type 8 wraps round to 16.
  Page(p, QColor::fromHsv((type * 47) % 360, 150, 190));
  QFont font = p.font();
  font.setPixelSize(6);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  // The number is drawn in white over the page's band.
  p.drawText(QRectF(4, 10.5, 10, 6), Qt::AlignCenter, QString::number(type));
}

QIcon Draw(const QString& key) {
  QPixmap pixmap(LIST_ICON_SIZE, LIST_ICON_SIZE);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (key.startsWith('F')) DrawFileType(p, key.mid(1).toInt());
  else DrawStep(p, key);
  return QIcon(pixmap);
}

}  // namespace

QStringList ListIconKeys() {
  // The eight step keys come first, then F1 to F15: 23 in all.
  QStringList keys = {"KPS", "KCH", "KDF", "KAN", "KRW", "KCU", "KCN", "KAB"};
  for (int i = 1; i <= 15; ++i) keys << QStringLiteral("F%1").arg(i);
  return keys;
}

QIcon ListIcon(const QString& key) {
  // A key outside the list gives a null icon; the list is built again at each call.
  if (!ListIconKeys().contains(key)) return {};
  return Draw(key);
}

QPixmap EmblemPixmap(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // A size of 96 scales by 2.
  p.scale(size / 48.0, size / 48.0);
  p.setPen(Qt::NoPen);
  p.setBrush(BLUE);
  p.drawEllipse(QRectF(2, 2, 44, 44));
  p.setPen(Stroke(Qt::white, 4));
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree. The two 150-degree arcs leave gaps of 30
  // degrees, and each triangle below sits at the start of one arc, at 30 and 210 degrees.
  p.drawArc(QRectF(12, 12, 24, 24), 30 * 16, 150 * 16);
  p.drawArc(QRectF(12, 12, 24, 24), 210 * 16, 150 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPolygon(QPolygonF({QPointF(34, 10), QPointF(36, 21), QPointF(26, 18)}));
  p.drawPolygon(QPolygonF({QPointF(14, 38), QPointF(12, 27), QPointF(22, 30)}));
  return pixmap;
}

}  // namespace updatra
