/*
 * Runs the calling thread's Qt event loop by hand, so that timers and replies can arrive while a
 * test blocks, and gives each test its own owner-only directory under a shared root.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>

namespace pevra::test {

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (!pred()) {
        // One last look at the condition, since it may have come true between the loop's check and
        // the expiry.
        if (deadline.hasExpired()) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!pred()) QThread::msleep(1);
    }
    return true;
}

void spin(std::chrono::milliseconds time) {
    QDeadlineTimer deadline(time);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

static QString testTmpRoot() {
    QString root = qEnvironmentVariable("PEVRA_TEST_TMP");
    if (root.isEmpty()) root = QDir::tempPath() + "/pevra-test-tmp";
    QDir().mkpath(root);
    QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return root;
}

TempDir::TempDir() : dir_(testTmpRoot() + "/t-XXXXXX") {
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace pevra::test
