/*
 * Ties the main window, tray, notifier and stored settings to the controller. initialize() must
 * run first: it restores settings and geometry, installs the controller's hooks, then subscribes
 * to server events and account changes. Server events pass in turn through eventChain_ into
 * _event(), which decides on a notification; a click on one leads to openChat().
 * accountGeneration_ rises at each account change, and coroutines compare it after waiting to drop
 * results of an earlier account. Closing the window goes through _closeWindow(), which hides it to
 * the tray or continues into quit().
 */
#include "platform/native_services.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/completion.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/notify/notification_policy.h"
#include "ui/kit/async.h"
#include "ui/kit/layers.h"
#include "ui/kit/call_layer_order.h"

#include <QProcess>
#include <QSettings>

#include <algorithm>

namespace pevra {

namespace {

const QString kLight = QStringLiteral("pevra.light");
const QString kNotifications = QStringLiteral("pevra.notifications");
const QString kCloseToTray = QStringLiteral("pevra.close-to-tray");
const QString kWidth = QStringLiteral("pevra.window.width");
const QString kHeight = QStringLiteral("pevra.window.height");
const QString kMaximized = QStringLiteral("pevra.window.maximized");

// In force until the server's preferences arrive, after an account change and when fetching them
// fails.
QJsonObject allOff() {
    return QJsonObject{{QStringLiteral("push_enabled"), false}, {QStringLiteral("preview"), false}};
}

} // namespace

// Each side is limited on its own: 500 by 3000 becomes 760 by 1600.
QSizeF WindowGeometry::clamp(double width, double height) {
    return {std::clamp(width, kMinWidth, kMaxWidth), std::clamp(height, kMinHeight, kMaxHeight)};
}

bool validChatPayload(const QString &payload) {
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9-]{36}$"));
    // In this pattern syntax $ also matches before a final newline, so 36 valid characters plus a
    // newline would match; the length test refuses that 37-character value.
    return pattern.match(payload).hasMatch() && payload.size() == 36;
}

NativeServices::NativeServices(PevraController *controller, Platform platform, QObject *parent)
    : QObject(parent), controller_(controller), platform_(std::move(platform)), preferences_(allOff()) {
    resizeTimer_.setSingleShot(true);
    // Each resize event restarts the timer, so a steady drag is saved once, 500 ms after its last
    // event.
    resizeTimer_.setInterval(500);
    connect(&resizeTimer_, &QTimer::timeout, this, [this] { detach(_saveGeometry()); });
}

NativeServices::~NativeServices() { dispose(); }

std::unique_ptr<QSettings> NativeServices::settings() const {
    return platform_.settingsFile.isEmpty() ? std::make_unique<QSettings>()
                                            : std::make_unique<QSettings>(platform_.settingsFile, QSettings::IniFormat);
}

