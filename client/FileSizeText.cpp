/*
 * Formats a byte count as whole bytes below 1000, else in the first unit whose decimal threshold
 * the size stays under.
 */
#include "client/FileSizeText.h"

#include <cmath>

namespace kdl {

QString FormatFileSize(double size)
{
    if (size < 1000) return QStringLiteral("%1 Bytes").arg(qint64(size));
    const double kb = std::ceil(size / 1024);
    struct Step {
        double below;
        double value;
        const char* unit;
    };
    const Step steps[] = {
        {1e6, kb, "KB"},
        {1e9, kb / 1024, "MB"},
        {1e12, kb / 1024 / 1024, "GB"},
        {1e15, kb / 1024 / 1024 / 1024, "TB"},
    };
    for (const Step& step : steps) {
        // For 1,000,000, kb is 977, the size is not below 1e6, and 977/1024 truncates to 0, which
        // is raised to give "1 MB"; sizes of 1e15 and above return empty.
        if (size < step.below) return QStringLiteral("%1 %2").arg(std::max<qint64>(1, qint64(step.value))).arg(QLatin1String(step.unit));
    }
    return {};
}

}  // namespace kdl
