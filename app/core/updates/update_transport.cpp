/*
 * Fetches the manifest and the installer over HTTPS. A transfer drives an UpdateFetch through
 * start(), head() and then chunk() until an empty result, while network signals set flags and wake
 * the waiting coroutine. A download writes to a .part file, has verifyUpdateFile check it and only
 * then renames it, so a partial transfer does not get the final name. Cancellation closes the
 * fetch, which makes a pending wait fail and leads to the cleanup at the end of the download.
 */
#include "core/updates/update_transport.h"

#include "core/updates/release_verifier.h"
#include "core/updates/update_error.h"
#include "core/updates/update_texts.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace pevra {

namespace {

using namespace update_text;
using std::chrono::milliseconds;

constexpr qint64 kManifestBuffer = 64 * 1024;
constexpr qint64 kDownloadBuffer = 1024 * 1024;

// One GET on a client of its own. State is polled, so a signal that fires while nobody waits
// is never lost; waits resume through the event loop, never inside the reply's own signals.
class UpdateFetch : public QObject {
public:
    UpdateFetch(const UpdateTransportOptions &options, qint64 readBuffer)
        : options_(options), readBuffer_(readBuffer) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { resume(true); });
    }

    ~UpdateFetch() override { close(); }

    void start(const QUrl &address) {
        // A cancellation may close the fetch before it starts; head() then reports the closed
        // connection.
        if (closed_) return;
        QNetworkRequest request(address);
        // Redirects are not followed: validate_ has checked only this address, and checkHead turns
        // a 302 into an error.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setRawHeader("User-Agent", QByteArrayLiteral("PEVRA-Native/" PEVRA_VERSION " updater"));
        // Naming the encoding ourselves also keeps Qt from decompressing anything.
        request.setRawHeader("Accept-Encoding", "identity");
        request.setRawHeader("Cache-Control", "no-cache");
        QSslConfiguration tls = options_.tls ? *options_.tls : QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        request.setSslConfiguration(tls);

        client_ = new QNetworkAccessManager;
        client_->setAutoDeleteReplies(false);
        reply_ = client_->get(request);
        // With a bounded buffer Qt stops reading from the socket while chunks wait to be written,
        // so a large body does not pile up in memory.
        reply_->setReadBufferSize(readBuffer_);
        QObject::connect(reply_, &QNetworkReply::encrypted, this, [this] { encrypted_ = true; poke(); });
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { head_ = true; poke(); });
        QObject::connect(reply_, &QNetworkReply::readyRead, this, [this] { poke(); });
        QObject::connect(reply_, &QNetworkReply::finished, this, [this] { finished_ = true; poke(); });
    }

    // Closes the connection at once; a pending wait resumes and fails.
    void close() {
        if (closed_) return;
        // The flag goes up and the signals are cut before abort(), which emits finished() at once
        // and would otherwise run the handlers in the middle of closing.
        closed_ = true;
        if (reply_) {
            QObject::disconnect(reply_, nullptr, this, nullptr);
            if (!reply_->isFinished()) reply_->abort();
            reply_->deleteLater();
        }
        if (client_) client_->deleteLater();
        client_ = nullptr;
        poke();
    }

    QCoro::Task<void> head() {
        QDeadlineTimer deadline(options_.timeouts.connect);
        bool connected = false;
        for (;;) {
            if (closed_ || !reply_) throw UpdateTransferError("the connection was closed");
            // The status is tested before finished_, because Qt reports a 404 as a failed reply
            // although its head has arrived and should get checkHead's text.
            if (status() > 0) co_return;
            if (finished_) throw UpdateTransferError(reply_->errorString().toStdString());
            // The connect limit covers everything up to the end of the TLS handshake; the deadline
            // then restarts, once, with the head limit.
            if (encrypted_ && !connected) {
                connected = true;
                deadline.setRemainingTime(options_.timeouts.head);
            }
            if (!co_await wait(deadline)) throw UpdateTransferError("no response in time");
        }
    }

    [[nodiscard]] int status() const {
        if (!reply_ || !head_) return 0;
        return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    [[nodiscard]] QByteArray header(const QByteArray &name) const {
        return reply_ ? reply_->rawHeader(name) : QByteArray();
    }

    [[nodiscard]] std::optional<qint64> contentLength() const {
        if (!reply_ || !reply_->hasRawHeader("Content-Length")) return std::nullopt;
        bool ok = false;
        const qint64 n = reply_->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (!ok) return std::nullopt;
        return n;
    }

    // The next bytes of the body; empty at its clean end.
    QCoro::Task<QByteArray> chunk(milliseconds idle) {
        QDeadlineTimer deadline(idle);
        for (;;) {
            if (closed_ || !reply_) throw UpdateTransferError("the connection was closed");
            // Buffered bytes are handed out before the end or an error is considered: if 300 bytes
            // remain when the reply finishes, this call returns them and the next one reports the
            // outcome. An empty result therefore means a clean end.
            if (reply_->bytesAvailable() > 0) co_return reply_->read(readBuffer_);
            if (finished_) {
                if (reply_->error() != QNetworkReply::NoError)
                    throw UpdateTransferError(reply_->errorString().toStdString());
                co_return QByteArray();
            }
            if (!co_await wait(deadline)) throw UpdateTransferError("the transfer stalled");
        }
    }

private:
    // Serves one waiting coroutine at a time: await_suspend stores its handle in waiting_ and arms
    // the timer, and await_resume gives false after a timeout. A wake-up promises nothing about
    // the reply, so head() and chunk() test its state again in a loop.
    struct Wait {
        UpdateFetch *fetch;
        QDeadlineTimer deadline;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            fetch->waiting_ = handle;
            fetch->timedOut_ = false;
            fetch->timer_.start(milliseconds(std::max<qint64>(0, deadline.remainingTime())));
        }
        bool await_resume() const noexcept { return !fetch->timedOut_; }
    };

    Wait wait(QDeadlineTimer deadline) { return Wait{this, deadline}; }

    void poke() {
        // Several signals before the queued call runs lead to one resume, and without a waiter the
        // flags alone keep the news.
        if (!waiting_ || resumeQueued_) return;
        resumeQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { resume(false); }, Qt::QueuedConnection);
    }

    void resume(bool timedOut) {
        resumeQueued_ = false;
        if (!waiting_) return;
        timer_.stop();
        timedOut_ = timedOut;
        // waiting_ is emptied before resuming, because the coroutine may reach its next wait, and
        // store a new handle, inside this call.
        std::exchange(waiting_, {}).resume();
    }

    UpdateTransportOptions options_;
    qint64 readBuffer_;
    QNetworkAccessManager *client_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QTimer timer_;
    std::coroutine_handle<> waiting_;
    bool timedOut_ = false;
    bool resumeQueued_ = false;
    bool encrypted_ = false;
    bool head_ = false;
    bool finished_ = false;
    bool closed_ = false;
};