// Throws when there is no window manager; a missing tray or notifier only leads to a notice.
QCoro::Task<void> NativeServices::initialize() {
    {
        const auto store = settings();
        light_ = store->value(kLight, false).toBool();
        controller_->setNotificationsEnabled(store->value(kNotifications, false).toBool());
        controller_->setCloseToTray(store->value(kCloseToTray, true).toBool());
    }
    const QPointer<NativeServices> self(this);
    controller_->setOnEnableNotifications([self](bool on) {
        if (!self) return;
        const QPointer<PevraController> controller = self->controller_;
        detach(self->enableNotifications(on), [controller](std::exception_ptr error) {
            if (controller) controller->report(error);
        });
    });
    controller_->setOnCloseToTray([self](bool on) {
        if (self) self->_setCloseToTray(on);
    });
    if (!platform_.notificationSettings.isEmpty()) {
        controller_->setOnOpenSettings([command = platform_.notificationSettings] {
            QProcess::startDetached(command.first(), command.mid(1));
        });
    }

    WindowManager *window = platform_.window;
    if (!window) throw std::runtime_error("no window manager");
    window->ensureInitialized();
    QSizeF size;
    bool maximized = false;
    {
        const auto store = settings();
        // A missing value falls back to 1280 by 800. Text that is no number reads as 0 and is
        // raised to the minimum, 760 or 560.
        size = WindowGeometry::clamp(store->value(kWidth, WindowGeometry::kDefaultWidth).toDouble(),
                                     store->value(kHeight, WindowGeometry::kDefaultHeight).toDouble());
        maximized = store->value(kMaximized, false).toBool();
    }
    window->setMinimumSize({WindowGeometry::kMinWidth, WindowGeometry::kMinHeight});
    window->setSize(size);
    window->center();
    if (maximized) window->maximize();
    window->addListener(this);
    listening_ = true;

    // Without a tray nothing holds the close back: the window's close ends the program.
    const bool trayUp = platform_.tray &&
                        platform_.tray->create(platform_.trayIcon, QStringLiteral("ПЕВРА"),
                                               {{QStringLiteral("Открыть ПЕВРА"), [self] { if (self) self->showWindow(); }},
                                                {QStringLiteral("Выйти из приложения"),
                                                 [self] { if (self) detach(self->quit()); }}},
                                               [self] { if (self) self->showWindow(); });
    trayActive_ = trayUp;
    if (!trayUp) controller_->setNotice(QString::fromUtf8(kTrayNotice));
    window->setPreventClose(trayUp);

    try {
        if (!platform_.notifier) throw std::runtime_error("no notifier");
        std::function<void(QString)> onClick = [self](QString payload) {
            if (self && !payload.isEmpty()) detach(self->openChat(payload));
        };
        co_await platform_.notifier->start(QStringLiteral("ПЕВРА"), std::move(onClick));
        if (!self) co_return;
        toastsReady_ = true;
        // A chat from the notification that launched the program waits here: the account is
        // examined only at the end of this method, and _fetchPreferences() then opens it.
        if (auto launched = platform_.notifier->launchPayload()) pendingChat_ = *launched;
    } catch (const std::exception &) {
        if (!self) co_return;
        // When start() failed, toastsReady_ stays false, so _event() shows nothing and
        // enableNotifications(true) throws.
        controller_->setNotice(QString::fromUtf8(kNotifierNotice));
    }

    if (platform_.messenger) {
        callChannel_ = std::make_unique<MethodChannel>(*platform_.messenger, QStringLiteral("pevra/call-lifecycle"));
        callChannel_->setMethodCallHandler([self](const MethodCall &call, MethodChannel::ReplyFn reply) {
            // The values are passed as parameters because a coroutine copies those into its frame;
            // captures would belong to the lambda object, which is gone when the handler returns.
            auto handle = [](QPointer<NativeServices> services, QString method,
                             MethodChannel::ReplyFn reply) -> QCoro::Task<void> {
                CallService *calls = services && services->controller_ ? services->controller_->calls() : nullptr;
                if (method == QLatin1String("endCall") && calls && calls->active()) {
                    try {
                        co_await calls->end();
                    } catch (...) {
                    }
                }
                // Reached for other methods and after a failed end as well, so the caller is not
                // left waiting for a reply.
                reply(MethodReply::success());
            };
            detach(handle(self, call.method, std::move(reply)));
        });
    }

    events_ = connect(controller_, &PevraController::serverEvent, this, [this](const ServerEvent &event) {
        auto step = [](QPointer<NativeServices> self, OrderedChain::Turn turn, ServerEvent event) -> QCoro::Task<void> {
            co_await turn.ready();
            if (!self) co_return;
            try {
                co_await self->_event(std::move(event));
            } catch (...) {
            }
        };
        // join() takes the turn while the signal is still being handled, so events keep their
        // arrival order even when _event() suspends for a chat refresh.
        detach(step(this, eventChain_.join(), event));
    });
    accountListener_ = connect(controller_, &PevraController::changed, this, &NativeServices::_accountChanged);
    // An account signed in before the connection was made sends no signal for it, so its state is
    // picked up by hand.
    _accountChanged();
}

