#include "core/updates/installer_starter.h"
#include "core/updates/pevra_updates.h"
#include "core/updates/release_verifier.h"
#include "core/updates/update_error.h"

#include "update_test_server.h"
#include "release_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pevra {
namespace {

using namespace pevra::test;
using namespace std::chrono_literals;
using Response = UpdateTestServer::Response;

const QByteArray kFeedPath = "/releases/native/stable.json";
const QByteArray kInstallerPath = "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe";
const QString kInstallerName = QStringLiteral("PEVRA-0.4.2-9-Windows-Setup.exe");

std::string text(const std::optional<QString> &s) { return s ? s->toStdString() : std::string("<none>"); }

class FakePreferences : public UpdatePreferences {
public:
    QHash<QString, qint64> values;
    bool failWrites = false;
    std::optional<qint64> read(const QString &key) override {
        if (!values.contains(key)) return std::nullopt;
        return values.value(key);
    }
    void write(const QString &key, qint64 value) override {
        if (failWrites) throw std::runtime_error("preferences: write failed");
        values.insert(key, value);
    }
};

class FakeStarter : public InstallerStarter {
public:
    QStringList started;
    void start(const QString &absolutePath) override { started << absolutePath; }
};

QByteArray installerBody(qsizetype size) {
    QByteArray body(size, Qt::Uninitialized);
    QRandomGenerator rng(7);
    for (auto &c : body) c = char(rng.generate() & 0xff);
    return body;
}

class UpdateFlows : public testing::Test {
protected:
    UpdateFlows() {
        server.route(kFeedPath, Response::ok(signedManifest(manifest())));
        server.route(kInstallerPath, Response::ok(installer));
        makeEngine();
    }

    QJsonObject manifest() const { return validManifest(server.origin(), now, installer); }

    UpdateTransportOptions options() const {
        UpdateTransportOptions o;
        o.tls = server.clientTls();
        return o;
    }

    void makeEngine(UpdateTransportOptions o = {}, bool defaults = true) {
        if (defaults) o = options();
        transport = std::make_shared<UpdateTransport>(QUrl(server.origin() + kFeedPath), o);
        engine = std::make_unique<PevraUpdates>(preferences, transport, rulesFor(server.origin()),
                                                [this] { return now; });
        QObject::connect(engine.get(), &PevraUpdates::changed, [this] { phases << engine->phase(); });
    }

    bool check(bool manual = false) { return await(engine->check(manual)); }
    void download() { await(engine->download(folder)); }
    QString target() const { return folder + QLatin1Char('/') + kInstallerName; }
    bool partLeft() const { return QFileInfo::exists(target() + ".part"); }
    void advance(std::chrono::seconds by) { now = now.addSecs(by.count()); }

