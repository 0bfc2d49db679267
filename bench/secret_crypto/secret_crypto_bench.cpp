// Seal and open of a 200-character message, a page of 50, and the derivation of a chat's root.
#include "core/secret/secret_crypto.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonObject>

using namespace pevra;

namespace {

const QString kChat = QStringLiteral("3f1c9a52-8d4e-4b7a-9c21-5e6f7a8b9c0d");
const QString kSender = QStringLiteral("u_alice");
const QString kClient = QStringLiteral("Qm9iLWNsaWVudC0x");

// The phrase has 43 characters, so five copies give 215, cut to 200. Most of them are Cyrillic,
// which makes 373 bytes in UTF-8.
QString message200() {
    return QStringLiteral("Секретное сообщение для проверки скорости: ").repeated(5).left(200);
}

// Combines one new pair's private key with another's public key. Each call starts from new pairs,
// so a benchmark must seal and open with the one key it holds.
SecretBuffer root() {
    const QJsonObject a = createNativeSecretPair();
    const QJsonObject b = createNativeSecretPair();
    return deriveNativeSecret(a.value("privatePkcs8").toString(), b.value("publicKey").toString());
}

// Turns what sealNativeSecret returned into the object openNativeSecret is given: iv and cipher
// are carried over, and v is set here.
QJsonObject metaOf(const QJsonObject &body) {
    return {{"v", 1}, {"iv", body.value("iv")}, {"cipher", body.value("cipher")}};
}

void BM_Seal200(benchmark::State &state) {
    const SecretBuffer key = root();
    const QString text = message200();
    for (auto _ : state)
        benchmark::DoNotOptimize(sealNativeSecret(key, kChat, kSender, kClient, text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seal200);

void BM_Open200(benchmark::State &state) {
    const SecretBuffer key = root();
    const QJsonObject meta = metaOf(sealNativeSecret(key, kChat, kSender, kClient, message200()));
    for (auto _ : state)
        benchmark::DoNotOptimize(openNativeSecret(key, kChat, kSender, kClient, meta));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Open200);

void BM_OpenPageOf50(benchmark::State &state) {
    const SecretBuffer key = root();
    QList<QJsonObject> page;
    QStringList clients;
    for (int i = 0; i < 50; ++i) {
        // The number is padded to two digits and survives the cut to 16 characters, so each id
        // stays distinct: 7 gives client-07-abcdef.
        clients.append(QStringLiteral("client-%1-abcdefgh").arg(i, 2, 10, QLatin1Char('0')).left(16));
        page.append(metaOf(sealNativeSecret(key, kChat, kSender, clients.last(), message200())));
    }
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i)
            benchmark::DoNotOptimize(openNativeSecret(key, kChat, kSender, clients.at(i), page.at(i)));
    }
    // An iteration opens 50 messages, so the item rate compares directly with BM_Open200, while
    // the reported time is for the whole page.
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_OpenPageOf50)->Unit(benchmark::kMicrosecond);

// Both pairs are made and their key strings extracted before the loop, so only the derivation is
// timed; BM_CreatePair times the making of a pair.
void BM_DeriveRoot(benchmark::State &state) {
    const QJsonObject own = createNativeSecretPair();
    const QString peer = createNativeSecretPair().value("publicKey").toString();
    const QString priv = own.value("privatePkcs8").toString();
    for (auto _ : state)
        benchmark::DoNotOptimize(deriveNativeSecret(priv, peer));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeriveRoot)->Unit(benchmark::kMicrosecond);

void BM_CreatePair(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(createNativeSecretPair());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreatePair)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