void NativeServices::_setCloseToTray(bool on) {
    controller_->setCloseToTray(on);
    const auto store = settings();
    store->setValue(kCloseToTray, on);
    store->sync();
    controller_->notifySettingsChanged();
}

QCoro::Task<void> NativeServices::saveTheme(bool light) {
    light_ = light;
    const auto store = settings();
    store->setValue(kLight, light);
    store->sync();
    co_return;
}

void NativeServices::showWindow() {
    if (WindowManager *window = platform_.window) {
        window->show();
        window->restore();
        window->focus();
    }
}

QCoro::Task<void> NativeServices::_saveGeometry() {
    WindowManager *window = platform_.window;
    if (!window) co_return;
    const auto store = settings();
    const bool maximized = window->isMaximized();
    store->setValue(kMaximized, maximized);
    // The size of a maximized or minimized window would overwrite the normal one, so the stored
    // width and height stay as they were and only the maximized flag is updated.
    if (!maximized && !window->isMinimized()) {
        const QSizeF size = window->size();
        store->setValue(kWidth, size.width());
        store->setValue(kHeight, size.height());
    }
    store->sync();
    co_return;
}

void NativeServices::onWindowResize() { resizeTimer_.start(); }
void NativeServices::onWindowMaximize() { detach(_saveGeometry()); }
void NativeServices::onWindowUnmaximize() { detach(_saveGeometry()); }

void NativeServices::onWindowFocus() {
    windowFocused_ = true;
    if (controller_) detach(controller_->resume());
}

void NativeServices::onWindowBlur() { windowFocused_ = false; }

void NativeServices::onWindowClose() { detach(_closeWindow()); }

// Both saving steps run before the choice between hiding and quitting, so state is stored even if
// the program later ends while hidden.
QCoro::Task<void> NativeServices::_closeWindow() {
    if (quitting_ || !controller_) co_return;
    const QPointer<NativeServices> self(this);
    // A failing flush or save leaves the window open; a later close tries again.
    co_await controller_->flushLocalState();
    if (!self) co_return;
    co_await _saveGeometry();
    if (!self || !controller_) co_return;
    if (controller_->closeToTray() && trayActive_) {
        // Set by hand rather than left to a blur event: notifications and update offers depend on
        // it while the window is hidden.
        windowFocused_ = false;
        if (platform_.window) platform_.window->hide();
        co_return;
    }
    co_await quit();
}

QCoro::Task<bool> NativeServices::_confirmQuit() {
    QWidget *host = navigatorContext();
    // With nowhere to ask, the answer is no, so quit() leaves the running call and the program
    // alone.
    if (!host) co_return false;
    auto answered = std::make_shared<Completion>();
    auto result = std::make_shared<bool>(false);
    auto *dialog = new LayerDialog(
        host, QStringLiteral("Завершить звонок и выйти?"), nullptr,
        {{QStringLiteral("cancel"), QStringLiteral("Отмена")},
         {QStringLiteral("quit"), QStringLiteral("Завершить и выйти"), true}},
        [answered, result](QString key) {
            *result = key == QLatin1String("quit");
            answered->finish();
        });
    dialog->setObjectName(QStringLiteral("quitDuringCall"));
    // Asked during a call, so it shows above the call panel.
    keepAboveCallLayer(dialog);
    // Its buttons appear on the next turn of the loop; size the panel once they have.
    QMetaObject::invokeMethod(dialog, [d = QPointer<LayerDialog>(dialog)] {
        if (d) d->place();
    }, Qt::QueuedConnection);
    // Covers a dialog that goes away without a button, which counts as cancel. After a button this
    // is a second finish().
    QObject::connect(dialog, &QObject::destroyed, [answered] { answered->finish(); });
    co_await finished(answered);
    co_return *result;
}

