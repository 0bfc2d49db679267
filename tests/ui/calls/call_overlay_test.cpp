// The call overlay offscreen over a call service with a scripted server, media and clock: what
// each phase shows, the ring, the two panel widths, the pill, the device panel and its failures.
// With PEVRA_CALL_SHOTS set to a folder, each phase is also saved there as a picture.

#include "call_fakes.h"

#include "core/api/pevra_api.h"
#include "pevra_application.h"
#include "test_support.h"
#include "ui/calls/call_overlay.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace pevra;
using namespace std::chrono_literals;
using pevra::test::await;
using pevra::test::FakeCallMedia;
using pevra::test::FakeCallServer;
using pevra::test::FakeClock;

namespace {

const QString kMe = QStringLiteral("me");

QJsonObject person(const QString &id, const QString &name) { return {{"id", id}, {"name", name}, {"color", 3}}; }

QJsonObject incomingCall(const QString &id, bool video) {
    return {{"id", id}, {"state", "ringing"}, {"from", person("peer", "Вера Соколова")}, {"to", person(kMe, "Я")},
            {"video", video}};
}

// Draws a gradient with a white circle, so that scaling or cropping shows in a picture. RGB32
// takes four bytes per pixel, so rows have no padding and 640 by 360 gives 921600 bytes. The byte
// array copies the pixels, because the image is gone after the return.
VideoFrame testFrame(QSize size, QColor a, QColor b) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(image.rect(), g);
    p.setBrush(Qt::white);
    p.drawEllipse(QPoint(size.width() / 2, size.height() / 2), size.height() / 6, size.height() / 6);
    p.end();
    return {QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes()), size};
}

// Runs the real call service and overlay over fakes. Tests bring the service into a phase with
// outgoing or incoming, feed it server events through handle and media changes through media, move
// time with clock, and then read what the overlay shows. Resetting the calls between cases brings
// them back to idle, while the overlay itself lives on and can carry state over.
class OverlayTest : public ::testing::Test {
public:
    OverlayTest()
        : api(nullptr, QStringLiteral("http://127.0.0.1:8470")),
          calls(api, [this] { return account; }, [this] { return makeMedia(); }, &clock) {
        // Requests go to the scripted server, so nothing has to listen at the address given to the
        // API.
        calls.setRequester(server.requester());
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(false));
        root.resize(900, 700);
        overlay = new CallOverlay(&calls, &api, &root);
        // Counts the rings, so a test can tell one ring from a repeated one.
        overlay->setAlert([this] { ++alerts; });
        overlay->setGeometry(root.rect());
        // A child widget counts as visible only when its window is shown, and the tests rely on
        // isVisible.
        root.show();
    }

    // Called by the service when it needs media. The fake copies the device list at this moment,
    // so a test has to set deviceList before the call starts. The service owns the result; the
    // fixture keeps only a pointer to the latest one.
    std::unique_ptr<CallMedia> makeMedia() {
        auto made = std::make_unique<FakeCallMedia>();
        made->deviceList = deviceList;
        media = made.get();
        return made;
    }
    void resize(QSize size) {
        root.resize(size);
        // No layout ties the overlay to the root, so its size has to be set again after each
        // resize.
        overlay->setGeometry(root.rect());
        QApplication::processEvents();
    }
    QStringList captions() const {
        QStringList out;
        for (CallControl *c : overlay->controls()) out << c->text();
        return out;
    }
    // Only a visible button counts, so null means that the user is offered no way to close the
    // call.
    QPushButton *closeButton() const {
        for (QPushButton *b : overlay->findChildren<QPushButton *>("closeCall"))
            if (b->isVisible()) return b;
        return nullptr;
    }
    // Looks a control up by its present caption, which can change with its state: the microphone
    // is found under another caption once it is muted. Null when no control has it.
    CallControl *control(const QString &caption) const {
        for (CallControl *c : overlay->controls())
            if (c->text() == caption) return c;
        return nullptr;
    }
    void outgoing(bool video) {
        await(calls.start(Chat(QJsonObject{{"id", "chat"}, {"peer", person("peer", "Вера Соколова")}}), video));
    }
    // The id matters to the ring: a further notification about the same call must not ring again,
    // a new id must.
    void incoming(bool video, const QString &id = "call-9") {
        await(calls.handle({QStringLiteral("call"), QJsonObject{{"event", "incoming"}, {"call", incomingCall(id, video)}}}));
    }
    // Follows the order of a real call: the peer accepts, the media connects, frames arrive on
    // both sides, and then 83 seconds pass, a call time of 1:23.
    void connectedVideo() {
        outgoing(true);
        await(calls.handle({QStringLiteral("call"),
                            QJsonObject{{"event", "accepted"},
                                        {"device", "x"},
                                        {"call", QJsonObject{{"id", "call-1"}, {"state", "active"}, {"to", person("peer", "В")}}}}}));
        media->state("connected");
        media->remoteRenderer()->show(testFrame({640, 360}, QColor(40, 90, 160), QColor(120, 40, 140)));
        media->remoteRenderer()->setStream(true);
        media->localRenderer()->show(testFrame({320, 240}, QColor(200, 120, 40), QColor(60, 160, 90)));
        clock.advance(83s);
        QApplication::processEvents();
    }
    // Does nothing unless the variable names a folder, so tests can call it freely in ordinary
    // runs.
    void shot(const QString &name) {
        const QString dir = qEnvironmentVariable("PEVRA_CALL_SHOTS");
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        QApplication::processEvents();
        root.grab().save(dir + "/" + name + ".png");
    }

    FakeClock clock;
    FakeCallServer server;
    PevraApi api;
    std::optional<QString> account = kMe;
    QList<MediaDevice> deviceList;
    // Becomes null by itself when the service destroys the fake it owns.
    QPointer<FakeCallMedia> media;
    // Declared after the clock, the server and the API it uses, so they are built before it and
    // destroyed after it.
    PevraCalls calls;
    // Declared after the service, so the root goes first and takes the overlay with it while the
    // service is still alive.
    QWidget root;
    CallOverlay *overlay = nullptr;
    int alerts = 0;
};

