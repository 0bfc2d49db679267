#include "ui/conversation/round_button.h"

#include "ui/kit/design.h"

namespace pevra {

GButton *roundGlassButton(const QString &icon, const QString &tooltip, std::function<void()> onTap,
                          qreal size, std::optional<QColor> iconColor, QWidget *parent) {
    auto *b = new GButton(icon, tooltip, std::move(onTap), false, size, iconColor, parent);
    styleRoundGlassButton(b, iconColor);
    return b;
}

void styleRoundGlassButton(GButton *button, std::optional<QColor> iconColor) {
    const bool light = PevraColors::of(button->parentWidget() ? button->parentWidget() : button).light;
    button->setBackground(QColor::fromRgba(light ? 0xE6FFFFFF : 0xCC26262C));
    button->setColor(iconColor);
}

} // namespace pevra
