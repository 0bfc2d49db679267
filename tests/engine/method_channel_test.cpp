/*
 * Exercises calls and replies between two channels that share a name on one messenger, one holding
 * the handler and the other making the calls. Delivery takes an event-loop turn, so the tests use
 * await or waitUntil, and some act in the gap between send and delivery. The remaining cases cover
 * calls that get no proper answer: no handler, a dropped reply, bytes that do not decode, and a
 * messenger that is gone.
 */
#include "engine/method_channel.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace pevra {
namespace {

using test::await;

TEST(MethodChannel, CallsReachTheHandlerAndRepliesComeBack) {
    Messenger messenger;
    MethodChannel host(messenger, QStringLiteral("pevra/test"));
    QStringList seen;
    // One handler covers the three kinds of reply, chosen by method name; "echo" returns its
    // arguments so the test can see them survive both directions.
    host.setMethodCallHandler([&](const MethodCall &call, MethodChannel::ReplyFn reply) {
        seen << call.method;
        if (call.method == QLatin1String("echo")) return reply(MethodReply::success(call.arguments));
        if (call.method == QLatin1String("fail"))
            return reply(MethodReply::error("bad_argument", "Expected a boolean", ChannelValue(std::int32_t(3))));
        reply(MethodReply::notImplemented());
    });

    MethodChannel app(messenger, QStringLiteral("pevra/test"));
    const struct {
        const char *method;
        ChannelValue arguments;
        MethodReply::Kind kind;
    } cases[] = {
        {"echo", ChannelValue(ChannelList{ChannelValue(true), ChannelValue("x")}), MethodReply::Kind::Success},
        {"fail", ChannelValue(), MethodReply::Kind::Error},
        {"other", ChannelValue(std::int32_t(1)), MethodReply::Kind::NotImplemented},
    };
    // Each call is awaited before the next is made, so the order in seen is fixed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        const MethodReply reply = await(app.invoke(QString::fromLatin1(c.method), c.arguments));
        EXPECT_EQ(reply.kind(), c.kind);
        if (c.kind == MethodReply::Kind::Success) {
            EXPECT_EQ(reply.value(), c.arguments);
        }
        if (c.kind == MethodReply::Kind::Error) {
            EXPECT_EQ(reply.error().code, QStringLiteral("bad_argument"));
            EXPECT_EQ(reply.error().message, QStringLiteral("Expected a boolean"));
            EXPECT_EQ(reply.error().details, ChannelValue(std::int32_t(3)));
        }
    }
    EXPECT_EQ(seen, (QStringList{"echo", "fail", "other"}));
}

