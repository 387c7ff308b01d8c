// The descriptor of an engine built for tests: the parts no test looks at, filled the same way
// for every such engine.
#pragma once

#include "library/core/EngineData.h"

#define TEST_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace test_engine_detail {

inline int Init()
{
    return 0;
}
inline void Finalize() {}
inline void SetHwnd(HWND) {}
inline EnginePropertyPage* PropertyPage()
{
    return nullptr;
}

}  // namespace test_engine_detail

// Host fields stay empty until the host writes them.
inline EngineData MakeTestEngineData(const char* name, const char* description, const char* number, int category,
                                     const void* functions, int (*isEnabled)())
{
    EngineData data{};
    data.name = name;
    data.description = description;
    data.number = number;
    data.version = "1.0.0.0";
    data.category = category;
    data.functions = functions;
    data.Init = test_engine_detail::Init;
    data.Finalize = test_engine_detail::Finalize;
    data.SetHWND = test_engine_detail::SetHwnd;
    data.GetPropertyPage = test_engine_detail::PropertyPage;
    data.IsEnabled = isEnabled;
    return data;
}
