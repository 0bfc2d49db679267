/*
 * Lets the first process hold a lock file, while later ones ask it over a local socket to show
 * itself. start() settles the role and, for the primary, keeps the lock in lock_ for as long as
 * this object lives. listen() needs that lock, so it comes after start() and returns false for the
 * other roles. The socket carries one text line, which the primary turns into showRequested().
 */
#include "host/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace pevra {

namespace {
constexpr char kShowRequest[] = "show\n";
}

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), name_(std::move(name)) {
    // A per-user 0700 directory; Qt checks its owner and mode.
    directory_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::baseName(const QString &name) {
    // Without a backslash the whole name is kept. A slash would lead into a subdirectory, so
    // "Local\a/b" gives "a_b".
    const int slash = name.lastIndexOf(QLatin1Char('\\'));
    QString base = slash >= 0 ? name.mid(slash + 1) : name;
    base.replace(QLatin1Char('/'), QLatin1Char('_'));
    return base;
}

QString SingleInstance::socketPath() const { return QDir(directory_).filePath(baseName(name_) + ".socket"); }

QString SingleInstance::lockPath() const { return QDir(directory_).filePath(baseName(name_) + ".lock"); }

SingleInstance::Role SingleInstance::start() {
    if (directory_.isEmpty()) return Role::Alone;
    lock_ = std::make_unique<QLockFile>(lockPath());
    // Stale only when its owner is gone, never by age.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return Role::Primary;
    const auto error = lock_->error();
    // The error is read first because the reset destroys the lock object; the empty lock_ then
    // makes listen() refuse.
    lock_.reset();
    if (error != QLockFile::LockFailedError) return Role::Alone;

    // Another instance runs; it may still be starting and not answer, which is fine.
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(1000)) {
        socket.write(kShowRequest);
        socket.waitForBytesWritten(1000);
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    }
    return Role::Secondary;
}

bool SingleInstance::listen() {
    if (!lock_) return false;
    // Holding the lock, any socket file left is from an instance that died.
    QLocalServer::removeServer(socketPath());
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        server_.reset();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    // No full line yet, so wait for more, but drop a peer that has over 64 bytes
                    // waiting without a newline.
                    if (socket->bytesAvailable() > 64) socket->abort();
                    return;
                }
                const QByteArray line = socket->readLine(64);
                // One request per connection: disconnecting here also leads to the deleteLater()
                // connected above.
                socket->disconnectFromServer();
                if (line == kShowRequest) emit showRequested();
            });
        }
    });
    return true;
}

} // namespace pevra
