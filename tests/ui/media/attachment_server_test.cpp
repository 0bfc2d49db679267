// Files and voice messages sent from the composer's buttons of an open conversation, through the
// real controller and the real server: what the server keeps (kind, caption, media), its
// thumbnail and poster, the kept upload after a failed send, the photo viewer, and the recorder
// opened by the microphone button recording the test tone.
#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/media/media_helpers.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/conversation/chat_view.h"
#include "ui/kit/design.h"
#include "ui/media/attachment_dialog.h"
#include "ui/media/media_hooks.h"
#include "ui/media/photo_viewer.h"
#include "ui/media/voice_recorder.h"
#include "voice_recorder/voice_recorder_plugin.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;
namespace srv = pevra::server::test;

namespace {

// Shared by both sign-ups and by the login, which must agree.
const QString kPassword = QStringLiteral("correct-horse-1");

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits until the layer is really destroyed, not just hidden. Deferred deletes are sent again at
// each poll, because the layer may call deleteLater() at any moment of the wait, for instance
// after an upload has ended.
bool gone(const QPointer<QWidget> &layer, std::chrono::milliseconds limit = 10s) {
    return waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return layer.isNull();
    }, limit);
}

// Puts a chat view between a real server and the test. A click in the composer opens a dialog
// through the media hooks; the dialog calls the services set up here, which note the upload kinds
// and the reported errors, can fail a send, and otherwise pass the work on to the API and the
// controller. The tests then compare three sides: the dialog, the server's copy of the message and
// the controller's copy.
class AttachServer : public ::testing::Test {
protected:
    void SetUp() override {
        previousTmp_ = qgetenv("TMPDIR");
        // Set before anything else is built, so that QDir::tempPath(), which reads TMPDIR on Unix,
        // leads into this test's own directory. The old value is kept for TearDown.
        qputenv("TMPDIR", tmp_.path().toUtf8());
        server_ = std::make_unique<srv::ServerProcess>(data_.path().toStdString());
        srv::Client(server_->port()).signUp("anna", "Анна", kPassword.toStdString());
        // Only the id of the second account is needed: the chat is started with it, while the
        // first account does the sending.
        const QString borisId = QString::fromStdString(
            srv::Client(server_->port()).signUp("boris", "Борис", kPassword.toStdString())["id"].get<std::string>());
        api_ = std::make_unique<PevraApi>(&session_, QStringLiteral("http://127.0.0.1:%1").arg(server_->port()));
        controller_ = std::make_unique<PevraController>(api_.get(), &accounts_);
        ASSERT_TRUE(await(controller_->login(QStringLiteral("anna"), kPassword, QString(), true)));
        await(controller_->startChat(Person(QJsonObject{{"id", borisId}})));
        // The chat just started must be the selected one: its id is used for the server requests
        // and the chat itself for the view.
        ASSERT_TRUE(controller_->selected());
        chatId_ = controller_->selected()->id();

        window_ = std::make_unique<QWidget>();
        window_->setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(window_.get(), pevraTheme(true));
        window_->resize(900, 700);
        ChatViewHooks hooks;
        AttachmentServices attach;
        // The lambdas capture this and read the fixture's fields when called, so a test can change
        // picked_ or failSends_ after the view is built.
        attach.openFile = [this](QWidget *) { return pick(); };
        // Every upload is counted on its way to the real one.
        attach.upload = [this](QString file, QString kind, QString type, std::function<void(double)> progress) {
            // Noted before the request starts, so an upload that fails later is counted too.
            uploadKinds_ << kind;
            return api_->upload(std::move(file), std::move(kind), std::move(type), std::move(progress));
        };
        attach.send = [this](QString chatId, QString caption, QJsonObject special) { return send(chatId, caption, special); };
        // An exception_ptr can only be examined by rethrowing it. An ApiError leaves its message
        // and anything else a "?", so that either one makes reports_ non-empty.
        attach.report = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const ApiError &error) {
                reports_ << error.message();
            } catch (...) {
                reports_ << QStringLiteral("?");
            }
        };
        // Has to come before the view is built, since the hooks are moved into it there.
        addMediaHooks(hooks, controller_.get(), window_.get(), &recorders_, attach);
        view_ = new ChatView(controller_.get(), *controller_->selected(), false, std::move(hooks), nullptr, nullptr,
                             window_.get());
        view_->setGeometry(window_->rect());
        window_->show();
    }
    // The window goes first: its view works with a raw pointer to the controller and its services
    // call back into this fixture. Only then is the controller wound down. googletest runs
    // TearDown even when SetUp stopped early, hence the check for a null controller.
    void TearDown() override {
        window_.reset();
        if (controller_) disposeAndSettle(*controller_);
        qputenv("TMPDIR", previousTmp_);
    }

    // Answers at once with the path that attach() stored, so no file chooser has to be operated.
    QCoro::Task<std::optional<QString>> pick() {
        std::optional<QString> answer = picked_;
        co_return answer;
    }
    // The first sends may be made to fail before they reach the controller.
    QCoro::Task<bool> send(QString chatId, QString caption, QJsonObject special) {
        // With failSends_ at 1 the first call throws and brings the count to 0, and the second
        // goes through. The throw happens inside a coroutine, so the error reaches the caller when
        // it awaits the task, as a failed request would.
        if (failSends_ > 0) {
            --failSends_;
            throw ApiError(0, QStringLiteral("Нет соединения"));
        }
        auto sending = controller_->send(chatId, caption, std::nullopt, special);
        co_return co_await std::move(sending);
    }

    // Writes a 1200 by 900 gradient to the test's directory and returns its path. The format is
    // passed separately, so the encoding does not depend on the name, which matters for a name
    // such as photo.JPG.
    QString picture(const QString &name, const char *format = "PNG") {
        QImage image(1200, 900, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 1200, 900);
        g.setColorAt(0, QColor(0xFF, 0x9A, 0x3C));
        g.setColorAt(1, QColor(0x4A, 0x2B, 0xB8));
        p.fillRect(image.rect(), g);
        // Painting must be finished before the image is encoded.
        p.end();
        const QString path = tmp_.file(name);
        image.save(path, format);
        return path;
    }

    // Picks the file with the composer's attach button and waits for the dialog.
    AttachmentDialog *attach(const QString &file) {
        // Set before the click, because the attach button leads to pick(), which reads it.
        picked_ = file;
        auto *button = view_->findChild<QWidget *>(QStringLiteral("composer-attach"));
        // The ASSERT macros return void and cannot be used in a function with a result, hence the
        // EXPECT followed by a return.
        EXPECT_TRUE(button);
        if (!button) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        AttachmentDialog *dialog = nullptr;
        // findChild() takes the first dialog it meets, so an earlier one must be gone before
        // attach() is called again. If none appears the result stays null, which the tests assert
        // on.
        waitUntil([&] { return (dialog = window_->findChild<AttachmentDialog *>()) != nullptr; });
        return dialog;
    }
    // Presses "Отправить" and waits for the dialog to close.
    bool sendAndClose(AttachmentDialog *dialog) {
        // Taken before the click, since the dialog may be destroyed while the send is waited for;
        // the raw pointer must not be used afterwards.
        const QPointer<QWidget> open = dialog;
        QTest::mouseClick(dialog->sendButton(), Qt::LeftButton);
        return gone(open, 30s);
    }

    // The server's copy of the last message of the chat.
    QJsonObject lastOnServer() {
        const QJsonArray list =
            await(api_->request(QStringLiteral("/api/chats/%1/messages").arg(chatId_))).value("messages").toArray();
        QJsonObject last;
        for (const QJsonValue &m : list) {
            // The highest id wins whatever the order of the list: 5, 7, 6 gives the message with
            // id 7. An empty chat gives an empty object.
            if (last.isEmpty() || m.toObject().value("id").toDouble() > last.value("id").toDouble()) last = m.toObject();
        }
        return last;
    }
    // The delivered message of the controller with that media id.
    bool delivered(const QString &mediaId) {
        // The list is read anew at each poll, since the message may arrive or change meanwhile. A
        // message with the right media id but an id of zero or below does not count yet.
        return waitUntil([&] {
            for (const Message &m : controller_->messagesFor(chatId_)) {
                if (m.id() > 0 && m.raw().value("meta").toObject().value("mediaId").toString() == mediaId) return true;
            }
            return false;
        }, 15s);
    }
    // A GET of a media address as the pictures load it; the status and the body.
    std::pair<int, QByteArray> fetch(const QString &url) {
        // A manager of its own shares no cache or cookies with the API client, so access rests on
        // the headers added below. A request that gets no HTTP answer has no status attribute and
        // gives status 0.
        QNetworkAccessManager network;
        QNetworkRequest request{QUrl(url)};
        for (const auto &[name, value] : api_->mediaHeaders(request.url())) request.setRawHeader(name, value);
        QNetworkReply *reply = network.get(request);
        waitUntil([&] { return reply->isFinished(); });
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        delete reply;
        return {status, body};
    }
    // Hidden and system files are listed as well, so that a leftover recording cannot go
    // unnoticed.
    [[nodiscard]] QStringList tempFiles() const {
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // The order of the fields matters: they are destroyed from the last to the first. The
    // directories outlive the server that uses them, the store outlives the session and the
    // account state built on it, and the API client outlives the controller.
    TempDir tmp_, data_;
    QByteArray previousTmp_;
    std::unique_ptr<srv::ServerProcess> server_;
    MemoryProtectedStore store_;
    SecureSession session_{store_};
    SecureAccountState accounts_{store_};
    std::unique_ptr<PevraApi> api_;
    std::unique_ptr<PevraController> controller_;
    GstVoiceRecorderProvider recorders_;
    std::unique_ptr<QWidget> window_;
    ChatView *view_ = nullptr;
    QString chatId_;
    // The path the next click on the attach button will pick.
    std::optional<QString> picked_;
    QStringList uploadKinds_;
    QStringList reports_;
    // How many of the coming sends are to throw; send() counts it down.
    int failSends_ = 0;
};

} // namespace

