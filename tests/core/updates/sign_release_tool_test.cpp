#include "core/updates/release_verifier.h"

#include "release_fixture.h"
#include "test_support.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace pevra {
namespace {

using namespace pevra::test;

struct ToolRun {
    int exitCode;
    QByteArray out;
};

ToolRun tool(const QStringList &args) {
    QProcess process;
    process.start(QStringLiteral(PEVRA_SIGN_RELEASE_TOOL), args);
    EXPECT_TRUE(process.waitForFinished(30000));
    return {process.exitCode(), process.readAllStandardOutput()};
}

void write(const QString &path, const QByteArray &content) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

TEST(SignReleaseTool, SignsWhatTheProgramVerifies) {
    TempDir dir;
    const auto key = ReleaseSigningKey::generate();
    write(dir.file("key.pem"), key.privateKeyPem());
    const QString origin = QStringLiteral("https://updates.pevra.test");
    write(dir.file("payload.json"), compact(validManifest(origin, verifierNow(), "body")));

    const ToolRun publicKey = tool({"--key", dir.file("key.pem"), "--public-key"});
    EXPECT_EQ(publicKey.exitCode, 0);
    EXPECT_EQ(publicKey.out.trimmed(), key.publicKeyBase64().toLatin1());

    const ToolRun signing = tool({"--key", dir.file("key.pem"), "--out", dir.file("stable.json"), dir.file("payload.json")});
    ASSERT_EQ(signing.exitCode, 0);
    QFile manifest(dir.file("stable.json"));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    ReleaseRules rules = rulesFor(origin);
    rules.publicKey = key.publicKeyBase64();
    const auto release = verifyReleaseEnvelope(manifest.readAll(), 0, verifierNow(), rules);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, QStringLiteral("0.4.2"));
}

TEST(SignReleaseTool, RefusesWhatCannotBeAManifest) {
    TempDir dir;
    write(dir.file("key.pem"), ReleaseSigningKey::generate().privateKeyPem());
    write(dir.file("notes.txt"), "not json");
    write(dir.file("payload.json"), "{}");
    write(dir.file("broken.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_NE(tool({"--key", dir.file("key.pem"), dir.file("notes.txt")}).exitCode, 0);
    EXPECT_NE(tool({"--key", dir.file("broken.pem"), dir.file("payload.json")}).exitCode, 0);
    EXPECT_NE(tool({dir.file("payload.json")}).exitCode, 0);
}

} // namespace
} // namespace pevra
