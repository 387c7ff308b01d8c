// The size column's text: decimal thresholds, binary divisions (1,000,000 bytes read "1 MB").
#pragma once

#include <QString>

#include <cstdint>

namespace kdl {

QString FormatFileSize(double size);

}  // namespace kdl