    UpdateTestServer server;
    QByteArray installer = installerBody(600 * 1024 + 3);
    QDateTime now = QDateTime::currentDateTimeUtc();
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::shared_ptr<UpdateTransport> transport;
    std::unique_ptr<PevraUpdates> engine;
    QList<UpdatePhase> phases;
    TempDir scratch;
    // Not there yet: the download creates it.
    QString folder = scratch.file(QStringLiteral("pevra-updates"));
};

// --- the transport's response rules ---------------------------------------------------------

TEST_F(UpdateFlows, FeedResponsesThatAreRefused) {
    struct Row {
        const char *name;
        UpdateTestServer::Response response;
        const char *text;
    } rows[] = {
        {"notFound", Response::withStatus(404, "nothing"), "Обновления ещё не опубликованы. Повторите позже."},
        {"unavailable", Response::withStatus(503, "busy"), "Сервер обновлений недоступен (503). Повторите позже."},
        {"redirect", Response::withStatus(302).header("Location", "/elsewhere.json"), "Сервер обновлений недоступен (302). Повторите позже."},
        {"noContent", Response::withStatus(204), "Сервер обновлений недоступен (204). Повторите позже."},
        {"gzip", Response::ok(signedManifest(manifest())).header("Content-Encoding", "gzip"), "Неожиданный формат загрузки"},
        {"declaredOver64KiB", Response::ok("{}").declaring(65537), "Описание обновления слишком большое"},
        {"streamedOver64KiB", Response::ok(QByteArray(65537, ' ')).streaming(), "Описание обновления слишком большое"},
    };
    server.route("/elsewhere.json", Response::ok(signedManifest(manifest())));
    for (const auto &row : rows) {
        server.route(kFeedPath, row.response);
        try {
            (void)await(transport->manifest());
            ADD_FAILURE() << row.name << " accepted";
        } catch (const UpdateError &e) {
            EXPECT_EQ(e.message().toStdString(), row.text) << row.name;
        }
    }
    EXPECT_EQ(server.hits("/elsewhere.json"), 0);
}

TEST_F(UpdateFlows, FeedBodiesThatAreTaken) {
    struct Row {
        const char *name;
        UpdateTestServer::Response response;
    } rows[] = {
        {"identityEncoding", Response::ok("{\"a\":1}").header("Content-Encoding", "identity")},
        {"streamedExactly64KiB", Response::ok(QByteArray(65536, ' ')).streaming().inChunks(1000)},
        {"declaredExactly64KiB", Response::ok(QByteArray(65536, ' '))},
    };
    for (const auto &row : rows) {
        server.route(kFeedPath, row.response);
        EXPECT_EQ(await(transport->manifest()), row.response.body) << row.name;
    }
}

TEST_F(UpdateFlows, AsksForThePlainBodyWithoutCaches) {
    (void)await(transport->manifest());
    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("user-agent"), "PEVRA-Native/0.4.1 updater");
    EXPECT_EQ(request.header("accept-encoding"), "identity");
    EXPECT_EQ(request.header("cache-control"), "no-cache");
    EXPECT_FALSE(request.hasHeader("cookie"));
}

TEST_F(UpdateFlows, RefusesAFeedOffTlsOrWithUserInfoWithoutConnecting) {
    for (const QString &feed : {QStringLiteral("http://127.0.0.1:%1/releases/native/stable.json"),
                                QStringLiteral("https://me@127.0.0.1:%1/releases/native/stable.json")}) {
        UpdateTransport insecure(QUrl(feed.arg(QUrl(server.origin()).port())), options());
        try {
            (void)await(insecure.manifest());
            ADD_FAILURE() << "fetched " << feed.toStdString();
        } catch (const UpdateError &e) {
            EXPECT_EQ(e.message().toStdString(), "Небезопасное подключение к обновлениям");
        }
    }
    EXPECT_EQ(server.totalHits(), 0);
}

TEST_F(UpdateFlows, AnUntrustedCertificateFailsTheCheck) {
    UpdateTransportOptions o;
    o.tls = trusting(HttpTestServer::makeCertificate().first); // some other certificate
    makeEngine(o, false);
    EXPECT_THROW((void)await(transport->manifest()), UpdateTransferError);
    EXPECT_FALSE(check(true));
    EXPECT_EQ(engine->phase(), UpdatePhase::error);
    EXPECT_EQ(text(engine->error()), "Не удалось проверить обновления. Повторите позже.");
    EXPECT_EQ(server.totalHits(), 0);
}

TEST_F(UpdateFlows, ASilentServerTimesOut) {
    QTcpServer silent; // accepts and never speaks TLS
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    UpdateTransportOptions o = options();
    o.timeouts.connect = 300ms;
    UpdateTransport transport(QUrl(QStringLiteral("https://127.0.0.1:%1/releases/native/stable.json").arg(silent.serverPort())), o);
    EXPECT_THROW((void)await(transport.manifest()), UpdateTransferError);
}

// --- checks -----------------------------------------------------------------------------------

