/*
 * Test doubles that answer straight from plain public members: a test sets up a situation by
 * assigning a field and checks the outcome by reading one. Commands append to a log or overwrite a
 * member, and callbacks handed over by the app are kept, so a test can play the user or the system
 * by calling them. The notifier's coroutines finish without suspending, so their effects are
 * visible as soon as they have been called.
 */
#pragma once
// Fakes of the desktop's window manager, tray and notification service that log what the app
// asks of them.

#include "core/platform/notifier.h"
#include "core/platform/tray.h"
#include "core/platform/window_manager.h"
#include "core/updates/update_preferences.h"

#include <QHash>

#include <QStringList>

#include <stdexcept>
#include <vector>

namespace pevra::test {

class FakeWindow final : public WindowManager {
public:
    // Commands in call order. setMinimumSize and setPreventClose leave no entry, so check their
    // members instead.
    QStringList log;
    QSizeF current{1280, 800};
    QSizeF minimum;
    bool maximized = false;
    bool minimized = false;
    bool visible = true;
    bool preventClose = false;
    bool destroyed = false;
    int saves = 0; // each geometry save asks isMaximized once
    // Borrowed pointers in order of registration. The fake never calls them; tests raise window
    // events on them directly.
    std::vector<WindowListener *> listeners;

    void ensureInitialized() override { log << "init"; }
    void setMinimumSize(QSizeF size) override { minimum = size; }
    void setSize(QSizeF size) override {
        current = size;
        // The doubles print in general format, so 1280.0 by 800.0 is logged as "size 1280x800".
        log << QStringLiteral("size %1x%2").arg(size.width()).arg(size.height());
    }
    [[nodiscard]] QSizeF size() const override { return current; }
    void center() override { log << "center"; }
    void maximize() override {
        maximized = true;
        log << "maximize";
    }
    // Clears the minimised state alone; a maximised window stays maximised.
    void restore() override {
        minimized = false;
        log << "restore";
    }
    void show() override {
        visible = true;
        log << "show";
    }
    void hide() override {
        visible = false;
        log << "hide";
    }
    void focus() override { log << "focus"; }
    // The query is const in the interface, hence the const_cast to count it. Tests should read the
    // maximized member, since calling this would count as a save.
    [[nodiscard]] bool isMaximized() const override {
        ++const_cast<FakeWindow *>(this)->saves;
        return maximized;
    }
    [[nodiscard]] bool isMinimized() const override { return minimized; }
    [[nodiscard]] bool isVisible() const override { return visible; }
    void setPreventClose(bool prevent) override { preventClose = prevent; }
    [[nodiscard]] bool isPreventClose() const override { return preventClose; }
    // Only marks the window. The object stays usable, so calls that arrive afterwards still show
    // up in the log.
    void destroy() override {
        destroyed = true;
        log << "destroy";
    }
    void addListener(WindowListener *l) override { listeners.push_back(l); }
    void removeListener(WindowListener *l) override { std::erase(listeners, l); }
};

class FakeTray final : public Tray {
public:
    bool available = true;
    bool up = false;
    QString icon, tooltip;
    QList<Item> items;
    std::function<void()> activate;
    bool create(const QString &iconFile, const QString &tip, const QList<Item> &list,
                std::function<void()> onActivate) override {
        // A refused create returns before touching a member, so nothing is left half set.
        if (!available) return false;
        icon = iconFile;
        tooltip = tip;
        items = list;
        activate = std::move(onActivate);
        up = true;
        return true;
    }
    void dispose() override {
        up = false;
        items.clear();
    }
    void click(const QString &text) {
        for (const Item &item : items)
            if (item.text == text) item.onClick();
    }
};

class FakeNotifier final : public Notifier {
public:
    struct Shown {
        qint64 id;
        QString title, body, payload;
    };
    bool failStart = false;
    bool failCancel = false;
    std::optional<QString> launched;
    QList<Shown> shown;
    QStringList cancelled; // payloads, "*" for all
    std::function<void(QString)> onClick;

    QCoro::Task<void> start(QString, std::function<void(QString)> click) override {
        // Thrown inside the coroutine, so the caller gets it on awaiting the task, and onClick
        // keeps its former value.
        if (failStart) throw std::runtime_error("no notification service");
        onClick = std::move(click);
        co_return;
    }
    [[nodiscard]] std::optional<QString> launchPayload() const override { return launched; }
    QCoro::Task<void> show(qint64 id, QString title, QString body, QString payload) override {
        // Toasts pile up here: cancelling removes none, and a repeated id gives a second entry.
        shown.append({id, title, body, payload});
        co_return;
    }
    QCoro::Task<void> cancelPayload(QString payload) override {
        cancelled << payload;
        co_return;
    }
    QCoro::Task<void> cancelAll() override {
        if (failCancel) throw std::runtime_error("cancel failed");
        cancelled << "*";
        co_return;
    }
};

// The updater's integer preferences, in memory.
class MemoryUpdatePreferences final : public UpdatePreferences {
public:
    QHash<QString, qint64> values;
    // A key never written gives nullopt, which callers can tell from a stored 0.
    std::optional<qint64> read(const QString &key) override {
        return values.contains(key) ? std::optional<qint64>(values.value(key)) : std::nullopt;
    }
    void write(const QString &key, qint64 value) override { values.insert(key, value); }
};

} // namespace pevra::test
