#pragma once
// One client of the real server with its own stores, controller and window, for the account
// screen tests and screenshots.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/secret/secret_chats.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "test_support.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace pevra::test {

struct Side {
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    QWidget window;

    explicit Side(int port, bool secrets = false, bool light = true) {
        api = std::make_unique<PevraApi>(&session, QStringLiteral("http://127.0.0.1:%1").arg(port));
        ControllerServices services;
        if (secrets) services.secrets = secretChatsFactory();
        controller = std::make_unique<PevraController>(api.get(), &accounts, std::move(services));
        window.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&window, pevraTheme(light));
        window.setAutoFillBackground(true);
        window.resize(960, 800);
        window.show();
    }
    // The controller's tasks end before it goes, so none is left suspended into later tests.
    ~Side() {
        clear();
        disposeAndSettle(*controller);
    }
    // Closes every layer at once.
    void clear() {
        const auto layers = window.findChildren<ModalLayer *>(QString(), Qt::FindDirectChildrenOnly);
        qDeleteAll(layers);
    }

    template <typename T = QWidget>
    T *find(const QString &name) const {
        // Closed layers go by deferred deletion, which the test's event spinning does not run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window.findChild<T *>(name);
    }
    void type(const QString &field, const QString &value) const {
        auto *edit = find<QLineEdit>(field);
        ASSERT_TRUE(edit) << field.toStdString();
        edit->setText(value);
    }
    void click(const QString &button) const {
        auto *b = find<QPushButton>(button);
        ASSERT_TRUE(b) << button.toStdString();
        b->click();
    }
};

} // namespace pevra::test
