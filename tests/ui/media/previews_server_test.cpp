// The open conversation against the real pevra-server: an uploaded generated PNG is drawn in its
// bubble, a document tap saves the uploaded bytes under the cleaned name, and a voice message
// recorded from the test tone plays, keeps playing when scrolled away and stops with the chat.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/media/media_helpers.h"
#include "core/media/voice_recording.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "fake_audio_player.h"
#include "media_scene.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/conversation/chat_view.h"
#include "ui/conversation/message_list_view.h"
#include "ui/media/voice_playback.h"
#include "voice_recorder/gst_voice_recorder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;
namespace srv = pevra::server::test;

namespace {

// Sign-up and login share this one constant, so the account made through the server's client is
// the one the controller logs in to.
const QString kPassword = QStringLiteral("correct-horse-1");
// The red channels are 160 apart (0x30 and 0xd0), far more than twice the tolerance of near(), so
// no pixel can pass for both halves.
const QColor kLeft(0x30, 0x90, 0x40), kRight(0xd0, 0x40, 0x80);

// Compares channel by channel, which leaves room for scaling and smoothing: at tolerance 12 a
// green of 144 accepts 132 to 156. One channel outside its range is enough to refuse the colour.
bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Two accounts on a server process of the test's own, with anna logged in and her chat with boris
// selected. Each stage needs the one before: the port comes from the running server, the person
// from the sign-up reply, and the chat id from the selection that startChat makes.
class PreviewsServer : public testing::Test {
protected:
    void SetUp() override {
        // Changed before the server, the API and the controller exist, so whatever reads TMPDIR
        // later gets this test's directory. The former value is kept for TearDown.
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
        server_ = std::make_unique<srv::ServerProcess>(data_.path().toStdString());
        srv::Client(server_->port()).signUp("anna", "Anna", kPassword.toStdString());
        const QString boris = QString::fromStdString(
            srv::Client(server_->port()).signUp("boris", "Boris", kPassword.toStdString())["id"].get<std::string>());
        api_ = std::make_unique<PevraApi>(&session_, QStringLiteral("http://127.0.0.1:%1").arg(server_->port()));
        controller_ = std::make_unique<PevraController>(api_.get(), &accounts_);
        ASSERT_TRUE(await(controller_->login("anna", kPassword, QString(), true)));
        await(controller_->startChat(Person(QJsonObject{{"id", boris}})));
        ASSERT_TRUE(controller_->selected());
        chatId_ = controller_->selected()->id();
    }
    void TearDown() override {
        // The window goes first because it owns the chat view, which works on the controller. The
        // controller is still null if SetUp stopped before making it.
        window_.reset();
        if (controller_) controller_->dispose();
        qputenv("TMPDIR", previous_);
    }

