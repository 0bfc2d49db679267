/*
 * Drives the update feature from its scheduled check to the start of the installer, against a
 * local server and a simulated clock. SetUp() publishes a signed manifest and installer;
 * startUpdates() then builds AppUpdates on the controller and services, so routes and clock are in
 * place before a check runs. Tests advance the clock or call manual(), then read the result from
 * the widgets under root, from the server's hit counts and from FakeStarter. Clock, preferences
 * and starter are shared with AppUpdates, which lets a test change conditions while it runs.
 */
#include "desktop_fixture.h"

#include "core/updates/update_error.h"
#include "core/updates/update_texts.h"
#include "ui/kit/design.h"
#include "platform/app_updates.h"
#include "release_fixture.h"
#include "update_test_server.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

namespace pevra::test {
namespace {

using Response = UpdateTestServer::Response;
const QByteArray kFeedPath = "/releases/native/stable.json";
// The path carries version 0.4.2 and build 9, the pair that the tests below compare with.
const QByteArray kInstallerPath = "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe";

// Time that moves only when the test says so; timers fire as it passes them.
class FakeClock final : public SchedulerClock {
public:
    explicit FakeClock(QDateTime start) : now_(std::move(start)) {}
    [[nodiscard]] QDateTime now() const override { return now_; }
    std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                   std::function<void()> fn) override {
        // The handle is only a sign of life: timers_ keeps a weak reference, so the timer is
        // cancelled when the caller drops the returned pointer.
        auto handle = std::make_shared<int>(0);
        timers_.push_back({now_.addMSecs(delay.count()), period, std::move(fn), handle});
        return handle;
    }
    // Fires due timers one by one in order of time, including those that callbacks add before the
    // end point. A repeating timer fires once for each period passed: with a period of 30 minutes,
    // advancing two hours runs it four times.
    void advance(std::chrono::milliseconds by) {
        const QDateTime end = now_.addMSecs(by.count());
        for (;;) {
            Timer *next = nullptr;
            // A timer due exactly at the end still fires. With equal times the one registered
            // first wins, because the comparison is strict.
            for (Timer &t : timers_)
                if (!t.alive.expired() && t.due <= end && (!next || t.due < next->due)) next = &t;
            if (!next) break;
            // The callback must see the moment it was due for, not the end of the whole step.
            now_ = next->due;
            // The function is copied and the timer updated before the call, because the callback
            // may schedule another timer; growing timers_ would leave next pointing at freed
            // memory.
            auto fn = next->fn;
            // The next time counts from the due time, so repeats do not drift. A one-shot timer
            // loses its weak reference and is skipped from then on.
            if (next->period.count() > 0) next->due = next->due.addMSecs(next->period.count());
            else next->alive.reset();
            fn();
            spin(std::chrono::milliseconds(1));
        }
        now_ = end;
    }

private:
    struct Timer {
        QDateTime due;
        std::chrono::milliseconds period;
        std::function<void()> fn;
        // Expired once the owner drops its handle or a one-shot has fired; the entry itself stays
        // in the vector.
        std::weak_ptr<void> alive;
    };
    QDateTime now_;
    std::vector<Timer> timers_;
};

// Records the path instead of running anything. A failing start throws before recording, so
// started lists successful starts only.
class FakeStarter final : public InstallerStarter {
public:
    QStringList started;
    bool fail = false;
    void start(const QString &path) override {
        if (fail) throw InstallerStartError("exec failed");
        started << path;
    }
};

class UpdatesTest : public DesktopTest {
public:
    void SetUp() override {
        DesktopTest::SetUp();
        installer = QByteArray(300 * 1024, 'x');
        // Dated by the fake clock, so advancing that clock is enough to make the release expire.
        manifest = validManifest(feed.origin(), clock->now(), installer);
        feed.route(kFeedPath, Response::ok(signedManifest(manifest)));
        feed.route(kInstallerPath, Response::ok(installer).inChunks(32 * 1024));
        root.resize(1000, 700);
        applyTheme(&root, pevraTheme(false));
        root.show();
    }
    void TearDown() override {
        // AppUpdates was given raw pointers to the controller and services, so it goes before the
        // base class tears down.
        scheduler.reset();
        DesktopTest::TearDown();
    }
    // Rules without a public key are replaced as a whole by the defaults. A test that wants to
    // change one value starts from rulesFor(), as the manual check with nothing newer does.
    void startUpdates(ReleaseRules rules = {}) {
        // Must run before services.get() below: the test of waiting offers drops services and
        // relies on this call to bring them back.
        start();
        AppUpdates::Options options;
        options.clock = clock;
        UpdateTransportOptions transport;
        transport.tls = feed.clientTls();
        options.transport = std::make_shared<UpdateTransport>(QUrl(feed.origin() + QString::fromLatin1(kFeedPath)), transport);
        options.preferences = preferencesStore;
        options.starter = starter;
        options.rules = rules.publicKey.isEmpty() ? rulesFor(feed.origin()) : rules;
        options.downloadDirectory = dir.file("pevra-updates");
        scheduler = std::make_unique<AppUpdates>(controller.get(), services.get(), options);
        scheduler->start();
    }
    // Returns null when no dialog is open. Every call runs events, which can delete widgets, so
    // ask again instead of keeping the pointer across steps.
    UpdateDialog *dialog() const {
        // Widgets added to a shown layer appear on the next turn; a closed layer waits for its
        // deferred delete and no longer counts.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto *d = root.findChild<UpdateDialog *>();
        return d && !d->closing() ? d : nullptr;
    }
    // An empty string means the label is missing, hidden or blank, so a test can check that an
    // error is not shown without looking for the widget itself.
    QString label(const char *name) const {
        QCoreApplication::processEvents();
        auto *l = root.findChild<QLabel *>(name);
        return l && l->isVisibleTo(&root) ? l->text() : QString();
    }
    // Null for a hidden button as well as a missing one; assert it before use where the state is
    // in doubt.
    QPushButton *button(const char *name) const {
        QCoreApplication::processEvents();
        auto *b = root.findChild<QPushButton *>(name);
        return b && b->isVisibleTo(&root) ? b : nullptr;
    }
    // Does nothing unless PEVRA_SHOTS_DIR is set, so ordinary runs write no pictures.
    void shot(const char *name) {
        const QByteArray dirName = qgetenv("PEVRA_SHOTS_DIR");
        if (dirName.isEmpty()) return;
        spin(std::chrono::milliseconds(50));
        QDir().mkpath(QString::fromUtf8(dirName));
        root.grab().save(QString::fromUtf8(dirName) + "/" + name + ".png");
    }
    // A time-out is recorded as a failure but leaves only this helper; the calling test carries
    // on.
    void waitForPhase(UpdatePhase phase) {
        ASSERT_TRUE(waitUntil([&] { return scheduler->updates()->phase() == phase; }));
    }

