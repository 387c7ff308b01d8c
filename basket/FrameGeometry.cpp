#include "basket/FrameGeometry.h"

namespace batchor {

namespace {

struct Span {
  int start, end;
};

Span Centred(int whole) {
  // The factor is single precision, a little under 0.9; the arithmetic on it is exact.
  const double part = double(whole) * double(0.9f);
  const double start = (whole - part) / 2;
  return {int(start), int(part + start)};
}

}  // namespace

FrameEdges FrameRectangle(QSize screen) {
  const Span x = Centred(screen.width());
  const Span y = Centred(screen.height());
  return {x.start, y.start, x.end, y.end};
}

}  // namespace batchor
