/*
 * Builds the status card and the two dialogs of secret chats, and runs the service calls behind
 * their buttons as coroutines. The secret-chat service hangs off the controller and may be absent,
 * so lookups go through service() or requireService(), and absence shows up as ordinary status or
 * error text. The card derives what it shows from the chat's state object on each sync(). In the
 * dialogs a button locks the layer, awaits the service, refreshes the chat list and then finishes
 * the layer, or shows the error and unlocks it. Widgets and the controller can disappear during an
 * await, so they are held through QPointer and tested again afterwards.
 */
#include "ui/secret/secret_screens.h"

#include "core/api/api_error.h"
#include "core/model/readers.h"
#include "core/secret/secret_chats.h"
#include "ui/account/form_kit.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

namespace {

const QString kUnavailable = QStringLiteral("Секретные чаты недоступны");
const QString kTimerCaption = QStringLiteral("Удалять после прочтения");

// Null covers three cases alike: no controller, no secrets object, and a secrets object that is
// not a SecretChats. Callers that only display something test for null; those that must act use
// requireService.
SecretChats *service(PevraController *controller) {
    return controller ? qobject_cast<SecretChats *>(controller->secrets()) : nullptr;
}

// Throws where service() returns null, so a coroutine can call it inside its try block and treat a
// missing service like a failed request. As an ApiError, its text reaches the user unchanged
// through failureText.
SecretChats &requireService(PevraController *controller) {
    if (SecretChats *s = service(controller)) return *s;
    throw ApiError(0, kUnavailable);
}

// Only an ApiError carries wording fit for display. Other exceptions give the general sentence, so
// their what() text does not reach the dialog.
QString failureText(const std::exception &e) {
    if (const auto *api = dynamic_cast<const ApiError *>(&e)) return api->message();
    return QStringLiteral("Не удалось выполнить действие. Повторите попытку.");
}

// Refreshes the chat list and opens the chat again when it is still there; true when it was.
QCoro::Task<bool> reselect(QPointer<PevraController> controller, QString chatId) {
    // The pointer is tested before the first await and again after the refresh, since the
    // controller may be destroyed while the coroutine is suspended. False therefore means either
    // that the controller is gone or that the refreshed list lacks the id.
    if (!controller) co_return false;
    co_await controller->refreshChats();
    if (!controller) co_return false;
    for (const Chat &c : controller->chats()) {
        if (c.id() == chatId) {
            // The copy lives in the coroutine frame, so the argument of select does not depend on
            // the list element surviving the await. The function returns straight after, so the
            // loop never goes on over a list that changed meanwhile.
            const Chat found = c;
            co_await controller->select(found);
            co_return true;
        }
    }
    co_return false;
}

// Builds the timer choice shared by both dialogs. Each entry keeps its timer value as item data,
// which is what the dialogs read back through currentData(); the visible label is for display
// only.
QComboBox *timerList(QWidget *parent, qint64 chosen) {
    auto *box = new QComboBox(parent);
    box->setObjectName(QStringLiteral("secret-timer"));
    box->setAccessibleName(kTimerCaption);
    const PevraColors c = PevraColors::of(parent);
    box->setMinimumHeight(40);
    box->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                                      " padding: 4px 12px; }"
                                      "QComboBox::drop-down { border: none; background: transparent; width: 30px; }"
                                      "QComboBox::down-arrow { image: none; }")
                           .arg(c.inputFill().name(), c.text().name(), c.line().name(QColor::HexArgb)));
    // The style sheet removes the native arrow, so an icon is laid over the box by a layout of its
    // own. It has to ignore the mouse, or clicks on it would not reach the combo box and open the
    // list.
    auto *arrowRow = new QHBoxLayout(box);
    arrowRow->setContentsMargins(0, 0, 12, 0);
    arrowRow->addStretch(1);
    auto *arrow = new GIcon(QStringLiteral("down"), 16, c.muted(), 1.8, box);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    arrowRow->addWidget(arrow);
    for (const int t : kSecretTimers) box->addItem(secretTimerLabel(t), t);
    // findData compares with the int stored above, hence the cast. A value that is not in
    // kSecretTimers gives -1, and the first entry is chosen instead of leaving the box without a
    // selection.
    const int index = box->findData(static_cast<int>(chosen));
    box->setCurrentIndex(index < 0 ? 0 : index);
    return box;
}

} // namespace

