// Where the review frame lies: 0.9 of the screen's width and height, centred, with the factor as
// a single-precision number and each result truncated, so that a 1920 x 1080 screen gives left
// 96, top 54, right 1823, bottom 1025 (right and bottom lie just outside the frame).
#pragma once

#include <QRect>
#include <QSize>

namespace batchor {

struct FrameEdges {
  int left = 0, top = 0, right = 0, bottom = 0;
};

FrameEdges FrameRectangle(QSize screen);

// The frame's geometry: from left, top, right - left wide and bottom - top high.
inline QRect FrameGeometry(QSize screen) {
  const FrameEdges e = FrameRectangle(screen);
  return QRect(e.left, e.top, e.right - e.left, e.bottom - e.top);
}

}  // namespace batchor
