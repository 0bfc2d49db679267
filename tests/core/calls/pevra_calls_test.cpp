// The call service against a scripted server, media and clock: phases, signalling order, the
// timers, and what late or foreign events may not change.

#include "call_fakes.h"

#include "core/api/pevra_api.h"
#include "core/model/chat.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pevra;
using namespace std::chrono_literals;
using pevra::test::await;
using pevra::test::FakeCallMedia;
using pevra::test::FakeCallServer;
using pevra::test::FakeClock;

namespace {

// Direction is read from these ids: a call object whose "to" is kMe can ring here, one whose
// "from" is kMe was placed by this account. The fixture starts with kMe signed in.
const QString kMe = QStringLiteral("me");
const QString kPeer = QStringLiteral("peer");

QJsonObject person(const QString &id) { return {{"id", id}, {"name", id == kMe ? "Я" : "Вера"}}; }

Chat direct() { return Chat(QJsonObject{{"id", "chat-1"}, {"peer", person(kPeer)}}); }

// The argument order sets the direction: (kMe, kPeer) builds an outgoing call, (kPeer, kMe) an
// incoming one. The state is free text, so a test can describe a call that is ringing, active or
// ended.
QJsonObject callObject(const QString &id, const QString &from, const QString &to, const QString &state,
                       bool video = false) {
    return {{"id", id}, {"state", state}, {"from", person(from)}, {"to", person(to)}, {"video", video}};
}

// extra is taken by value, so filling in the two fixed keys leaves the caller's object alone. They
// are inserted last and would replace an "event" or "call" key already in extra; "device" and
// "reason" travel beside them.
ServerEvent callEvent(const QString &kind, const QJsonObject &call, QJsonObject extra = {}) {
    extra.insert("event", kind);
    extra.insert("call", call);
    return {QStringLiteral("call"), extra};
}

// Unlike a call event, a signal carries only the call's id, so that id is all the service has to
// tell a foreign signal from one of its own.
ServerEvent signalEvent(const QString &id, const QString &type, const QJsonObject &data) {
    return {QStringLiteral("call-signal"), QJsonObject{{"id", id}, {"type", type}, {"data", data}}};
}

QJsonObject ice(const QString &line) { return {{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}; }

// Each test gets its own service wired to a scripted server, media and clock. Requests go to the
// server, timers move only when a test advances the clock, and the account is read through a
// lambda, so changing the field takes effect at the service's next look. The helpers move a call
// to a known phase. Their ASSERT checks leave only the helper when they fail; the test body
// carries on after them.
class CallsTest : public ::testing::Test {
public:
    CallsTest()
        : api(nullptr, QStringLiteral("http://127.0.0.1:8470")),
          calls(api, [this] { return account; }, [this] { return makeMedia(); }, &clock) {
        // Set once here. Tests that later assign a new FakeCallServer overwrite this same object,
        // so they do not install the requester again.
        calls.setRequester(server.requester());
    }

    // The service owns the media it gets, while the fixture keeps a watching pointer to the latest
    // one. A null result plays the part of missing call devices. The hold is handed over at
    // creation, so a test must set holdPrepare before it starts or accepts the call.
    std::unique_ptr<CallMedia> makeMedia() {
        if (!produceMedia) return nullptr;
        auto made = std::make_unique<FakeCallMedia>();
        if (holdPrepare) made->holdPrepare = holdPrepare;
        media = made.get();
        ++mediaMade;
        return made;
    }

    // An outgoing call that rings the peer: the server returned "call-1".
    void ringPeer(bool video = false) {
        await(calls.start(direct(), video));
        ASSERT_EQ(calls.phase(), CallPhase::outgoing) << calls.label().toStdString();
    }
    // The peer took it on its device: the call is active and the offer went out.
    void peerAccepts() {
        await(calls.handle(callEvent("accepted", callObject("call-1", kMe, kPeer, "active"), {{"device", "their-device"}})));
    }
    void ringHere(bool video = false) {
        await(calls.handle(callEvent("incoming", callObject("call-9", kPeer, kMe, "ringing", video))));
        ASSERT_EQ(calls.phase(), CallPhase::incoming);
    }
    // Needs a call that is ringing here, so ringHere comes first. Accepting leads to connecting,
    // not connected: that last step waits for the media to report it.
    void acceptHere() {
        await(calls.accept());
        ASSERT_EQ(calls.phase(), CallPhase::connecting);
    }

    FakeClock clock;
    FakeCallServer server;
    PevraApi api;
    // Empty means nobody is signed in: start then refuses with 401, and incoming events are
    // ignored.
    std::optional<QString> account = kMe;
    bool produceMedia = true;
    std::shared_ptr<Completion> holdPrepare;
    // A QPointer turns null once the service destroys the media, so a test can still ask about it
    // after the call has ended. It follows the newest media; tests that need an older one copy the
    // pointer first.
    QPointer<FakeCallMedia> media;
    int mediaMade = 0;
    // Declared last because members are built in order and destroyed in reverse: the service uses
    // the api, the clock and the account through references and lambdas, so it has to be built
    // after them and go before them.
    PevraCalls calls;
};

// The whole life of an outgoing call: outgoing, connecting, connected, ended, idle. Acceptance by
// the peer moves it to connecting and sends the offer; only the media's own report makes it
// connected, and that is when the server is told.
TEST_F(CallsTest, OutgoingCallRingsThenConnectsAndEnds) {
    await(calls.start(direct(), true));
    EXPECT_EQ(calls.phase(), CallPhase::outgoing);
    EXPECT_EQ(calls.label(), "Вызываем…");
    ASSERT_EQ(server.to("/api/calls").size(), 1);
    const QJsonObject body = server.to("/api/calls").first().body;
    EXPECT_EQ(body.value("chat"), "chat-1");
    EXPECT_EQ(body.value("video"), true);
    EXPECT_EQ(body.value("device"), calls.callDeviceId());
    EXPECT_EQ(calls.callDeviceId().size(), 16);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->log.first(), "prepare:1:1") << "the server's ICE servers and the video flag";
    EXPECT_EQ(calls.peer()->id(), kPeer);

    peerAccepts();
    EXPECT_EQ(calls.phase(), CallPhase::connecting);
    EXPECT_EQ(server.signalLog(), QStringList{"offer"});
    // A second "accepted" makes no second offer.
    peerAccepts();
    EXPECT_EQ(server.signalLog(), QStringList{"offer"});

    media->state("connected");
    EXPECT_EQ(calls.phase(), CallPhase::connected);
    EXPECT_EQ(server.actions(), QStringList{"connected"});
    // 75 minutes and 3 seconds are 4503 seconds. The label keeps counting minutes past 60 and does
    // not roll over into hours, hence "75:03" and not "1:15:03".
    clock.advance(75min + 3s);
    EXPECT_EQ(calls.label(), "75:03");

    // Ending may destroy the media or merely close it. The check below accepts both, and the
    // QPointer keeps it from reading a destroyed object.
    const QPointer<FakeCallMedia> used = media;
    await(calls.end());
    EXPECT_EQ(calls.phase(), CallPhase::ended);
    EXPECT_EQ(calls.label(), "Звонок завершён");
    // Only the last action is compared, since the 75 minutes that just passed leave room for
    // heartbeats between "connected" and "end".
    EXPECT_EQ(server.actions().last(), "end");
    EXPECT_EQ(calls.media(), nullptr);
    EXPECT_TRUE(!used || used->closed) << "the media is closed with the call";
    EXPECT_EQ(calls.peer()->id(), kPeer) << "ended calls keep their peer for the overlay";

    await(calls.reset());
    EXPECT_EQ(calls.phase(), CallPhase::idle);
    EXPECT_FALSE(calls.peer());
    EXPECT_EQ(calls.label(), "");
}

// Refusals known before anything begins are thrown to the caller as an ApiError and leave the
// phase and the server untouched. Failures after that point do not throw; they become the failed
// phase, as the next test shows.
TEST_F(CallsTest, StartRefusals) {
    struct Case {
        const char *what;
        std::function<void(CallsTest &)> setUp;
        Chat chat;
        int status;
        QString message;
    };
    const QList<Case> cases = {
        {"no account", [](CallsTest &t) { t.account.reset(); }, direct(), 401, "Войдите в аккаунт"},
        {"secret chat", [](CallsTest &) {}, Chat(QJsonObject{{"id", "s"}, {"secret", QJsonObject{{"state", "active"}}}}),
         400, "Звонки доступны в обычной личной переписке"},
        {"group chat", [](CallsTest &) {}, Chat(QJsonObject{{"id", "g"}, {"group", QJsonObject{{"title", "Г"}}}}), 400,
         "Звонки доступны в обычной личной переписке"},
        {"a call under way", [](CallsTest &t) { t.ringPeer(); }, direct(), 409, "Сначала завершите текущий звонок"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        // The first case clears the account, so it is put back before each setup; otherwise the
        // later cases would all be refused with 401.
        account = kMe;
        c.setUp(*this);
        // Counted after the setup, because the last case rings the peer first and those requests
        // must not be taken for ones sent by the refused start. For the same reason the phase to
        // compare with is outgoing there, not idle.
        const qsizetype sent = server.requests.size();
        const CallPhase before = calls.phase();
        try {
            await(calls.start(c.chat, false));
            // Reached only when start returned without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << "started";
        } catch (const ApiError &e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(calls.phase(), before) << "nothing changes before the refusal";
        EXPECT_EQ(server.requests.size(), sent);
    }
}

// Once a start is under way, its errors do not reach the caller: start returns normally and the
// call sits in the failed phase with a text to show. No action is posted in these cases, as no
// call id was ever received to post it for.
TEST_F(CallsTest, FailuresWhileStartingBecomeTheirTexts) {
    struct Case {
        const char *what;
        std::function<void(CallsTest &)> setUp;
        QString text;
        QStringList actions;
    };
    const QList<Case> cases = {
        {"no call id", [](CallsTest &t) { t.server.startReply = QJsonObject{{"call", QJsonObject{}}}; },
         "Сервер не подтвердил звонок", {}},
        {"server refusal", [](CallsTest &t) { t.server.failNext("POST", "/api/calls", ApiError(403, "Пользователь ограничил круг тех, кто может ему звонить")); },
         "Пользователь ограничил круг тех, кто может ему звонить", {}},
        {"rtc config", [](CallsTest &t) { t.server.failNext("GET", "/api/rtc-config", ApiError(0, "Нет соединения с сервером")); },
         "Нет соединения с сервером", {}},
        {"no media", [](CallsTest &t) { t.produceMedia = false; }, "Устройства звонка не готовы", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        // A fresh server drops the reply or failure scripted by the previous case, and the media
        // switch is turned back on, so each case fails for its own reason alone.
        server = FakeCallServer{};
        produceMedia = true;
        c.setUp(*this);
        await(calls.start(direct(), false));
        EXPECT_EQ(calls.phase(), CallPhase::failed);
        EXPECT_EQ(calls.label(), c.text);
        EXPECT_EQ(server.actions(), c.actions);
    }
}

// An ApiError shows its own message unchanged. Other exceptions are sorted by their text into
// denied permission, missing device, or a general failure. The thrown int is not a std::exception
// and has no text to read, so it must land in the general case as well.
TEST_F(CallsTest, ErrorTextsOfMediaFailures) {
    struct Case {
        std::exception_ptr failure;
        QString text;
    };
    const QList<Case> cases = {
        {std::make_exception_ptr(ApiError(0, "Сервер передал некорректные параметры звонка")),
         "Сервер передал некорректные параметры звонка"},
        {std::make_exception_ptr(std::runtime_error("NotAllowedError: Permission denied")),
         "Разрешите доступ к микрофону и камере в настройках устройства."},
        {std::make_exception_ptr(std::runtime_error("NotFoundError")),
         "Микрофон или камера недоступны. Проверьте подключённые устройства."},
        {std::make_exception_ptr(std::runtime_error("no capture device")),
         "Микрофон или камера недоступны. Проверьте подключённые устройства."},
        {std::make_exception_ptr(std::runtime_error("boom")), "Не удалось соединить звонок. Повторите попытку."},
        {std::make_exception_ptr(42), "Не удалось соединить звонок. Повторите попытку."},
    };
    for (const Case &c : cases) EXPECT_EQ(PevraCalls::_errorText(c.failure), c.text);
}

// Events can overtake the reply that names the call, so they are kept until the id is known and
// then replayed in order. The buffer takes 64 events of both kinds: here one acceptance and 64
// candidates make 65, so the acceptance and candidates "0" to "62" stay, and "63" is lost.
TEST_F(CallsTest, EventsBeforeTheCallHasAnIdWaitAndTheSixtyFifthIsDropped) {
    // Holds the reply to the start request, which keeps the call without an id. The start has to
    // run in the background, because awaiting it here would never return.
    server.holdSuffix = "/api/calls";
    server.hold = std::make_shared<Completion>();
    auto started = pevra::test::start(calls.start(direct(), false));
    ASSERT_EQ(calls.phase(), CallPhase::acquiring);
    await(calls.handle(callEvent("accepted", callObject("call-1", kMe, kPeer, "active"), {{"device", "d"}})));
    for (int i = 0; i < 64; ++i) await(calls.handle(signalEvent("call-1", "ice", ice(QString::number(i)))));
    EXPECT_EQ(calls.earlyEvents(), 64) << "the 65th is dropped";
    EXPECT_TRUE(media->candidates.isEmpty());

    server.hold->finish();
    ASSERT_TRUE(pevra::test::waitUntil([&] { return started->done; }));
    EXPECT_EQ(calls.phase(), CallPhase::connecting) << "the buffered acceptance was followed";
    // 63, not 64: the acceptance came first and took one of the 64 places.
    ASSERT_EQ(media->candidates.size(), 63);
    for (int i = 0; i < 63; ++i) EXPECT_EQ(media->candidates[i].value("candidate"), QString::number(i));
    EXPECT_EQ(server.signalLog(), QStringList{"offer"});
}

// Hanging up before the server has answered cannot name the call, so nothing is posted at that
// moment. The start that is still waiting must notice, once the reply brings the id, that the call
// is over and end it on the server; otherwise the peer's device would go on ringing.
TEST_F(CallsTest, EndingBeforeTheStartReplyEndsTheCallOnTheServer) {
    server.holdSuffix = "/api/calls";
    server.hold = std::make_shared<Completion>();
    auto started = pevra::test::start(calls.start(direct(), false));
    await(calls.end());
    EXPECT_EQ(calls.phase(), CallPhase::ended);
    EXPECT_TRUE(server.actions().isEmpty()) << "no id yet";
    server.hold->finish();
    ASSERT_TRUE(pevra::test::waitUntil([&] { return started->done; }));
    EXPECT_EQ(calls.phase(), CallPhase::ended);
    ASSERT_EQ(server.to("/action").size(), 1);
    EXPECT_EQ(server.to("/action").first().path, "/api/calls/call-1/action");
    EXPECT_EQ(server.actions(), QStringList{"end"});
}

// An "accepted" event reaches the account's devices whichever of them took the call, and its
// device id tells them apart. A foreign id ends the call here even if this device had accepted
// too; this device's own id changes nothing.
TEST_F(CallsTest, IncomingCallsAndWhoAcceptedThem) {
    struct Case {
        const char *what;
        bool acceptHereFirst;
        QString device; // empty: this device
        CallPhase phase;
        QString label;
    };
    const QList<Case> cases = {
        {"another device of the account", false, "other-device", CallPhase::ended, "Звонок принят на другом устройстве"},
        {"this device", true, {}, CallPhase::connecting, "Соединяем…"},
        {"another device after accepting here", true, "other-device", CallPhase::ended,
         "Звонок принят на другом устройстве"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        ringHere(true);
        EXPECT_EQ(calls.label(), "Входящий видеозвонок");
        EXPECT_TRUE(calls.incoming());
        EXPECT_EQ(calls.peer()->id(), kPeer);
        if (c.acceptHereFirst) acceptHere();
        // The service's own id is known only at run time, so the table leaves it empty and it is
        // filled in here.
        const QString device = c.device.isEmpty() ? calls.callDeviceId() : c.device;
        await(calls.handle(callEvent("accepted", callObject("call-9", kPeer, kMe, "active"), {{"device", device}})));
        EXPECT_EQ(calls.phase(), c.phase);
        EXPECT_EQ(calls.label(), c.label);
    }
}

// The callee posts "accept" with its device id, then waits for the caller's offer and replies with
// one answer. The roles are fixed: an answer that arrives at the callee is dropped before it
// reaches the media.
TEST_F(CallsTest, TheCalleeAcceptsAndAnswersTheOffer) {
    ringHere();
    EXPECT_EQ(calls.label(), "Входящий звонок");
    auto accepting = pevra::test::start(calls.accept());
    ASSERT_TRUE(pevra::test::waitUntil([&] { return accepting->done; }));
    EXPECT_EQ(calls.phase(), CallPhase::connecting);
    ASSERT_EQ(server.to("/action").size(), 1);
    EXPECT_EQ(server.to("/action").first().body.value("action"), "accept");
    EXPECT_EQ(server.to("/action").first().body.value("device"), calls.callDeviceId());
    EXPECT_EQ(calls.call().value("state"), "active");

    // Candidates that come before the offer wait inside the media; the offer is answered.
    await(calls.handle(signalEvent("call-9", "ice", ice("early"))));
    await(calls.handle(signalEvent("call-9", "offer", {{"type", "offer"}, {"sdp", "their offer"}})));
    await(calls.handle(signalEvent("call-9", "answer", {{"type", "answer"}, {"sdp", "ignored"}})));
    EXPECT_TRUE(media->log.contains("answer:their offer"));
    EXPECT_FALSE(media->log.contains("setRemote:ignored")) << "the callee takes no answer";
    EXPECT_EQ(server.signalLog(), QStringList{"answer"});
    EXPECT_EQ(media->candidates.size(), 1);
}

// Two separate guards are tested: signals and call events are matched by call id, and callbacks
// from the media by generation. A second ring during a call is ignored without any reply to the
// server.
TEST_F(CallsTest, EventsOfOtherCallsAndOlderCallsChangeNothing) {
    ringPeer();
    const QPointer<FakeCallMedia> first = media;
    // Copied while the first media still exists, so they can be called after it is gone, the way a
    // late callback would arrive.
    auto oldState = first->onState;
    auto oldCandidate = first->onCandidate;
    peerAccepts();

    await(calls.handle(signalEvent("other-call", "ice", ice("x"))));
    await(calls.handle(callEvent("ended", callObject("other-call", kMe, kPeer, "ended"), {{"reason", "rejected"}})));
    await(calls.handle(callEvent("incoming", callObject("call-2", kPeer, kMe, "ringing"))));
    EXPECT_EQ(calls.phase(), CallPhase::connecting);
    EXPECT_EQ(calls.id(), "call-1");
    EXPECT_TRUE(first->candidates.isEmpty());
    EXPECT_TRUE(server.actions().isEmpty()) << "no busy answer to a second ring";

    // The first call ends; the callbacks its media kept belong to an old generation.
    await(calls.end());
    await(calls.reset());
    // The server gives this call the id "call-1" again, so the id cannot separate it from the
    // previous one. Only the generation tells that the old callbacks belong elsewhere; without it,
    // the stale "failed" would bring down the new call.
    ringPeer();
    const int before = calls.generation();
    oldState("failed");
    oldCandidate(ice("stale"));
    EXPECT_EQ(calls.phase(), CallPhase::outgoing);
    EXPECT_EQ(calls.generation(), before);
    EXPECT_EQ(calls.queuedCandidates(), 0);

    // Unknown event names, and events without an account, are ignored.
    await(calls.handle({QStringLiteral("message"), {}}));
    account.reset();
    // The event names the current call and would end it if an account were present, so the
    // unchanged phase shows that the account is checked.
    await(calls.handle(callEvent("ended", callObject("call-1", kMe, kPeer, "ended"))));
    EXPECT_EQ(calls.phase(), CallPhase::outgoing);
}

TEST_F(CallsTest, EndReasonsAndRejection) {
    struct Case {
        QString reason;
        QString text;
    };
    // The first three reasons have their own text. "busy" stands for a reason without one and gets
    // the general ending.
    const QList<Case> cases = {{"rejected", "Собеседник отклонил звонок"},
                               {"missed", "Нет ответа"},
                               {"disconnected", "Соединение прервано"},
                               {"busy", "Звонок завершён"}};
    for (const Case &c : cases) {
        await(calls.reset());
        ringPeer();
        await(calls.handle(callEvent("ended", callObject("call-1", kMe, kPeer, "ended"), {{"reason", c.reason}})));
        EXPECT_EQ(calls.phase(), CallPhase::ended);
        EXPECT_EQ(calls.label(), c.text);
    }

    // Declining a ringing call rejects it; ending an accepted one ends it.
    await(calls.reset());
    server = FakeCallServer{};
    ringHere();
    await(calls.end());
    await(calls.reset());
    ringHere();
    acceptHere();
    await(calls.end());
    // The same end() posts "reject" while the call still rings here and "end" after it was
    // accepted. The first item comes from the first call, the other two from the second.
    EXPECT_EQ(server.actions(), (QStringList{"reject", "accept", "end"}));
}

// An outgoing call beats every 10 seconds while it rings, so 65 seconds give six heartbeats, at 10
// through 60, and then the ring limit posts "end". Stopping at 64 seconds first shows that the
// limit does not fire early.
TEST_F(CallsTest, AnUnansweredCallFailsAfterSixtyFiveSeconds) {
    ringPeer();
    clock.advance(64s);
    EXPECT_EQ(calls.phase(), CallPhase::outgoing);
    clock.advance(1s);
    EXPECT_EQ(calls.phase(), CallPhase::failed);
    EXPECT_EQ(calls.label(), "Нет ответа");
    EXPECT_EQ(server.actions(), (QStringList{"heartbeat", "heartbeat", "heartbeat", "heartbeat", "heartbeat",
                                             "heartbeat", "end"}));

    // Once accepted, the ring no longer runs.
    await(calls.reset());
    ringPeer();
    peerAccepts();
    // 70 seconds go past the 65 second limit, so a ring timer left running after the acceptance
    // would have failed the call by now.
    clock.advance(70s);
    EXPECT_EQ(calls.phase(), CallPhase::connecting);
}

// A lost connection has 25 seconds to come back. Recovery keeps the first connection time, so the
// shown duration includes the gap: 5 seconds connected and 24 without a connection give "0:29".
TEST_F(CallsTest, MediaRecoveryKeepsTheStartTimeAndGivesUpAfterTwentyFiveSeconds) {
    ringPeer();
    peerAccepts();
    const qint64 first = clock.now;
    media->state("connected");
    clock.advance(5s);
    media->state("disconnected");
    EXPECT_EQ(calls.phase(), CallPhase::reconnecting);
    EXPECT_EQ(calls.label(), "Восстанавливаем соединение…");
    clock.advance(24s);
    media->state("connected");
    EXPECT_EQ(calls.phase(), CallPhase::connected);
    EXPECT_EQ(calls.connectedAt(), first);
    EXPECT_EQ(calls.label(), "0:29");
    // The recovery timer had one second left when the media came back. Letting 30 more pass shows
    // that it was stopped and not merely outrun.
    clock.advance(30s);
    EXPECT_EQ(calls.phase(), CallPhase::connected) << "the recovery timer was cancelled";

    media->state("disconnected");
    clock.advance(25s);
    EXPECT_EQ(calls.phase(), CallPhase::failed);
    EXPECT_EQ(calls.label(), "Соединение прервано. Проверьте интернет.");

    await(calls.reset());
    ringPeer();
    peerAccepts();
    // A media failure before the call ever connected ends it at once, without a recovery period,
    // and with a different text than a connection lost later.
    media->state("failed");
    EXPECT_EQ(calls.phase(), CallPhase::failed);
    EXPECT_EQ(calls.label(), "Не удалось соединить устройства. Проверьте интернет и повторите звонок.");
    EXPECT_EQ(server.actions().last(), "end");
}

// 401, 404 and 410 mean the call cannot go on for this account, so it ends quietly. Other
// refusals, including status 0 for no connection, are taken as passing trouble: the call stays and
// the next beat tries again.
TEST_F(CallsTest, HeartbeatRefusals) {
    struct Case {
        int status;
        CallPhase phase;
    };
    const QList<Case> cases = {{401, CallPhase::ended}, {404, CallPhase::ended}, {410, CallPhase::ended},
                               {500, CallPhase::outgoing}, {0, CallPhase::outgoing}, {403, CallPhase::outgoing}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        await(calls.reset());
        ringPeer();
        server.failNext("POST", "/action", ApiError(c.status, "нет"));
        // The first beat comes after 10 seconds and takes the scripted refusal.
        clock.advance(10s);
        EXPECT_EQ(calls.phase(), c.phase);
        if (c.phase == CallPhase::ended) {
            EXPECT_EQ(calls.label(), "Звонок завершён");
        }
    }
}

// A slow server must not collect a pile of beats. Beats fall due at 10, 20 and 30 seconds, but the
// first is still unanswered, so the other two are skipped, not queued. Once it finishes, the beat
// at 40 seconds goes out as the second request.
TEST_F(CallsTest, HeartbeatSkipsATickWhileTheLastOneIsUnderWay) {
    ringPeer();
    server.holdSuffix = "/action";
    server.hold = std::make_shared<Completion>();
    clock.advance(30s);
    EXPECT_EQ(server.actions().size(), 1);
    server.hold->finish();
    server.hold.reset();
    clock.advance(10s);
    EXPECT_EQ(server.actions().size(), 2);
}

// Events may be lost while the connection is down, so the service asks the server for the current
// calls. A call it holds ends if it is not listed, but a failed listing proves nothing and leaves
// it alone. With no call of its own, it picks up one that is both ringing and addressed to this
// account: "call-7" goes the other way, "call-8" is already active, so "call-9" is shown.
TEST_F(CallsTest, ReconnectRechecksTheCall) {
    struct Case {
        const char *what;
        bool ringFirst;
        QJsonArray listed;
        bool failList;
        CallPhase phase;
        QString id;
    };
    const QList<Case> cases = {
        {"active call no longer listed", true, {}, false, CallPhase::ended, "call-1"},
        {"active call still listed", true, {callObject("call-1", kMe, kPeer, "ringing")}, false, CallPhase::outgoing,
         "call-1"},
        {"listing fails", true, {}, true, CallPhase::outgoing, "call-1"},
        {"a call rings for this account", false,
         {callObject("call-7", kMe, kPeer, "ringing"), callObject("call-8", kPeer, kMe, "active"),
          callObject("call-9", kPeer, kMe, "ringing")},
         false, CallPhase::incoming, "call-9"},
        {"nothing rings here", false, {callObject("call-7", kMe, kPeer, "ringing")}, false, CallPhase::idle, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        server = FakeCallServer{};
        if (c.ringFirst) ringPeer();
        server.listed = c.listed;
        // Scripted after ringPeer, so the failure is left for the listing request that reconnect
        // makes.
        if (c.failList) server.failNext("GET", "/api/calls", ApiError(500, "нет"));
        await(calls.reconnect());
        EXPECT_EQ(calls.phase(), c.phase);
        EXPECT_EQ(calls.id(), c.id);
    }
}

// Candidates found while the peer's phone still rings are queued, and on acceptance the offer
// leaves before them, since a WebRTC peer needs the remote description before it can add
// candidates. After that, new ones go out as soon as they are gathered.
TEST_F(CallsTest, LocalCandidatesWaitForTheActiveCallAndLeaveInOrder) {
    ringPeer();
    for (const char *line : {"a", "b", "c"}) media->gathered(line);
    EXPECT_EQ(calls.queuedCandidates(), 3);
    EXPECT_TRUE(server.signalLog().isEmpty()) << "held while the call rings";
    peerAccepts();
    EXPECT_EQ(server.signalLog(), (QStringList{"offer", "a", "b", "c"}));
    media->gathered("d");
    EXPECT_EQ(server.signalLog().last(), "d");
    const QJsonObject sent = server.to("/signal").last().body;
    EXPECT_EQ(sent.value("device"), calls.callDeviceId());
    EXPECT_EQ(sent.value("data").toObject(), ice("d"));
}

// Candidates leave one at a time, so a refused one holds back those behind it. It gets a single
// second try after 400 ms; if that fails too, it is given up and the rest wait for another
// occasion to send, which the heartbeat provides.
TEST_F(CallsTest, AFailedCandidateIsRetriedOnceAndTheRestLeaveLater) {
    ringPeer();
    peerAccepts();
    // Refused once: sent again 400 ms later, before the next one.
    server.failNext("POST", "/signal", ApiError(500, "нет"));
    media->gathered("a");
    media->gathered("b");
    // The log also counts refused requests, so "a" appears here once although the server did not
    // take it, and twice after the retry.
    EXPECT_EQ(server.signalLog(), (QStringList{"offer", "a"}));
    clock.advance(399ms);
    EXPECT_EQ(server.signalLog(), (QStringList{"offer", "a"}));
    clock.advance(1ms);
    EXPECT_EQ(server.signalLog(), (QStringList{"offer", "a", "a", "b"}));

    // Refused twice: that one is lost; the ones behind it still leave, with the next beat at the latest.
    server.failNext("POST", "/signal", ApiError(500, "нет"));
    server.failNext("POST", "/signal", ApiError(500, "нет"));
    media->gathered("c");
    media->gathered("d");
    media->gathered("e");
    clock.advance(400ms);
    // "c" has used up both tries and left the queue, while "d" and "e" are still in it. The beat
    // due at 10 seconds sends them.
    EXPECT_EQ(calls.queuedCandidates(), 2);
    clock.advance(10s);
    EXPECT_EQ(server.signalLog(), (QStringList{"offer", "a", "a", "b", "c", "c", "d", "e"}));
    EXPECT_EQ(calls.queuedCandidates(), 0);
    EXPECT_EQ(calls.phase(), CallPhase::connecting) << "signalling failures of candidates do not end the call";
}

// While the call rings nothing leaves the queue, so all 300 candidates meet the limit: 256 are
// kept and 44 are not.
TEST_F(CallsTest, TheQueueHoldsAtMostTwoHundredFiftySixCandidates) {
    ringPeer();
    for (int i = 0; i < 300; ++i) media->gathered(QString::number(i));
    EXPECT_EQ(calls.queuedCandidates(), 256);
}

// An error while applying a remote signal fails the call with the matching text and also posts
// "end", so the server does not keep a call this side has given up. The step name picks which
// media operation throws.
TEST_F(CallsTest, AFailingSignalStepFailsTheCallAndLaterStepsStillRun) {
    struct Case {
        const char *what;
        QString step;
        std::exception_ptr failure;
        QString text;
    };
    const QList<Case> cases = {
        {"malformed offer", "answer", std::make_exception_ptr(ApiError(0, "Сервер передал некорректные параметры звонка")),
         "Сервер передал некорректные параметры звонка"},
        {"media gone", "answer", std::make_exception_ptr(ApiError(0, "Устройства звонка не готовы")),
         "Устройства звонка не готовы"},
        {"engine fault", "candidate", std::make_exception_ptr(std::runtime_error("boom")),
         "Не удалось соединить звонок. Повторите попытку."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        await(calls.reset());
        server = FakeCallServer{};
        ringHere();
        acceptHere();
        // Set after accepting, because the media does not exist before that. The next call gets
        // new media, so the failure does not carry over.
        media->failures[c.step] = c.failure;
        // An offer leads to the "answer" step and an ice signal to "candidate". The data holds
        // both keys so that one object serves either kind.
        await(calls.handle(signalEvent("call-9", c.step == "answer" ? "offer" : "ice", {{"sdp", "x"}, {"candidate", "x"}})));
        EXPECT_EQ(calls.phase(), CallPhase::failed);
        EXPECT_EQ(calls.label(), c.text);
        EXPECT_EQ(server.actions(), (QStringList{"accept", "end"}));
    }

    // The answer the caller receives fails to apply: the call fails, the offer was sent once.
    await(calls.reset());
    server = FakeCallServer{};
    ringPeer();
    peerAccepts();
    media->failures["setRemote"] = std::make_exception_ptr(ApiError(0, "Сервер передал некорректные параметры звонка"));
    await(calls.handle(signalEvent("call-1", "answer", {{"type", "answer"}})));
    EXPECT_EQ(calls.phase(), CallPhase::failed);
}

// Handling a signal includes waiting for its own request, and the next signal starts only after
// that. Without this order a candidate could reach the media before the offer in front of it was
// dealt with.
TEST_F(CallsTest, SignalsRunOneAtATimeInArrivalOrder) {
    ringHere();
    acceptHere();
    media->holdPrepare.reset();
    // The offer's answer post is held: the candidates behind it wait for it.
    server.holdSuffix = "/signal";
    // Installed after the accept, so that what is held is the post of the answer. The two
    // candidates are handed in while it is pending and must not reach the media yet.
    server.hold = std::make_shared<Completion>();
    auto offer = pevra::test::start(calls.handle(signalEvent("call-9", "offer", {{"sdp", "o"}})));
    auto first = pevra::test::start(calls.handle(signalEvent("call-9", "ice", ice("1"))));
    auto second = pevra::test::start(calls.handle(signalEvent("call-9", "ice", ice("2"))));
    EXPECT_TRUE(media->candidates.isEmpty());
    server.hold->finish();
    ASSERT_TRUE(pevra::test::waitUntil([&] { return offer->done && first->done && second->done; }));
    ASSERT_EQ(media->candidates.size(), 2);
    EXPECT_EQ(media->candidates[0].value("candidate"), "1");
    EXPECT_EQ(media->candidates[1].value("candidate"), "2");
}

// The mute and camera choices live in the service, not in the media, so they can be made before
// capture is ready. They are applied once prepare has finished, and a new call forgets them.
TEST_F(CallsTest, MuteAndCameraChosenBeforeCaptureHoldFromTheStart) {
    // Without media only the flags flip.
    await(calls.toggleMute());
    EXPECT_TRUE(calls.muted());
    await(calls.toggleMute());
    EXPECT_FALSE(calls.muted());

    holdPrepare = std::make_shared<Completion>();
    auto started = pevra::test::start(calls.start(direct(), true));
    ASSERT_EQ(calls.phase(), CallPhase::acquiring);
    EXPECT_EQ(calls.label(), "Подключаем микрофон и камеру…");
    await(calls.toggleMute());
    await(calls.toggleCamera());
    EXPECT_TRUE(calls.muted());
    EXPECT_FALSE(calls.cameraOn());
    holdPrepare->finish();
    ASSERT_TRUE(pevra::test::waitUntil([&] { return started->done; }));
    const qsizetype prepared = media->log.indexOf("prepare:1:1");
    ASSERT_GE(prepared, 0);
    // Only entries after prepare count: a mute or camera setting recorded before capture was ready
    // would not prove that it holds for the captured devices.
    const QStringList after = media->log.mid(prepared + 1);
    EXPECT_TRUE(after.contains("mute:1")) << after.join(' ').toStdString();
    EXPECT_TRUE(after.contains("camera:0")) << after.join(' ').toStdString();

    // A new call starts unmuted with the camera on.
    await(calls.end());
    holdPrepare.reset();
    await(calls.reset());
    ringPeer(true);
    EXPECT_FALSE(calls.muted());
    EXPECT_TRUE(calls.cameraOn());
    EXPECT_FALSE(media->log.contains("mute:1"));
}

// The id comes from the server and is put into a path. Left as it is, its slash would add a path
// segment and its question mark would start a query; encoded, "a/b c?" stays one segment,
// "a%2Fb%20c%3F".
TEST_F(CallsTest, CallIdsArePercentEncodedInPaths) {
    server.startReply = QJsonObject{{"call", QJsonObject{{"id", "a/b c?"}, {"state", "ringing"}}}};
    ringPeer();
    await(calls.end());
    ASSERT_EQ(server.to("/action").size(), 1);
    EXPECT_EQ(server.to("/action").first().path, "/api/calls/a%2Fb%20c%3F/action");
}

// Unlike end(), dispose() closes the media without moving the phase. Both later triggers would
// normally act: the event names the current call, and 70 seconds exceed the ring limit of 65. The
// phase staying at outgoing shows that events and timers are both cut off.
TEST_F(CallsTest, DisposeReleasesEverythingAndIgnoresLaterEvents) {
    ringPeer();
    const QPointer<FakeCallMedia> used = media;
    calls.dispose();
    EXPECT_TRUE(!used || used->closed);
    await(calls.handle(callEvent("ended", callObject("call-1", kMe, kPeer, "ended"))));
    clock.advance(70s);
    EXPECT_EQ(calls.phase(), CallPhase::outgoing) << "disposed: nothing moves any more";
}

} // namespace
