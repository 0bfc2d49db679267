// The sticker service and sticker messages against the real server: packs installed and removed
// in one session reach the other, an own pack made of uploads is sent to another account and
// drawn there, preferences follow across sessions, and recent emoji stay with their account.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/stickers/pevra_stickers.h"
#include "core/stickers/sticker_location.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/stickers/sticker_art.h"
#include "ui/stickers/sticker_message.h"

#include <QImage>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;
namespace srv = pevra::server::test;

const QString kPassword = QStringLiteral("correct-horse-1");

// One device with its own storage. The store, session and account state live as long as the
// device, while the API and controller are replaced by open(), which is how a restart is played.
// The store is declared first because the two objects after it are built on a reference to it and
// must be destroyed before it.
struct Side {
    std::shared_ptr<MemoryProtectedStore> store = std::make_shared<MemoryProtectedStore>();
    std::unique_ptr<SecureSession> session = std::make_unique<SecureSession>(*store);
    std::unique_ptr<SecureAccountState> accounts = std::make_unique<SecureAccountState>(*store);
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;

    // May be called again on a device that is already open: the old controller and API go first,
    // and the new ones start from the session and account state that stayed.
    void open(const QString &base) {
        close();
        api = std::make_unique<PevraApi>(session.get(), base);
        ControllerServices services;
        services.stickers = stickersFactory();
        controller = std::make_unique<PevraController>(api.get(), accounts.get(), std::move(services));
    }
    // The order matters: the controller holds a raw pointer to the API, so it is disposed, settled
    // and destroyed while the API still exists. A second call finds both pointers empty and does
    // nothing.
    void close() {
        if (controller)
            disposeAndSettle(*controller);
        controller.reset();
        api.reset();
    }
    ~Side() { close(); }
    // Needs an open device, since the service is looked up through the current controller. A
    // pointer taken before open() or close() must not be used afterwards.
    [[nodiscard]] PevraStickers *stickers() const { return stickersOf(controller.get()); }
    // Searches the current list on each call, so a wait loop that calls it sees updates as they
    // arrive. An unknown id gives nullopt, so tests assert the result once before they dereference
    // it.
    [[nodiscard]] std::optional<QJsonObject> pack(const QString &id) const {
        for (const QJsonObject &p : stickers()->packs()) {
            if (p.value("id").toString() == id)
                return p;
        }
        return std::nullopt;
    }
};

class StickersServerTest : public testing::Test {
protected:
    // Both accounts exist before a test starts, but no controller is signed in yet. The id of
    // boris is kept because starting a chat with him needs it, and the server hands it out at
    // sign-up.
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        port = server->port();
        srv::Client a(port);
        a.signUp("anna", "Anna", kPassword.toStdString());
        srv::Client b(port);
        borisId = QString::fromStdString(b.signUp("boris", "Boris", kPassword.toStdString())["id"].get<std::string>());
    }
    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    // Being logged in is not enough: changes from another session need the live connection, and
    // the tests read packs straight away, so the helper waits for both. It returns void because
    // the ASSERT macros can only be used in such functions.
    void signIn(Side &side, const QString &user) {
        side.open(base());
        ASSERT_TRUE(await(side.controller->login(user, kPassword, QString(), true)));
        ASSERT_TRUE(waitUntil([&] {
            return side.controller->connection() == ConnectionState::online && !side.stickers()->packs().isEmpty();
        }));
    }

    // The directory is declared before the server process that works in it, so the process is
    // destroyed first.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    int port = 0;
    QString borisId;
};

TEST_F(StickersServerTest, RemovingAndAddingABuiltInPackReachesTheOtherSession) {
    Side one;
    Side two;
    signIn(one, "anna");
    signIn(two, "anna");
    ASSERT_TRUE(two.pack("pevra-faces"));
    EXPECT_TRUE(two.pack("pevra-faces")->value("installed").toBool());

    // The second argument is the wanted state, so false removes the pack. The pack stays in the
    // list with its installed flag cleared, which is why it can still be looked up below.
    await(one.stickers()->install("pevra-faces", false));
    EXPECT_FALSE(one.pack("pevra-faces")->value("installed").toBool());
    EXPECT_FALSE(one.stickers()->error());
    // The acting session shows the change as soon as its call is done; the other one hears of it
    // later, so it has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return !two.pack("pevra-faces")->value("installed").toBool(); }));

    await(one.stickers()->install("pevra-faces", true));
    ASSERT_TRUE(waitUntil([&] { return two.pack("pevra-faces")->value("installed").toBool(); }));

    // A pack the server does not know is refused; its text becomes the error.
    await(one.stickers()->install("no-such-pack", true));
    // The refusal does not come out of await as an exception; the service catches it and keeps the
    // text for display.
    EXPECT_EQ(one.stickers()->error(), QStringLiteral("Набор не найден"));
}

TEST_F(StickersServerTest, TheEmojiStyleReachesTheOtherSession) {
    Side one;
    Side two;
    signIn(one, "anna");
    signIn(two, "anna");
    await(one.stickers()->setStyle("system"));
    EXPECT_EQ(one.stickers()->emojiStyle(), "system");
    ASSERT_TRUE(waitUntil([&] { return two.stickers()->emojiStyle() == "system"; }));
    // The second preference is changed from the other session, so both directions are covered.
    await(two.stickers()->setAnimation(false));
    ASSERT_TRUE(waitUntil([&] { return !one.stickers()->animation(); }));
    // A new session reads them from the server.
    Side three;
    signIn(three, "anna");
    // signIn waits for the packs, not for the preferences, so these need a wait of their own.
    ASSERT_TRUE(waitUntil([&] { return three.stickers()->emojiStyle() == "system" && !three.stickers()->animation(); }));
}