TEST_F(UpdateFlows, ACheckFindsTheReleaseAndRemembersItsRevision) {
    EXPECT_TRUE(check());
    EXPECT_EQ(engine->phase(), UpdatePhase::available);
    ASSERT_TRUE(engine->release());
    EXPECT_EQ(engine->release()->build, 9);
    EXPECT_EQ(engine->currentVersion(), QStringLiteral("0.4.1"));
    EXPECT_EQ(preferences->values.value("pevra.updates.revision"), 5);
    EXPECT_EQ(engine->lastCheck(), now);
    EXPECT_EQ(phases, (QList<UpdatePhase>{UpdatePhase::checking, UpdatePhase::available}));
}

TEST_F(UpdateFlows, NothingNewerLeavesTheRevisionAlone) {
    QJsonObject m = manifest();
    setArtifact(m, "build", 8);
    server.route(kFeedPath, Response::ok(signedManifest(m)));
    EXPECT_FALSE(check(true));
    EXPECT_EQ(engine->phase(), UpdatePhase::current);
    EXPECT_FALSE(engine->release());
    EXPECT_FALSE(preferences->values.contains("pevra.updates.revision"));
}

TEST_F(UpdateFlows, AnOutdatedRevisionIsAnError) {
    preferences->values.insert("pevra.updates.revision", 6);
    EXPECT_FALSE(check());
    EXPECT_EQ(engine->phase(), UpdatePhase::error);
    EXPECT_EQ(text(engine->error()), "Сервер вернул устаревшее описание обновления");
    EXPECT_EQ(preferences->values.value("pevra.updates.revision"), 6);
}

TEST_F(UpdateFlows, FailuresInTheCheckShowTheirText) {
    struct Row {
        const char *name;
        UpdateTestServer::Response feed;
        bool failWrites;
        const char *text;
    } rows[] = {
        {"unsigned", Response::ok("{\"algorithm\":\"none\"}"), false, "Обновление подписано неизвестным ключом"},
        {"notPublished", Response::withStatus(404), false, "Обновления ещё не опубликованы. Повторите позже."},
        {"droppedConnection", Response::ok(QByteArray(4000, ' ')).inChunks(100).droppingAfter(1000), false,
         "Не удалось проверить обновления. Повторите позже."},
        {"preferencesFail", Response::ok(signedManifest(manifest())), true, "Не удалось проверить обновления. Повторите позже."},
    };
    for (const auto &row : rows) {
        server.route(kFeedPath, row.feed);
        preferences->failWrites = row.failWrites;
        EXPECT_FALSE(check(true)) << row.name;
        EXPECT_EQ(engine->phase(), UpdatePhase::error) << row.name;
        EXPECT_EQ(text(engine->error()), row.text) << row.name;
        EXPECT_FALSE(engine->checking()) << row.name;
    }
}

TEST_F(UpdateFlows, AutomaticChecksRunAtMostEverySixHours) {
    EXPECT_TRUE(check());
    advance(10min);
    EXPECT_FALSE(check());
    EXPECT_EQ(server.hits(kFeedPath), 1);
    EXPECT_EQ(engine->phase(), UpdatePhase::available);

    EXPECT_TRUE(check(true)); // a manual check ignores the rule
    EXPECT_EQ(server.hits(kFeedPath), 2);

    advance(6h - 1s);
    EXPECT_FALSE(check());
    EXPECT_EQ(server.hits(kFeedPath), 2);
    advance(1s);
    EXPECT_TRUE(check());
    EXPECT_EQ(server.hits(kFeedPath), 3);
}

TEST_F(UpdateFlows, AfterAFailureTheNextAutomaticCheckWaitsAnHour) {
    server.route(kFeedPath, Response::withStatus(503));
    EXPECT_FALSE(check());
    EXPECT_EQ(engine->phase(), UpdatePhase::error);
    server.route(kFeedPath, Response::ok(signedManifest(manifest())));
    advance(59min);
    EXPECT_FALSE(check());
    EXPECT_EQ(server.hits(kFeedPath), 1);
    EXPECT_EQ(engine->phase(), UpdatePhase::error);
    advance(1min);
    EXPECT_TRUE(check());
    EXPECT_EQ(server.hits(kFeedPath), 2);
    EXPECT_FALSE(engine->error());
}

