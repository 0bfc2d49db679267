// pevra_native: one instance per user, one window hosting the application module.

#include "host/host_arguments.h"
#include "host/host_window.h"
#include "host/qt_translations.h"
#include "host/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QWindow>

using namespace pevra;

namespace {

void showMainWindow() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->property(kMainWindowProperty).toInt() == 1) {
            if (auto *window = qobject_cast<HostWindow *>(widget)) window->restoreAndRaise();
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // Before any window: a second instance only asks the first to show itself.
    SingleInstance instance;
    if (instance.start() == SingleInstance::Role::Secondary) return 0;

    const QStringList arguments = hostArguments(argc, argv);
    QApplication app(argc, argv);
    installQtTranslations(app);
    // The program ends when its window is destroyed, not when some window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    instance.listen();

    const QString dataDir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
    HostWindow window;
    QObject::connect(&window, &HostWindow::startFailed, &app, [] { QCoreApplication::exit(1); });
    QObject::connect(&window, &HostWindow::closed, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    if (!window.create(EngineProject::fromDataDirectory(dataDir, arguments), QStringLiteral("ПЕВРА"), QPoint(10, 10),
                       QSize(1280, 720)))
        return 1;

    window.setProperty(kMainWindowProperty, 1);
    if (QWindow *handle = window.windowHandle()) handle->setProperty(kMainWindowProperty, 1);
    QObject::connect(&instance, &SingleInstance::showRequested, &app, &showMainWindow);

    return app.exec();
}