// Decides from the state text alone, except for a pending chat, where the initiator matters. With
// initiator "7", person "7" is offered cancel and person "9" accept. An unknown own id also gives
// accept, because the empty check keeps it from matching an empty initiator. States other than
// pending and closed, including a missing one, give retry.
SecretCardAction secretCardAction(const QJsonObject &state, const QString &meId) {
    const QString s = text(state.value(QStringLiteral("state")));
    if (s == QLatin1String("pending"))
        return !meId.isEmpty() && text(state.value(QStringLiteral("initiator"))) == meId ? SecretCardAction::cancel
                                                                                         : SecretCardAction::accept;
    if (s == QLatin1String("closed")) return SecretCardAction::none;
    return SecretCardAction::retry;
}

// ---- status card -------------------------------------------------------------------------------

SecretStatusCard::SecretStatusCard(PevraController *controller, Chat chat, QWidget *parent)
    : QWidget(parent), controller_(controller), chat_(std::move(chat)) {
    // Builds the widgets once; later changes only alter text and visibility in sync(). The three
    // action buttons are created together, and sync() decides which of them shows.
    setObjectName(QStringLiteral("secret-status-card"));
    const PevraColors c = PevraColors::of(parent ? parent : this);
    auto *outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto *card = new Glass(22, 18, std::nullopt, this);
    card->setObjectName(QStringLiteral("secret-card"));
    card->setMaximumWidth(400);
    card->setFixedWidth(360);
    auto *v = new QVBoxLayout(card);
    v->setContentsMargins(28, 26, 28, 24);
    v->setSpacing(10);
    v->addWidget(new GIcon(QStringLiteral("lock"), 40, c.accent(), 1.8, card), 0, Qt::AlignHCenter);
    auto *heading = formLabel(QStringLiteral("Секретный чат"), card, nullptr, 19, true);
    heading->setAlignment(Qt::AlignCenter);
    v->addWidget(heading);
    status_ = formLabel(QString(), card);
    status_->setObjectName(QStringLiteral("secret-status"));
    status_->setAlignment(Qt::AlignCenter);
    v->addWidget(status_);
    pendingNote_ = formLabel(QStringLiteral("Переписка будет доступна только на двух устройствах, где создан и принят этот чат."),
                              card, "muted");
    pendingNote_->setAlignment(Qt::AlignCenter);
    v->addWidget(pendingNote_);
    v->addSpacing(4);
    spinner_ = new Spinner(28, card);
    v->addWidget(spinner_, 0, Qt::AlignHCenter);
    accept_ = formFilledButton(QStringLiteral("Принять секретный чат"), QStringLiteral("secret-accept"), card);
    cancel_ = formTextButton(QStringLiteral("Отменить приглашение"), QStringLiteral("secret-cancel"), card);
    retry_ = formTextButton(QStringLiteral("Повторить проверку"), QStringLiteral("secret-retry"), card);
    // Each button is tied to a fixed action, not to what offered() returns at click time. This is
    // sound because sync() shows a button only while its action is the offered one.
    for (auto [button, action] : {std::pair{accept_, SecretCardAction::accept}, std::pair{cancel_, SecretCardAction::cancel},
                                  std::pair{retry_, SecretCardAction::retry}}) {
        v->addWidget(button, 0, Qt::AlignHCenter);
        connect(button, &QPushButton::clicked, this, [this, action] {
            // act() returns a task that a click handler cannot await. The small wrapper coroutine
            // takes it as a parameter, which keeps it in the wrapper's own frame until it
            // completes.
            [](QCoro::Task<void> t) -> QCoro::Task<void> { co_await std::move(t); }(act(action));
        });
    }
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(card, 0);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    // Without a service there is no signal to follow, and the card stays at the unavailable text.
    // The direct sync() below supplies the first contents, as changed may not fire for a while.
    if (SecretChats *s = service(controller)) connect(s, &SecretChats::changed, this, &SecretStatusCard::sync);
    sync();
}

// The service's entry for this chat wins over the "secret" object in the chat's raw data, which is
// the copy taken when the card was built. If neither exists the result is an empty object, so
// callers need no null check.
QJsonObject SecretStatusCard::state() const {
    if (SecretChats *s = service(controller_)) {
        const auto found = s->states().constFind(chat_.id());
        if (found != s->states().cend()) return *found;
    }
    const QJsonValue raw = chat_.raw().value(QStringLiteral("secret"));
    return raw.isObject() ? raw.toObject() : QJsonObject();
}

SecretCardAction SecretStatusCard::offered() const {
    // An absent controller or an unknown person becomes an empty id, which secretCardAction never
    // takes for the initiator.
    const QString me = controller_ && controller_->me() ? controller_->me()->id() : QString();
    return secretCardAction(state(), me);
}