QCoro::Task<void> NativeServices::quit() {
    if (quitting_ || !controller_) co_return;
    const QPointer<NativeServices> self(this);
    CallService *calls = controller_->calls();
    if (calls && calls->active()) {
        const bool confirmed = co_await _confirmQuit();
        // While the question is open another quit() may have got ahead, or the call may have
        // ended, which is why the service is fetched again below.
        if (!self || !confirmed || quitting_ || !controller_) co_return;
        if (CallService *now = controller_->calls(); now && now->active()) co_await now->end();
        if (!self || quitting_ || !controller_) co_return;
    }
    // Set only after the confirmation: set earlier, a cancelled quit would block later ones. From
    // here on a second quit() or close returns at once.
    quitting_ = true;
    try {
        // An error here is dropped, unlike in _closeWindow(), where it stops the close: the quit
        // goes on.
        co_await controller_->flushLocalState();
    } catch (...) {
    }
    if (!self) co_return;
    co_await _saveGeometry();
    if (!self) co_return;
    if (trayActive_) disposeTray();
    if (WindowManager *window = platform_.window) {
        window->setPreventClose(false);
        window->destroy();
    }
    emit quitDone();
}

void NativeServices::disposeTray() {
    if (trayActive_ && platform_.tray) platform_.tray->dispose();
    trayActive_ = false;
}

// The destructor runs this as well. The flags make a second pass skip the listener and the tray;
// clearing the channel handler stops further calls into this object.
void NativeServices::dispose() {
    resizeTimer_.stop();
    disconnect(events_);
    disconnect(accountListener_);
    if (listening_ && platform_.window) platform_.window->removeListener(this);
    listening_ = false;
    if (callChannel_) callChannel_->setMethodCallHandler({});
    disposeTray();
}

// ---- notifications ------------------------------------------------------------------------

QCoro::Task<void> NativeServices::_event(ServerEvent event) {
    if (event.name == QLatin1String("preferences")) {
        // Handled before the readiness test, so the preferences stay current while notifications
        // are unavailable. The event replaces the whole object; it is not merged.
        preferences_ = event.data;
        co_return;
    }
    if (!toastsReady_ || !controller_ || !controller_->me() || !platform_.notifier) co_return;
    if (event.name != QLatin1String("message")) co_return;
    const int generation = accountGeneration_;
    const qint64 id = number(event.data.value(QStringLiteral("id")));
    if (seen_.contains(id)) co_return;
    seen_.insert(id);
    seenOrder_.push_back(id);
    // The set answers lookups and the vector remembers age. The 501st id pushes the oldest out of
    // both, so a repeat of that one would count as new.
    if (seenOrder_.size() > std::size_t(kSeenLimit)) {
        seen_.remove(seenOrder_.front());
        seenOrder_.erase(seenOrder_.begin());
    }
    const QString chatId = text(event.data.value(QStringLiteral("chat_id")));
    auto find = [this, &chatId]() -> std::optional<Chat> {
        for (const Chat &chat : controller_->chats())
            if (chat.id() == chatId) return chat;
        return std::nullopt;
    };
    std::optional<Chat> chat = find();
    // A message can arrive before the list holds its chat; one refresh is tried, and the chat may
    // still be absent afterwards.
    if (!chat) {
        const QPointer<NativeServices> self(this);
        co_await controller_->refreshChats();
        if (!self || !controller_ || generation != accountGeneration_) co_return;
        chat = find();
    }
    if (!controller_->me()) co_return;
    const std::optional<QString> open =
        controller_->selected() ? std::optional<QString>(controller_->selected()->id()) : std::nullopt;
    const auto content = notificationForMessage(event.data, chat, controller_->me()->id(),
                                                controller_->notificationsEnabled(), open, preferences_, windowFocused_);
    if (!content) co_return;
    co_await platform_.notifier->show(content->id, content->title, content->body, content->chatId);
    // Records whether the list already counts the chat as unread: false means _withdrawRead() must
    // first see an unread count. The generation test keeps a late show out of the next account's
    // records.
    if (generation == accountGeneration_) shownChats_.insert(content->chatId, chat->unread() > 0);
}

