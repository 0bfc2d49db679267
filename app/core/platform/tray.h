#pragma once
// The desktop's tray icon with its context menu.

#include <QList>
#include <QString>

#include <functional>

namespace pevra {

class Tray {
public:
    static constexpr const char *kServiceName = "pevra.tray";
    struct Item {
        QString text;
        std::function<void()> onClick;
    };
    virtual ~Tray() = default;
    // Puts the icon up with its tooltip and menu (a separator between the items); false when
    // the desktop has no tray or the icon cannot be read.
    virtual bool create(const QString &iconFile, const QString &tooltip, const QList<Item> &items,
                        std::function<void()> onActivate) = 0;
    // Takes the icon and its menu down.
    virtual void dispose() = 0;
};

} // namespace pevra
