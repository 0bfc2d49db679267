/*
 * Starts helper processes and inspects an X server from the test's side. The two server classes
 * block in their constructors until the first output line, which carries the display number or bus
 * address; their destructors stop the process. Child collects a program's output into whole lines
 * and keeps a cursor, so successive waits move forward through them. XProbe holds its own
 * connection and asks one blocking question at a time. Constructors report failure through state,
 * not exceptions, so callers check isRunning() or isConnected() first.
 */
#include "process_fixtures.h"

#include <QDeadlineTimer>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace pevra::test {

Xvfb::Xvfb(const QString &screen) {
    // -displayfd picks a free display number and writes it to our standard output.
    process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"), screen, QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!process_.waitForStarted(5000)) return;
    QByteArray out;
    QDeadlineTimer deadline(10000);
    // The number can arrive in pieces, so reads go on until a newline. An early exit of the server
    // ends the loop without using up the ten seconds.
    while (!out.contains('\n') && !deadline.hasExpired() && process_.state() == QProcess::Running) {
        process_.waitForReadyRead(200);
        out += process_.readAllStandardOutput();
    }
    bool ok = false;
    // "99\n" trims to "99" and gives ":99". Empty or non-numeric output leaves display_ empty,
    // which isRunning() reports as false.
    const int number = out.trimmed().toInt(&ok);
    if (ok) display_ = QStringLiteral(":%1").arg(number);
}

Xvfb::~Xvfb() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        // A polite request gets five seconds, then a forced kill. The second wait collects the
        // killed process before QProcess is destroyed.
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
}

DBusDaemon::DBusDaemon() {
    // With --nofork the daemon stays our direct child, so the destructor's terminate() reaches it.
    process_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!process_.waitForStarted(5000)) return;
    QByteArray out;
    QDeadlineTimer deadline(10000);
    while (!out.contains('\n') && !deadline.hasExpired() && process_.state() == QProcess::Running) {
        process_.waitForReadyRead(200);
        out += process_.readAllStandardOutput();
    }
    address_ = QString::fromLocal8Bit(out.trimmed());
}

DBusDaemon::~DBusDaemon() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
}

Child::Child(const QString &program, const QProcessEnvironment &environment, QStringList arguments) {
    process_.setProcessEnvironment(environment);
    process_.start(program, arguments);
    process_.waitForStarted(5000);
}

Child::~Child() {
    if (process_.state() != QProcess::NotRunning) {
        // No polite stop here, unlike the servers: a test that cares about a clean exit calls
        // waitForExit() before this runs.
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// Splits at the newline byte before decoding, so a UTF-8 character cut between two reads is joined
// again in partial_. After "ab\ncd", "ab" goes to lines_ and "cd" waits for its newline.
void Child::readLines() {
    partial_ += process_.readAllStandardOutput();
    int end;
    while ((end = partial_.indexOf('\n')) >= 0) {
        lines_ << QString::fromUtf8(partial_.left(end));
        partial_.remove(0, end + 1);
    }
}

// seen_ outlives the call: lines passed over and the matching line are not looked at again, so
// waits must follow the order of output. lines() still holds them.
bool Child::waitForLine(const QString &prefix, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readLines();
        for (; seen_ < lines_.size(); ++seen_) {
            if (lines_[seen_].startsWith(prefix)) {
                ++seen_;
                return true;
            }
        }
        // Checked after reading, so a zero time-out still examines output already there, and the
        // last lines of a program that has just exited are searched before giving up.
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return false;
        process_.waitForReadyRead(50);
    }
}

void Child::send(const QString &line) {
    process_.write((line + QLatin1Char('\n')).toUtf8());
    process_.waitForBytesWritten(1000);
}

std::optional<int> Child::waitForExit(int timeoutMs) {
    // waitForFinished() returns false for a process that has already ended, hence the state check
    // first.
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(timeoutMs)) return std::nullopt;
    readLines();
    // A crash has no meaningful exit code; -1 stands for it.
    if (process_.exitStatus() != QProcess::NormalExit) return -1;
    return process_.exitCode();
}

XProbe::XProbe(const QString &display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
    // xcb_connect() returns an object even on failure, and that object must be released too. The
    // null pointer then marks the probe as unconnected.
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // The display string may name a screen, as in ":5.1"; its root window is found by stepping
    // through the list that many times.
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
}

XProbe::~XProbe() {
    if (connection_) xcb_disconnect(connection_);
}

// The 0 argument lets the server create an unknown name, so 0 comes back only when the request
// fails.
quint32 XProbe::atom(const char *name) {
    auto *reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, quint16(std::strlen(name)), name),
                                        nullptr);
    if (!reply) return 0;
    const quint32 a = reply->atom;
    std::free(reply);
    return a;
}

std::optional<QByteArray> XProbe::property(quint32 window, const char *name) {
    if (!connection_) return std::nullopt;
    // The length counts 32-bit units: at most 4096 * 4 = 16384 bytes are read.
    const auto cookie = xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    auto *reply = xcb_get_property_reply(connection_, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<QByteArray> out;
    // Type None means the window lacks the property, giving nullopt. A property that exists but is
    // empty gives an empty array.
    if (reply->type != XCB_ATOM_NONE)
        out = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    std::free(reply);
    return out;
}

// Looks only at direct children of the root and compares the whole title byte for byte. WM_NAME is
// consulted only where _NET_WM_NAME is absent, not where it differs.
quint32 XProbe::findWindow(const QString &title) {
    if (!connection_) return 0;
    auto *tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (!tree) return 0;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    quint32 found = 0;
    const QByteArray wanted = title.toUtf8();
    for (int i = 0; i < count && !found; ++i) {
        auto name = property(children[i], "_NET_WM_NAME");
        if (!name) name = property(children[i], "WM_NAME");
        if (name && *name == wanted) found = children[i];
    }
    std::free(tree);
    return found;
}

bool XProbe::isMapped(quint32 window) {
    auto *reply = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    if (!reply) return false;
    // A window mapped under an unmapped parent counts as mapped as well.
    const bool mapped = reply->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(reply);
    return mapped;
}

// The position is relative to the parent, so for windows from findWindow() it is in root
// coordinates. A failed request gives a null rectangle.
QRect XProbe::geometry(quint32 window) {
    auto *reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (!reply) return {};
    const QRect rect(reply->x, reply->y, reply->width, reply->height);
    std::free(reply);
    return rect;
}

} // namespace pevra::test
