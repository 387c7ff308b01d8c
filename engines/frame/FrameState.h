// What the frame's settings side and its page side share inside one engine module.
#pragma once
#include "engines/frame/EngineFrame.h"

namespace engine_frame::detail {

// The definition given to BindEngine; only called after it.
const EngineDefinition& Definition();
EngineData& Record();
bool LockedAt(int index);
void StoreSettings();

// The page entries of the descriptor's page record.
QWidget* CreatePage(QWidget* parent);
int ApplyPage(QWidget* page);

}  // namespace engine_frame::detail