TEST_F(AttachServer, PhotoWithCaptionBecomesAnImageWithItsThumbnailAndOpensInTheViewer) {
    ASSERT_FALSE(HasFatalFailure());
    const QString file = picture(QStringLiteral("закат.png"));
    AttachmentDialog *dialog = attach(file);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(dialog->preview());
    EXPECT_TRUE(dialog->preview()->property("decoded").toBool());
    // The outer spaces must be trimmed, while those between the words stay; the checks below look
    // for the trimmed text both in the body and in the caption.
    dialog->caption()->setPlainText(QStringLiteral("  Закат над морем "));
    ASSERT_TRUE(sendAndClose(dialog));
    EXPECT_EQ(uploadKinds_, QStringList{"image"});

    const QJsonObject message = lastOnServer();
    EXPECT_EQ(message.value("kind").toString(), QStringLiteral("image"));
    EXPECT_EQ(message.value("body").toString(), QStringLiteral("Закат над морем"));
    const QJsonObject meta = message.value("meta").toObject();
    EXPECT_EQ(meta.value("caption").toString(), QStringLiteral("Закат над морем"));
    EXPECT_EQ(meta.value("name").toString(), QStringLiteral("закат.png"));
    const QString mediaId = meta.value("mediaId").toString();
    // Fatal, because the addresses fetched below are built from this id.
    ASSERT_FALSE(mediaId.isEmpty());
    EXPECT_TRUE(delivered(mediaId));
    EXPECT_TRUE(reports_.isEmpty()) << reports_.join(", ").toStdString();

    // The server made a thumbnail; the full picture is the bytes sent.
    const auto [thumbStatus, thumb] = fetch(api_->mediaUrl(mediaId, true));
    EXPECT_EQ(thumbStatus, 200);
    // The 1200 by 900 picture is scaled by 0.4 on both sides, 1200 to 480 and 900 to 360, so its
    // proportions are kept.
    EXPECT_EQ(QImage::fromData(thumb).size(), QSize(480, 360));
    // Compared byte by byte, so a picture encoded again on the way would fail even if it looked
    // the same.
    EXPECT_EQ(fetch(api_->mediaUrl(mediaId, false)).second, readAll(file));

    // Opened full size from the server; a medium it does not have shows the refusal.
    PhotoViewer *viewer = showPhotoViewer(view_, api_.get(), mediaId);
    ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
    EXPECT_FALSE(viewer->failed());
    // The full size shows that the viewer loaded the original and not the 480 by 360 thumbnail.
    EXPECT_EQ(viewer->view()->image().size(), QSize(1200, 900));
    PhotoViewer *missing = showPhotoViewer(view_, api_.get(), QStringLiteral("no-such-medium"));
    ASSERT_TRUE(waitUntil([&] { return !missing->loading(); }));
    EXPECT_TRUE(missing->failed());
    EXPECT_TRUE(missing->errorLabel()->isVisible());
    EXPECT_EQ(missing->errorLabel()->text(), QStringLiteral("Изображение недоступно"));
}

