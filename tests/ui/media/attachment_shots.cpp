// Screenshots of the attachment dialog and the photo viewer, for a look by eye (not a test):
//   pevra_attachment_shots <dir>
#include "../shots_support.h"
#include "../ui_harness.h"
#include "core/controller/completion.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/media/attachment_dialog.h"
#include "ui/media/photo_viewer.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

// A landscape with a low sun, hills and a lake, so that scaling and cropping show.
QImage landscape(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Nearly all measures are fractions of the size, so the 1600 by 1067 and the 2400 by 1600
    // picture show the same scene.
    const qreal w = size.width(), h = size.height();
    QLinearGradient sky(0, 0, 0, h * 0.62);
    sky.setColorAt(0, QColor(0x2B, 0x2E, 0x7A));
    sky.setColorAt(0.6, QColor(0xE9, 0x6A, 0x5B));
    sky.setColorAt(1, QColor(0xFF, 0xC1, 0x6B));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xE6, 0x9E));
    // The sun reaches from 0.45 to 0.67 of the height. The hills are painted after it and cover
    // its lower part, which makes it look low.
    p.drawEllipse(QPointF(w * 0.62, h * 0.56), h * 0.11, h * 0.11);
    // Painted from back to front: the base lines lie at 0.52, 0.58 and 0.64 of the height, and the
    // brightness falls from 110 through 85 to 60.
    for (int layer = 0; layer < 3; ++layer) {
        QPainterPath hills;
        hills.moveTo(0, h);
        for (int x = 0; x <= 40; ++x) {
            const qreal px = w * x / 40.0;
            hills.lineTo(px, h * (0.52 + 0.06 * layer) + std::sin(x * (0.5 + layer * 0.3) + layer) * h * 0.04);
        }
        hills.lineTo(w, h);
        p.setBrush(QColor::fromHsv(260 - layer * 15, 120 + layer * 30, 110 - layer * 25));
        p.drawPath(hills);
    }
    QLinearGradient lake(0, h * 0.72, 0, h);
    lake.setColorAt(0, QColor(0x6E, 0x5A, 0xA8));
    lake.setColorAt(1, QColor(0x1E, 0x1B, 0x3A));
    p.setBrush(lake);
    p.drawRect(QRectF(0, h * 0.74, w, h * 0.26));
    p.setBrush(QColor(255, 230, 160, 120));
    // The reflection of the sun: each strip starts 3 pixels further right and is 6 pixels narrower
    // than the one above, so all twelve stay centred at 0.62 of the width, right below the sun.
    for (int i = 0; i < 12; ++i)
        p.drawRect(QRectF(w * 0.62 - h * 0.09 + i * 3, h * 0.76 + i * h * 0.018, h * 0.18 - i * 6, h * 0.006));
    return image;
}

// Running the event loop first lets layouts, pending loads and animations settle; a grab taken at
// once could show a half-built window.
void shoot(QWidget &w, const QDir &dir, const QString &name) {
    spin(200ms);
    w.grab().save(dir.filePath(name + QStringLiteral(".png")));
}

} // namespace