TEST_F(UpdateFlows, LaterHoldsTheOfferOfThatBuildForADay) {
    ASSERT_TRUE(check());
    await(engine->later());
    EXPECT_EQ(preferences->values.value("pevra.updates.later.9"), now.addSecs(86400).toMSecsSinceEpoch());

    advance(6h);
    EXPECT_FALSE(check()); // found, but not offered
    EXPECT_EQ(engine->phase(), UpdatePhase::available);
    EXPECT_TRUE(engine->release());
    EXPECT_TRUE(check(true));

    advance(18h);
    EXPECT_TRUE(check());
}

TEST_F(UpdateFlows, ChecksAreSingleFlight) {
    auto first = engine->check(true);
    EXPECT_TRUE(engine->checking());
    EXPECT_FALSE(check(true));
    EXPECT_TRUE(await(std::move(first)));
    EXPECT_EQ(server.hits(kFeedPath), 1);
}

TEST_F(UpdateFlows, ADisposedEngineDropsTheLateResult) {
    auto running = engine->check(true);
    phases.clear();
    engine->dispose();
    EXPECT_FALSE(await(std::move(running)));
    EXPECT_TRUE(phases.isEmpty());
    EXPECT_FALSE(engine->release());
    EXPECT_FALSE(engine->checking());
    EXPECT_FALSE(check(true));
}

TEST_F(UpdateFlows, ADestroyedEngineIsNotTouchedByItsCheck) {
    auto running = engine->check(true);
    engine.reset();
    EXPECT_FALSE(await(std::move(running)));
}

// --- downloads --------------------------------------------------------------------------------

TEST_F(UpdateFlows, ADownloadEndsWithTheVerifiedInstaller) {
    ASSERT_TRUE(check());
    phases.clear();
    QList<double> progress;
    QObject::connect(engine.get(), &PevraUpdates::changed, [&] { progress << engine->progress(); });
    download();

    EXPECT_EQ(engine->phase(), UpdatePhase::ready);
    EXPECT_FALSE(engine->error());
    ASSERT_TRUE(engine->file());
    EXPECT_EQ(*engine->file(), QFileInfo(target()).absoluteFilePath());
    QFile file(target());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);
    EXPECT_FALSE(partLeft());
    EXPECT_EQ(phases.first(), UpdatePhase::downloading);
    EXPECT_EQ(phases.last(), UpdatePhase::ready);
    EXPECT_GT(progress.size(), 2);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);

    // Private to this user, and startable.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(target()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(UpdateFlows, AVerifiedInstallerInTheFolderIsReusedWithoutNetwork) {
    ASSERT_TRUE(check());
    download();
    ASSERT_EQ(engine->phase(), UpdatePhase::ready);
    server.route(kInstallerPath, Response::withStatus(503));

    makeEngine(); // a later run
    ASSERT_TRUE(check(true));
    const int before = server.hits(kInstallerPath);
    download();
    EXPECT_EQ(engine->phase(), UpdatePhase::ready);
    EXPECT_EQ(server.hits(kInstallerPath), before);
}

TEST_F(UpdateFlows, AWrongFileInTheFolderIsReplaced) {
    ASSERT_TRUE(check());
    ensurePrivateDirectory(folder);
    QFile stale(target());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write(installer.left(installer.size() - 1) + 'x');
    stale.close();
    download();
    EXPECT_EQ(engine->phase(), UpdatePhase::ready);
    EXPECT_EQ(server.hits(kInstallerPath), 1);
    QFile file(target());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);
}

