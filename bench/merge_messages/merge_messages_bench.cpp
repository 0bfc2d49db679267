// Cost of merging a page of 50 messages into chat lists of growing length.
//   build/bench/merge_messages/merge_messages_bench
// The list is a value whose copies share chunks, and its indexes find what a page replaces, so
// the cost should hardly grow with the list's length. The literal rule on a plain list is there
// for comparison (it reads the JSON in every step), and so is building a list value from a
// plain list.

#include "core/model/message_list.h"
#include "literal_merge.h"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace pevra;

namespace {

constexpr int kPage = 50;

Message makeMessage(qint64 id, bool withClientId) {
    QJsonObject raw{{"id", id},
                    {"chat_id", 1},
                    {"sender_id", id % 2 ? 7 : 8},
                    {"kind", QStringLiteral("text")},
                    {"body", QStringLiteral("Сообщение %1").arg(id)},
                    {"created_at", 1700000000000LL + id * 1000}};
    if (withClientId)
        raw.insert(QStringLiteral("client_id"), QStringLiteral("c%1-abcdefghijkl").arg(id));
    return Message(raw);
}

// Messages first..first+count-1, every second one sent from this client.
QList<Message> makeRange(qint64 first, qint64 count) {
    QList<Message> list;
    list.reserve(count);
    for (qint64 id = first; id < first + count; ++id)
        list.append(makeMessage(id, id % 2 == 0));
    return list;
}

enum Scenario { NewPage, LatestPageAgain, OlderPage, OwnSendConfirmed };

void setUp(Scenario scenario, qint64 size, QList<Message> &list, QList<Message> &page) {
    switch (scenario) {
    case NewPage:
        list = makeRange(1, size);
        page = makeRange(size + 1, kPage);
        break;
    case LatestPageAgain:
        list = makeRange(1, size);
        page = makeRange(size - kPage + 1, kPage);
        break;
    case OlderPage:
        list = makeRange(kPage + 1, size);
        page = makeRange(1, kPage);
        break;
    case OwnSendConfirmed: {
        list = makeRange(1, size);
        const QString clientId = QStringLiteral("own-send-000001");
        list.append(Message(QJsonObject{{"id", 0},
                                        {"client_id", clientId},
                                        {"created_at", 1700000000000LL + (size + 1) * 1000}},
                            Delivery::Pending));
        page = {Message(QJsonObject{{"id", size + 1},
                                    {"client_id", clientId},
                                    {"created_at", 1700000000000LL + (size + 1) * 1000}})};
        break;
    }
    }
}

void BM_MergeMessages(benchmark::State &state, Scenario scenario) {
    QList<Message> plain;
    QList<Message> page;
    setUp(scenario, state.range(0), plain, page);
    const MessageList list(plain);
    for (auto _ : state) {
        MessageList merged = mergeMessages(list, page);
        benchmark::DoNotOptimize(merged.size());
    }
    state.counters["list"] = static_cast<double>(list.size());
}

// A burst of single messages, each merged into the previous result, as events arrive.
void BM_EventBurst(benchmark::State &state) {
    MessageList list(makeRange(1, state.range(0)));
    qint64 next = state.range(0) + 1;
    for (auto _ : state) {
        const Message event = makeMessage(next, next % 2 == 0);
        ++next;
        list = mergeMessages(list, {event});
        benchmark::DoNotOptimize(list.size());
    }
}

void BM_LiteralRule(benchmark::State &state) {
    QList<Message> list;
    QList<Message> page;
    setUp(NewPage, state.range(0), list, page);
    for (auto _ : state) {
        QList<Message> merged = test::literalMerge(list, page);
        benchmark::DoNotOptimize(merged.constData());
    }
}

// Building the list value from a plain list, as a first page or a jump does.
void BM_BuildList(benchmark::State &state) {
    const QList<Message> plain = makeRange(1, state.range(0));
    for (auto _ : state) {
        MessageList list(plain);
        benchmark::DoNotOptimize(list.size());
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_MergeMessages, new_page, NewPage)
    ->Arg(5000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeMessages, latest_page_again, LatestPageAgain)
    ->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeMessages, older_page, OlderPage)
    ->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeMessages, own_send_confirmed, OwnSendConfirmed)
    ->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventBurst)->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiteralRule)->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildList)->Arg(50)->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