int main(int argc, char **argv) {
    // Must be set before QApplication is constructed, which picks the platform plugin; no display
    // is needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = prepareShots(argc, argv);
    TempDir tmp;
    const QString photo = tmp.file(QStringLiteral("закат-над-озером.jpg"));
    landscape({1600, 1067}).save(photo, "JPG", 90);
    const Chat chat(test::chat(QStringLiteral("7"), test::person(QStringLiteral("2"), QStringLiteral("Борис Орлов"))));

    // A shared cell holding the current completion. The services are copied into the dialogs, but
    // the copies share the cell, so the loop can put in a new completion for the next theme.
    auto holding = std::make_shared<std::shared_ptr<Completion>>(std::make_shared<Completion>());
    AttachmentServices services;
    services.upload = [holding](QString, QString, QString, std::function<void(double)> progress) -> QCoro::Task<QJsonObject> {
        // Reports 42 percent and then waits, so the progress bar stands still for the screenshot.
        progress(0.42);
        // The local copy keeps this completion alive while the upload is suspended, even after the
        // loop has replaced the one in the cell.
        auto waiting = *holding;
        co_await finished(waiting);
        co_return QJsonObject{{"id", "x"}};
    };
    services.send = [](QString, QString, QJsonObject) -> QCoro::Task<bool> { co_return true; };
    services.report = [](std::exception_ptr) {};

    for (bool light : {true, false}) {
        const QString look = light ? QStringLiteral("light") : QStringLiteral("dark");
        QWidget window;
        window.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&window, pevraTheme(light));
        window.resize(900, 720);
        window.show();
        auto *dialog = new AttachmentDialog(&window, chat, photo, services);
        dialog->caption()->setPlainText(QStringLiteral("Закат над озером 🌅 — снимал вчера вечером"));
        shoot(window, out, QStringLiteral("attach-photo-") + look);
        // Runs without being awaited: the send stays suspended in the upload until the completion
        // is finished, and the shot is taken in between.
        detach(dialog->send());
        shoot(window, out, QStringLiteral("attach-progress-") + look);
        (*holding)->finish();
        // Gives the resumed upload and the send time to end before the window and its dialog are
        // destroyed at the end of the round.
        spin(100ms);
        *holding = std::make_shared<Completion>();
    }
    {
        QWidget window;
        window.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&window, pevraTheme(true));
        window.resize(900, 720);
        window.show();
        const QString pdf = tmp.file(QStringLiteral("Отчёт за квартал с очень длинным названием файла.pdf"));
        QFile f(pdf);
        f.open(QIODevice::WriteOnly);
        // A few bytes are enough, since the replaced upload fails without reading the file.
        f.write("%PDF-1.4");
        f.close();
        // A copy, so only this dialog gets the failing upload; the later ones use the original
        // services.
        AttachmentServices failing = services;
        failing.upload = [](QString, QString, QString, std::function<void(double)>) -> QCoro::Task<QJsonObject> {
            throw ApiError(413, QStringLiteral("Файл слишком большой"));
            // Not reached, but it makes the lambda a coroutine: the error is then kept in the task
            // and appears when awaited, not thrown at the call.
            co_return QJsonObject{};
        };
        auto *dialog = new AttachmentDialog(&window, chat, pdf, failing);
        detach(dialog->send());
        shoot(window, out, QStringLiteral("attach-document-error"));
        const QString broken = tmp.file(QStringLiteral("испорчено.png"));
        QFile b(broken);
        b.open(QIODevice::WriteOnly);
        b.write("not a picture");
        b.close();
        // Removed before the next one opens, so that a shot does not show two layers on top of
        // each other.
        delete dialog;
        auto *undecodable = new AttachmentDialog(&window, chat, broken, services);
        shoot(window, out, QStringLiteral("attach-undecodable"));
        delete undecodable;
        // A window too low for the card: the card keeps its buttons and its content scrolls.
        window.resize(640, 420);
        // Not deleted by hand: the window is its parent and destroys it at the end of the block.
        new AttachmentDialog(&window, chat, photo, services);
        shoot(window, out, QStringLiteral("attach-low-window"));
    }

    // The viewer over a scripted server that has the picture.
    UiHarness harness;
    // Only "photo" is stored; the id "gone" used further down has no picture, which brings up the
    // error view.
    harness.media.insert(QStringLiteral("photo"), landscape({2400, 1600}));
    harness.signIn();
    QWidget window;
    window.setObjectName(QStringLiteral("pevraApplication"));
    applyTheme(&window, pevraTheme(false));
    window.resize(1100, 760);
    window.show();
    PhotoViewer *viewer = showPhotoViewer(&window, harness.api.get(), QStringLiteral("photo"));
    // The shot needs the decoded picture, and loading may take longer than the short wait in
    // shoot().
    waitUntil([&] { return !viewer->loading(); });
    shoot(window, out, QStringLiteral("viewer-fitted"));
    // Zoomed around a point off the centre and then moved, so the shot shows a cropped part and
    // not just a larger picture.
    viewer->view()->zoomBy(3, QPointF(700, 430));
    viewer->view()->panBy({-120, 40});
    shoot(window, out, QStringLiteral("viewer-zoomed"));
    delete viewer;
    PhotoViewer *missing = showPhotoViewer(&window, harness.api.get(), QStringLiteral("gone"));
    waitUntil([&] { return !missing->loading(); });
    shoot(window, out, QStringLiteral("viewer-missing"));
    return 0;
}
