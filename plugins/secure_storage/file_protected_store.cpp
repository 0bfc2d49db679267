/*
 * Keeps each value in its own file and checks ownership and permissions before using what it
 * finds. Every operation first runs prepare(), which creates or verifies the directory, then
 * derives the file name from the key. Reading goes through a checked descriptor, while writing
 * fills a temporary file and renames it over the old one. Errors leave through fail(); a missing
 * file is not an error.
 */
#include "file_protected_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pevra {

namespace {

// Long keys are hashed so that names stay within the file system's limits.
constexpr qsizetype kMaxEncodedName = 200;

// The default argument reads errno at the call, so call it right after the failing function.
// Checks that set no errno, and callers that saved it earlier, pass the code themselves.
[[noreturn]] void fail(const char *what, const QString &path, int error = errno) {
    throw std::runtime_error(std::string("protected store: ") + what + " " +
                             QFile::encodeName(path).toStdString() + ": " + std::strerror(error));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Gives up ownership, so the destructor will not close the number a second time.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Works on the open descriptor, not the path, so the file checked is the very one that is read.
// Mode 0644 masked with 077 leaves 044 and is cut to 0600; mode 0600 leaves 0 and is not touched.
void checkOwnedFile(int fd, const QString &path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot inspect", path);
    if (!S_ISREG(st.st_mode)) fail("not a regular file:", path, EINVAL);
    if (st.st_uid != ::geteuid()) fail("owned by another user:", path, EPERM);
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) fail("cannot restrict", path);
}

} // namespace

FileProtectedStore::FileProtectedStore(QString directory) : directory_(std::move(directory)) {}

QString FileProtectedStore::defaultDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/pevra/protected");
}

QString FileProtectedStore::fileNameFor(const QString &key) {
    const QByteArray utf8 = key.toUtf8();
    const QByteArray encoded = utf8.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Base64 turns 150 bytes into exactly 200 characters, so keys up to 150 UTF-8 bytes stay
    // readable: "token" becomes "k_dG9rZW4". A key of 151 bytes would need 202 and gets "h_" plus
    // 64 hex digits. The prefixes keep the two forms from colliding.
    if (encoded.size() <= kMaxEncodedName) return QStringLiteral("k_") + QString::fromLatin1(encoded);
    return QStringLiteral("h_") +
           QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex());
}

QString FileProtectedStore::pathFor(const QString &key) const {
    return directory_ + QLatin1Char('/') + fileNameFor(key);
}

void FileProtectedStore::prepare() const {
    const QByteArray path = QFile::encodeName(directory_);
    const QString parent = QFileInfo(directory_).absolutePath();
    if (!QDir().mkpath(parent)) fail("cannot create", parent);
    // An existing directory is fine here; the checks below decide whether it is usable.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) fail("cannot create", directory_);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test.
    if (::lstat(path.constData(), &st) != 0) fail("cannot inspect", directory_);
    if (!S_ISDIR(st.st_mode)) fail("not a directory:", directory_, ENOTDIR);
    if (st.st_uid != ::geteuid()) fail("owned by another user:", directory_, EPERM);
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) fail("cannot restrict", directory_);
}

QCoro::Task<std::optional<QString>> FileProtectedStore::read(QString key) {
    prepare();
    const QString path = pathFor(key);
    // With O_NOFOLLOW a symbolic link makes open fail, which ends in an exception and not in "no
    // value".
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) co_return std::nullopt;
        fail("cannot open", path);
    }
    checkOwnedFile(fd.get(), path);
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path);
        }
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    co_return QString::fromUtf8(bytes);
}

QCoro::Task<void> FileProtectedStore::write(QString key, QString value) {
    prepare();
    const QString path = pathFor(key);
    // In the same directory as the target, so that rename stays within one file system. The
    // leading dot keeps it apart from the "k_" and "h_" names.
    const QString temp =
        directory_ + QStringLiteral("/.tmp_") + QString::number(QRandomGenerator::global()->generate64(), 36);
    const QByteArray tempName = QFile::encodeName(temp);
    Fd fd(::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create", temp);
    const QByteArray bytes = value.toUtf8();
    qsizetype done = 0;
    bool ok = true;
    int error = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data: if 4 of 10 bytes go out, done becomes 4 and the
        // next call offers the remaining 6.
        const ssize_t n = ::write(fd.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            error = errno;
            break;
        }
        done += n;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && ::fsync(fd.get()) != 0) {
        ok = false;
        error = errno;
    }
    // Closed by hand because the destructor would ignore an error. The first error is the one
    // kept.
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        error = errno;
    }
    // The old value is still in place here. The saved code is passed on, since unlink may change
    // errno.
    if (!ok) {
        ::unlink(tempName.constData());
        fail("cannot write", path, error);
    }
    co_return;
}

QCoro::Task<void> FileProtectedStore::remove(QString key) {
    prepare();
    const QString path = pathFor(key);
    // Removing a key that has no file counts as success.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) fail("cannot delete", path);
    co_return;
}

} // namespace pevra
