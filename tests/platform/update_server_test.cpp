// The whole update path over HTTPS: pevra-server serves a release signed by the signing tool
// with a key made here, the client checks, offers, downloads with progress, verifies and starts
// the small test installer, which leaves a marker; an expired manifest is refused.

#include "desktop_fixture.h"

#include "core/api/server_trust.h"
#include "core/updates/update_texts.h"
#include "platform/app_updates.h"
#include "release_signer.h"
#include "ui/kit/design.h"
#include "pevra_config.h"
#include "server_harness.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSslCertificate>

#include <cstdlib>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;

// Creates missing parent directories and replaces a file that already exists. ASSERT_TRUE returns
// from the function it stands in, which is why this returns void.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Gives each test its own release feed. SetUp makes the certificate, the signing key, the server
// and the installer; the test then calls publish() with the dates it wants and makeScheduler() for
// the client, since both need the key and the server's address from SetUp.
class UpdateServerTest : public DesktopTest {
public:
    void SetUp() override {
        DesktopTest::SetUp();
        fixture = dir.file("feed");
        QDir().mkpath(fixture);
        // Needs the openssl program on the path. The client connects to an IP address, so the
        // certificate has to list it as a subjectAltName entry for the host check to succeed.
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                fixture.toStdString() + "/key.pem -out " + fixture.toStdString() + "/cert.pem 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // Made anew for each test, so makeScheduler() has to hand its public half to the client.
        key = std::make_unique<ReleaseSigningKey>(ReleaseSigningKey::generate());
        writeFile(fixture + "/release-key.pem", key->privateKeyPem());
        QDir().mkpath(fixture + "/releases");
        // The certificate and the releases directory are named on the command line and exist by
        // now. The installer and the manifest are written later, so the server has to read them
        // from disk when asked.
        feedServer = std::make_unique<srv::ServerProcess>(
            dir.file("server-data").toStdString(),
            std::vector<std::string>{"--tls-cert", (fixture + "/cert.pem").toStdString(), "--tls-key",
                                     (fixture + "/key.pem").toStdString(), "--releases",
                                     (fixture + "/releases").toStdString()});
        // The port is known once the server runs, and the signed manifest contains this address,
        // so nothing can be published earlier.
        origin = QStringLiteral("https://127.0.0.1:%1").arg(feedServer->port());
        marker = dir.file("installed.txt");
        // A shell script under a Windows file name: running it writes the marker, which is how a
        // test learns that the installer was started.
        installer = "#!/bin/sh\necho installed > '" + marker.toUtf8() + "'\n";
        writeFile(fixture + "/releases/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe", installer);
        root.resize(1000, 700);
        root.show();
        start();
    }
    void TearDown() override {
        // The scheduler was given raw pointers to the controller and the services, so it goes
        // before both.
        scheduler.reset();
        DesktopTest::TearDown();
    }
    // Signs the manifest with the signing tool and publishes it.
    void publish(const QDateTime &published, const QDateTime &expires) {
        // Size and hash come from the same bytes that the server hands out. Changing installer
        // without publishing again would make the client's verification fail.
        const QJsonObject artifact{
            {"version", "0.4.2"}, {"build", 9}, {"bytes", qint64(installer.size())},
            {"sha256", QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex())},
            {"url", origin + "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"},
            {"notes", "Тестовый выпуск"}};
        // The callers pass UTC times, so the ISO format ends them with Z and they do not depend on
        // the local time zone.
        const QJsonObject payload{{"schema", 1}, {"product", "pevra-native"}, {"channel", "stable"}, {"revision", 5},
                                  {"publishedAt", published.toString(Qt::ISODate)},
                                  {"expiresAt", expires.toString(Qt::ISODate)},
                                  {"artifacts", QJsonObject{{"windows-x64", artifact}}}};
        writeFile(fixture + "/payload.json", QJsonDocument(payload).toJson(QJsonDocument::Compact));
        QProcess tool;
        tool.start(QStringLiteral(PEVRA_SIGN_RELEASE_TOOL),
                   {"--key", fixture + "/release-key.pem", "--out", fixture + "/releases/stable.json", fixture + "/payload.json"});
        ASSERT_TRUE(tool.waitForFinished(20000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }
    void makeScheduler() {
        AppUpdates::Options options;
        UpdateTransportOptions transport;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the system's authorities for this transport instead of adding to them. The
        // self-signed certificate is then the one it accepts, with peer verification left on.
        tls.setCaCertificates(QSslCertificate::fromPath(fixture + "/cert.pem"));
        transport.tls = tls;
        const QUrl feed(origin + "/releases/native/stable.json");
        options.transport = std::make_shared<UpdateTransport>(feed, transport);
        // Starts empty, so nothing remembered from an earlier check can influence this one.
        options.preferences = std::make_shared<MemoryUpdatePreferences>();
        options.rules.publicKey = key->publicKeyBase64();
        options.rules.feed = feed;
        // Version 0.4.1 build 8 lies behind the published 0.4.2 build 9, so the manifest counts as
        // an update.
        options.rules.currentVersion = "0.4.1";
        options.rules.currentBuild = 8;
        options.downloadDirectory = dir.file("downloads");
        scheduler = std::make_unique<AppUpdates>(controller.get(), services.get(), options);
    }
    // Pending events run first so that the dialog's latest text is seen. A missing or hidden label
    // gives an empty string, so a comparison with QString() checks that it is not shown.
    QString label(const char *name) const {
        QCoreApplication::processEvents();
        auto *l = root.findChild<QLabel *>(name);
        return l && l->isVisibleTo(&root) ? l->text() : QString();
    }

    QString fixture, origin, marker;
    QByteArray installer;
    std::unique_ptr<ReleaseSigningKey> key;
    std::unique_ptr<srv::ServerProcess> feedServer;
    std::unique_ptr<AppUpdates> scheduler;
};

TEST_F(UpdateServerTest, CheckOfferDownloadVerifyAndStartTheInstaller) {
    // Published an hour ago and valid for another 30 days, so the present lies well inside the
    // period.
    publish(QDateTime::currentDateTimeUtc().addSecs(-3600), QDateTime::currentDateTimeUtc().addDays(30));
    makeScheduler();
    double seen = 0;
    // Progress can be observed only while the download runs, so the highest value is collected
    // from the signals and checked afterwards.
    QObject::connect(scheduler->updates(), &PevraUpdates::changed, [&] {
        if (scheduler->updates()->downloading()) seen = std::max(seen, scheduler->updates()->progress());
    });
    await(scheduler->manual());
    auto *dialog = root.findChild<UpdateDialog *>();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(scheduler->updates()->error()) << scheduler->updates()->error().value_or(QString()).toStdString();
    EXPECT_EQ(label("update-version"), "Новая версия 0.4.2");
    EXPECT_EQ(label("update-notes"), "Тестовый выпуск");

    // The same step acts by phase: here it downloads and verifies, and once the phase is ready the
    // second call starts the installer.
    await(dialog->actionStep());
    ASSERT_TRUE(waitUntil([&] { return scheduler->updates()->phase() == UpdatePhase::ready; }))
        << scheduler->updates()->error().value_or(QString()).toStdString();
    EXPECT_GT(seen, 0) << "progress was reported";
    await(dialog->actionStep());
    // The installer is a separate process, so its marker appears some time after the step has
    // returned.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(marker); })) << label("update-error").toStdString();
    EXPECT_TRUE(window.destroyed) << "the application quits after starting the installer";
}

TEST_F(UpdateServerTest, AnExpiredManifestIsRefused) {
    // Published two days ago and expired a minute ago. The signature is good, so expiry is the one
    // reason to refuse.
    publish(QDateTime::currentDateTimeUtc().addDays(-2), QDateTime::currentDateTimeUtc().addSecs(-60));
    makeScheduler();
    await(scheduler->manual());
    EXPECT_EQ(label("update-error"), QString::fromUtf8(update_text::kExpired));
    // The title stays the general one: no version from the expired manifest is offered.
    EXPECT_EQ(label("update-title"), "Обновления ПЕВРА");
}

// The update path scripts/run sets up, made by its own steps (scripts/run-updates): the keys of
// the first run, the certificate the build trusts, the public key the build takes, and the
// manifest of the running version signed with the build's tool, served over HTTPS.
class RunScriptUpdates : public DesktopTest {
public:
    // The script's standard output, or nullopt when it failed.
    static std::optional<QString> runUpdates(const QStringList &arguments) {
        // Runs one subcommand of the script and waits up to 60 seconds. A script that cannot
        // start, hangs, crashes or exits with an error ends in the same branch, which records a
        // test failure along with the script's error output.
        QProcess process;
        process.start(QStringLiteral(PEVRA_SOURCE_DIR "/scripts/run-updates"), arguments);
        // The exit code means something only after a normal exit, so the status is checked before
        // it.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            ADD_FAILURE() << "run-updates " << arguments.join(' ').toStdString() << ": "
                          << process.readAllStandardError().toStdString();
            return std::nullopt;
        }
        // Success without output gives an empty string, which still counts as a value, so
        // ASSERT_TRUE on the result tests success and not content.
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    // An unreadable file gives an empty array. The test therefore asserts that the first contents
    // are not empty before comparing, or two missing files would count as equal.
    static QByteArray contents(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool ownerOnly(const QString &path) {
        const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                            QFile::WriteOther | QFile::ExeOther;
        // Mode 0600 leaves nothing after the mask, while 0640 leaves ReadGroup and fails. The
        // owner's own bits are not looked at.
        return (QFileInfo(path).permissions() & others) == QFileDevice::Permissions();
    }
};

TEST_F(RunScriptUpdates, TheFirstRunGivesAnUpdatePathThatSaysTheInstalledVersionIsCurrent) {
    const QString data = dir.file("run-data");
    const QString keys = data + "/keys";
    ASSERT_TRUE(runUpdates({"keys", data}));
    const QString cert = keys + "/server-cert.pem";
    const QString serverKey = keys + "/server-key.pem";
    const QString releaseKey = keys + "/release-key.pem";
    const QByteArray firstCert = contents(cert);
    const QByteArray firstKey = contents(releaseKey);
    ASSERT_FALSE(firstCert.isEmpty());
    ASSERT_FALSE(firstKey.isEmpty());
    // Made once: a second run keeps them, so what the build trusts and takes stays valid.
    ASSERT_TRUE(runUpdates({"keys", data}));
    EXPECT_EQ(contents(cert), firstCert);
    EXPECT_EQ(contents(releaseKey), firstKey);
    for (const QString &secret : {serverKey, releaseKey, keys}) EXPECT_TRUE(ownerOnly(secret)) << secret.toStdString();
    // Qt reports the file's owner and the current user in separate flags, so both are checked for
    // the execute bit.
    EXPECT_EQ(QFileInfo(releaseKey).permissions() & (QFile::ExeOwner | QFile::ExeUser), QFileDevice::Permissions());

    const std::optional<QString> publicKey = runUpdates({"public-key", data});
    ASSERT_TRUE(publicKey);
    // The script's answer is compared with the public half derived here from the private key file.
    EXPECT_EQ(*publicKey, ReleaseSigningKey::fromPemFile(releaseKey).publicKeyBase64()) << "the key that signs";

    srv::ServerProcess server(dir.file("run-server").toStdString(),
                              {"--tls-cert", cert.toStdString(), "--tls-key", serverKey.toStdString(), "--releases",
                               (data + "/releases").toStdString()});
    const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    // Publishing has to follow the start of the server, because the manifest takes its address and
    // the port is not known before.
    ASSERT_TRUE(runUpdates({"publish", data, PEVRA_SIGN_RELEASE_TOOL, "0.4.1", "8", origin}));

    root.resize(1000, 700);
    applyTheme(&root, pevraTheme(true));
    root.show();
    start();
    AppUpdates::Options options;
    const QUrl feed = updateFeedAddress(QUrl(origin));
    // No TLS settings of its own: the process's, as in the application.
    options.transport = std::make_shared<UpdateTransport>(feed);
    options.preferences = std::make_shared<MemoryUpdatePreferences>();
    options.rules.publicKey = *publicKey;
    options.rules.feed = feed;
    // Equal to what was just published, so a successful check ends in the current phase and not in
    // an offer.
    options.rules.currentVersion = "0.4.1";
    options.rules.currentBuild = 8;
    options.downloadDirectory = dir.file("downloads");
    AppUpdates scheduler(controller.get(), services.get(), options);
    auto label = [&](const char *name) {
        QCoreApplication::processEvents();
        auto *l = root.findChild<QLabel *>(name);
        return l && l->isVisibleTo(&root) ? l->text() : QString();
    };
    // A deferred deletion would normally wait for the event loop. Sending it now removes the old
    // dialog at once, so the next findChild cannot return it or its labels.
    auto closeDialog = [&] {
        if (auto *dialog = root.findChild<UpdateDialog *>()) dialog->finish();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };

    // The peer is verified: before the build's certificate is trusted the check fails.
    await(scheduler.manual());
    EXPECT_EQ(scheduler.updates()->phase(), UpdatePhase::error);
    closeDialog();

    // The result is the number of certificates newly added: 1 for the first call, 0 for one
    // already trusted and 0 for bytes that contain none.
    EXPECT_EQ(trustServerCertificates(firstCert), 1);
    EXPECT_EQ(trustServerCertificates(firstCert), 0) << "trusted once";
    EXPECT_EQ(trustServerCertificates("not a certificate"), 0);
    // The scheduler and its transport were built before the certificate was trusted, so this check
    // also shows that the new trust reaches a transport already in use.
    await(scheduler.manual());
    EXPECT_EQ(scheduler.updates()->phase(), UpdatePhase::current)
        << scheduler.updates()->error().value_or(QString()).toStdString();
    EXPECT_EQ(label("update-current"), "У вас актуальная версия ПЕВРА.");
    // The error of the first check must not linger beside the good result.
    EXPECT_EQ(label("update-error"), QString());
    if (const QByteArray shots = qgetenv("PEVRA_SHOTS_DIR"); !shots.isEmpty()) {
        spin(std::chrono::milliseconds(50));
        root.grab().save(QString::fromUtf8(shots) + "/run-update-current.png");
    }
    // root outlives the local scheduler, so the dialog is removed before the scheduler goes out of
    // scope.
    closeDialog();
}

} // namespace
} // namespace pevra::test