TEST_F(AttachServer, NamesAndTheFileBoxDecideTheKindAndAFailedSendKeepsTheUpload) {
    ASSERT_FALSE(HasFatalFailure());
    // photo.JPG is a picture whatever the case of its name; the first send fails in place.
    const QString photo = picture(QStringLiteral("photo.JPG"), "JPG");
    failSends_ = 1;
    AttachmentDialog *dialog = attach(photo);
    ASSERT_TRUE(dialog);
    // Clicked directly and not through sendAndClose(), which would wait for a dialog that is meant
    // to stay open.
    QTest::mouseClick(dialog->sendButton(), Qt::LeftButton);
    // Not being busy is not enough, since that may also be true before the send has begun; the
    // error text shows that the attempt is over.
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy() && !dialog->error().isEmpty(); }, 20s));
    EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("Нет соединения"));
    EXPECT_TRUE(dialog->hasUpload());
    ASSERT_TRUE(sendAndClose(dialog));
    EXPECT_EQ(uploadKinds_, QStringList{"image"}) << "the kept upload was sent";
    QJsonObject message = lastOnServer();
    EXPECT_EQ(message.value("kind").toString(), QStringLiteral("image"));
    const QString photoId = message.value("meta").toObject().value("mediaId").toString();

    // As a file: a document, from an upload of its own, even after a kept one.
    failSends_ = 1;
    dialog = attach(photo);
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog->hasUpload() && !dialog->busy(); }, 20s));
    // The kept upload was made as an image and so cannot serve for a document.
    dialog->asFileBox()->setChecked(true);
    ASSERT_TRUE(sendAndClose(dialog));
    // The first dialog uploaded once for its two sends. The second one uploaded an image for the
    // failed send and then a document, which makes three.
    EXPECT_EQ(uploadKinds_, (QStringList{"image", "image", "document"}));
    message = lastOnServer();
    EXPECT_EQ(message.value("kind").toString(), QStringLiteral("document"));
    EXPECT_NE(message.value("meta").toObject().value("mediaId").toString(), photoId);
    EXPECT_EQ(message.value("meta").toObject().value("name").toString(), QStringLiteral("photo.JPG"));

    // clip.MOV has no type of its own: a document.
    const QString clip = tmp_.file(QStringLiteral("clip.MOV"));
    QFile f(clip);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The content is no video at all, so the kind can only come from the name; the length of 4096
    // is checked again in the server's meta.
    f.write(QByteArray(4096, 'm'));
    // Closing flushes the buffered bytes; before that the dialog could find a shorter file.
    f.close();
    dialog = attach(clip);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->preview());
    ASSERT_TRUE(sendAndClose(dialog));
    message = lastOnServer();
    EXPECT_EQ(message.value("kind").toString(), QStringLiteral("document"));
    EXPECT_EQ(message.value("meta").toObject().value("size").toInt(), 4096);
    EXPECT_TRUE(delivered(message.value("meta").toObject().value("mediaId").toString()));
    // Still empty after two failed sends: those errors were shown in the dialog and not passed to
    // report.
    EXPECT_TRUE(reports_.isEmpty()) << reports_.join(", ").toStdString();
}

