/*
 * Shows who viewed a story or reacted to it, and lets the user bring back authors whose stories
 * were hidden. StoryActivity keeps its state in fields: load starts a coroutine that marks the
 * list as loading, requests a page, stores the rows, and has rebuild draw the widgets anew from
 * those fields. The hidden authors' dialog works the other way round, fetching its users before it
 * opens and then removing single rows. Widgets and the controller may disappear during a request,
 * so the coroutines hold guarded pointers and check them after waiting.
 */
#include "ui/stories/story_activity.h"

#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/pevra_controller.h"
#include "core/model/formatters.h"
#include "core/model/person.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/stickers/sticker_widgets.h"
#include "ui/stories/story_dialogs.h"
#include "ui/stories/story_layer.h"
#include "ui/stories/story_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

StoryActivity::StoryActivity(PevraController *controller, QString storyId, QWidget *parent)
    : QWidget(parent), controller_(controller), storyId_(std::move(storyId)) {
    setObjectName(QStringLiteral("story-activity"));
    // The avatar callbacks can run after the API object is gone; the guarded pointer then makes
    // them return an empty address and no headers.
    const QPointer<PevraApi> a = controller ? controller->api() : nullptr;
    avatars_ = new AvatarImages([a](const QString &id) { return a ? QUrl(a->mediaUrl(id, true)) : QUrl(); },
                                [a] { return a ? a->mediaHeaders() : QList<QPair<QByteArray, QByteArray>>(); }, this);
    const PevraColors colors = PevraColors::of(parent ? parent : this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 0, 12, 0);
    column->setSpacing(10);
    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(QStringLiteral("Просмотры и реакции"), 20, true, colors.text(), this), 1);
    header->addWidget(new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] { emit closeRequested(); }));
    column->addLayout(header);
    auto *modes = new QHBoxLayout;
    viewersButton_ = new QPushButton(QStringLiteral("Просмотры"), this);
    reactionsButton_ = new QPushButton(QStringLiteral("Реакции и ответы"), this);
    for (QPushButton *b : {viewersButton_, reactionsButton_}) {
        // A click toggles a checkable button by itself. The load that follows runs rebuild, which
        // sets both buttons from reactions_, so one stays checked even when the active one is
        // clicked again.
        b->setCheckable(true);
        modes->addWidget(b);
    }
    modes->addStretch(1);
    connect(viewersButton_, &QPushButton::clicked, this, [this] { setMode(false); });
    connect(reactionsButton_, &QPushButton::clicked, this, [this] { setMode(true); });
    column->addLayout(modes);
    bar_ = new QProgressBar(this);
    // A range of 0 to 0 makes Qt show a moving bar, as the length of the request is unknown.
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(4);
    column->addWidget(bar_);
    errorLabel_ = plainLabel(QString(), 13, false, QColor(0xD9475A), this);
    errorLabel_->setWordWrap(true);
    column->addWidget(errorLabel_);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *inner = new QWidget(scroll);
    list_ = new QVBoxLayout(inner);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(6);
    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    // Draws the starting state first, because load returns without drawing when there is no
    // controller.
    rebuild();
    load(false);
}

void StoryActivity::setMode(bool reactions) {
    // The running request reads reactions_ again when its answer arrives, to pick the list's key,
    // so the mode must not change in between. Choosing the current mode again reloads its first
    // page.
    if (loading_) return;
    reactions_ = reactions;
    load(false);
}

void StoryActivity::load(bool appending) {
    // One request at a time: a second append before the first answer would start from the same
    // rows and add the same page twice.
    if (loading_ || !controller_) return;
    detach(load_(appending));
}

