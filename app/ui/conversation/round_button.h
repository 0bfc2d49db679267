#pragma once
// The conversation's round buttons on glass (back, attach, microphone, jump to the newest).

#include <QColor>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace pevra {

class GButton;

// The icon's colour of the look in force (again after a change of look).
void styleRoundGlassButton(GButton *button, std::optional<QColor> iconColor);
[[nodiscard]] GButton *roundGlassButton(const QString &icon, const QString &tooltip,
                                        std::function<void()> onTap, qreal size,
                                        std::optional<QColor> iconColor, QWidget *parent);

} // namespace pevra
