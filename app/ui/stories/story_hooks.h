#pragma once
// Fills the home window's story hooks; the anchor is the home window once it exists.

#include "ui/home/home.h"

#include <QPointer>

#include <memory>

namespace pevra {

void addStoryHooks(HomeHooks &hooks, PevraController *controller, std::shared_ptr<QPointer<QWidget>> anchor);

} // namespace pevra