QCoro::Task<void> StoryActivity::load_(bool appending) {
    // The widget may be deleted while the request runs, so after the wait its members are reached
    // through self and not through this.
    const QPointer<StoryActivity> self = this;
    const int generation = ++generation_;
    loading_ = true;
    // The old rows stay while the request runs; this rebuild clears the last error, shows the bar
    // and disables the buttons.
    error_.clear();
    rebuild();
    try {
        auto request = controller_->api()->request(story::activityPath(storyId_, reactions_, rows_, appending));
        const QJsonObject answer = co_await std::move(request);
        if (self && self->generation_ == generation) {
            // A first page replaces the rows and a further page is added to them: 20 rows and an
            // appended answer of 20 give 40.
            QList<QJsonObject> rows = appending ? self->rows_ : QList<QJsonObject>();
            rows += objects(answer.value(self->reactions_ ? QStringLiteral("activity") : QStringLiteral("viewers")));
            self->rows_ = rows;
            self->hasMore_ = flag(answer.value(QStringLiteral("hasMore")));
        }
    } catch (...) {
        // rows_ and hasMore_ keep their values, so pages already loaded stay visible below the
        // message and the request for more can be repeated.
        if (self) self->error_ = failureMessage(std::current_exception());
    }
    // Success and failure both end here; otherwise loading_ would stay set and block later loads.
    // The loaded signal therefore marks the end of a request, not its success.
    if (self) {
        self->loading_ = false;
        self->rebuild();
        emit self->loaded();
    }
}

void StoryActivity::rebuild() {
    const PevraColors colors = PevraColors::of(this);
    viewersButton_->setChecked(!reactions_);
    reactionsButton_->setChecked(reactions_);
    viewersButton_->setEnabled(!loading_);
    reactionsButton_->setEnabled(!loading_);
    bar_->setVisible(loading_);
    errorLabel_->setText(error_);
    errorLabel_->setVisible(!error_.isEmpty());
    // Rows, the button for more and the stretch are all made again below. A click on that button
    // leads here while its signal is still running, so it must not be destroyed on the spot.
    clearLayout(list_);
    QWidget *inner = list_->parentWidget();
    for (const QJsonObject &row : std::as_const(rows_)) {
        auto *line = new QWidget(inner);
        auto *h = new QHBoxLayout(line);
        h->setContentsMargins(0, 4, 0, 4);
        const Person user(object(row.value(QStringLiteral("user"))));
        h->addWidget(new Avatar(user, avatars_, 38, false, line));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(plainLabel(user.name(), 14, true, colors.text(), line));
        if (reactions_) {
            // Reactions and replies carry emoji: the emoji-aware text escapes everything else.
            QFont f = font();
            f.setPixelSize(13);
            auto *value = new EmojiText(pevra::text(row.value(QStringLiteral("value"))), nullptr, f, 3, false, false, line);
            value->setColor(colors.muted());
            texts->addWidget(value);
        } else {
            const qint64 at = number(row.value(QStringLiteral("viewed_at")));
            texts->addWidget(plainLabel(dateLabel(at) + u' ' + clock(at), 12, false, colors.muted(), line));
        }
        h->addLayout(texts, 1);
        list_->addWidget(line);
    }
    // hasMore_ starts as true, so the check for rows keeps the button away before the first page
    // has arrived and after an empty one.
    if (hasMore_ && !rows_.isEmpty()) {
        auto *more = new QPushButton(QStringLiteral("Ещё"), inner);
        more->setObjectName(QStringLiteral("story-activity-more"));
        more->setEnabled(!loading_);
        connect(more, &QPushButton::clicked, this, [this] { load(true); });
        list_->addWidget(more);
    }
    // Takes up the spare height, so a short list stays at the top instead of spreading out.
    list_->addStretch(1);
}

void showStoryActivity(QWidget *anchor, PevraController *controller, const QString &storyId,
                       std::function<void()> onClosed) {
    auto *layer = new ModalLayer(anchor, ModalLayer::Placement::centre, 480);
    layer->setObjectName(QStringLiteral("story-activity-layer"));
    auto *activity = new StoryActivity(controller, storyId, layer->panel());
    activity->setFixedHeight(592);
    layer->panelLayout()->addWidget(activity);
    const QPointer<ModalLayer> l = layer;
    QObject::connect(activity, &StoryActivity::closeRequested, layer, [l] {
        if (l) l->finish();
    });
    // Tied to the layer's destruction, so the callback runs whichever way the layer was closed.
    if (onClosed) QObject::connect(layer, &QObject::destroyed, [onClosed] { onClosed(); });
}