TEST(MethodChannel, WithoutHandlerTheReplyIsNotImplemented) {
    Messenger messenger;
    MethodChannel app(messenger, QStringLiteral("pevra/none"));
    // Nobody has set a handler under this name yet, so the caller gets an answer instead of
    // waiting without end.
    EXPECT_EQ(await(app.invoke("anything")).kind(), MethodReply::Kind::NotImplemented);

    // A removed handler is not called for a call already on its way.
    MethodChannel host(messenger, QStringLiteral("pevra/none"));
    bool called = false;
    host.setMethodCallHandler([&](const MethodCall &, MethodChannel::ReplyFn reply) {
        called = true;
        reply(MethodReply::success());
    });
    std::optional<MethodReply> got;
    app.invokeMethod("x", {}, [&](MethodReply r) { got = std::move(r); });
    // No event-loop turn has passed since the send, so the call is still queued. An empty function
    // removes the handler, and the queued call must then be answered as if there had never been
    // one.
    host.setMethodCallHandler({});
    ASSERT_TRUE(test::waitUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(called);
    EXPECT_EQ(got->kind(), MethodReply::Kind::NotImplemented);
}

TEST(MethodChannel, DeliveryIsNeverInsideTheSendAndAnswersMayComeLater) {
    Messenger messenger;
    MethodChannel host(messenger, QStringLiteral("pevra/later"));
    MethodChannel::ReplyFn pending;
    // Keeps the reply function beyond the handler's return, which holds the call open until the
    // test answers it.
    host.setMethodCallHandler([&](const MethodCall &, MethodChannel::ReplyFn reply) { pending = std::move(reply); });

    MethodChannel app(messenger, QStringLiteral("pevra/later"));
    std::optional<MethodReply> got;
    app.invokeMethod("wait", {}, [&](MethodReply r) { got = std::move(r); });
    EXPECT_FALSE(pending) << "the handler runs on a later event-loop turn";
    ASSERT_TRUE(test::waitUntil([&] { return bool(pending); }));
    // Time for an answer to arrive by itself; none may, as long as the reply function is held.
    test::spin(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    pending(MethodReply::success(ChannelValue("done")));
    pending(MethodReply::success(ChannelValue("twice"))); // a second answer is dropped
    ASSERT_TRUE(test::waitUntil([&] { return got.has_value(); }));
    // The first answer wins: "done" arrives although "twice" was sent before the loop ran again.
    EXPECT_EQ(got->value(), ChannelValue("done"));
}

TEST(MethodChannel, AnUnansweredCallEndsAsNotImplemented) {
    Messenger messenger;
    MethodChannel host(messenger, QStringLiteral("pevra/drop"));
    // Unlike a handler that stores its reply function, this one lets it be destroyed unused, and
    // that alone must finish the call.
    host.setMethodCallHandler([](const MethodCall &, MethodChannel::ReplyFn) {});
    MethodChannel app(messenger, QStringLiteral("pevra/drop"));
    EXPECT_EQ(await(app.invoke("x")).kind(), MethodReply::Kind::NotImplemented);
}

TEST(MethodChannel, MalformedBytesAreAnsweredWithErrors) {
    Messenger messenger;
    MethodChannel host(messenger, QStringLiteral("pevra/raw"));
    bool called = false;
    host.setMethodCallHandler([&](const MethodCall &, MethodChannel::ReplyFn reply) {
        called = true;
        reply(MethodReply::success());
    });
    std::optional<QByteArray> raw;
    // Sent straight through the messenger, since a channel would encode a proper call. 03 is the
    // int32 tag, which needs four more bytes and has one, and a call has to begin with a text
    // method name anyway.
    messenger.send(QStringLiteral("pevra/raw"), QByteArray::fromHex("0300"), [&](const QByteArray &r) { raw = r; });
    ASSERT_TRUE(test::waitUntil([&] { return raw.has_value(); }));
    EXPECT_FALSE(called);
    // The refusal comes back as an ordinary encoded error reply, so the sender can decode it like
    // any other.
    const auto reply = StandardCodec::decodeReply(*raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error().code, QStringLiteral("bad_call"));

    // Here the reply is the broken half: 07 is neither the success envelope 00 nor the error
    // envelope 01, so the calling channel reports bad_reply itself.
    messenger.setHandler(QStringLiteral("pevra/garbage"),
                         [](const QByteArray &, std::shared_ptr<Messenger::Responder> r) { r->send("\x07"); });
    MethodChannel app(messenger, QStringLiteral("pevra/garbage"));
    EXPECT_EQ(await(app.invoke("x")).error().code, QStringLiteral("bad_reply"));
}

TEST(MethodChannel, NoReplyAfterTheMessengerIsGone) {
    // Held by pointer so that it can be destroyed while both channels still exist.
    auto messenger = std::make_unique<Messenger>();
    MethodChannel host(*messenger, QStringLiteral("pevra/gone"));
    host.setMethodCallHandler([](const MethodCall &, MethodChannel::ReplyFn reply) { reply(MethodReply::success()); });
    MethodChannel app(*messenger, QStringLiteral("pevra/gone"));
    bool replied = false;
    app.invokeMethod("x", {}, [&](MethodReply) { replied = true; });
    // Destroyed with the call still queued. The callback is then dropped for good, not run with an
    // error.
    messenger.reset();
    test::spin(std::chrono::milliseconds(30));
    EXPECT_FALSE(replied);
    // A channel left without a messenger answers at once and does not crash.
    std::optional<MethodReply> late;
    app.invokeMethod("x", {}, [&](MethodReply r) { late = std::move(r); });
    // Checked without waiting: with no messenger the callback has to run inside invokeMethod,
    // unlike a call on a living one.
    ASSERT_TRUE(late);
    EXPECT_EQ(late->kind(), MethodReply::Kind::NotImplemented);
}

} // namespace
} // namespace pevra