// Recomputes the whole card from state() and busy_, so it can be called at any time and in any
// order. At most one of the three buttons is visible: none while busy, when the spinner takes
// their place, and none for a closed chat.
void SecretStatusCard::sync() {
    const QJsonObject s = state();
    SecretChats *secrets = service(controller_);
    status_->setText(secrets ? secrets->status(chat_.id()) : kUnavailable);
    pendingNote_->setVisible(text(s.value(QStringLiteral("state"))) == QLatin1String("pending"));
    const SecretCardAction action = offered();
    spinner_->setVisible(busy_);
    accept_->setVisible(!busy_ && action == SecretCardAction::accept);
    cancel_->setVisible(!busy_ && action == SecretCardAction::cancel);
    retry_->setVisible(!busy_ && action == SecretCardAction::retry);
}

QCoro::Task<void> SecretStatusCard::act(SecretCardAction action) {
    // busy_ admits one action at a time; a second click or call ends here without touching the
    // service. It is set before the first await, so there is no gap in which another call could
    // slip through.
    if (busy_ || action == SecretCardAction::none) co_return;
    busy_ = true;
    sync();
    // The work below can outlast the card, for instance when reselecting or closing the chat
    // removes it. The coroutine therefore uses these local copies after each await and goes back
    // to members only once self is known to be alive.
    const QPointer<SecretStatusCard> self(this);
    const QPointer<PevraController> controller = controller_;
    const QString chatId = chat_.id();
    try {
        // Called inside the try block so that a missing service is reported by the controller like
        // any other failure.
        SecretChats &secrets = requireService(controller);
        if (action == SecretCardAction::accept) co_await secrets.accept(chatId);
        else if (action == SecretCardAction::retry) co_await secrets.open(chatId);
        else co_await secrets.action(chatId, QStringLiteral("cancel"));
        // An action can make the chat vanish from the refreshed list. In that case the open
        // conversation is closed, since it would show a chat that is no longer listed.
        const bool still = co_await reselect(controller, chatId);
        if (!still && controller) controller->closeChat();
    } catch (const std::exception &e) {
        if (controller) controller->report(e);
    }
    // Success and failure both arrive here. The card may be gone by now; if it is not, busy_ must
    // be cleared before sync(), or the buttons would stay hidden.
    if (!self) co_return;
    busy_ = false;
    sync();
}

// ---- settings dialog ---------------------------------------------------------------------------