void NativeServices::_withdrawRead() {
    // A chat read here or on another device comes back from the server with nothing unread;
    // its notifications are old news then. Only a fall to zero counts: the list may not have
    // caught up with the message yet when its notification goes up.
    if (!controller_ || !platform_.notifier || shownChats_.isEmpty()) return;
    QStringList read;
    for (auto it = shownChats_.begin(); it != shownChats_.end(); ++it) {
        for (const Chat &chat : controller_->chats()) {
            if (chat.id() != it.key()) continue;
            // With a list that lags, the unread count may go 0, 1, 0: the first 0 is ignored, 1
            // sets the mark, and the last 0 withdraws the notification.
            if (chat.unread() > 0) it.value() = true;
            else if (it.value()) read << it.key();
            break;
        }
    }
    // Removal waits until the loop above has ended because it would invalidate the iterator.
    for (const QString &chatId : read) {
        shownChats_.remove(chatId);
        detach(platform_.notifier->cancelPayload(chatId));
    }
}

void NativeServices::_accountChanged() {
    if (!controller_) return;
    const std::optional<QString> id = controller_->me() ? std::optional<QString>(controller_->me()->id()) : std::nullopt;
    if (id == lastAccount_) {
        _withdrawRead();
        return;
    }
    lastAccount_ = id;
    // Makes coroutines still waiting for the old account recognise their results as stale. Ids and
    // preferences belong to an account, so they are dropped with it.
    ++accountGeneration_;
    shownChats_.clear();
    seen_.clear();
    seenOrder_.clear();
    preferences_ = allOff();
    if (!id) {
        if (platform_.notifier && toastsReady_) detach(platform_.notifier->cancelAll());
        return;
    }
    detach(_fetchPreferences(accountGeneration_));
}

QCoro::Task<void> NativeServices::_fetchPreferences(int generation) {
    const QPointer<NativeServices> self(this);
    try {
        const QJsonObject response = co_await controller_->api()->request(QStringLiteral("/api/account/security"));
        if (!self || generation != accountGeneration_) co_return;
        preferences_ = object(response.value(QStringLiteral("preferences")));
    } catch (...) {
        if (!self) co_return;
        if (generation == accountGeneration_) preferences_ = allOff();
    }
    // Reached after a failed fetch too, so a waiting chat does not depend on the preferences.
    if (!self || generation != accountGeneration_ || !pendingChat_) co_return;
    const QString chat = *pendingChat_;
    // Cleared before the await so one click opens once; openChat() stores it again if nobody is
    // signed in.
    pendingChat_.reset();
    co_await openChat(chat);
}

QCoro::Task<void> NativeServices::openChat(QString payload) {
    if (!validChatPayload(payload) || !controller_) co_return;
    showWindow();
    if (!controller_->me()) {
        pendingChat_ = payload;
        co_return;
    }
    // Only chats of the signed-in account's own list open: a stale click for another account
    // finds nothing there.
    const QPointer<NativeServices> self(this);
    const int generation = accountGeneration_;
    co_await controller_->refreshChats();
    if (!self || !controller_ || generation != accountGeneration_) co_return;
    for (const Chat &chat : controller_->chats()) {
        if (chat.id() == payload) {
            // A copy, because select() may suspend and the list this reference points into can be
            // replaced meanwhile.
            const Chat found = chat;
            co_await controller_->select(found);
            co_return;
        }
    }
}

QCoro::Task<void> NativeServices::enableNotifications(bool on) {
    // Refused before anything is stored. Turning off is allowed even without a working notifier.
    if (on && !toastsReady_) throw ApiError(0, QStringLiteral("Системные уведомления пока недоступны"));
    controller_->setNotificationsEnabled(on);
    {
        const auto store = settings();
        store->setValue(kNotifications, on);
        store->sync();
    }
    if (!on && platform_.notifier) {
        shownChats_.clear();
        const QPointer<PevraController> controller = controller_;
        try {
            co_await platform_.notifier->cancelAll();
        } catch (...) {
            // The setting is stored already: the switch must show it before the failure goes up.
            if (controller) controller->notifySettingsChanged();
            throw;
        }
        if (!controller) co_return;
    }
    controller_->notifySettingsChanged();
}

} // namespace pevra
