/*
 * Runs uploads, downloads and media addresses of the API client against a scripted HTTP server and
 * compares what the caller gets with what reached the wire. A test puts its files in a temporary
 * directory, sets its routes, builds the client and awaits the returned task, so routes have to
 * stand before the request goes out. The server's request log then shows what was sent, or that
 * nothing was. In the upload errors a status of 0 marks a failure the client decided on itself,
 * and other values are the HTTP status. The last test needs no server and checks the id generator.
 */
#include "api_test_support.h"

#include "core/api/client_id.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace pevra::test {
namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Returns the path of a file of exactly the given size; the QFile closes it on return. The checks
// are EXPECTs because an ASSERT cannot be used in a function that returns a value, so after a
// failure the caller still goes on with the path.
QString makeFile(const TempDir &dir, const QString &name, qint64 size) {
    const QString path = dir.file(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // Sparse: the size checks do not need the bytes.
    EXPECT_TRUE(file.resize(size));
    return path;
}

class MediaFixture : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // Uploads here go up to 10 MiB and the tests compare only bodySize, which counts the bytes
        // beyond this limit too: the 3 MiB + 17 upload below is reported in full.
        server.setKeepBodyLimit(1024);
        server.route("POST", "/api/uploads", [](const HttpRequest &r, std::shared_ptr<HttpExchange> ex) {
            // Echoes the received byte count so that a test can compare both ends. JSON numbers
            // are doubles, which hold sizes of this order exactly.
            ex->respondJson(200, QJsonObject{{"id", "m1"}, {"size", double(r.bodySize)}});
        });
    }
    TempDir dir;
};

struct SizeCase {
    const char *kind;
    qint64 size;
    const char *refusal; // nullptr: accepted
};

class UploadSizeTable : public MediaFixture, public testing::WithParamInterface<SizeCase> {};

// A refusal has to come before any traffic: status 0, the limit in the message and an empty
// request log. An accepted file has to arrive with its full byte count.
TEST_P(UploadSizeTable, AppliesTheLimitOfTheKind) {
    const SizeCase &c = GetParam();
    const QString path = makeFile(dir, "file.bin", c.size);
    ApiTimeouts t = fastTimeouts();
    // Leaves room for megabytes on a slow machine, so the size rule decides the result and not a
    // timeout.
    t.uploadSend = t.uploadHead = 20s;
    auto api = makeApi(t);
    auto task = api->upload(path, c.kind, "application/octet-stream");
    if (c.refusal) {
        auto error = apiFailure(std::move(task));
        ASSERT_TRUE(error) << c.kind << " " << c.size;
        EXPECT_EQ(error->status(), 0);
        EXPECT_EQ(error->message(), QString::fromUtf8(c.refusal));
        EXPECT_TRUE(server.requests().isEmpty());
    } else {
        const QJsonObject result = await(std::move(task));
        EXPECT_EQ(qint64(result.value("size").toDouble()), c.size);
    }
}

// The limit itself is still accepted: a voice file of 10485760 bytes passes and one of 10485761 is
// refused. An empty file is refused with the same text as one that is too large, so the message
// depends on the kind and not on the reason.
INSTANTIATE_TEST_SUITE_P(Limits, UploadSizeTable,
                         testing::Values(SizeCase{"voice", 10 * kMiB, nullptr},
                                         SizeCase{"voice", 10 * kMiB + 1, "Выберите файл до 10 МБ"},
                                         SizeCase{"avatar", 5 * kMiB, nullptr},
                                         SizeCase{"avatar", 6 * kMiB, "Выберите файл до 5 МБ"},
                                         SizeCase{"voice", 0, "Выберите файл до 10 МБ"},
                                         SizeCase{"avatar", 0, "Выберите файл до 5 МБ"},
                                         SizeCase{"document", 0, "Выберите файл до 100 МБ"},
                                         SizeCase{"story", 100 * kMiB + 1, "Выберите файл до 100 МБ"}));