    // A media message takes two requests: the upload yields an id, and the message then refers to
    // it through its special part. Entries of extra are laid over that part, so {"duration", 1.0}
    // for a voice message gives kind, mediaId and duration. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    QString uploadAndSend(const QString &file, const QString &kind, const QString &type, QJsonObject extra = {},
                          const QString &caption = {}) {
        const QJsonObject upload = await(api_->upload(file, kind, type));
        const QString id = upload.value("id").toString();
        EXPECT_FALSE(id.isEmpty());
        QJsonObject special{{"kind", kind}, {"mediaId", id}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            special.insert(it.key(), it.value());
        EXPECT_TRUE(await(controller_->send(chatId_, caption, std::nullopt, special)));
        return id;
    }
    // Shows the chat with every outward action replaced by a recorder. The hooks must be complete
    // before the view is built, since they are moved into it.
    void open(QSize size) {
        ChatViewHooks hooks;
        hooks.media.showPhoto = [this](QWidget *, QString id) { photos_ << id; };
        hooks.media.makeAudioPlayer = [this] {
            auto p = std::make_unique<FakeAudioPlayer>();
            // The caller takes ownership of the player; the list keeps a QPointer, which turns
            // null when the player is destroyed and so lets the test see its end.
            players_ << p.get();
            return p;
        };
        hooks.media.chooseSavePath = [this](QWidget *, QString suggested) -> QCoro::Task<std::optional<QString>> {
            suggestions_ << suggested;
            // A copy is handed back, so savePath_ still holds the path when the test opens the
            // saved file.
            std::optional<QString> answer = savePath_;
            co_return answer;
        };
        hooks.media.messageBar = [this](QWidget *, QString text) { bars_ << text; };
        window_ = std::make_unique<QWidget>();
        applyTheme(window_.get(), pevraTheme(true));
        window_->resize(size);
        view_ = new ChatView(controller_.get(), *controller_->selected(), false, std::move(hooks), nullptr, nullptr,
                             window_.get());
        // The window has no layout, so the view is given its size by hand.
        view_->setGeometry(window_->rect());
        window_->show();
    }
    // Messages whose id is not positive are passed over, so a message counts as found once it has
    // a real id. The pointer leads into the list being walked; the test copies the message at once
    // instead of keeping it.
    [[nodiscard]] const Message *find(const QString &kind) const {
        for (const Message &m : controller_->messagesFor(chatId_)) {
            if (m.kind() == kind && m.id() > 0) return &m;
        }
        return nullptr;
    }
    // A message without a media rectangle gives a null one, which the test reads as "not on
    // screen".
    [[nodiscard]] QRectF mediaRect(const Message &m) const {
        return view_->list()->mediaRect(m.key()).value_or(QRectF());
    }
    // Sends press and release straight to the viewport, so the handlers have run when this
    // returns. At the release the left button is the cause but no longer held, hence NoButton in
    // the second set.
    void click(QPointF at) const {
        QWidget *viewport = view_->list()->viewport();
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(viewport, &e);
        }
    }
    // Grabbing renders the viewport, so the test also calls this just to have the list painted
    // before asking where a medium lies.
    QImage frame() const { return view_->list()->viewport()->grab().toImage(); }
    [[nodiscard]] static QStringList tempFiles() {
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // Members are destroyed in reverse order: the controller before the API it uses, both before
    // the server, and the directories last, when the server process no longer needs its data.
    TempDir tmp_, data_;
    QByteArray previous_;
    std::unique_ptr<srv::ServerProcess> server_;
    MemoryProtectedStore store_;
    SecureSession session_{store_};
    SecureAccountState accounts_{store_};
    std::unique_ptr<PevraApi> api_;
    std::unique_ptr<PevraController> controller_;
    QString chatId_;
    std::unique_ptr<QWidget> window_;
    ChatView *view_ = nullptr;
    QStringList photos_, suggestions_, bars_;
    QList<QPointer<FakeAudioPlayer>> players_;
    std::optional<QString> savePath_;
};

} // namespace

