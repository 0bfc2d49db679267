#pragma once
// The settings panel: the own profile header, the groups of rows, the appearance and
// notification sub-panels, the close-to-tray switch and signing out.

#include "ui/panels/panel_kit.h"
#include "ui/panels/panels.h"

#include <QWidget>

class QScrollArea;

namespace pevra {

struct SettingsRowSpec {
    int group;
    QString key;
    QString icon;
    QString title;
    QString tone;
    bool operator==(const SettingsRowSpec &) const = default;
};

// The rows of the main list, in order, for the screens and desktop hooks that are set.
[[nodiscard]] QList<SettingsRowSpec> settingsRows(const PanelScreens &screens, bool trayHook,
                                                  bool updatesHook);

class SettingsPanel : public QWidget {
    Q_OBJECT
public:
    SettingsPanel(PanelContext context, bool light, QWidget *parent = nullptr);
    [[nodiscard]] bool light() const { return light_; }
    // Called by the appearance sub-panel.
    void setLight(bool light);
    void setFrame(PanelFrame *frame) { frame_ = frame; }
    // Runs the row's tap (for the keyboard and tests).
    void activate(const QString &key);

public slots:
    void rebuild();

private:
    void build();
    [[nodiscard]] QString signature() const;
    void openAppearance();
    void openNotifications();
    void confirmLogout();
    void editProfile();

    PanelContext context_;
    bool light_;
    QPointer<PanelFrame> frame_;
    QScrollArea *scroll_;
    QString signature_;
};

// Opens the settings panel; light is the theme in force.
PanelFrame *showSettings(QWidget *anchor, const PanelContext &context, bool light);

} // namespace pevra
