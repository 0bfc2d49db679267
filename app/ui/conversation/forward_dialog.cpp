/*
 * Builds two modal questions on top of LayerDialog: where to forward a message, and whether to
 * delete one. Forwarding keeps its dialog open and locked while the supplied coroutine runs, then
 * finishes it whether that succeeded or threw. Deletion just reports the answer through a
 * callback. Both insert their own content into the finished panel and call place() afterwards.
 */
#include "ui/conversation/forward_dialog.h"

#include "ui/kit/async.h"
#include "ui/kit/design.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace pevra {

// Keeps the order of the chats and drops secret ones, so the result can be empty.
QList<Chat> forwardTargets(const QList<Chat> &chats) {
    QList<Chat> out;
    for (const Chat &c : chats) {
        if (!c.secret()) out.append(c);
    }
    return out;
}

namespace {
constexpr int kMaxListHeight = 360;

// Appends each row button to rows, so the caller can disable them together later. The returned
// scroll area has no parent yet; the caller must give it one.
QWidget *targetList(const QList<Chat> &targets, const PevraColors &colors, QList<QWidget *> &rows,
                    const std::function<void(Chat)> &onPick) {
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("forward-list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *inner = new QWidget;
    inner->setAutoFillBackground(false);
    auto *v = new QVBoxLayout(inner);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    for (const Chat &chat : targets) {
        // QPushButton draws its text as plain text: names from outside stay literal.
        auto *row = new QPushButton(chat.peer().name(), inner);
        row->setObjectName(QStringLiteral("forward-") + chat.id());
        row->setCursor(Qt::PointingHandCursor);
        row->setFlat(true);
        row->setProperty("row", true);
        row->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; padding: 11px 10px; border: none;"
                           " background: transparent; color: %1; font-size: 15px; }"
                           "QPushButton:hover { border-radius: 10px; background: %2; }"
                           "QPushButton:disabled { color: %3; }")
                .arg(colors.text().name(), colors.selection().name(QColor::HexArgb), colors.muted().name()));
        // Both captures are copies, because the click comes long after the references passed to
        // this function have ended.
        QObject::connect(row, &QPushButton::clicked, row, [onPick, chat] { onPick(chat); });
        rows.append(row);
        v->addWidget(row);
    }
    v->addStretch(1);
    scroll->setWidget(inner);
    // Allows 44 pixels for each row, between one row and the maximum: 3 targets give 132, 10 give
    // 360 and scroll, and an empty list still gets 44.
    scroll->setFixedHeight(std::min(kMaxListHeight, std::max(44, int(targets.size()) * 44)));
    return scroll;
}
} // namespace

ForwardDialog::ForwardDialog(QWidget *anchor, const QList<Chat> &targets,
                             std::function<QCoro::Task<void>(Chat)> forward,
                             std::function<void(std::exception_ptr)> onFailure)
    : LayerDialog(anchor, QStringLiteral("Переслать в чат"), nullptr,
                  {{QStringLiteral("cancel"), QStringLiteral("Отмена"), false}}, {}),
      forward_(std::move(forward)), onFailure_(std::move(onFailure)) {
    setObjectName(QStringLiteral("forward-dialog"));
    QWidget *list =
        targetList(targets, PevraColors::of(parentWidget()), rows_, [this](const Chat &chat) { pick(chat); });
    list->setParent(panel());
    // Between the title and the buttons.
    panelLayout()->insertWidget(1, list, 1);
    place();
}

void ForwardDialog::pick(const Chat &chat) {
    // A second click while a forward runs, or a click during closing, is ignored, so one dialog
    // never runs two forwards at once.
    if (running_ || closing()) return;
    running_ = true;
    setLocked(true);
    for (QWidget *row : rows_)
        row->setEnabled(false);
    // The cancel button is looked up by object name, so that name must match the one the base
    // class gives it.
    if (auto *cancel = findChild<QPushButton *>(QStringLiteral("dialog-cancel"))) cancel->setEnabled(false);
    detach(run(chat), onFailure_);
}

// Takes the chat by value: the coroutine frame needs its own copy, which outlives the clicked row
// and the dialog.
QCoro::Task<void> ForwardDialog::run(Chat chat) {
    const QPointer<ForwardDialog> self(this);
    // A local copy keeps the callable and its captures alive across the await even if the dialog,
    // and forward_ with it, is destroyed meanwhile.
    std::function<QCoro::Task<void>(Chat)> forward = forward_;
    std::exception_ptr failure;
    try {
        if (forward) {
            QCoro::Task<void> task = forward(chat);
            co_await std::move(task);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The dialog may be gone after the await, hence the guarded pointer. Finishing comes before
    // the rethrow, so a failed forward closes the dialog too and the error still reaches whoever
    // holds the task.
    if (self) self->finish();
    if (failure) std::rethrow_exception(failure);
}

DeleteDialog::DeleteDialog(QWidget *anchor, bool mine, std::function<void(bool, bool)> onAnswer)
    : LayerDialog(anchor, QStringLiteral("Удалить сообщение?"), nullptr,
                  {{QStringLiteral("no"), QStringLiteral("Отмена"), false},
                   {QStringLiteral("yes"), QStringLiteral("Удалить"), true}},
                  [this, onAnswer](const QString &key) {
                      if (!onAnswer) return;
                      const bool yes = key == QLatin1String("yes");
                      // The second argument is true only for a confirmed deletion with the box
                      // ticked; cancelling with it ticked reports false for both.
                      onAnswer(yes, yes && everyone_ && everyone_->isChecked());
                  }) {
    setObjectName(QStringLiteral("delete-dialog"));
    QWidget *content = nullptr;
    // Only one's own message offers deletion for the other side; for others a note replaces the
    // checkbox.
    if (mine) {
        everyone_ = new QCheckBox(QStringLiteral("Также у собеседника"), panel());
        everyone_->setObjectName(QStringLiteral("delete-everyone"));
        content = everyone_;
    } else {
        auto *note = new QLabel(QStringLiteral("Сообщение будет удалено только у вас."), panel());
        note->setObjectName(QStringLiteral("delete-note"));
        note->setWordWrap(true);
        note->setProperty("role", "muted");
        content = note;
    }
    panelLayout()->insertWidget(1, content);
    place();
}

} // namespace pevra
