// The controller under load: a burst of "message" events into one chat of 100,000 messages, and
// a chat list of 5,000 chats refreshed from a loopback server. Each event is timed on its own;
// the counters report the mean and the slowest one.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "http_test_server.h"
#include "memory_protected_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

namespace pevra {

// Puts the controller into a known state directly, without signing in or loading anything over the
// network, and hands it events as if they had just arrived.
struct ControllerProbe {
    static void signInAs(PevraController &c, const QString &id) { c.me_ = Person(QJsonObject{{"id", id}}); }
    static void setChats(PevraController &c, QList<Chat> chats) { c.chats_ = std::move(chats); }
    static void setMessages(PevraController &c, const QString &chatId, const QList<Message> &list) {
        c.chatMessages_[chatId] = MessageList(list);
    }
    // Passes the controller's own current generation, so the event counts as one from the present
    // connection.
    static void event(PevraController &c, const ServerEvent &e) { c._handleEvent(c.connectionGeneration_, e); }
    static void stopTimers(PevraController &c) {
        c.refreshTimer_.stop();
        c.saveTimer_.stop();
    }
};

} // namespace pevra

namespace {

using namespace pevra;

// Milliseconds since the epoch. Message n is created n seconds after it, so the order by id and
// the order by time agree.
constexpr qint64 kBaseTime = 1'700'000'000'000;

// The sender is "p1" while the fixture signs in "u1", so these are messages from someone else. The
// client id follows from the id, so an edit of message 5 carries "cid5" just as the original did.
QJsonObject messageObject(qint64 id, qint64 time, const QString &body) {
    return QJsonObject{{"id", id},          {"chat_id", "c1"}, {"sender_id", "p1"},
                       {"body", body},      {"kind", "text"},  {"created_at", time},
                       {"client_id", QStringLiteral("cid%1").arg(id)}};
}

// The order of the members matters: session and accounts refer to the store, and the controller
// uses the api and the accounts. Destruction runs in reverse, so the controller goes first and
// nothing it points to is gone before it.
struct Fixture {
    test::HttpTestServer server;
    test::MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;

    Fixture() {
        // The server listens before its base address is handed to the api.
        server.listen();
        api = std::make_unique<PevraApi>(&session, server.baseUrl());
        controller = std::make_unique<PevraController>(api.get(), &accounts);
        ControllerProbe::signInAs(*controller, "u1");
        ControllerProbe::setChats(*controller, {Chat(QJsonObject{{"id", "c1"}})});
    }
};

// kind 0: new messages, each the newest; kind 1: edits of random messages already in the list.
void burst(benchmark::State &state, int kind) {
    const int listSize = static_cast<int>(state.range(0));
    const int events = 10'000;
    QList<Message> list;
    list.reserve(listSize);
    for (int i = 1; i <= listSize; ++i) {
        list.append(Message(messageObject(i, kBaseTime + i * 1000, QStringLiteral("m%1").arg(i))));
    }
    // All events are built before the clock runs, so making their JSON is not part of any figure.
    QList<ServerEvent> burst;
    // A fixed seed makes repeated runs edit the same messages in the same order.
    std::mt19937 random(7);
    for (int i = 0; i < events; ++i) {
        if (kind == 0) {
            // Ids continue after the list: with 100,000 messages the first new one is 100,001, one
            // second later than the last.
            const qint64 id = listSize + 1 + i;
            burst.append({"message", messageObject(id, kBaseTime + id * 1000, "new")});
        } else {
            const qint64 id = std::uniform_int_distribution<qint64>(1, listSize)(random);
            // The edit keeps the creation time of the original, so the message changes its text
            // but not its place in the list.
            burst.append({"message-update", messageObject(id, kBaseTime + id * 1000, "edited")});
        }
    }
    double worst = 0;
    double total = 0;
    qint64 count = 0;
    std::vector<double> times;
    // Room for three iterations, matching Iterations(3) below, so that the vector does not grow
    // during a burst.
    times.reserve(static_cast<size_t>(events) * 3);
    for (auto _ : state) {
        state.PauseTiming();
        // A new controller and the original list for each iteration, so every burst starts from
        // the same size instead of from what the previous one left. The setup is not timed.
        Fixture f;
        ControllerProbe::setMessages(*f.controller, "c1", list);
        state.ResumeTiming();
        QElapsedTimer clock;
        for (const ServerEvent &e : burst) {
            // Restarted for every event, so the counters hold only the handling of events, in
            // microseconds.
            clock.start();
            ControllerProbe::event(*f.controller, e);
            const double us = static_cast<double>(clock.nsecsElapsed()) / 1000.0;
            worst = std::max(worst, us);
            times.push_back(us);
            total += us;
            ++count;
        }
        state.PauseTiming();
        benchmark::DoNotOptimize(f.controller->messagesFor("c1").size());
        // Stops whatever refresh or save the events may have scheduled before the controller is
        // destroyed.
        ControllerProbe::stopTimers(*f.controller);
        state.ResumeTiming();
    }
    state.counters["mean_us_per_event"] = total / static_cast<double>(count);
    state.counters["worst_us_per_event"] = worst;
    // One slow event among thousands can be the machine; many in the tail would be the list.
    std::sort(times.begin(), times.end());
    // With three bursts of 10,000 events the index is 30,000 * 999 / 1000 = 29,970, which leaves
    // 29 samples above it.
    state.counters["p999_us_per_event"] = times.empty() ? 0 : times[times.size() * 999 / 1000];
}

void BM_NewMessageEvents(benchmark::State &state) { burst(state, 0); }
void BM_EditEvents(benchmark::State &state) { burst(state, 1); }
BENCHMARK(BM_NewMessageEvents)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EditEvents)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One fixture serves all iterations, so after the first one each refresh meets a list that is
// already filled with the same chats.
void BM_RefreshChats(benchmark::State &state) {
    const int chats = static_cast<int>(state.range(0));
    Fixture f;
    QJsonArray list;
    for (int i = 0; i < chats; ++i) {
        list.append(QJsonObject{{"id", QStringLiteral("chat-%1").arg(i)},
                                {"peer", QJsonObject{{"id", QStringLiteral("p%1").arg(i)}, {"name", "Name"}}},
                                {"unread", i % 7},
                                {"last_body", "the last message of this chat"},
                                {"last_at", kBaseTime + i}});
    }
    const QJsonObject body{{"chats", list}};
    // The handler refers to the body prepared above, so the list is put together once and not for
    // every request.
    f.server.route("GET", "/api/chats", [&body](const test::HttpRequest &, std::shared_ptr<test::HttpExchange> ex) {
        ex->respondJson(200, body);
    });
    for (auto _ : state) {
        // Runs the event loop until the refresh has finished, so the time covers the request, the
        // reply and the update of the controller's chats.
        QCoro::waitFor(f.controller->refreshChats());
    }
    // The fixture starts with a single chat, so a count other than the requested one shows that
    // the list was not taken over, and the timing is reported as an error.
    if (f.controller->chats().size() != chats) {
        state.SkipWithError("refresh failed");
    }
}
BENCHMARK(BM_RefreshChats)->Arg(5'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Must exist before any benchmark runs, since timers and waiting for a coroutine need Qt's
    // event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