QCoro::Task<void> showSecretSettings(QWidget *context, PevraController *controller, Chat chat) {
    // The fingerprint is fetched before anything is built, so the dialog appears complete and its
    // rows need no later update. Context and controller are guarded for that wait.
    const QPointer<QWidget> anchor(context);
    const QPointer<PevraController> owner(controller);
    const QString chatId = chat.id();
    std::optional<QString> fingerprint;
    // The fingerprint is optional. A missing service, a failed request or an empty result leaves
    // it unset, and the dialog opens without that section instead of not opening at all.
    try {
        SecretChats &secrets = requireService(controller);
        const QString fp = co_await secrets.fingerprint(chatId);
        if (!fp.isEmpty()) fingerprint = fp;
    } catch (...) {
    }
    if (!anchor || !owner) co_return;
    // Looked up again after the await instead of reusing the earlier reference, which is confined
    // to the try block. It may be null here, so the values below fall back to not ready, timer 0
    // and the unavailable text.
    SecretChats *secrets = service(owner);
    const bool ready = secrets && secrets->ready(chatId);
    qint64 timer = 0;
    if (secrets) timer = number(secrets->states().value(chatId).value(QStringLiteral("timer")));

    auto *layer = new FormLayer(anchor, ModalLayer::Placement::centre, 464, true);
    layer->setObjectName(QStringLiteral("secret-settings"));
    QWidget *panel = layer->panel();
    QScrollArea *scroll = formScroll(panel);
    QWidget *page = scroll->widget();
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(22, 18, 22, 10);
    v->setSpacing(10);
    v->addWidget(formTitleRow(QStringLiteral("Ключи и таймер"), page, {}));
    auto *status = formLabel(secrets ? secrets->status(chatId) : kUnavailable, page);
    status->setObjectName(QStringLiteral("secret-status"));
    v->addWidget(status);
    if (fingerprint) {
        v->addWidget(formLabel(QStringLiteral("Сверьте этот отпечаток с собеседником по другому каналу связи."), page, "muted"));
        auto *fp = formLabel(*fingerprint, page);
        fp->setObjectName(QStringLiteral("secret-fingerprint"));
        fp->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(15);
        fp->setFont(mono);
        v->addWidget(fp);
    }
    // timers and save are created under the same ready flag, so they are both set or both null.
    // The save handler relies on this when it reads timers without a check.
    QComboBox *timers = nullptr;
    if (ready) {
        v->addWidget(formLabel(kTimerCaption, page));
        timers = timerList(page, timer);
        v->addWidget(timers);
    }
    v->addWidget(formLabel(QStringLiteral("Таймер применяется только к новым сообщениям. Удаление локальных данных "
                                           "приложения приводит к потере доступа к этим ключам."),
                            page, "muted", 12));
    auto *error = formLabel(QString(), page, "error");
    error->setObjectName(QStringLiteral("secret-error"));
    error->hide();
    v->addWidget(error);
    v->addStretch(1);
    layer->panelLayout()->addWidget(scroll);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(22, 4, 22, 16);
    auto *back = formTextButton(QStringLiteral("Назад"), QStringLiteral("secret-back"), panel);
    auto *end = formTextButton(QStringLiteral("Завершить чат"), QStringLiteral("secret-end"), panel);
    end->setStyleSheet(QStringLiteral("QPushButton { color: #D9475A; }"));
    row->addWidget(back);
    row->addStretch(1);
    row->addWidget(end);
    QPushButton *save = nullptr;
    if (ready) {
        save = formFilledButton(QStringLiteral("Сохранить таймер"), QStringLiteral("secret-save"), panel);
        row->addWidget(save);
    }
    layer->panelLayout()->addLayout(row);

    // Captures raw pointers to widgets of the layer, so it may be called only while the layer
    // lives. The coroutines below test their guard before each use. The list contains null entries
    // when the chat is not ready, hence the test inside the loop.
    const auto setBusy = [=](bool busy) {
        layer->setLocked(busy);
        for (QWidget *w : std::initializer_list<QWidget *>{timers, back, end, save})
            if (w) w->setEnabled(!busy);
    };
    const auto fail = [=](const std::exception &e) {
        error->setText(failureText(e));
        error->show();
    };
    QObject::connect(back, &QPushButton::clicked, layer, [layer] { layer->dismiss(); });
    if (save) {
        QObject::connect(save, &QPushButton::clicked, layer, [=] {
            const QPointer<FormLayer> guard(layer);
            // Read before the coroutine starts, so the value sent is the one selected at the
            // click.
            const int chosen = timers->currentData().toInt();
            setBusy(true);
            // The state is passed as parameters because the lambda object is a temporary: captures
            // would be destroyed with it at the end of this statement, while parameters are copied
            // into the coroutine frame and survive the awaits.
            [](QPointer<FormLayer> guard, QPointer<PevraController> owner, QString chatId, int chosen,
               std::function<void(bool)> setBusy, std::function<void(const std::exception &)> fail) -> QCoro::Task<void> {
                try {
                    co_await requireService(owner).action(chatId, QStringLiteral("timer"), chosen);
                    if (owner) co_await owner->refreshChats();
                    // On success the layer finishes while still locked. Only the failure path
                    // falls through to the end, where the controls are enabled again for another
                    // try.
                    if (guard) guard->finish();
                    co_return;
                } catch (const std::exception &e) {
                    if (guard) fail(e);
                }
                if (guard) setBusy(false);
            }(guard, owner, chatId, chosen, setBusy, fail);
        });
    }
    // Ending the chat needs a confirmation first. The settings layer can go away while the
    // question is open, so the answer handler tests the guard before locking it.
    QObject::connect(end, &QPushButton::clicked, layer, [=] {
        const QPointer<FormLayer> guard(layer);
        auto *text = formLabel(QStringLiteral("Сообщения этого секретного чата будут удалены, локальный ключ будет удалён."), nullptr, "muted");
        new LayerDialog(layer, QStringLiteral("Завершить секретный чат?"), text,
                        {{QStringLiteral("no"), QStringLiteral("Отмена"), false}, {QStringLiteral("yes"), QStringLiteral("Завершить"), true}},
                        [=](const QString &answer) {
                            if (answer != QLatin1String("yes") || !guard) return;
                            setBusy(true);
                            [](QPointer<FormLayer> guard, QPointer<PevraController> owner, QString chatId,
                               std::function<void(bool)> setBusy, std::function<void(const std::exception &)> fail) -> QCoro::Task<void> {
                                try {
                                    // The order matters: the service closes the chat first, then
                                    // the list is refreshed, then the conversation view is left.
                                    // If the service call throws, the later steps are skipped and
                                    // the chat stays open with the error shown.
                                    co_await requireService(owner).action(chatId, QStringLiteral("close"));
                                    if (owner) co_await owner->refreshChats();
                                    if (owner) owner->closeChat();
                                    if (guard) guard->finish();
                                    co_return;
                                } catch (const std::exception &e) {
                                    if (guard) fail(e);
                                }
                                if (guard) setBusy(false);
                            }(guard, owner, chatId, setBusy, fail);
                        });
    });
    // The first pass comes before the page is measured. The height hint, capped at 520, then
    // becomes the scroll area's minimum: a page of 340 gets 340, one of 700 gets 520 and scrolls.
    // The second pass lets the layer take up the new minimum.
    layer->settle();
    // The column's height is known once its rows show.
    scroll->setMinimumHeight(std::min(page->sizeHint().height(), 520));
    layer->settle();
    // Keeps the task unfinished until the layer closes, so a caller awaiting it resumes only then.
    co_await layer->closed();
}