TEST_F(UpdateFlows, DownloadsThatFailLeaveNoPartFile) {
    QByteArray flipped = installer;
    flipped[1000] = char(flipped[1000] ^ 0x20);
    struct Row {
        const char *name;
        UpdateTestServer::Response response;
        const char *text;
    } rows[] = {
        {"oneByteMoreThanSigned", Response::ok(installer + 'x').streaming(), "Сервер прислал лишние данные"},
        {"declaredLengthDiffers", Response::ok(installer + 'x'), "Размер обновления не совпал с подписанным описанием"},
        {"oneByteShort", Response::ok(installer.left(installer.size() - 1)).streaming(), "Файл обновления скачан не полностью"},
        {"oneByteChanged", Response::ok(flipped), "Контрольная сумма не совпала. Установка отменена."},
        {"connectionDropped", Response::ok(installer).droppingAfter(200 * 1024),
         "Загрузка прервалась. Проверьте интернет и повторите."},
        {"gzip", Response::ok(installer).header("Content-Encoding", "gzip"), "Неожиданный формат загрузки"},
        {"notFound", Response::withStatus(404), "Обновления ещё не опубликованы. Повторите позже."},
        {"redirect", Response::withStatus(302).header("Location", "/x.exe"), "Сервер обновлений недоступен (302). Повторите позже."},
    };
    ASSERT_TRUE(check());
    for (const auto &row : rows) {
        server.route(kInstallerPath, row.response);
        download();
        EXPECT_EQ(engine->phase(), UpdatePhase::available) << row.name;
        EXPECT_EQ(text(engine->error()), row.text) << row.name;
        EXPECT_FALSE(engine->file()) << row.name;
        EXPECT_FALSE(partLeft()) << row.name;
        EXPECT_FALSE(QFileInfo::exists(target())) << row.name;
        EXPECT_FALSE(engine->downloading()) << row.name;
    }
}

TEST_F(UpdateFlows, AStalledTransferTimesOut) {
    UpdateTransportOptions o = options();
    o.timeouts.downloadChunk = 300ms;
    makeEngine(o, false);
    server.route(kInstallerPath, Response::ok(installer).stallingAfter(100 * 1024));
    ASSERT_TRUE(check());
    download();
    EXPECT_EQ(engine->phase(), UpdatePhase::available);
    EXPECT_EQ(text(engine->error()), "Загрузка прервалась. Проверьте интернет и повторите.");
    EXPECT_FALSE(partLeft());
}

TEST_F(UpdateFlows, AWriteFailureGivesTheDiskText) {
    ASSERT_TRUE(check());
    ensurePrivateDirectory(folder);
    // The part file is a device on which every write fails with "no space left".
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), target() + ".part"));
    download();
    EXPECT_EQ(engine->phase(), UpdatePhase::available);
    EXPECT_EQ(text(engine->error()), "Не удалось сохранить обновление. Проверьте свободное место.");
    EXPECT_FALSE(QFileInfo(target() + ".part").isSymLink());
}

TEST_F(UpdateFlows, AReadOnlyFolderGivesTheDiskText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_TRUE(check());
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0500), 0);
    download();
    EXPECT_EQ(text(engine->error()), "Не удалось сохранить обновление. Проверьте свободное место.");
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

TEST_F(UpdateFlows, AFolderThatCannotBePrivateStopsTheDownloadBeforeTheNetwork) {
    ASSERT_TRUE(check());
    ASSERT_TRUE(QDir().mkpath(scratch.file("elsewhere")));
    ASSERT_TRUE(QFile::link(scratch.file("elsewhere"), folder)); // a planted link
    download();
    EXPECT_EQ(engine->phase(), UpdatePhase::available);
    EXPECT_EQ(text(engine->error()), "Не удалось скачать обновление");
    EXPECT_EQ(server.hits(kInstallerPath), 0);
    EXPECT_FALSE(QFileInfo::exists(scratch.file("elsewhere/") + kInstallerName));
}

