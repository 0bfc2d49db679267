/*
 * Checks the life of the client's event stream: opening, delivery in order, and each way it can
 * end. The fixture keeps the server side of every connection, so a test writes bytes when it
 * chooses and watches what the listener receives. When the server closes the stream the task
 * succeeds; silence, a second stream, a stop or bad bytes make it fail. Several tests also check
 * eventsRunning(), which must describe the current stream and not an older one that is just
 * ending.
 */
#include "api_test_support.h"

namespace pevra::test {
namespace {

// The charset part is there on purpose: the client must accept the type with parameters after it.
const QList<QPair<QByteArray, QByteArray>> kStreamHeaders{
    {"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}};

class EventsFixture : public ApiFixture {
protected:
    // Holds every stream exchange so the test can write to it.
    void serveStreams() {
        server.route("GET", "/api/events", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            // The head goes out at once because the client waits only 300 ms for it; the body
            // stays open for the test to write.
            ex->sendHead(200, kStreamHeaders);
            streams.append(ex);
        });
    }

    // In order of connection, so streams[1] belongs to the second call of events().
    QList<std::shared_ptr<HttpExchange>> streams;
    QList<ServerEvent> received;
    std::function<void(const ServerEvent &)> collect = [this](const ServerEvent &e) { received.append(e); };
};

// Like apiErrorOf, but for failures of the connection: no error and an error of another type both
// give nothing.
template <typename State> std::optional<TransportError> transportErrorOf(const State &state) {
    if (!state->error) return std::nullopt;
    try {
        std::rethrow_exception(state->error);
    } catch (const TransportError &e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

TEST_F(EventsFixture, DeliversEventsInOrderUntilTheServerEndsTheStream) {
    serveStreams();
    auto api = makeApi();
    api->setDeviceId(QStringLiteral("dev"));
    auto stream = start(api->events(collect));
    ASSERT_TRUE(waitUntil([&] { return streams.size() == 1; }));
    EXPECT_TRUE(api->eventsRunning());
    // The write stops in the middle of the JSON, so the first event is complete only after the
    // next write. The comment before it gives no event.
    streams[0]->write(": hello\n\nevent: message-update\ndata: {\"id\":");
    streams[0]->write("1}\n\ndata: {\"id\":2}\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    streams[0]->write("event: ready\ndata: {}\n\n");
    // An end by the server is a normal finish, so the task must carry no error.
    streams[0]->close();
    ASSERT_TRUE(waitUntil([&] { return stream->done; }));
    EXPECT_FALSE(stream->error);
    ASSERT_EQ(received.size(), 3);
    EXPECT_EQ(received[0], (ServerEvent{"message-update", QJsonObject{{"id", 1}}}));
    EXPECT_EQ(received[1], (ServerEvent{"message", QJsonObject{{"id", 2}}}));
    EXPECT_EQ(received[2].name, "ready");
    EXPECT_FALSE(api->eventsRunning());
    const HttpRequest &request = server.requests().first();
    EXPECT_EQ(request.header("accept"), "text/event-stream");
    EXPECT_EQ(request.header("x-pevra-client"), "web");
    EXPECT_EQ(request.header("x-pevra-device"), "dev");
}

// A 200 answer of the wrong content type is refused with status 0. A 401 keeps its status, but the
// message is the client's own and not the text from the body.
TEST_F(EventsFixture, RefusesAnAnswerThatIsNotAnEventStream) {
    answer("/api/events", 200, "{}");
    auto api = makeApi();
    auto error = apiFailure(api->events(collect));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(error->message(), "Сервер не открыл канал событий");

    answer("/api/events", 401, R"({"error":"Войдите"})");
    error = apiFailure(api->events(collect));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 401);
    EXPECT_EQ(error->message(), "Соединение с событиями недоступно");
    EXPECT_FALSE(api->eventsRunning());
}

TEST_F(EventsFixture, FailsAfterTheIdleTimeButAnyBytesKeepItOpen) {
    serveStreams();
    auto api = makeApi(); // 400 ms idle
    auto stream = start(api->events(collect));
    ASSERT_TRUE(waitUntil([&] { return streams.size() == 1; }));
    // Eight pauses of 100 ms make 800 ms, twice the idle limit, while no single gap reaches it.
    // The stream survives only if each comment restarts the timer.
    for (int i = 0; i < 8; ++i) {
        spin(100ms);
        streams[0]->write(":\n");
    }
    EXPECT_FALSE(stream->done) << "comments count as traffic";
    ASSERT_TRUE(waitUntil([&] { return stream->done; }));
    auto error = transportErrorOf(stream);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TransportError::Kind::Timeout);
    EXPECT_FALSE(api->eventsRunning());
}

// The first stream ends after the second has been asked for, so its clean-up must not mark the
// newer one as stopped. The event written to the second stream proves that it still delivers.
TEST_F(EventsFixture, OpeningASecondStreamClosesTheFirst) {
    serveStreams();
    auto api = makeApi();
    auto first = start(api->events(collect));
    ASSERT_TRUE(waitUntil([&] { return streams.size() == 1; }));
    auto second = start(api->events(collect));
    ASSERT_TRUE(waitUntil([&] { return first->done && streams.size() == 2; }));
    auto error = transportErrorOf(first);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TransportError::Kind::Interrupted);
    EXPECT_TRUE(waitUntil([&] { return !streams[0]->isOpen(); }));
    EXPECT_TRUE(api->eventsRunning()) << "the second stream is still the current one";
    streams[1]->write("data: {\"n\":2}\n\n");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    api->stopEvents();
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    // Even a stop that was asked for ends the task with a transport error, so callers cannot take
    // it for an end by the server.
    EXPECT_TRUE(transportErrorOf(second));
    EXPECT_FALSE(api->eventsRunning());
}

TEST_F(EventsFixture, StopsDeliveringWhenTheListenerStopsTheStream) {
    serveStreams();
    auto api = makeApi();
    auto stream = start(api->events([&](const ServerEvent &e) {
        received.append(e);
        api->stopEvents();
    }));
    ASSERT_TRUE(waitUntil([&] { return streams.size() == 1; }));
    // Both events travel in one write, so the second may already be parsed when the listener stops
    // the stream. It must be held back all the same.
    streams[0]->write("data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
    ASSERT_TRUE(waitUntil([&] { return stream->done; }));
    EXPECT_EQ(received.size(), 1);
    EXPECT_TRUE(transportErrorOf(stream));
}

// Clearing the session ends only the current stream and a new one may be opened. After close() the
// client refuses to open another.
TEST_F(EventsFixture, ClearSessionAndCloseStopTheStream) {
    serveStreams();
    auto api = makeApi();
    auto stream = start(api->events(collect));
    ASSERT_TRUE(waitUntil([&] { return streams.size() == 1; }));
    await(api->clearSession());
    ASSERT_TRUE(waitUntil([&] { return stream->done; }));
    EXPECT_TRUE(stream->error);
    stream = start(api->events(collect));
    ASSERT_TRUE(waitUntil([&] { return streams.size() == 2; }));
    api->close();
    ASSERT_TRUE(waitUntil([&] { return stream->done; }));
    EXPECT_TRUE(stream->error);
    EXPECT_TRUE(apiFailure(api->events(collect)));
}

TEST_F(EventsFixture, FailsOnBytesThatAreNotUtf8) {
    serveStreams();
    auto api = makeApi();
    auto stream = start(api->events(collect));
    ASSERT_TRUE(waitUntil([&] { return streams.size() == 1; }));
    // The byte \xC3 needs a continuation byte after it and \x28 is not one. The event before it is
    // complete and must still be delivered.
    streams[0]->write("data: {\"n\":1}\n\ndata: \"\xC3\x28\"\n\n");
    ASSERT_TRUE(waitUntil([&] { return stream->done; }));
    EXPECT_EQ(received.size(), 1);
    auto error = transportErrorOf(stream);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TransportError::Kind::Malformed);
}

} // namespace
} // namespace pevra::test
