#pragma once

#include "core/updates/native_release.h"
#include "core/updates/update_cancellation.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pevra {

struct UpdateTimeouts {
    std::chrono::milliseconds connect{15000};       // until the TLS session stands
    std::chrono::milliseconds head{20000};          // then until the response head
    std::chrono::milliseconds manifestChunk{20000}; // between chunks of the manifest
    std::chrono::milliseconds downloadChunk{30000}; // between chunks of the installer
};

struct UpdateTransportOptions {
    // The TLS settings; none: the system's trust store. The peer is always verified.
    std::optional<QSslConfiguration> tls;
    UpdateTimeouts timeouts;
};

// A transfer that failed below HTTP: connection, TLS, time-out, reset.
class UpdateTransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The updater's HTTPS transport, bound to the origin of the update feed: no redirect is
// followed, no compressed body is accepted, and each operation uses a client of its own that
// is closed when the operation ends.
class UpdateTransport {
public:
    explicit UpdateTransport(QUrl feed = updateFeedAddress(), UpdateTransportOptions options = {});
    virtual ~UpdateTransport();

    [[nodiscard]] const QUrl &feed() const { return feed_; }

    // The manifest's bytes, at most 64 KiB. Throws UpdateError or UpdateTransferError.
    virtual QCoro::Task<QByteArray> manifest();

    using Progress = std::function<void(qint64 received, qint64 total)>;
    // Downloads the release's installer into the directory (created private to this user) and
    // returns the verified file's absolute path. A verified file already there is returned
    // without network access. Throws UpdateError, UpdateCancelled, or another failure before
    // the transfer starts.
    virtual QCoro::Task<QString> download(NativeRelease release, QString directory,
                                          std::shared_ptr<UpdateCancellation> cancellation,
                                          Progress onProgress);

protected:
    // Throws UpdateError unless the address is https on the feed's origin without user info.
    void validate_(const QUrl &address) const;

private:
    QUrl feed_;
    UpdateTransportOptions options_;
};

// Creates the directory (with missing parents) as 0700 and checks that it is a real directory
// owned by this user, taking group and other permissions away if it had them.
// Throws UpdateFileError otherwise.
void ensurePrivateDirectory(const QString &path);

} // namespace pevra