TEST_F(AttachServer, GeneratedVideoBecomesAVideoWithThePosterOfTheServer) {
    ASSERT_FALSE(HasFatalFailure());
    const QString clip = tmp_.file(QStringLiteral("clip.webm"));
    QProcess make;
    // Needs the GStreamer command line tool with the VP8 and WebM plugins. 15 frames at 15 per
    // second make a clip of one second. The arguments go to the program without a shell, so "!"
    // needs no quoting.
    make.start(QStringLiteral("gst-launch-1.0"),
               {"-q", "videotestsrc", "num-buffers=15", "!", "video/x-raw,width=320,height=180,framerate=15/1", "!",
                "vp8enc", "deadline=1", "!", "webmmux", "!", "filesink", "location=" + clip});
    ASSERT_TRUE(make.waitForFinished(30000));
    // The process can also end with an error, so the test checks that a file with content was
    // written.
    ASSERT_GT(QFileInfo(clip).size(), 0);
    AttachmentDialog *dialog = attach(clip);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->preview());
    ASSERT_TRUE(sendAndClose(dialog));
    const QJsonObject message = lastOnServer();
    EXPECT_EQ(message.value("kind").toString(), QStringLiteral("video"));
    const QString mediaId = message.value("meta").toObject().value("mediaId").toString();
    const auto [status, poster] = fetch(api_->mediaUrl(mediaId, true));
    EXPECT_EQ(status, 200);
    // The poster keeps the clip's own width of 320, and is not enlarged to the 480 of the photo
    // thumbnail.
    EXPECT_EQ(QImage::fromData(poster).width(), 320);
}

