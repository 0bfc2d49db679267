/*
 * Runs API tests against a local HTTP server and an in-memory store, and turns the way a task ends
 * into a value that a test can check. The fixture starts the server before each test; the test
 * registers its answers, makes an API object and awaits its tasks. API objects point at the
 * fixture's session, so they must not outlive the fixture.
 */
#pragma once

#include "core/api/pevra_api.h"
#include "core/api/transport_error.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <memory>
#include <optional>

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// QString.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace pevra::test {

using namespace std::chrono_literals;

// Short time-outs so stalled peers fail in milliseconds.
inline ApiTimeouts fastTimeouts() {
    ApiTimeouts t;
    t.open = 2000ms;
    t.head = 300ms;
    t.body = 300ms;
    t.uploadSend = 2000ms;
    t.uploadHead = 300ms;
    t.downloadIdle = 300ms;
    t.eventsIdle = 400ms;
    return t;
}

// The failure a task ends with, or nothing when it succeeded.
template <typename E, typename T> std::optional<E> failureOf(QCoro::Task<T> &&task) {
    // An exception of any type other than E passes through and fails the test.
    try {
        await(std::move(task));
    } catch (const E &error) {
        return error;
    }
    return std::nullopt;
}

template <typename T> std::optional<ApiError> apiFailure(QCoro::Task<T> &&task) {
    return failureOf<ApiError>(std::move(task));
}

// Gives nothing both for success and for an error of another type, so a test that needs the
// difference must look at state->error.
template <typename State> std::optional<ApiError> apiErrorOf(const State &state) {
    if (!state->error) return std::nullopt;
    try {
        std::rethrow_exception(state->error);
    } catch (const ApiError &e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

class ApiFixture : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    std::unique_ptr<PevraApi> makeApi(ApiTimeouts timeouts = fastTimeouts()) {
        return std::make_unique<PevraApi>(&session, server.baseUrl(), timeouts);
    }

    // Answers every request to path with the given status, body and headers.
    void answer(const QByteArray &path, int status, const QByteArray &body,
                QList<QPair<QByteArray, QByteArray>> headers = jsonHeaders(),
                const QByteArray &method = "GET") {
        // Captures by value because the handler runs after answer() has returned.
        server.route(method, path, [=](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respond(status, body, headers);
        });
    }

    HttpTestServer server;
    MemoryProtectedStore store;
    SecureSession session{store};
};

} // namespace pevra::test
