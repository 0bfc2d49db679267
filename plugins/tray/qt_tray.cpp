#include "tray/qt_tray.h"

#include <QFileInfo>
#include <QIcon>

namespace pevra {

bool QtTray::create(const QString &iconFile, const QString &tooltip, const QList<Item> &items,
                    std::function<void()> onActivate) {
    dispose();
    if (!available || !available()) return false;
    const QIcon image(iconFile);
    if (!QFileInfo(iconFile).isFile() || image.isNull()) return false;
    menu_ = std::make_unique<QMenu>();
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) menu_->addSeparator();
        QAction *action = menu_->addAction(items[i].text);
        QObject::connect(action, &QAction::triggered, action, [onClick = items[i].onClick] {
            if (onClick) onClick();
        });
    }
    icon_ = std::make_unique<QSystemTrayIcon>(image);
    icon_->setToolTip(tooltip);
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [onActivate = std::move(onActivate)](QSystemTrayIcon::ActivationReason reason) {
                         if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && onActivate)
                             onActivate();
                     });
    icon_->show();
    return true;
}

QtTray::~QtTray() {
    // Not inside any of their signals here: they go at once.
    if (icon_) icon_->hide();
    icon_.reset();
    menu_.reset();
}

void QtTray::dispose() {
    if (icon_) icon_->hide();
    // The quit that disposes the tray may run inside the menu's own QAction::triggered: the
    // menu and the icon go once that signal has returned.
    if (icon_) icon_.release()->deleteLater();
    if (menu_) menu_.release()->deleteLater();
}

void TrayPlugin::registerWith(PluginRegistrar &registrar) {
    registrar.publish(QString::fromLatin1(Tray::kServiceName), static_cast<Tray *>(&tray));
}

} // namespace pevra
