#include "pevra_application.h"

#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/call_layer_order.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QSettings>

namespace pevra {

ThemeSetting::ThemeSetting(QString settingsFile) : file_(std::move(settingsFile)) {}

bool ThemeSetting::light() const {
    const auto settings = file_.isEmpty() ? std::make_unique<QSettings>()
                                          : std::make_unique<QSettings>(file_, QSettings::IniFormat);
    return settings->value(kKey, false).toBool();
}

void ThemeSetting::save(bool light) {
    const auto settings = file_.isEmpty() ? std::make_unique<QSettings>()
                                          : std::make_unique<QSettings>(file_, QSettings::IniFormat);
    settings->setValue(kKey, light);
    settings->sync();
}

PevraApplication::PevraApplication(Parts parts, QWidget *parent)
    : QWidget(parent), parts_(std::move(parts)),
      windowChannel_(parts_.messenger ? *parts_.messenger : fallbackMessenger_, QStringLiteral("pevra/window")) {
    setObjectName(QStringLiteral("pevraApplication"));
    setWindowTitle(QStringLiteral("ПЕВРА"));
    setLocale(QLocale(QLocale::Russian, QLocale::Russia));
    light_ = parts_.storedLight ? parts_.storedLight() : false;
    applyLook(light_);

    // Start, once: lifecycle observer, then the controller's start without waiting.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &PevraApplication::onLifecycleChanged);
    if (parts_.initialize) parts_.initialize();
    // The update scheduler starts here once it exists.
    build();
}

PevraApplication::~PevraApplication() {
    // Dispose in order: lifecycle observer, the screens, then the graph (services, controller).
    disconnect(qGuiApp, nullptr, this, nullptr);
    delete callLayer_.data();
    delete home_.data();
    parts_.owned.reset();
}

void PevraApplication::applyLook(bool light) {
    const PevraTheme theme = pevraTheme(light);
    // Under a style sheet Qt stops handing a parent's palette down: widgets fall back to the
    // application's palette, so the look is put there as well.
    QApplication::setPalette(theme.palette);
    // Clearing the style sheet first keeps Qt from restoring the old palette when it changes.
    setStyleSheet(QString());
    applyTheme(this, theme);
}

void PevraApplication::build() {
    if (!home_) {
        const QPointer<PevraApplication> self(this);
        QWidget *page = parts_.home ? parts_.home(
                                          light_,
                                          [self](bool light) {
                                              if (self) self->setTheme(light);
                                          },
                                          this)
                                    : nullptr;
        home_ = page ? page : new QWidget(this);
        home_->setObjectName(home_->objectName().isEmpty() ? QStringLiteral("home") : home_->objectName());
        home_->setParent(this);
        home_->show();
    }
    if (!callLayer_) {
        callLayer_ = parts_.callLayer ? parts_.callLayer() : nullptr;
        if (!callLayer_) {
            // Nothing to show yet: an empty layer that lets every click through.
            callLayer_ = new QWidget;
            callLayer_->setAttribute(Qt::WA_TransparentForMouseEvents);
            callLayer_->setAttribute(Qt::WA_NoSystemBackground);
        }
        callLayer_->setObjectName(QStringLiteral("callLayer"));
        callLayer_->setParent(this);
        callLayer_->show();
    }
    layoutLayers();
}

void PevraApplication::layoutLayers() {
    if (home_) home_->setGeometry(rect());
    if (callLayer_) callLayer_->setGeometry(rect());
    raiseLayers();
}

void PevraApplication::raiseLayers() {
    if (!callLayer_) return;
    callLayer_->raise();
    // The few layers that must stay visible during a call go above it again.
    for (QObject *child : children()) {
        auto *layer = qobject_cast<QWidget *>(child);
        if (layer && layer != callLayer_.data() && keepsAboveCallLayer(layer)) layer->raise();
    }
}

void PevraApplication::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    layoutLayers();
}

bool PevraApplication::event(QEvent *event) {
    // Whatever a screen opens as a layer, the call layer stays on top, also when the layer
    // raises itself later on.
    if (event->type() == QEvent::ChildAdded && callLayer_) {
        if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            child->installEventFilter(this);
        QMetaObject::invokeMethod(this, [self = QPointer<PevraApplication>(this)] {
            if (self) self->raiseLayers();
        }, Qt::QueuedConnection);
    }
    return QWidget::event(event);
}

bool PevraApplication::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::ZOrderChange && callLayer_ && watched != callLayer_.data() &&
        watched->parent() == this && !keepsAboveCallLayer(watched))
        raiseLayers();
    return QWidget::eventFilter(watched, event);
}

void PevraApplication::setTheme(bool light) {
    light_ = light;
    applyLook(light);
    emit themeChanged(light);
    if (parts_.saveTheme) parts_.saveTheme(light);
    // The title bar follows; a host without the handler, or an error reply, changes nothing.
    windowChannel_.invokeMethod(QStringLiteral("setDarkTitlebar"), ChannelValue(!light));
}

void PevraApplication::onLifecycleChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) {
        if (parts_.resume) detach(parts_.resume());
        return;
    }
    if (parts_.flushLocalState) detach(parts_.flushLocalState());
}

} // namespace pevra