// The fetch is deleted through the event loop, never inside one of its own callbacks.
struct DeleteLater {
    void operator()(UpdateFetch *fetch) const {
        fetch->close();
        fetch->deleteLater();
    }
};
using FetchPtr = std::unique_ptr<UpdateFetch, DeleteLater>;

// Checks the response head of an opened fetch.
void checkHead(const UpdateFetch &fetch) {
    const int status = fetch.status();
    if (status == 200) {
        const QByteArray encoding = fetch.header("Content-Encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") throw UpdateError(QString::fromUtf8(kUnexpectedEncoding));
        return;
    }
    if (status == 404) throw UpdateError(QString::fromUtf8(kNotPublished));
    throw UpdateError(QString::fromUtf8(kUnavailablePrefix) + QString::number(status) +
                      QString::fromUtf8(kUnavailableSuffix));
}

[[noreturn]] void fileFailure(const QFile &file, const char *what) {
    throw UpdateFileError(QStringLiteral("%1 %2: %3").arg(QLatin1String(what), file.fileName(), file.errorString()));
}

} // namespace

// Leaves a directory closed to group and others: missing parents get default permissions, the last
// part is made with 0700, and an existing entry must be a directory owned by this user.
void ensurePrivateDirectory(const QString &path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString parent = QFileInfo(absolute).absolutePath();
    if (!QDir().mkpath(parent)) throw UpdateFileError(QStringLiteral("cannot create ") + parent);
    const QByteArray native = QFile::encodeName(absolute);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw UpdateFileError(QStringLiteral("cannot create ") + absolute);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) throw UpdateFileError(QStringLiteral("cannot inspect ") + absolute);
    if (!S_ISDIR(info.st_mode)) throw UpdateFileError(absolute + QStringLiteral(" is not a directory"));
    if (info.st_uid != ::geteuid()) throw UpdateFileError(absolute + QStringLiteral(" belongs to another user"));
    // Takes the group and other bits away and adds none for the owner: for 0755 the test finds
    // 055, so the mode becomes 0700, while 0500 is left alone.
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), info.st_mode & 0700) != 0)
        throw UpdateFileError(QStringLiteral("cannot restrict ") + absolute);
}

UpdateTransport::UpdateTransport(QUrl feed, UpdateTransportOptions options)
    : feed_(std::move(feed)), options_(std::move(options)) {}

UpdateTransport::~UpdateTransport() = default;

// Both addresses must be https with the same host and port, where an omitted port counts as 443.
// The authority is searched for @ because userInfo() is also empty for a user part that is present
// but empty.
void UpdateTransport::validate_(const QUrl &address) const {
    const auto port = [](const QUrl &u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : -1); };
    if (address.scheme() != QLatin1String("https") || feed_.scheme() != QLatin1String("https") ||
        address.host(QUrl::FullyEncoded) != feed_.host(QUrl::FullyEncoded) || address.host().isEmpty() ||
        port(address) != port(feed_) || !address.userInfo().isEmpty() ||
        address.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')))
        throw UpdateError(QString::fromUtf8(kInsecure));
}

