#pragma once
// The conversation's round buttons on a translucent disc (back, attach, microphone, jump to the
// newest). The disc is painted under the icon by the button itself.

#include <QColor>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace pevra {

class GButton;

// Colours of the look in force (again after a change of look).
void styleRoundGlassButton(GButton *button, std::optional<QColor> iconColor);
[[nodiscard]] GButton *roundGlassButton(const QString &icon, const QString &tooltip,
                                        std::function<void()> onTap, qreal size,
                                        std::optional<QColor> iconColor, QWidget *parent);

} // namespace pevra
