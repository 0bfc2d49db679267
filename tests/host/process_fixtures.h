#pragma once
// What the host's process tests run around the program: its own X server (Xvfb), its own
// D-Bus bus, the program itself with line-by-line output, and a look at X windows from outside.

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct xcb_connection_t;

namespace pevra::test {

class Xvfb {
public:
    // Starts Xvfb on a free display; isRunning() is false when it cannot.
    explicit Xvfb(const QString &screen = QStringLiteral("2560x1600x24"));
    ~Xvfb();
    [[nodiscard]] bool isRunning() const { return !display_.isEmpty(); }
    [[nodiscard]] const QString &display() const { return display_; }

private:
    QProcess process_;
    QString display_;
};

class DBusDaemon {
public:
    DBusDaemon();
    ~DBusDaemon();
    [[nodiscard]] bool isRunning() const { return !address_.isEmpty(); }
    [[nodiscard]] const QString &address() const { return address_; }

private:
    QProcess process_;
    QString address_;
};

class Child {
public:
    Child(const QString &program, const QProcessEnvironment &environment, QStringList arguments = {});
    ~Child();
    // Waits for a line that starts with the text; collects every line on the way.
    bool waitForLine(const QString &prefix, int timeoutMs = 10000);
    void send(const QString &line);
    // nullopt while still running after the time-out.
    std::optional<int> waitForExit(int timeoutMs = 10000);
    [[nodiscard]] const QStringList &lines() const { return lines_; }
    [[nodiscard]] QString errors() { return QString::fromLocal8Bit(process_.readAllStandardError()); }

private:
    void readLines();
    QProcess process_;
    QStringList lines_;
    qsizetype seen_ = 0;
    QByteArray partial_;
};

// A client connection of our own to an X server, for reading what the program set.
class XProbe {
public:
    explicit XProbe(const QString &display);
    ~XProbe();
    [[nodiscard]] bool isConnected() const { return connection_ != nullptr; }
    // The first top-level window whose _NET_WM_NAME (or WM_NAME) is the title; 0 when none.
    [[nodiscard]] quint32 findWindow(const QString &title);
    [[nodiscard]] std::optional<QByteArray> property(quint32 window, const char *name);
    [[nodiscard]] bool isMapped(quint32 window);
    [[nodiscard]] QRect geometry(quint32 window);

private:
    quint32 atom(const char *name);
    xcb_connection_t *connection_ = nullptr;
    quint32 root_ = 0;
};

} // namespace pevra::test
