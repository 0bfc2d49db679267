// Cost of merging a page of 50 messages into chat lists of growing length.
//   build/bench/merge_messages/merge_messages_bench
// The merge makes one pass over the list, so its cost should stay close to that of copying
// the list (BM_ListCopy) at every length; the literal rule is there for comparison.

#include "core/model/message.h"
#include "core/model/readers.h"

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
    QList<Message> list;
    QList<Message> page;
    setUp(scenario, state.range(0), list, page);
    for (auto _ : state) {
        QList<Message> merged = mergeMessages(list, page);
        benchmark::DoNotOptimize(merged.constData());
    }
    state.counters["list"] = static_cast<double>(list.size());
}

// The rule applied literally (remove matches one incoming message at a time, then sort
// reading the JSON in every comparison), for comparison.
QList<Message> literalMerge(const QList<Message> &list, const QList<Message> &incoming) {
    QList<Message> copy = list;
    for (const Message &m : incoming) {
        const qint64 id = number(m.raw().value(QLatin1String("id")));
        const QString clientId = text(m.raw().value(QLatin1String("client_id")));
        copy.removeIf([&](const Message &x) {
            return (id > 0 && id == number(x.raw().value(QLatin1String("id")))) ||
                   (!clientId.isEmpty() && clientId == text(x.raw().value(QLatin1String("client_id"))));
        });
        copy.append(m);
    }
    std::stable_sort(copy.begin(), copy.end(), [](const Message &a, const Message &b) {
        const qint64 ta = number(a.raw().value(QLatin1String("created_at")));
        const qint64 tb = number(b.raw().value(QLatin1String("created_at")));
        if (ta != tb)
            return ta < tb;
        return number(a.raw().value(QLatin1String("id"))) < number(b.raw().value(QLatin1String("id")));
    });
    return copy;
}

void BM_LiteralRule(benchmark::State &state) {
    QList<Message> list;
    QList<Message> page;
    setUp(NewPage, state.range(0), list, page);
    for (auto _ : state) {
        QList<Message> merged = literalMerge(list, page);
        benchmark::DoNotOptimize(merged.constData());
    }
}

// Copying the list alone, which any merge that returns a new list pays: the floor.
void BM_ListCopy(benchmark::State &state) {
    const QList<Message> list = makeRange(1, state.range(0));
    for (auto _ : state) {
        QList<Message> copy = list;
        copy.detach();
        benchmark::DoNotOptimize(copy.constData());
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
BENCHMARK(BM_LiteralRule)->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListCopy)->Arg(5000)->Arg(100000)->Unit(benchmark::kMicrosecond);
