#pragma once

class QWidget;

namespace pevra {

// Marks the top-level window's title bar dark or light for the window manager: the X11
// property _GTK_THEME_VARIANT ("dark" / "light"). False where there is no X11 window.
bool setDarkTitleBar(QWidget *window, bool dark);

} // namespace pevra
