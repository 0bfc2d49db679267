#pragma once
// The update dialog: the installed version, the release on offer with its notes and size, the
// download with its progress, the verified file ready to install, and the failures. A layer in
// the window; a tap outside never closes it, Escape only while nothing is under way.

#include "core/updates/pevra_updates.h"
#include "ui/kit/layers.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace pevra {

class PevraController;

class UpdateDialog : public ModalLayer {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 460;
    using Install = std::function<QCoro::Task<void>()>;

    // downloadDirectory: where the release goes; empty when the platform gives no folder.
    UpdateDialog(QWidget *anchor, PevraUpdates *updates, PevraController *controller, Install install,
                 QString downloadDirectory);

    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] const std::optional<QString> &localError() const { return localError_; }

    // The two buttons' steps, as the buttons call them.
    QCoro::Task<void> closeStep();
    QCoro::Task<void> actionStep();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void rebuild();
    // Sizes the body to its text (scrolling only past the window's height) and places the panel.
    void fit();
    [[nodiscard]] bool callActive() const;

    QPointer<PevraUpdates> updates_;
    QPointer<PevraController> controller_;
    Install install_;
    QString downloadDirectory_;
    bool busy_ = false;
    std::optional<QString> localError_;

    QScrollArea *scroll_;
    QWidget *body_;
    QLabel *title_;
    QLabel *installed_;
    QLabel *current_;
    QLabel *version_;
    QLabel *notes_;
    QLabel *size_;
    QLabel *keep_;
    QProgressBar *progress_;
    QLabel *percent_;
    QLabel *ready_;
    QLabel *callNote_;
    QLabel *error_;
    QPushButton *close_;
    QPushButton *retry_;
    QPushButton *action_;
};

} // namespace pevra