// ---- hidden authors ----

namespace {

// Asks the server first and changes the dialog afterwards. A failed request throws out of here to
// the caller's error handler, and the row stays. The arguments are taken by value because they
// must survive in the coroutine while it waits.
QCoro::Task<void> unhide(QPointer<PevraController> controller, QString userId, QPointer<QWidget> row) {
    auto request = controller->api()->request(
        QStringLiteral("/api/stories/hidden"),
        QJsonObject{{QStringLiteral("user"), userId}, {QStringLiteral("hidden"), false}}, QStringLiteral("POST"));
    co_await std::move(request);
    if (row) {
        // The parent has to be read before the row is deleted.
        QWidget *list = row->parentWidget();
        // Deleted at once rather than later, since the search below must not find this row's
        // button again. With two rows, removing the first still finds one button; removing the
        // second finds none and brings up the label for the empty list.
        delete row.data();
        if (list && !list->findChild<QPushButton *>(QStringLiteral("story-unhide")))
            if (auto *empty = list->findChild<QLabel *>(QStringLiteral("story-hidden-empty"))) empty->show();
    }
    // Does not depend on the row: the stories are refreshed even if the dialog was closed while
    // the request ran.
    if (controller) {
        auto refresh = controller->refreshStories();
        co_await std::move(refresh);
    }
}

QCoro::Task<void> showHidden_(QPointer<QWidget> anchor, QPointer<PevraController> controller) {
    auto request = controller->api()->request(QStringLiteral("/api/stories/hidden"));
    const QJsonObject answer = co_await std::move(request);
    if (!anchor || !controller) co_return;
    const QList<QJsonObject> users = objects(answer.value(QStringLiteral("users")));
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("story-hidden"));
    content->setFixedSize(348, 250);
    const PevraColors colors = PevraColors::of(anchor);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto *empty = plainLabel(QStringLiteral("Нет скрытых авторов"), 14, false, colors.muted(), content);
    empty->setObjectName(QStringLiteral("story-hidden-empty"));
    empty->setAlignment(Qt::AlignCenter);
    // The label is created even when there are authors, just hidden, because unhide looks it up by
    // name once the last row is gone.
    empty->setVisible(users.isEmpty());
    column->addWidget(empty, 1);
    for (const QJsonObject &u : users) {
        const Person person(u);
        auto *row = new QWidget(content);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 2, 0, 2);
        h->addWidget(plainLabel(person.name(), 14, false, colors.text(), row), 1);
        auto *show = new QPushButton(QStringLiteral("Показывать"), row);
        show->setObjectName(QStringLiteral("story-unhide"));
        show->setFlat(true);
        const QPointer<QWidget> rowGuard = row;
        QObject::connect(show, &QPushButton::clicked, row, [controller, id = person.id(), rowGuard] {
            if (!controller) return;
            detach(unhide(controller, id, rowGuard), [controller](std::exception_ptr e) {
                if (controller) controller->report(e);
            });
        });
        h->addWidget(show);
        // The label is the last item, so inserting at count - 1 puts the row before it and keeps
        // the order: A goes to 0 with one item present, B to 1 with two, giving A, B, label.
        column->insertWidget(column->count() - 1, row);
    }
    // With authors the stretch pushes the rows to the top; with none a factor of 0 leaves the
    // space to the centred label.
    column->addStretch(users.isEmpty() ? 0 : 1);
    auto *dialog = new LayerDialog(anchor, QStringLiteral("Скрытые истории"), content,
                                   {{QStringLiteral("close"), QStringLiteral("Закрыть")}}, [](const QString &) {}, 380);
    dialog->setObjectName(QStringLiteral("story-hidden-layer"));
}

} // namespace

void showHiddenStories(QWidget *anchor, PevraController *controller) {
    if (!controller) return;
    // The error handler may run long after this function has returned, when the controller could
    // be gone.
    const QPointer<PevraController> c = controller;
    detach(showHidden_(anchor, controller), [c](std::exception_ptr e) {
        if (c) c->report(e);
    });
}

} // namespace pevra