TEST_F(UpdateFlows, CancellingMidTransferReturnsToTheOffer) {
    server.route(kInstallerPath, Response::ok(installer).stallingAfter(200 * 1024));
    ASSERT_TRUE(check());
    auto running = engine->download(folder);
    ASSERT_TRUE(waitUntil([&] { return engine->progress() > 0.3; }));
    EXPECT_EQ(engine->phase(), UpdatePhase::downloading);
    engine->cancelDownload();
    await(std::move(running));
    EXPECT_EQ(engine->phase(), UpdatePhase::available);
    EXPECT_FALSE(engine->error());
    EXPECT_FALSE(engine->file());
    EXPECT_FALSE(partLeft());
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(UpdateFlows, DisposingCancelsTheDownloadQuietly) {
    server.route(kInstallerPath, Response::ok(installer).stallingAfter(200 * 1024));
    ASSERT_TRUE(check());
    auto running = engine->download(folder);
    ASSERT_TRUE(waitUntil([&] { return engine->progress() > 0.3; }));
    phases.clear();
    engine->dispose();
    await(std::move(running));
    EXPECT_TRUE(phases.isEmpty());
    EXPECT_EQ(engine->phase(), UpdatePhase::downloading); // frozen as it was
    EXPECT_FALSE(partLeft());
}

TEST_F(UpdateFlows, DownloadAndCheckExcludeEachOther) {
    download(); // no release known yet
    EXPECT_EQ(engine->phase(), UpdatePhase::idle);
    EXPECT_EQ(server.hits(kInstallerPath), 0);

    ASSERT_TRUE(check());
    server.route(kInstallerPath, Response::ok(installer).stallingAfter(200 * 1024));
    auto running = engine->download(folder);
    EXPECT_FALSE(check(true)); // refused while downloading
    await(engine->download(folder)); // single flight
    EXPECT_EQ(server.hits(kFeedPath), 1);
    ASSERT_TRUE(waitUntil([&] { return server.hits(kInstallerPath) == 1; }));
    engine->cancelDownload();
    await(std::move(running));
    EXPECT_EQ(server.hits(kInstallerPath), 1);

    auto checking = engine->check(true);
    await(engine->download(folder)); // refused while checking
    EXPECT_EQ(server.hits(kInstallerPath), 1);
    EXPECT_TRUE(await(std::move(checking)));
}

TEST_F(UpdateFlows, ACheckFromReadyForgetsTheFile) {
    ASSERT_TRUE(check());
    download();
    ASSERT_TRUE(engine->file());
    EXPECT_TRUE(check(true));
    EXPECT_FALSE(engine->file());
    EXPECT_EQ(engine->phase(), UpdatePhase::available);
}

// --- the download folder ----------------------------------------------------------------------

TEST(PrivateDirectory, IsCreatedPrivateAndRefusedWhenNotOurs) {
    TempDir scratch;
    const QByteArray base = QFile::encodeName(scratch.path());
    auto mode = [](const QString &path) {
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        return info.st_mode & 07777;
    };

    const QString fresh = scratch.file("a/b/pevra-updates");
    ensurePrivateDirectory(fresh);
    EXPECT_EQ(mode(fresh), 0700u);

    const QString open = scratch.file("open");
    ASSERT_EQ(::mkdir(QFile::encodeName(open).constData(), 0777), 0);
    ::chmod(QFile::encodeName(open).constData(), 0777);
    ensurePrivateDirectory(open);
    EXPECT_EQ(mode(open), 0700u);

    const QString link = scratch.file("link");
    ASSERT_TRUE(QFile::link(fresh, link));
    EXPECT_THROW(ensurePrivateDirectory(link), UpdateFileError);

    const QString plain = scratch.file("plain");
    QFile(plain).open(QIODevice::WriteOnly);
    EXPECT_THROW(ensurePrivateDirectory(plain), UpdateFileError);

    if (::geteuid() == 0) { // only root can hand a folder to someone else
        const QString foreign = scratch.file("foreign");
        ASSERT_EQ(::mkdir(QFile::encodeName(foreign).constData(), 0700), 0);
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        EXPECT_THROW(ensurePrivateDirectory(foreign), UpdateFileError);
    }
}

// --- starting the installer -------------------------------------------------------------------

class StartInstaller : public testing::Test {
protected:
    QString write(const QString &name, const QByteArray &content) {
        const QString path = scratch.file(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
    NativeRelease releaseFor(const QByteArray &content) {
        NativeRelease r;
        r.bytes = content.size();
        r.sha256 = sha256Hex(content);
        return r;
    }
    TempDir scratch;
};

TEST_F(StartInstaller, ChecksTheFileAgainRightBeforeStarting) {
    const QByteArray body = "installer";
    const QString path = write("setup.exe", body);
    auto starter = std::make_shared<FakeStarter>();

    const NativeRelease release = releaseFor(body);
    write("setup.exe", "installeR"); // swapped after the download was verified
    EXPECT_THROW(await(startVerifiedInstaller(path, release, starter)), UpdateError);
    EXPECT_TRUE(starter->started.isEmpty());

    write("setup.exe", body);
    const QString before = QDir::currentPath();
    QDir::setCurrent(scratch.path());
    await(startVerifiedInstaller(QStringLiteral("setup.exe"), release, starter));
    QDir::setCurrent(before);
    EXPECT_EQ(starter->started, QStringList{QFileInfo(path).absoluteFilePath()});
}

TEST_F(StartInstaller, StartsTheProgramWithoutShellOrArguments) {
    // A name a shell would split and run twice; started directly it is one program.
    const QString marker = scratch.file("started");
    const QString path = write("PEVRA setup;touch injected.exe",
                               "#!/bin/sh\necho \"$#\" > \"" + QFile::encodeName(marker) + "\"\n");
    ProcessInstallerStarter starter;
    starter.start(path);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(marker).size() > 0; }));
    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().trimmed(), "0");
    EXPECT_FALSE(QFileInfo::exists(scratch.file("injected.exe")));
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath("injected.exe")));

    EXPECT_THROW(starter.start(QStringLiteral("setup.exe")), InstallerStartError);
    EXPECT_THROW(starter.start(scratch.file("missing.exe")), InstallerStartError);
}