TEST_F(StickersServerTest, AnOwnPackOfThreePicturesIsSentToAnotherAccountWhoDrawsIt) {
    Side anna;
    Side boris;
    signIn(anna, "anna");
    signIn(boris, "boris");
    QJsonArray items;
    // Hues 0, 100 and 200 give three different pictures. They are 64 by 48, not square, so that
    // the decoded size at the end shows whether the proportions were kept.
    for (int i = 0; i < 3; ++i) {
        QImage image(64, 48, QImage::Format_ARGB32);
        image.fill(QColor::fromHsv(i * 100, 200, 220));
        const QString path = data.file(QStringLiteral("sticker-%1.png").arg(i));
        ASSERT_TRUE(image.save(path));
        // A pack refers to its pictures by upload id, so each file must be uploaded before the
        // pack can be created.
        const QJsonObject upload = await(anna.api->upload(path, "sticker", "image/png"));
        items.append(QJsonObject{{"mediaId", upload.value("id")}, {"title", QStringLiteral("sticker-%1.png").arg(i)}});
    }
    // The pack is created through the plain API, past the sticker service, so the service has to
    // learn of it from the server before the pack shows up in its list.
    await(anna.api->request("/api/stickers", QJsonObject{{"title", "Мои"}, {"kind", "sticker"}, {"items", items}}, "POST"));
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(anna.stickers()->packs().cbegin(), anna.stickers()->packs().cend(),
                           [](const QJsonObject &p) { return p.value("title") == QJsonValue("Мои"); });
    }));
    QJsonObject own;
    for (const QJsonObject &p : anna.stickers()->packs()) {
        if (p.value("title") == QJsonValue("Мои"))
            own = p;
    }
    EXPECT_FALSE(own.value("builtin").toBool());
    const QList<QJsonObject> ownItems = objects(own.value("items"));
    ASSERT_EQ(ownItems.size(), 3);
    // The title of the middle item proves that the server kept the order in which the items were
    // sent.
    EXPECT_EQ(ownItems.at(1).value("title").toString(), "sticker-1.png");

    await(anna.controller->startChat(Person(QJsonObject{{"id", borisId}})));
    ASSERT_TRUE(anna.controller->selected());
    const QString chatId = anna.controller->selected()->id();
    const QString stickerId = ownItems.at(1).value("id").toString();
    // The text is empty: the message consists of the sticker alone, named by its item id and not
    // by the id of the uploaded picture.
    EXPECT_TRUE(await(anna.controller->send(chatId, QString(), std::nullopt,
                                            QJsonObject{{"kind", "sticker"}, {"sticker", stickerId}})));

    ASSERT_TRUE(waitUntil([&] { return boris.controller->messagesFor(chatId).size() == 1; }));
    const Message received = boris.controller->messagesFor(chatId).at(0);
    EXPECT_EQ(received.kind(), "sticker");
    // Boris does not have the pack: the sticker comes as media, drawn from the server's address.
    EXPECT_FALSE(boris.stickers()->item(stickerId));
    const std::optional<QJsonObject> item = stickerMessageItem(boris.controller.get(), received);
    ASSERT_TRUE(item);
    // The size on screen is a square of 180 whatever the picture's proportions; the decoded image
    // below keeps its own.
    EXPECT_EQ(stickerMessageSize(boris.controller.get(), received), QSizeF(180, 180));
    const QString location = stickerLocation(*boris.api, *item, true);
    EXPECT_TRUE(location.startsWith(base() + "/api/media/"));
    StickerImages *images = StickerImages::of(boris.controller.get());
    StickerImages::Frame frame;
    // The first call starts the load and reports it as loading, so the same frame is asked for
    // until it settles. A failed load also ends the wait, hence the separate check for failure.
    ASSERT_TRUE(waitUntil([&] {
        frame = images->frame(location, stickerDecodeWidth(180), true);
        return !frame.loading;
    }));
    EXPECT_FALSE(frame.failed);
    // The picture is scaled to the decode width for a 180 point box, here 360 pixels, and the
    // height follows: 48 * 360 / 64 = 270.
    EXPECT_EQ(frame.image.width(), 360);
    EXPECT_EQ(frame.image.height(), 270);
}

TEST_F(StickersServerTest, RecentEmojiSurviveARestartForTheSameAccountOnly) {
    auto device = std::make_unique<Side>();
    signIn(*device, "anna");
    await(device->stickers()->rememberEmoji("🔥"));
    await(device->stickers()->rememberEmoji("🐱"));
    // The newest comes first, so the cat, remembered last, stands before the fire.
    EXPECT_EQ(device->stickers()->recentEmoji(), (QStringList{"🐱", "🔥"}));

    // The same device, the application started again.
    device->open(base());
    // No login here: the account is restored from the session that the first login left in the
    // device's store.
    await(device->controller->initialize());
    ASSERT_TRUE(device->controller->me());
    ASSERT_TRUE(waitUntil([&] { return device->stickers()->recentEmoji() == QStringList{"🐱", "🔥"}; }));

    // Another account on the same device starts with none.
    await(device->controller->logout());
    // The list must be empty right after logout, before anyone else signs in.
    EXPECT_TRUE(device->stickers()->recentEmoji().isEmpty());
    ASSERT_TRUE(await(device->controller->login("boris", kPassword, QString(), true)));
    // Something that must not happen cannot be waited for, so a late load is given 300 ms to show
    // up before the list is checked again.
    spin(300ms);
    EXPECT_TRUE(device->stickers()->recentEmoji().isEmpty());
}

} // namespace
} // namespace pevra::test