    UpdateTestServer feed;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    std::shared_ptr<MemoryUpdatePreferences> preferencesStore = std::make_shared<MemoryUpdatePreferences>();
    std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
    QByteArray installer;
    QJsonObject manifest;
    // Empty until startUpdates(); tests that call it again reset this first.
    std::unique_ptr<AppUpdates> scheduler;
};

TEST_F(UpdatesTest, TheFirstCheckComesAfterEightSecondsAndOffersAtOnce) {
    startUpdates();
    // 7900 ms must not reach the server; the next 100 ms land exactly on 8000, where the clock
    // counts a timer as due.
    clock->advance(std::chrono::milliseconds(7900));
    EXPECT_EQ(feed.hits(kFeedPath), 0);
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    EXPECT_EQ(feed.hits(kFeedPath), 1);
    EXPECT_EQ(label("update-title"), "Доступно обновление ПЕВРА");
    ASSERT_TRUE(controller->onCheckUpdates());
}

// Each row blocks the offer in one way only, so a failure names the condition that was not
// respected.
TEST_F(UpdatesTest, AnOfferWaitsForFocusAndForTheCallToEnd) {
    const struct {
        const char *name;
        bool blurred, call, background;
    } cases[] = {
        {"window hidden to the tray", true, false, false},
        {"call under way", false, true, false},
        {"application in the background", false, false, true},
    };
    for (const auto &c : cases) {
        // The fixture is shared by all rows, so what the last one left goes first: scheduler,
        // stored preferences, open dialog, services and window state.
        scheduler.reset();
        preferencesStore->values.clear();
        delete dialog();
        services.reset();
        window = FakeWindow();
        startUpdates();
        if (c.blurred) listener().onWindowBlur();
        calls->activeCall = c.call;
        if (c.background) scheduler->onLifecycleChanged(Qt::ApplicationInactive);
        // The server keeps counting across rows, so each row measures from its own starting value.
        const int hits = feed.hits(kFeedPath);
        clock->advance(std::chrono::seconds(8));
        // Waits for the check to finish, not just for the request to arrive; otherwise the missing
        // dialog below would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return feed.hits(kFeedPath) == hits + 1 && !scheduler->updates()->checking(); }))
            << c.name;
        // Gives an offer made too early time to appear before the test states that there is none.
        spin(std::chrono::milliseconds(50));
        EXPECT_FALSE(dialog()) << c.name;
        EXPECT_TRUE(scheduler->offerPending()) << c.name;

        // Conditions met again: the next half-hour tick offers it, though the engine skips
        // the feed (checked minutes ago).
        if (c.blurred) listener().onWindowFocus();
        // Changed without emitting calls->changed(), so the offer has to come from the timer tick
        // and not from the signal.
        calls->activeCall = false;
        // Returning to the foreground offers at once, with no movement of the clock; the other two
        // rows need the tick.
        if (c.background) {
            scheduler->onLifecycleChanged(Qt::ApplicationActive);
        } else {
            clock->advance(std::chrono::seconds(1800));
        }
        ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; })) << c.name;
        // Still one request: the offer comes from the result already held, not from a second
        // fetch.
        EXPECT_EQ(feed.hits(kFeedPath), hits + 1) << c.name;
        EXPECT_FALSE(scheduler->offerPending()) << c.name;
    }
}

