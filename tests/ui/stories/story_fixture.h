/*
 * Runs the story screens' tests against a server process whose files live in a temporary
 * directory. start() registers the accounts over HTTP and then signs a client stack in for each
 * one; until it has returned true the ids, controllers and windows may be missing. publish() then
 * posts a story as one side and waits for the answer, so a screen opened afterwards finds it.
 */
#pragma once
// Three people on a real server: Anna, her contact Boris and the stranger Clara, each with a
// signed-in controller, and a window for the story layers to open in.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "core/stories/story_publisher.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/kit/design.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <memory>

namespace pevra::test {

// session and accounts hold references to store, so it is declared before them and destroyed after
// them.
struct StorySide {
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    std::unique_ptr<QWidget> window;

    bool signIn(const QString &base, const QString &user, bool light = false) {
        api = std::make_unique<PevraApi>(&session, base);
        controller = std::make_unique<PevraController>(api.get(), &accounts);
        if (!await(controller->login(user, QStringLiteral("correct-horse-1"), QString(), true))) return false;
        window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(window.get(), pevraTheme(light));
        window->resize(560, 900);
        window->show();
        // publish() dereferences me(), so a side counts as signed in once that value has arrived.
        return waitUntil([&] { return controller->me().has_value(); });
    }
    // The controller's tasks end before it goes, so none is left suspended into later tests.
    ~StorySide() {
        // Torn down from the top: the window's layers use the controller, and the controller uses
        // the api. The controller is null if signIn() was never called.
        window.reset();
        if (controller) disposeAndSettle(*controller);
        controller.reset();
        api.reset();
    }
};

// Members go in reverse order, so the sides settle their tasks before the server object ends, and
// the directory goes last.
struct StoryWorld {
    TempDir data;
    server::test::ServerProcess server{data.file("server").toStdString()};
    QString annaId, borisId, claraId;
    StorySide anna, boris, clara;

    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    bool start(bool light = false) {
        server::test::Client a(server.port()), b(server.port()), c(server.port());
        annaId = QString::fromStdString(a.signUp("anna", "Анна Петрова")["id"].get<std::string>());
        borisId = QString::fromStdString(b.signUp("boris", "Борис")["id"].get<std::string>());
        claraId = QString::fromStdString(c.signUp("clara", "Клара")["id"].get<std::string>());
        if (a.post("/api/contacts/" + borisId.toStdString()).status != 200) return false;
        return anna.signIn(base(), "anna", light) && boris.signIn(base(), "boris", light) &&
               clara.signIn(base(), "clara", light);
    }

    // A 9:16 picture with a few shapes, so that a screenshot shows where it lies.
    QString picture(const QString &name, QColor top, QColor bottom) {
        QImage image(540, 960, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 0, 960);
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.fillRect(image.rect(), g);
        p.setBrush(QColor(255, 255, 255, 90));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(390, 260), 120, 120);
        // The painter lets go of the image before it is saved.
        p.end();
        const QString path = data.file(name);
        image.save(path);
        return path;
    }

    QJsonObject publish(StorySide &side, const QString &file, const StoryPayload &payload) {
        // publisher is a local, which works because await() returns after the upload has finished.
        StoryPublisher publisher(side.api.get(), side.controller->me()->id(), file, QStringLiteral("image/png"));
        return await(publisher.publish(payload));
    }
};

} // namespace pevra::test
