/*
 * Creates the conversation's round buttons as GButton objects and recolours their icons later;
 * recolouring hands over only the icon colour and leaves everything else alone.
 */
#include "ui/conversation/round_button.h"

#include "ui/kit/design.h"

namespace pevra {

GButton *roundGlassButton(const QString &icon, const QString &tooltip, std::function<void()> onTap,
                          qreal size, std::optional<QColor> iconColor, QWidget *parent) {
    return new GButton(icon, tooltip, std::move(onTap), true, size, iconColor, parent);
}

void styleRoundGlassButton(GButton *button, std::optional<QColor> iconColor) {
    // The glass takes the look's colours itself.
    button->setColor(iconColor);
}

} // namespace pevra