TEST_F(OverlayTest, EachPhaseShowsItsControls) {
    EXPECT_FALSE(overlay->showsPanel() || overlay->showsPill()) << "nothing while idle";
    EXPECT_TRUE(overlay->testAttribute(Qt::WA_TransparentForMouseEvents)) << "clicks reach the screens";
    struct Case {
        const char *what;
        std::function<void(OverlayTest &)> enter;
        QStringList captions;
        QString status;
        bool closeButton;
    };
    // Each case starts from idle and is entered through the service, not by setting the overlay.
    // The camera control appears only for video, and the close button only once a call is over. In
    // the last case 65 seconds of fake time pass with no answer.
    const QList<Case> cases = {
        {"outgoing audio", [](OverlayTest &t) { t.outgoing(false); }, {"Микрофон", "Устройства", "Завершить"}, "Вызываем…", false},
        {"outgoing video", [](OverlayTest &t) { t.outgoing(true); }, {"Микрофон", "Камера", "Устройства", "Завершить"}, "Вызываем…", false},
        {"incoming audio", [](OverlayTest &t) { t.incoming(false); }, {"Отклонить", "Принять"}, "Входящий звонок", false},
        {"incoming video", [](OverlayTest &t) { t.incoming(true); }, {"Отклонить", "Принять"}, "Входящий видеозвонок", false},
        {"ended", [](OverlayTest &t) { t.outgoing(false); await(t.calls.end()); }, {}, "Звонок завершён", true},
        {"failed", [](OverlayTest &t) { t.outgoing(false); t.clock.advance(65s); }, {}, "Нет ответа", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        c.enter(*this);
        QApplication::processEvents();
        ASSERT_TRUE(overlay->showsPanel());
        EXPECT_EQ(captions(), c.captions);
        EXPECT_EQ(overlay->findChild<QLabel *>("callStatus")->text(), c.status);
        EXPECT_EQ(closeButton() != nullptr, c.closeButton);
    }
    // Accepting shows a video call's camera icon; declining a ringing call uses the hang-up fill.
    await(calls.reset());
    incoming(true);
    EXPECT_EQ(control("Принять")->iconName(), "video");
    // The value is read as alpha, red, green and blue: 0xFFD94755 is an opaque 217, 71, 85.
    EXPECT_EQ(control("Отклонить")->fillColor(), QColor::fromRgba(0xFFD94755));
    EXPECT_EQ(control("Принять")->fillColor(), QColor::fromRgba(0xFF239D62));

    // Closing an ended call hides the overlay.
    await(calls.end());
    QApplication::processEvents();
    // An ended call keeps its panel so the result can be read; the service goes back to idle only
    // when the button is pressed.
    ASSERT_TRUE(closeButton());
    closeButton()->click();
    QApplication::processEvents();
    EXPECT_EQ(calls.phase(), CallPhase::idle);
    EXPECT_FALSE(overlay->showsPanel() || overlay->showsPill());
    EXPECT_TRUE(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(OverlayTest, TheRingStartsOncePerCallAndStopsWithIt) {
    incoming(false, "call-a");
    EXPECT_EQ(alerts, 1);
    EXPECT_TRUE(overlay->ringing());
    EXPECT_EQ(overlay->ringingCallId(), "call-a");
    calls.minimize(false); // another notification of the same call
    EXPECT_EQ(alerts, 1);

    struct Case {
        const char *what;
        std::function<void(OverlayTest &)> stop;
    };
    // Three ways for ringing to stop: by the user refusing, by the user answering, and by an event
    // from the server that names the same call.
    const QList<Case> cases = {
        {"declined", [](OverlayTest &t) { await(t.calls.end()); }},
        {"accepted", [](OverlayTest &t) { await(t.calls.accept()); }},
        {"ended by the peer",
         [](OverlayTest &t) {
             await(t.calls.handle({QStringLiteral("call"),
                                   QJsonObject{{"event", "ended"}, {"reason", "missed"}, {"call", incomingCall("call-b", false)}}}));
         }},
    };
    // One ring has already come from the first call, so the three cases bring the count to 2, 3
    // and 4.
    int expected = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The same id is used in each case, so the reset must also make the overlay forget which
        // call it rang for. In the first case it cuts off a call that is still ringing.
        await(calls.reset());
        incoming(false, "call-b");
        EXPECT_EQ(alerts, ++expected) << "a new call id rings at once";
        c.stop(*this);
        EXPECT_FALSE(overlay->ringing());
        EXPECT_FALSE(overlay->ringingCallId());
    }
}

TEST_F(OverlayTest, PanelWidthsAndThePill) {
    outgoing(false);
    struct Case {
        int width;
        qreal radius;
        QRect panel;
    };
    // At 649 the panel fills the width with square corners. From 650 it keeps 24 on each side, 650
    // - 48 = 602, and at 1200 it is capped at 860, which leaves (1200 - 860) / 2 = 170. The height
    // of 650 in a window of 700 puts the top at 25.
    const QList<Case> cases = {
        {649, 0, QRect(0, 25, 649, 650)},
        {650, 24, QRect(24, 25, 602, 650)},
        {1200, 24, QRect(170, 25, 860, 650)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        resize({c.width, 700});
        EXPECT_EQ(overlay->panelRadius(), c.radius);
        EXPECT_EQ(overlay->panelGeometry(), c.panel);
    }

    calls.minimize(true);
    QApplication::processEvents();
    EXPECT_TRUE(overlay->showsPill());
    EXPECT_FALSE(overlay->showsPanel());
    // The pill keeps 16 on either side, so it is 1168 wide in this window.
    EXPECT_EQ(overlay->pill()->geometry(), QRect(16, 8, 1200 - 32, 44));
    EXPECT_EQ(overlay->mask(), QRegion(overlay->pill()->geometry())) << "clicks elsewhere reach the screens";
    shot("pill");
    QTest::mouseClick(overlay->pill(), Qt::LeftButton);
    EXPECT_FALSE(calls.minimized());
    EXPECT_TRUE(overlay->showsPanel());

    // Never a pill for a call that is over.
    calls.minimize(true);
    // The call is still minimized when it ends, yet the panel has to come back so that the outcome
    // is seen.
    await(calls.end());
    QApplication::processEvents();
    EXPECT_FALSE(overlay->showsPill());
    EXPECT_TRUE(overlay->showsPanel());
}

TEST_F(OverlayTest, DevicePanelListsWhatThePlatformHas) {
    struct Case {
        const char *what;
        QList<MediaDevice> devices;
        bool speaker;
    };
    const QList<Case> cases = {
        {"inputs only", {{"mic-1", "Встроенный микрофон", "audioinput"}, {"cam-1", "Камера", "videoinput"}}, false},
        {"inputs and outputs", {{"mic-1", "", "audioinput"}, {"out-1", "Наушники", "audiooutput"}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        // Set before the call starts, because the media fake takes its copy when it is made.
        deviceList = c.devices;
        outgoing(false);
        // Loading the devices works as a toggle: with the panel open it closes it. The panel also
        // survives a reset, so it has to be closed here for the next call to open it.
        if (overlay->devicesOpen()) await(overlay->_loadDevices()); // closes the panel left open
        await(overlay->_loadDevices());
        QApplication::processEvents();
        ASSERT_TRUE(overlay->devicesOpen());
        auto *mic = overlay->findChild<QComboBox *>("microphoneList");
        auto *speaker = overlay->findChild<QComboBox *>("speakerList");
        EXPECT_TRUE(mic->isVisible());
        EXPECT_EQ(mic->currentIndex(), -1) << "no selection at first";
        // The speaker list exists in both cases and is only hidden when the platform reports no
        // outputs.
        EXPECT_EQ(speaker->isVisible(), c.speaker);
        // A device without a label is listed by its id, as "mic-1" is in the second case.
        EXPECT_EQ(mic->itemText(0), c.devices[0].label.isEmpty() ? c.devices[0].deviceId : c.devices[0].label);
        if (c.speaker) {
            shot("devices");
            // Emits the signal that a user's choice gives; changing the index from code would not
            // emit it.
            speaker->activated(0);
            QApplication::processEvents();
            EXPECT_TRUE(media->log.contains("select:out-1:0"));
        }
    }
}

TEST_F(OverlayTest, FailuresShowInTheOverlayAndTheDevicePanelStaysIntoTheNextCall) {
    struct Case {
        const char *what;
        QString step;
        std::function<void(OverlayTest &)> act;
        QString text;
    };
    // The step names the operation that the media fake is told to fail, and the text is the
    // overlay's own message for it.
    const QList<Case> cases = {
        {"a control", "mute", [](OverlayTest &t) { t.control("Микрофон")->click(); }, "Не удалось выполнить действие"},
        {"the device list", "devices", [](OverlayTest &t) { await(t.overlay->_loadDevices()); }, "Не удалось получить список устройств"},
        {"a device switch", "selectAudio", [](OverlayTest &t) { await(t.overlay->_changeDevice("x", true)); },
         "Не удалось переключить устройство"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        outgoing(false);
        // Without this the device list case could close an open panel instead of asking for the
        // list.
        if (overlay->devicesOpen()) await(overlay->_loadDevices());
        // Set after the call has started, since each call may get a new media fake. The error's
        // own text must not reach the user, so it differs from every expected message.
        media->failures[c.step] = std::make_exception_ptr(ApiError(0, "нет"));
        c.act(*this);
        QApplication::processEvents();
        EXPECT_EQ(overlay->error(), c.text);
        auto *label = overlay->findChild<QLabel *>("callError");
        EXPECT_TRUE(label->isVisible()) << "shown in the panel itself";
        EXPECT_EQ(label->text(), c.text);
        if (QString(c.what) == "a device switch") shot("error");
    }
    // The panel open with a list and a failure: the next calls, incoming or outgoing, show it
    // as it was until it is changed.
    if (overlay->devicesOpen()) await(overlay->_loadDevices());
    const QList<MediaDevice> listed = {{"mic-1", "Микрофон", "audioinput"}};
    // Changes the fake already in use; the fixture's list would reach only a fake made later.
    media->deviceList = listed;
    await(overlay->_loadDevices());
    ASSERT_TRUE(overlay->devicesOpen());
    media->failures["selectAudio"] = std::make_exception_ptr(ApiError(0, "нет"));
    await(overlay->_changeDevice("x", true));
    const struct {
        const char *what;
        std::function<void()> start;
    } next[] = {
        {"incoming", [&] { incoming(false, "call-next"); }},
        {"outgoing", [&] { outgoing(true); }},
    };
    for (const auto &n : next) {
        SCOPED_TRACE(n.what);
        await(calls.end());
        await(calls.reset());
        n.start();
        QApplication::processEvents();
        EXPECT_TRUE(overlay->devicesOpen());
        // The fixture's own list is empty in this test, so a fake made for the next call has no
        // devices. The entries seen here are the ones kept from the earlier call, not a new
        // reading.
        EXPECT_EQ(overlay->devices(), listed);
        EXPECT_EQ(overlay->error(), "Не удалось переключить устройство");
        EXPECT_TRUE(overlay->findChild<QLabel *>("callError")->isVisible());
        EXPECT_TRUE(overlay->findChild<QComboBox *>("microphoneList")->isVisible());
    }
}

TEST_F(OverlayTest, VideoViewsAndTheCameraControl) {
    resize({1100, 720});
    connectedVideo();
    const auto views = overlay->findChildren<CallVideoView *>();
    ASSERT_EQ(views.size(), 2);
    // The views come in the order in which they are children of the overlay, the remote one first.
    CallVideoView *remote = views[0];
    CallVideoView *self = views[1];
    EXPECT_TRUE(remote->isVisible());
    EXPECT_TRUE(self->isVisible());
    // The self-view keeps its upright size although the frame shown in it is 320 by 240.
    EXPECT_EQ(self->size(), QSize(120, 160));
    EXPECT_EQ(overlay->findChild<QLabel *>("callStatus")->isVisible(), false) << "the label moves onto the video";
    shot("connected-video");

    control("Камера")->click();
    QApplication::processEvents();
    EXPECT_FALSE(calls.cameraOn());
    EXPECT_FALSE(self->isVisible()) << "no self-view with the camera off";
    // Selected marks the camera as switched off, so the control stands out when something is
    // disabled.
    EXPECT_TRUE(control("Камера")->selected());
    EXPECT_EQ(control("Камера")->iconName(), "video-off");
    control("Микрофон")->click();
    QApplication::processEvents();
    // The caption now names the action that a press would take, so the control is looked up under
    // the new words.
    EXPECT_TRUE(control("Включить микрофон")->selected());
    shot("connected-video-muted-camera-off");

    // An audio call shows neither.
    await(calls.end());
    await(calls.reset());
    outgoing(false);
    QApplication::processEvents();
    // The pointers were taken during the video call; the overlay keeps its views and hides them
    // for an audio call.
    EXPECT_FALSE(remote->isVisible());
    EXPECT_FALSE(self->isVisible());
    EXPECT_EQ(control("Камера"), nullptr);
}

TEST_F(OverlayTest, TheIncomingRingLiesAboveAnOpenPanel) {
    // The real root: a side panel opened as a layer over the home page stays below the call layer.
    CallOverlay *layer = nullptr;
    PevraApplication::Parts parts;
    // The overlay is made without a parent and handed to the application, which puts it into its
    // own window.
    parts.callLayer = [&] {
        layer = new CallOverlay(&calls, &api);
        layer->setAlert([] {});
        return layer;
    };
    PevraApplication app(std::move(parts));
    app.resize(1000, 700);
    app.show();
    auto *panel = new ModalLayer(app.home(), ModalLayer::Placement::right, 380);
    panel->panelLayout()->addWidget(new QLabel(QStringLiteral("Настройки")));
    panel->show();
    QApplication::processEvents();
    ASSERT_TRUE(layer);
    // The side panel is 380 wide at the right of a window of 1000, so it starts at 620 and the
    // point lies inside it. childAt skips widgets that are transparent for the mouse, which makes
    // it a test of where a click would land.
    QWidget *below = app.childAt(QPoint(900, 350));
    EXPECT_TRUE(below && !(below == layer || layer->isAncestorOf(below))) << "no call: the layer lets clicks through";
    incoming(true);
    QApplication::processEvents();
    ASSERT_TRUE(layer && layer->showsPanel());
    // Qt paints children in list order, so the last one lies on top.
    EXPECT_EQ(app.children().last(), layer) << "the call layer is the top-most child";
    const QPoint centre = layer->panelGeometry().center();
    QWidget *hit = app.childAt(centre);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit == layer || layer->isAncestorOf(hit));
    const QString dir = qEnvironmentVariable("PEVRA_CALL_SHOTS");
    if (!dir.isEmpty()) app.grab().save(dir + "/incoming-over-panel.png");
}

TEST_F(OverlayTest, Screenshots) {
    if (qEnvironmentVariable("PEVRA_CALL_SHOTS").isEmpty()) GTEST_SKIP() << "PEVRA_CALL_SHOTS not set";
    resize({1000, 720});
    outgoing(false);
    shot("outgoing");
    await(calls.reset());
    incoming(false);
    shot("incoming-audio");
    await(calls.reset());
    incoming(true);
    shot("incoming-video");
    await(calls.accept());
    media->localRenderer()->show(testFrame({320, 240}, QColor(200, 120, 40), QColor(60, 160, 90)));
    media->state("connected");
    // Time passes before the connection drops, so the reconnecting picture belongs to a call that
    // was already running.
    clock.advance(75s);
    media->state("disconnected");
    shot("reconnecting");
    media->state("connected");
    calls.minimize(false);
    shot("connected-audio-view-of-video-call");
    await(calls.reset());
    outgoing(false);
    await(calls.handle({QStringLiteral("call"),
                        QJsonObject{{"event", "accepted"}, {"device", "x"}, {"call", QJsonObject{{"id", "call-1"}, {"state", "active"}}}}}));
    media->state("connected");
    // 187 seconds, a call time of 3:07.
    clock.advance(3min + 7s);
    shot("connected-audio");
    await(calls.handle({QStringLiteral("call"),
                        QJsonObject{{"event", "ended"}, {"reason", "rejected"}, {"call", QJsonObject{{"id", "call-1"}}}}}));
    shot("ended");
    // Below the limit of 650, so the panel takes the full width.
    resize({600, 720});
    await(calls.reset());
    incoming(true);
    shot("incoming-narrow");
}

} // namespace