TEST_F(MediaFixture, StreamsTheFileWithProgressAndTheRightHeaders) {
    // The name mixes Cyrillic, a space, an ampersand and an equals sign, each of which would
    // damage the query if sent raw. It must arrive as UTF-8 percent-escapes, for instance %26 for
    // the ampersand, which would otherwise start a new parameter.
    const QString path = makeFile(dir, "голос & eco=1.ogg", 3 * kMiB + 17);
    auto api = makeApi();
    api->setDeviceId(QStringLiteral("dev"));
    QList<double> progress;
    const QJsonObject result =
        await(api->upload(path, "voice", "audio/ogg", [&](double p) { progress.append(p); }));
    EXPECT_EQ(result.value("id").toString(), "m1");
    ASSERT_FALSE(progress.isEmpty());
    // Progress is a fraction that ends at exactly 1. The loop below also demands strict growth
    // from above 0, so a repeated value or an initial 0 fails the test.
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    for (qsizetype i = 0; i < progress.size(); ++i) {
        EXPECT_GT(progress[i], 0.0);
        if (i > 0) {
            EXPECT_GT(progress[i], progress[i - 1]);
        }
    }
    const HttpRequest &r = server.requests().first();
    EXPECT_EQ(r.query, "kind=voice&name=%D0%B3%D0%BE%D0%BB%D0%BE%D1%81%20%26%20eco%3D1.ogg");
    EXPECT_EQ(r.header("content-type"), "audio/ogg");
    EXPECT_EQ(r.header("content-length"), QByteArray::number(3 * kMiB + 17));
    EXPECT_EQ(r.header("x-pevra-device"), "dev");
    EXPECT_EQ(r.header("x-pevra-client"), "web");
    EXPECT_EQ(r.bodySize, 3 * kMiB + 17);
}

struct UploadFailureCase {
    int status;
    QByteArray body;
    int expectedStatus;
    const char *expectedMessage;
};

class UploadFailureTable : public MediaFixture, public testing::WithParamInterface<UploadFailureCase> {};

TEST_P(UploadFailureTable, MapsTheServersRefusal) {
    const UploadFailureCase &c = GetParam();
    // Takes the place of the fixture's upload route, which would accept the file.
    answer("/api/uploads", c.status, c.body, jsonHeaders(), "POST");
    auto api = makeApi();
    // 100 bytes pass the avatar limit, so the refusal can only come from the server's answer.
    auto error = apiFailure(api->upload(makeFile(dir, "a.png", 100), "avatar", "image/png"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), c.expectedStatus);
    EXPECT_EQ(error->message(), QString::fromUtf8(c.expectedMessage));
}

// Error text from the server is shown as it is. A null error, HTML or an empty body gives the
// general upload message but keeps the HTTP status, and a redirect counts as a failure too. A 200
// whose JSON is a list gives status 0, since the answer came but cannot be used.
INSTANTIATE_TEST_SUITE_P(Refusals, UploadFailureTable,
                         testing::Values(UploadFailureCase{413, R"({"error":"Файл слишком большой"})", 413,
                                                           "Файл слишком большой"},
                                         UploadFailureCase{400, R"({"error":null})", 400, "Файл не загружен"},
                                         UploadFailureCase{502, "<html>oops</html>", 502, "Файл не загружен"},
                                         UploadFailureCase{302, "", 302, "Файл не загружен"},
                                         UploadFailureCase{
                                             200, "[1]", 0,
                                             "Сервер вернул неверный формат данных. Обновите подключение."}));

