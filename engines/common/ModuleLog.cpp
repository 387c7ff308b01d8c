/*
 * Keeps one log sink per module in an atomic pointer and formats printf-style lines for it.
 * Setting the sink and logging may happen on different threads, and with no sink set, ModuleLog
 * returns before any formatting.
 */
#include "engines/common/ModuleLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::atomic<ModuleLogSink> g_sink{nullptr};

}  // namespace

void SetModuleLogSink(ModuleLogSink sink)
{
    g_sink.store(sink);
}

void ModuleLog(int level, int code, const char* format, ...)
{
    ModuleLogSink sink = g_sink.load();
    if (sink == nullptr || format == nullptr)
        return;

    va_list args;
    va_start(args, format);
    va_list measure;
    // The first vsnprintf only measures and uses up its va_list, so it works on a copy and args
    // stays intact for the real write.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        // size + 1 lets vsnprintf write its terminator into the spot std::string keeps after the
        // last character.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);

    sink(level, code, text.c_str());
}
