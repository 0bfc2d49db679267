// The GStreamer media on its own: descriptions in and out, candidates before and after the
// remote description, and what a closed media still answers.

#include "core/api/api_error.h"
#include "test_support.h"
#include "test_media.h"
#include "webrtc/native_call_media.h"

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

// Drives NativeCallMedia by direct calls, with no server or call service in between: two media
// exchange an offer, candidates and an answer, and others get malformed or late input. The
// asynchronous steps are coroutines run to their end by await, so a refusal surfaces as a thrown
// ApiError. The helper here turns that throw into a value whose message can be compared; if the
// task succeeds it records a test failure and returns a -1 error, and other exception types pass
// through.
template <typename T> ApiError failure(QCoro::Task<T> &&task) {
    try {
        await(std::move(task));
    } catch (const ApiError &e) {
        return e;
    }
    ADD_FAILURE() << "no failure";
    return ApiError(-1, {});
}

TEST(NativeCallMediaTest, MidsFollowTheMLines) {
    EXPECT_EQ(NativeCallMedia::mids("v=0\r\nm=audio 9 UDP\r\na=mid:audio0\r\nm=video 9 UDP\r\na=sendrecv\r\na=mid:v1\r\n"),
              (QStringList{"audio0", "v1"}));
    // Bare newlines are accepted too. The audio section has no a=mid but still takes a place as an
    // empty string, so a position in the list stays equal to the m-line index.
    EXPECT_EQ(NativeCallMedia::mids("v=0\nm=audio 9 UDP\nm=video 9 UDP\na=mid:1\n"), (QStringList{"", "1"}));
}

TEST(NativeCallMediaTest, OfferAnswerAndCandidatesBetweenTwoMedia) {
    NativeCallMedia caller(testMedia());
    NativeCallMedia callee(testMedia());
    QList<QJsonObject> fromCaller;
    // The candidates are collected instead of forwarded, so the test decides what the callee
    // receives and when.
    caller.onCandidate = [&](QJsonObject c) { fromCaller.append(c); };
    callee.onCandidate = [](QJsonObject) {};
    await(caller.prepare({}, true));
    await(callee.prepare({}, true));

    const QJsonObject offer = await(caller.offer());
    EXPECT_EQ(offer.value("type"), "offer");
    const QString sdp = offer.value("sdp").toString();
    EXPECT_TRUE(sdp.contains("OPUS", Qt::CaseInsensitive));
    EXPECT_TRUE(sdp.contains("VP8"));
    EXPECT_TRUE(sdp.contains("a=group:BUNDLE")) << "max-bundle";
    // Candidates arrive through the callback, possibly after offer() has returned. The ASSERT also
    // guards first() below, which needs a non-empty list.
    ASSERT_TRUE(waitUntil([&] { return !fromCaller.isEmpty(); }));
    for (const QJsonObject &c : fromCaller) {
        EXPECT_TRUE(c.value("sdpMid").isString()) << "taken from the offer's a=mid";
        EXPECT_TRUE(c.value("sdpMLineIndex").isDouble());
        EXPECT_TRUE(c.value("candidate").toString().contains("127.0.0.1")) << "loopback only";
        EXPECT_FALSE(c.value("candidate").toString().contains(" TCP ", Qt::CaseInsensitive));
    }

    // Candidates before the offer wait; so do the usual extensions, and one naming only its mid.
    QJsonObject onlyMid = fromCaller.first();
    onlyMid.remove("sdpMLineIndex");
    await(callee.candidate(onlyMid));
    await(callee.candidate(QJsonObject{{"candidate", "candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 ufrag abcd network-id 1 network-cost 10"},
                                       {"sdpMid", QJsonValue::Null},
                                       {"sdpMLineIndex", 0}}));
    await(callee.candidate(QJsonObject{{"candidate", ""}, {"sdpMLineIndex", 0}}));
    // The empty candidate string is queued like the others: one by mid, one TCP and one empty make
    // 3.
    EXPECT_EQ(callee.pendingCandidates(), 3);
    const QJsonObject answer = await(callee.answer(offer));
    EXPECT_EQ(answer.value("type"), "answer");
    EXPECT_TRUE(callee.remoteSet());
    // answer() sets the remote description itself, which empties the queue; the caller needs
    // _setRemote for that step.
    EXPECT_EQ(callee.pendingCandidates(), 0);
    await(caller._setRemote(answer));
    EXPECT_TRUE(caller.remoteSet());

    await(caller.close());
    // A second close must complete without throwing.
    await(caller.close());
    EXPECT_TRUE(caller.closed());
    EXPECT_FALSE(caller.localRenderer()->hasStream());
}

TEST(NativeCallMediaTest, RefusalsOfAMalformedDescriptionAndOfAClosedMedia) {
    NativeCallMedia media(testMedia());
    await(media.prepare({}, false));
    EXPECT_FALSE(media.localRenderer()->hasStream()) << "an audio call makes no self-view";
    struct Case {
        QJsonObject remote;
        QString text;
    };
    // In turn: no sdp at all, a type other than offer or answer, and an sdp that is not a string.
    const QList<Case> cases = {
        {{{"type", "offer"}}, "Сервер передал некорректные параметры звонка"},
        {{{"type", "pranswer"}, {"sdp", "v=0"}}, "Сервер передал некорректные параметры звонка"},
        {{{"type", "offer"}, {"sdp", 5}}, "Сервер передал некорректные параметры звонка"},
    };
    // This has to run before close(), after which _setRemote gives the not-ready text.
    for (const Case &c : cases) EXPECT_EQ(failure(media._setRemote(c.remote)).message(), c.text);

    await(media.close());
    EXPECT_EQ(failure(media.offer()).message(), "Устройства звонка не готовы");
    EXPECT_EQ(failure(media._setRemote({{"type", "answer"}, {"sdp", "v=0"}})).message(), "Устройства звонка не готовы");
    // Unlike offer() and _setRemote(), a late candidate is dropped without an error; await would
    // rethrow one.
    await(media.candidate({{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMLineIndex", 0}}));
    EXPECT_EQ(media.pendingCandidates(), 0) << "nothing is kept once closed";
    // Mute and camera choices made before capture are kept for it.
    NativeCallMedia later(testMedia());
    await(later.mute(true));
    await(later.camera(false));
    await(later.prepare({}, true));
    await(later.close());
}

} // namespace
} // namespace pevra::test
