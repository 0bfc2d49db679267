/*
 * Bridges libsecret's callback interface to coroutines. Each operation puts an AsyncCall and a
 * GlibPump in its coroutine frame, starts the libsecret call with onReady as callback, and
 * suspends until done() fires. It then passes the stored GAsyncResult to the matching finish
 * function, and fail() turns a GError into an exception.
 */
#include "secret_service_store.h"

#include <QAbstractEventDispatcher>
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <libsecret/secret.h>

#include <stdexcept>

namespace pevra {

namespace {

// Static because libsecret is handed a pointer to it. The attribute name must match the "key"
// given in the calls below. With SECRET_SCHEMA_NONE the schema name takes part in the matching
// too, so changing it would hide items already stored.
const SecretSchema *schema() {
    static const SecretSchema s = {
        "org.pevra.ProtectedStore",
        SECRET_SCHEMA_NONE,
        {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

// Receives one GAsyncResult on the event loop and wakes the waiting coroutine.
class AsyncCall : public QObject {
    Q_OBJECT
public:
    ~AsyncCall() override {
        if (result) g_object_unref(result);
    }
    // Holds its own reference, set before done() is emitted and dropped by the destructor.
    GAsyncResult *result = nullptr;
Q_SIGNALS:
    void done();
};

// Owned by GLib until the callback runs; the coroutine may be gone by then.
struct CallbackState {
    QPointer<AsyncCall> call;
};

// Runs once per call. GLib keeps the result only for the length of the callback, hence the extra
// reference. If the coroutine has been destroyed, the QPointer is null and the result is ignored,
// but the state is still freed.
void onReady(GObject *, GAsyncResult *result, gpointer data) {
    auto *state = static_cast<CallbackState *>(data);
    if (state->call) {
        state->call->result = G_ASYNC_RESULT(g_object_ref(result));
        Q_EMIT state->call->done();
    }
    delete state;
}

// When Qt does not run on the GLib main loop, GLib's default context is turned here.
class GlibPump {
public:
    GlibPump() {
        const auto *dispatcher = QAbstractEventDispatcher::instance();
        // Qt's GLib dispatcher already serves the default context, so no timer is needed.
        if (dispatcher && dispatcher->inherits("QEventDispatcherGlib")) return;
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(5);
        QObject::connect(timer_.get(), &QTimer::timeout, [] {
            // FALSE means do not block: it dispatches what is ready and stops when nothing is
            // left.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        });
        timer_->start();
    }

private:
    std::unique_ptr<QTimer> timer_;
};

// Takes ownership of error: the message is copied into text before the GError is freed.
[[noreturn]] void fail(const char *what, GError *error) {
    std::string text = std::string("secret service: ") + what;
    if (error) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    throw std::runtime_error(text);
}

} // namespace

SecretServiceStore::SecretServiceStore() = default;
SecretServiceStore::~SecretServiceStore() = default;

bool SecretServiceStore::reachable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

QCoro::Task<std::optional<QString>> SecretServiceStore::read(QString key) {
    const QByteArray k = key.toUtf8();
    AsyncCall call;
    GlibPump pump;
    secret_password_lookup(schema(), nullptr, onReady, new CallbackState{&call}, "key", k.constData(),
                           nullptr);
    // The callback comes from a later turn of the main context, so it cannot fire before this wait
    // is connected.
    co_await qCoro(&call, &AsyncCall::done);
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_finish(call.result, &error);
    if (error) fail("lookup failed", error);
    // No secret and no error means that the key has no item.
    if (!secret) co_return std::nullopt;
    QString value = QString::fromUtf8(secret);
    secret_password_free(secret);
    co_return value;
}

QCoro::Task<void> SecretServiceStore::write(QString key, QString value) {
    const QByteArray k = key.toUtf8();
    const QByteArray v = value.toUtf8();
    const QByteArray label = "Pevra: " + k;
    AsyncCall call;
    GlibPump pump;
    // An item with the same key attribute is replaced, not duplicated. The buffers are locals of
    // the coroutine and so stay valid while it is suspended.
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), v.constData(), nullptr,
                          onReady, new CallbackState{&call}, "key", k.constData(), nullptr);
    co_await qCoro(&call, &AsyncCall::done);
    GError *error = nullptr;
    if (!secret_password_store_finish(call.result, &error)) fail("store failed", error);
}

QCoro::Task<void> SecretServiceStore::remove(QString key) {
    const QByteArray k = key.toUtf8();
    AsyncCall call;
    GlibPump pump;
    secret_password_clear(schema(), nullptr, onReady, new CallbackState{&call}, "key", k.constData(),
                          nullptr);
    co_await qCoro(&call, &AsyncCall::done);
    GError *error = nullptr;
    // False without an error: there was nothing to delete.
    secret_password_clear_finish(call.result, &error);
    if (error) fail("delete failed", error);
}

} // namespace pevra

#include "secret_service_store.moc"