TEST_F(UpdatesTest, AManualCheckWithNothingNewer) {
    ReleaseRules rules = rulesFor(feed.origin());
    // The same version and build as the published release, so the feed has nothing newer.
    rules.currentVersion = QStringLiteral("0.4.2");
    rules.currentBuild = 9;
    startUpdates(rules);
    // The first pair of parentheses fetches the callback from the controller, the second runs it.
    controller->onCheckUpdates()();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    EXPECT_EQ(label("update-title"), "Обновления ПЕВРА");
    EXPECT_EQ(label("update-installed"), "Установлена версия 0.4.2");
    EXPECT_EQ(label("update-current"), "У вас актуальная версия ПЕВРА.");
    ASSERT_TRUE(button("update-close"));
    EXPECT_EQ(button("update-close")->text(), "Закрыть");
    EXPECT_FALSE(button("update-retry"));
    EXPECT_FALSE(button("update-action"));
    shot("update-current");
    button("update-close")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog(); }));
    EXPECT_FALSE(scheduler->dialogShowing());
}

TEST_F(UpdatesTest, AFailedManualCheckOffersARetry) {
    feed.route(kFeedPath, Response::withStatus(503));
    startUpdates();
    await(scheduler->manual());
    ASSERT_TRUE(dialog());
    EXPECT_FALSE(label("update-error").isEmpty());
    EXPECT_EQ(button("update-close")->text(), "Закрыть");
    ASSERT_TRUE(button("update-retry"));
    shot("update-error");
    // The good answer is put back before the click, because the retry asks the server again.
    feed.route(kFeedPath, Response::ok(signedManifest(manifest)));
    button("update-retry")->click();
    ASSERT_TRUE(waitUntil([&] { return label("update-title") == "Доступно обновление ПЕВРА"; }));
}

TEST_F(UpdatesTest, DownloadVerifyAndStartTheInstaller) {
    // Nineteen chunks of up to 16 KB (300 / 16 = 18.75) with a 30 ms pause stretch the download,
    // so its intermediate state can be seen.
    feed.route(kInstallerPath, Response::ok(installer).inChunks(16 * 1024, std::chrono::milliseconds(30)));
    startUpdates();
    await(scheduler->manual());
    ASSERT_TRUE(dialog());
    EXPECT_EQ(label("update-version"), "Новая версия 0.4.2");
    EXPECT_EQ(label("update-size"), "0.3 МБ · Windows");
    EXPECT_EQ(button("update-close")->text(), "Позже");
    EXPECT_EQ(button("update-action")->text(), "Обновить");
    shot("update-available");

    button("update-action")->click();
    ASSERT_TRUE(waitUntil([&] { return scheduler->updates()->progress() > 0.2; }));
    // One button serves three purposes: later, cancel the download, and close. The tests tell them
    // apart by text.
    EXPECT_EQ(button("update-close")->text(), "Отменить загрузку");
    EXPECT_FALSE(button("update-action")->isEnabled());
    EXPECT_TRUE(label("update-percent").startsWith("Скачивание: "));
    EXPECT_TRUE(root.findChild<QProgressBar *>("update-progress")->isVisible());
    shot("update-downloading");
    // Escape and a tap outside do not close it meanwhile.
    QTest::keyClick(dialog(), Qt::Key_Escape);
    // The point lies near the corner of the layer, away from the card in it.
    QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(dialog());
    waitForPhase(UpdatePhase::ready);
    EXPECT_FALSE(label("update-ready").isEmpty());
    EXPECT_EQ(button("update-action")->text(), "Установить");
    shot("update-ready");

    // During a call installing waits.
    calls->activeCall = true;
    // The dialog learns of the call from this signal; setting the flag alone would not refresh the
    // button.
    emit calls->changed();
    EXPECT_FALSE(button("update-action")->isEnabled());
    EXPECT_EQ(label("update-call"),
              "Обновление можно скачать сейчас. Установка будет доступна после завершения звонка.");
    // Calls the install step directly, past the disabled button, to show that the refusal does not
    // depend on the interface.
    EXPECT_THROW(await(scheduler->_install()), UpdateError);
    calls->activeCall = false;
    emit calls->changed();

    button("update-action")->click();
    // The window is destroyed only after a successful start, so by then the starter must have
    // recorded the path.
    ASSERT_TRUE(waitUntil([&] { return window.destroyed; }));
    ASSERT_EQ(starter->started.size(), 1);
    EXPECT_TRUE(QFileInfo(starter->started[0]).isAbsolute());
    EXPECT_EQ(QFileInfo(starter->started[0]).dir().absolutePath(), QDir(dir.file("pevra-updates")).absolutePath());
}