TEST_F(AttachServer, MicrophoneButtonRecordsTheTestToneAndSendsAVoiceMessage) {
    ASSERT_FALSE(HasFatalFailure());
    // The recorder's source comes from the settings, as in the application.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp_.file(QStringLiteral("settings")));
    // The temporary object is destroyed at the end of the statement, which writes the value out
    // before the recorder is opened.
    QSettings().setValue(QStringLiteral("media/voiceSource"), QStringLiteral("test"));

    auto *mic = view_->findChild<QWidget *>(QStringLiteral("composer-mic"));
    ASSERT_TRUE(mic);
    QTest::mouseClick(mic, Qt::LeftButton);
    VoiceRecorderDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = window_->findChild<VoiceRecorderDialog *>()) != nullptr; }));
    const QPointer<QWidget> open = dialog;
    // One button serves three steps in turn: record, stop, send. The test waits for the session to
    // reach the next state before each further click, or a click would do the wrong step.
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton); // "Записать"
    ASSERT_TRUE(waitUntil([&] { return dialog->session()->recording(); })) << dialog->session()->error().toStdString();
    // Long enough to pass the lower limit of 1.1 seconds checked below, with 0.1 to spare.
    spin(1200ms);
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton); // "Остановить"
    // Stopping has two phases: the recording ends first, and then the file is finished. The
    // message can be sent only after both.
    ASSERT_TRUE(waitUntil([&] { return !dialog->session()->recording() && !dialog->session()->finishing(); }));
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Отправить"));
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(gone(open, 20s));

    const QJsonObject message = lastOnServer();
    EXPECT_EQ(message.value("kind").toString(), QStringLiteral("voice"));
    const QJsonObject meta = message.value("meta").toObject();
    EXPECT_GE(meta.value("duration").toDouble(), 1.1);
    // The upper limit is wide, because a slow machine may record for longer than the 1.2 seconds
    // waited.
    EXPECT_LT(meta.value("duration").toDouble(), 5);
    EXPECT_EQ(meta.value("mime").toString(), QStringLiteral("audio/mp4"));
    EXPECT_FALSE(meta.value("peaks").toArray().isEmpty());
    EXPECT_TRUE(delivered(meta.value("mediaId").toString()));
    // The recording must be removed once it is sent, so nothing may be left in the temporary
    // directory.
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(", ").toStdString();
}