// ---- start dialog ------------------------------------------------------------------------------

QCoro::Task<void> startSecretChat(QWidget *context, PevraController *controller, Person person) {
    // Without a context there is nothing to open the layer on, so the task ends at once. The
    // controller is not checked here; a missing one surfaces as an error when the create button is
    // pressed.
    if (!context) co_return;
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 440, false);
    layer->setObjectName(QStringLiteral("secret-start"));
    QWidget *panel = layer->panel();
    auto *v = layer->panelLayout();
    v->setContentsMargins(22, 18, 22, 16);
    v->setSpacing(10);
    v->addWidget(formTitleRow(QStringLiteral("Секретный чат с ") + person.name(), panel, {}));
    v->addWidget(formLabel(QStringLiteral("Сообщения шифруются на этом устройстве. Сверьте отпечатки ключей с собеседником. "
                                           "Переписка не синхронизируется на другие устройства аккаунта."),
                            panel, "muted"));
    v->addWidget(formLabel(kTimerCaption, panel));
    QComboBox *timers = timerList(panel, 0);
    v->addWidget(timers);
    auto *error = formLabel(QString(), panel, "error");
    error->setObjectName(QStringLiteral("secret-error"));
    error->hide();
    v->addWidget(error);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = formTextButton(QStringLiteral("Отмена"), QStringLiteral("secret-start-cancel"), panel);
    auto *create = formFilledButton(QStringLiteral("Создать"), QStringLiteral("secret-create"), panel);
    create->setMinimumWidth(120);
    row->addWidget(cancel);
    row->addWidget(create);
    v->addLayout(row);
    // Locking the layer and disabling the controls go together, so that a running creation can be
    // neither repeated nor dismissed from here. It uses raw pointers and is called only while the
    // layer is known to be alive.
    const auto setBusy = [=](bool busy) {
        layer->setLocked(busy);
        timers->setEnabled(!busy);
        cancel->setEnabled(!busy);
        create->setEnabled(!busy);
        create->setText(busy ? QStringLiteral("Создаём…") : QStringLiteral("Создать"));
    };
    QObject::connect(cancel, &QPushButton::clicked, layer, [layer] { layer->dismiss(); });
    const QPointer<PevraController> owner(controller);
    const QString peerId = person.id();
    QObject::connect(create, &QPushButton::clicked, layer, [=] {
        const QPointer<FormLayer> guard(layer);
        const int chosen = timers->currentData().toInt();
        // Clears the message of an earlier attempt, so that an old error does not stand beside the
        // new progress text.
        error->hide();
        setBusy(true);
        [](QPointer<FormLayer> guard, QPointer<PevraController> owner, QString peerId, int chosen,
           std::function<void(bool)> setBusy, QPointer<QLabel> error) -> QCoro::Task<void> {
            try {
                // create yields the id of the new chat, which reselect needs to find it in the
                // refreshed list. Its result is not used: the chat exists either way, so the
                // dialog finishes even if the list does not show it yet.
                const QString chatId = co_await requireService(owner).create(peerId, chosen);
                co_await reselect(owner, chatId);
                if (guard) guard->finish();
                co_return;
            } catch (const std::exception &e) {
                // The layer may have been destroyed during the awaits and its label with it, so
                // both are tested before the text is set.
                if (guard && error) {
                    error->setText(failureText(e));
                    error->show();
                }
            }
            if (guard) setBusy(false);
        }(guard, owner, peerId, chosen, setBusy, error);
    });
    layer->settle();
    co_await layer->closed();
}

} // namespace pevra
