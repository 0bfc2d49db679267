/*
 * Prints each distinct start-up mark once to standard error when the environment asks for it; for
 * a first paint, a filter on the widget calls startupMark() and then deletes itself.
 */
#include "ui/kit/startup_probe.h"

#include <QByteArray>
#include <QEvent>
#include <QObject>
#include <QSet>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace pevra {

namespace {

bool probing() {
    // Read on the first call only; a later change of the environment has no effect.
    static const bool on = std::getenv("PEVRA_STARTUP_PROBE") != nullptr;
    return on;
}

class FirstPaint : public QObject {
public:
    FirstPaint(QWidget *widget, const char *mark) : QObject(widget), mark_(mark) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            startupMark(mark_);
            deleteLater();
        }
        return false;
    }

private:
    // Only the pointer is kept, so the text must live until the first paint, as a literal does.
    const char *mark_;
};

} // namespace

void startupMark(const char *mark) {
    if (!probing())
        return;
    static QSet<QByteArray> seen;
    if (seen.contains(mark))
        return;
    seen.insert(mark);
    std::fprintf(stderr, "pevra-startup %s\n", mark);
    std::fflush(stderr);
}

void markFirstPaint(QWidget *widget, const char *mark) {
    if (probing() && widget)
        new FirstPaint(widget, mark);
}

} // namespace pevra