TEST_F(UpdatesTest, AnInstallIsRefusedForATamperedFileOrAnExpiredRelease) {
    startUpdates();
    await(scheduler->manual());
    await(dialog()->actionStep());
    waitForPhase(UpdatePhase::ready);
    // The path is read only once the phase is ready, and taken by value because the rows use it
    // after the dialog has changed state.
    const QString file = *scheduler->updates()->file();

    // The rows run in order on one scheduler with no new check between them, so the second starts
    // from what the first left behind.
    const struct {
        const char *name;
        std::function<void()> spoil;
        QString error;
    } cases[] = {
        {"tampered", [&] {
             QFile f(file);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             // ReadWrite does not truncate: four bytes at the start are replaced and the length
             // stays the same, so a size check alone would not notice. The file closes at the end
             // of the lambda, before the install reads it.
             f.write("evil");
         }, QString::fromUtf8(update_text::kChecksumMismatch)},
        {"expired since the check", [&] { clock->advance(std::chrono::hours(24 * 31)); },
         QStringLiteral("Проверьте обновления заново: описание устарело")},
    };
    for (const auto &c : cases) {
        c.spoil();
        await(dialog()->actionStep());
        EXPECT_EQ(label("update-error"), c.error) << c.name;
        // A refusal leaves no trace outside the dialog: nothing started, the window still open,
        // and the dialog ready for another action.
        EXPECT_TRUE(starter->started.isEmpty()) << c.name;
        EXPECT_FALSE(window.destroyed) << c.name;
        EXPECT_FALSE(dialog()->busy()) << c.name;
    }
}

TEST_F(UpdatesTest, APlatformThatCannotStartTheInstallerSaysSo) {
    starter->fail = true;
    startUpdates();
    await(scheduler->manual());
    // The same action step downloads the first time and installs once the phase is ready, hence
    // the two calls around the wait.
    await(dialog()->actionStep());
    waitForPhase(UpdatePhase::ready);
    await(dialog()->actionStep());
    EXPECT_EQ(label("update-error"), "Не удалось открыть системный установщик");
    EXPECT_FALSE(window.destroyed);
}

TEST_F(UpdatesTest, AfterAFailedInstallEscapeClosesTheDialogAgain) {
    // Each failure leaves the dialog idle again; the user pressed "Установить" with the mouse
    // and then Escape goes wherever the keyboard focus is.
    const struct {
        const char *name;
        std::function<void(UpdatesTest &)> spoil;
    } cases[] = {
        {"the installer does not start", [](UpdatesTest &t) { t.starter->fail = true; }},
        {"the file was changed", [](UpdatesTest &t) {
             QFile f(*t.scheduler->updates()->file());
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write("evil");
         }},
    };
    // The screen below has keyboard targets of its own, as the chat's composer is.
    auto *composer = new QLineEdit(&root);
    composer->show();
    startUpdates();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the first row, so the second fails because of its file and not because of the
        // starter.
        starter->fail = false;
        await(scheduler->manual());
        ASSERT_TRUE(dialog());
        // Qt reports a focus widget only for the active window.
        root.activateWindow();
        // A later round may still hold a finished download; pressing the action then would install
        // before the row has spoiled anything.
        if (scheduler->updates()->phase() != UpdatePhase::ready) {
            await(dialog()->actionStep());
            waitForPhase(UpdatePhase::ready);
        }
        c.spoil(*this);
        QPushButton *install = button("update-action");
        ASSERT_TRUE(install);
        // A real mouse click, not click(), so that focus moves as it does for a user.
        QTest::mouseClick(install, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return dialog() && !dialog()->busy() && !label("update-error").isEmpty(); }));
        EXPECT_FALSE(window.destroyed);
        QWidget *focus = QApplication::focusWidget();
        EXPECT_NE(focus, composer) << "the keyboard stays with the dialog";
        // Sent to the widget that really has the focus, with root as the fallback when none has.
        QTest::keyClick(focus ? focus : &root, Qt::Key_Escape);
        EXPECT_FALSE(dialog()) << "Escape closes it";
    }
}

TEST_F(UpdatesTest, LaterPostponesAndCloses) {
    startUpdates();
    await(scheduler->manual());
    button("update-close")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog(); }));
    // The entry is stored under build 9, the build on offer; closing the dialog is only half of
    // what the button does.
    EXPECT_TRUE(preferencesStore->values.contains(laterPreference(9)));
}

} // namespace
} // namespace pevra::test