// --- small parts ------------------------------------------------------------------------------

TEST(UpdateCancellationTest, CallsEachListenerOnceInOrder) {
    UpdateCancellation cancellation;
    QStringList calls;
    cancellation.listen([&] { calls << "a"; });
    const int b = cancellation.listen([&] { calls << "b"; });
    cancellation.listen([&] { calls << "c"; });
    cancellation.remove(b);
    cancellation.cancel();
    cancellation.cancel();
    EXPECT_EQ(calls, (QStringList{"a", "c"}));
    EXPECT_TRUE(cancellation.cancelled());
    cancellation.listen([&] { calls << "late"; });
    EXPECT_EQ(calls.last(), "late");
}

TEST(SettingsUpdatePreferencesTest, KeepsIntegers) {
    TempDir scratch;
    const QString file = scratch.file("prefs.ini");
    {
        SettingsUpdatePreferences prefs(std::make_unique<QSettings>(file, QSettings::IniFormat));
        EXPECT_FALSE(prefs.read("pevra.updates.revision"));
        prefs.write("pevra.updates.revision", 9007199254740991LL);
        prefs.write("pevra.updates.later.9", 1780000000000LL);
    }
    QSettings raw(file, QSettings::IniFormat);
    raw.setValue("pevra.updates.later.10", "soon");
    raw.sync();
    SettingsUpdatePreferences prefs(std::make_unique<QSettings>(file, QSettings::IniFormat));
    EXPECT_EQ(prefs.read("pevra.updates.revision"), 9007199254740991LL);
    EXPECT_EQ(prefs.read("pevra.updates.later.9"), 1780000000000LL);
    EXPECT_FALSE(prefs.read("pevra.updates.later.10"));
}

} // namespace
} // namespace pevra