TEST_F(MediaFixture, TimesOutWaitingForTheUploadAnswer) {
    // Accepts the request and sends no answer, so only the client's own time limit can end the
    // upload.
    server.route("POST", "/api/uploads", [](const HttpRequest &, std::shared_ptr<HttpExchange>) {});
    auto api = makeApi();
    auto error = apiFailure(api->upload(makeFile(dir, "v.ogg", 1000), "voice", "audio/ogg"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(error->message(), "Превышено время загрузки файла");
}

TEST_F(MediaFixture, DownloadsThroughAPartFileAndRenamesIt) {
    QByteArray content;
    // A running alphabet instead of one repeated byte, so that chunks written in the wrong place
    // show up in the comparison.
    for (int i = 0; i < 200000; ++i)
        content += char('a' + i % 26);
    // The slash inside the id has to stay escaped as %2F; unescaped it would split the id into two
    // path segments.
    answer("/api/media/a%20b%2Fc", 200, content, {{"Content-Type", "image/png"}});
    auto api = makeApi();
    const QString target = dir.file("pic.png");
    await(api->download("a b/c", target));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);
    EXPECT_FALSE(QFile::exists(target + ".part"));
    // The finished file must not be readable by the group or by others.
    EXPECT_EQ(QFileInfo(target).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    EXPECT_EQ(server.requests().first().target, "/api/media/a%20b%2Fc");
}

TEST_F(MediaFixture, AFailedDownloadLeavesNoFileBehind) {
    answer("/api/media/missing", 404, R"({"error":"нет"})");
    server.route("GET", "/api/media/cut", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // Promises 100000 bytes, delivers 5000 and closes, so the client can tell the file is cut
        // only by comparing with the announced length.
        ex->sendHead(200, {{"Content-Type", "video/mp4"}}, 100000);
        ex->write(QByteArray(5000, 'v'));
        ex->close();
    });
    std::shared_ptr<HttpExchange> held;
    server.route("GET", "/api/media/stall", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->sendHead(200, {{"Content-Type", "video/mp4"}}, 100000);
        ex->write(QByteArray(5000, 'v'));
        // Holding the exchange keeps the response open after the handler returns, which makes this
        // a stall and not a closed connection.
        held = ex;
    });
    auto api = makeApi();

    const QString fresh = dir.file("fresh.mp4");
    auto error = apiFailure(api->download("missing", fresh));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 404);
    EXPECT_EQ(error->message(), "Файл недоступен");
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_FALSE(QFile::exists(fresh + ".part"));

    for (const char *id : {"cut", "stall"}) {
        EXPECT_ANY_THROW(await(api->download(id, fresh))) << id;
        EXPECT_FALSE(QFile::exists(fresh)) << id;
        EXPECT_FALSE(QFile::exists(fresh + ".part")) << id;
    }

    const QString existing = dir.file("existing.mp4");
    {
        // The inner scope closes the file, so "old" is on disk before the download starts.
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    // A failed download must not touch a file already at the target: the old content stays and the
    // part file goes.
    EXPECT_ANY_THROW(await(api->download("cut", existing)));
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "old");
    EXPECT_FALSE(QFile::exists(existing + ".part"));
}

TEST_F(MediaFixture, MediaAddressesAndHeaders) {
    auto api = makeApi();
    EXPECT_EQ(api->mediaUrl("a b/c"), server.baseUrl() + "/api/media/a%20b%2Fc");
    EXPECT_EQ(api->mediaUrl("m1", true), server.baseUrl() + "/api/media/m1?thumb=1");
    // Percent-encoding leaves dots alone, so these ids would act as path segments and lead away
    // from the media path. The address comes back empty, the download throws, and no request is
    // sent.
    for (const char *id : {".", ".."}) {
        EXPECT_EQ(api->mediaUrl(id), QString()) << id;
        EXPECT_THROW(await(api->download(id, dir.file("x"))), std::invalid_argument) << id;
    }
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(api->mediaHeaders().isEmpty());

    // Two Set-Cookie headers in one answer have to end up in a single cookie header, joined by ";
    // ".
    answer("/api/login", 200, "{}",
           {{"Content-Type", "application/json"}, {"Set-Cookie", "s=1"}, {"Set-Cookie", "t=2"}});
    await(api->request("/api/login"));
    const QList<QPair<QByteArray, QByteArray>> expected{{"cookie", "s=1; t=2"}};
    EXPECT_EQ(api->mediaHeaders(), expected);
    EXPECT_EQ(api->mediaHeaders(QUrl(api->mediaUrl("m1"))), expected);
    EXPECT_TRUE(api->mediaHeaders(QUrl("https://cdn.example/api/media/m1")).isEmpty());
    EXPECT_TRUE(api->mediaHeaders(QUrl(server.baseUrl().replace("127.0.0.1", "localhost") + "/x")).isEmpty());
}

// Sixteen characters from an alphabet of 64 carry up to 96 bits, so even one repeat among 2000 ids
// would point to a poor random source.
TEST(NewClientId, IsSixteenUrlSafeCharacters) {
    static const QRegularExpression shape("^[A-Za-z0-9_-]{16}$");
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = newClientId();
        ASSERT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000);
}

} // namespace
} // namespace pevra::test