QCoro::Task<QByteArray> UpdateTransport::manifest() {
    validate_(feed_);
    // The copy lives in the coroutine frame; after the first suspension the body no longer touches
    // the transport itself.
    const UpdateTransportOptions options = options_;
    FetchPtr fetch(new UpdateFetch(options, kManifestBuffer));
    fetch->start(feed_);
    co_await fetch->head();
    checkHead(*fetch);
    if (const auto declared = fetch->contentLength(); declared && *declared > kMaxManifestBytes)
        throw UpdateError(QString::fromUtf8(kTooLarge));
    QByteArray body;
    for (;;) {
        const QByteArray chunk = co_await fetch->chunk(options.timeouts.manifestChunk);
        if (chunk.isEmpty()) break;
        body += chunk;
        // The declared length may be missing or wrong, so the bytes received are counted too.
        if (body.size() > kMaxManifestBytes) throw UpdateError(QString::fromUtf8(kTooLarge));
    }
    co_return body;
}

QCoro::Task<QString> UpdateTransport::download(NativeRelease release, QString directory,
                                               std::shared_ptr<UpdateCancellation> cancellation,
                                               Progress onProgress) {
    validate_(release.url);
    if (cancellation->cancelled()) throw UpdateCancelled();
    const UpdateTransportOptions options = options_;

    ensurePrivateDirectory(directory);
    const QString target = QFileInfo(directory).absoluteFilePath() + QLatin1Char('/') + release.fileName();

    // exists() follows links, so a dangling one is seen only by isSymLink(). A file already in
    // place is reused when it matches the release and removed when it does not; if it cannot be
    // read, the UpdateFileError leaves directly, without the conversion done at the end.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        bool reusable = false;
        try {
            co_await verifyUpdateFile(target, release);
            reusable = true;
        } catch (const UpdateError &) {
            if (!QFile::remove(target)) throw UpdateFileError(QStringLiteral("cannot remove ") + target);
        }
        if (reusable) {
            if (cancellation->cancelled()) throw UpdateCancelled();
            co_return target;
        }
    }

    const QString partPath = target + QStringLiteral(".part");
    FetchPtr fetch(new UpdateFetch(options, kDownloadBuffer));
    UpdateFetch *client = fetch.get();
    // Calls the lambda at once if the cancellation came during the check above; start() then does
    // nothing and head() throws. Otherwise the raw pointer stays valid because the listener is
    // removed before the fetch is reset.
    const int listener = cancellation->listen([client] { client->close(); });
    QFile part(partPath);

    std::exception_ptr failure;
    try {
        fetch->start(release.url);
        co_await fetch->head();
        if (cancellation->cancelled()) throw UpdateCancelled();
        checkHead(*fetch);
        if (const auto declared = fetch->contentLength(); declared && *declared != release.bytes)
            throw UpdateError(QString::fromUtf8(kSizeMismatch));

        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) fileFailure(part, "cannot open");
        qint64 received = 0;
        for (;;) {
            const QByteArray chunk = co_await fetch->chunk(options.timeouts.downloadChunk);
            if (chunk.isEmpty()) break;
            if (cancellation->cancelled()) throw UpdateCancelled();
            received += chunk.size();
            // Counts what arrives, as the declared length may be absent. For a release of 1000
            // bytes, a 1001st is refused here, while a body of 900 ends normally and fails
            // verifyUpdateFile's length test.
            if (received > release.bytes) throw UpdateError(QString::fromUtf8(kExtraData));
            if (onProgress) onProgress(received, release.bytes);
            if (part.write(chunk) != chunk.size()) fileFailure(part, "cannot write");
        }
        if (!part.flush()) fileFailure(part, "cannot write");
        part.close();
        if (part.error() != QFileDevice::NoError) fileFailure(part, "cannot close");
        if (cancellation->cancelled()) throw UpdateCancelled();

        co_await verifyUpdateFile(partPath, release);
        if (cancellation->cancelled()) throw UpdateCancelled();

        // The installer is started as a program later; only this user may touch it.
        if (!part.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
            fileFailure(part, "cannot set permissions of");
        // Replaces the target in one step within the same directory; the permissions are set
        // before, so the final name appears already restricted.
        if (std::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(target).constData()) != 0)
            throw UpdateFileError(QStringLiteral("cannot rename ") + partPath);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike. The listener goes first, since it holds a raw pointer
    // to the fetch.
    cancellation->remove(listener);
    fetch.reset();
    if (!failure) co_return target;

    if (part.isOpen()) part.close();
    if (QFileInfo::exists(partPath) || QFileInfo(partPath).isSymLink()) QFile::remove(partPath);
    // Cancelling closes the connection, which looks like a broken transfer, so the flag outranks
    // whatever failure was stored.
    if (cancellation->cancelled()) throw UpdateCancelled();
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateError &) {
        throw;
    } catch (const UpdateFileError &) {
        throw UpdateError(QString::fromUtf8(kDiskFailure));
    } catch (...) {
        throw UpdateError(QString::fromUtf8(kInterrupted));
    }
}

} // namespace pevra