TEST_F(PreviewsServer, UploadedPictureDocumentAndVoiceMessageInTheOpenChat) {
    ASSERT_FALSE(HasFatalFailure());
    // These older texts give the list enough height to scroll the media messages, sent after them,
    // out of view.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(await(controller_->send(chatId_, QStringLiteral("Текст %1").arg(i))));
    const QString picture = tmp_.file("photo.png");
    ASSERT_TRUE(twoColours({900, 600}, kLeft, kRight).save(picture, "PNG"));
    uploadAndSend(picture, "image", "image/png", {}, QStringLiteral("Фото"));
    // The colon and the question mark are there to be cleaned: each becomes an underscore in the
    // suggested name, while the space and the Cyrillic letters stay.
    const QString document = tmp_.file("итог: план?.txt");
    const QByteArray documentBytes = QByteArray("план ") + QByteArray(50'000, 'z');
    {
        // The inner scope closes the file, and so flushes it, before the upload reads it.
        QFile f(document);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(documentBytes);
    }
    uploadAndSend(document, "document", "text/plain");
    GstVoiceRecorder recorder(GstVoiceRecorder::Source::TestTone);
    // The format depends on whether AAC can be encoded here. The suffix goes into the file name
    // and the type is taken from that name, so both follow the choice.
    const auto settings = voiceRecordingSettings(recorder.supportsAac());
    const QString recording = tmp_.file("voice" + settings.suffix);
    recorder.start(settings, recording);
    spin(1000ms);
    // Waiting for the stop lets the recorder finish the file before it is uploaded and later
    // compared.
    await(recorder.stop());
    uploadAndSend(recording, "voice", mimeFor(recording), {{"duration", 1.0}});
    ASSERT_TRUE(waitUntil([&] { return find("image") && find("document") && find("voice"); }));

    open({640, 760});
    const Message photo = *find("image");
    // The server's picture, decoded off the UI thread, drawn in its bubble from the middle.
    ASSERT_TRUE(waitUntil([&] {
        // Painting on each poll keeps the list's layout current; the height changes once the
        // decoded picture replaces the loading box.
        frame();
        return mediaRect(photo).height() == mediapreview::kPhotoHeight;
    }, 10s));
    QRectF r = mediaRect(photo);
    QImage shot = frame();
    const qreal dpr = shot.devicePixelRatio();
    // The image is in device pixels, so points are scaled first: at a ratio of 2, x = 100 is pixel
    // 200. One fifth and four fifths of the width stay clear of the rounded edges and of the seam
    // in the middle.
    EXPECT_TRUE(near(shot.pixelColor((QPointF(r.left() + r.width() * 0.2, r.center().y()) * dpr).toPoint()), kLeft));
    EXPECT_TRUE(near(shot.pixelColor((QPointF(r.left() + r.width() * 0.8, r.center().y()) * dpr).toPoint()), kRight));
    click(r.center());
    EXPECT_EQ(photos_, QStringList{photo.raw().value("meta").toObject().value("mediaId").toString()});

    // The document: a tap offers the cleaned name and saves the uploaded bytes.
    const Message doc = *find("document");
    // Set before the tap, because the path hook reads it when the save asks for a place.
    savePath_ = tmp_.file("saved.txt");
    click(mediaRect(doc).center());
    ASSERT_TRUE(waitUntil([&] { return !bars_.isEmpty(); }, 10s));
    EXPECT_EQ(suggestions_, QStringList{"итог_ план_.txt"});
    EXPECT_EQ(bars_, QStringList{"Файл сохранён"});
    QFile saved(*savePath_);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), documentBytes);

    // The voice message plays from its downloaded file, with the recording's bytes.
    const Message voice = *find("voice");
    frame();
    const QRectF v = mediaRect(voice);
    ASSERT_FALSE(v.isNull());
    // Worked out again with the bubble's width and the list's font, to find the play button. Its
    // rectangles start at the medium's own corner, hence the added top left.
    const MediaPreviewLayout layout = mediaPreviewLayout(voice, v.width(), view_->list()->font(), nullptr);
    click(v.topLeft() + layout.play.center());
    ASSERT_TRUE(waitUntil([&] { return !players_.isEmpty() && players_.back() && players_.back()->playing; }, 10s));
    const QPointer<FakeAudioPlayer> player = players_.back();
    QFile played(player->source);
    ASSERT_TRUE(played.open(QIODevice::ReadOnly));
    QFile original(recording);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(played.readAll(), original.readAll());

    // Scrolled to the oldest messages, it plays on; the chat's end stops it and deletes the file.
    view_->list()->jumpTo(view_->list()->extent());
    frame();
    // Without this the checks below would prove nothing about a bubble that is off-screen.
    EXPECT_TRUE(mediaRect(voice).isNull());
    // Half of the one-second recording, so the player has not reached its end.
    player->advance(500);
    spin(100ms);
    ASSERT_TRUE(player);
    EXPECT_TRUE(player->playing);
    EXPECT_EQ(players_.size(), 1);
    EXPECT_EQ(view_->voicePlaybacks()->size(), 1);
    delete view_;
    view_ = nullptr;
    // No event loop runs between the delete and this check, so the player has to be destroyed with
    // the view and not at some later turn.
    EXPECT_FALSE(player) << "the player went with the conversation";
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(", ").toStdString();
}
