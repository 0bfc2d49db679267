#pragma once
// Fills the home window's story hooks and the settings rows' story screens; the layers open
// over host's application root.

#include "ui/home/home.h"
#include "ui/panels/panels.h"

namespace pevra {

void addStoryHooks(HomeHooks &hooks, PevraController *controller, QWidget *host);
[[nodiscard]] PanelScreens storyPanelScreens(PevraController *controller, QWidget *host);

} // namespace pevra
