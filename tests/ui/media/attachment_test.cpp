// The attachment dialog with stand-in services (picked file, upload, send), and the photo viewer
// against a scripted server: sizes, kinds, progress, kept uploads, the lock while busy, the
// preview, pan and zoom, and that no picture load follows a redirect.
#include "core/api/api_error.h"
#include "core/controller/completion.h"
#include "http_test_server.h"
#include "test_support.h"
#include "ui/kit/design.h"
#include "ui/media/attachment_dialog.h"
#include "ui/media/media_hooks.h"
#include "ui/media/voice_recorder.h"
#include "ui/media/photo_viewer.h"
#include "../ui_harness.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

// Paints a diagonal gradient, saves it and hands the path back, so a call can stand directly
// inside open(). The format is passed apart from the path: photo.JPG is written with "JPG" and so
// holds real JPEG bytes, while the default writes PNG whatever the name says.
QString writePicture(const QString &path, QSize size, const char *format = "PNG") {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor(0xF0, 0x8A, 0x4B));
    g.setColorAt(1, QColor(0x5B, 0x3E, 0xC8));
    p.fillRect(image.rect(), g);
    // Painting ends before the save, because an active painter still holds the image as its
    // device.
    p.end();
    image.save(path, format);
    return path;
}

// The file is flushed and closed when f goes out of scope, so the content is complete on disk by
// the time the caller passes the path on.
QString writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// A file of that size that takes no room on the disk.
QString sparseFile(const QString &path, qint64 size) {
    // WriteOnly truncates, so the loop that reuses big.bin starts from an empty file for every
    // size. resize() then sets the length without writing data, which keeps the 100 MiB case fast.
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.resize(size);
    return path;
}

// Delivers the key press straight to the widget and returns after it was handled. Focus and window
// activation play no part, so the result does not depend on the desktop the test runs on.
void escape(QWidget *w) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(w, &key);
}

// Layers close through deleteLater, which only a return to the event loop would carry out.
bool gone(const QPointer<QWidget> &layer) {
    // Every poll first delivers the pending deferred deletes for all objects, then looks at the
    // pointer, which QPointer sets to null once the widget is destroyed. Callers must not touch
    // their raw pointer to the layer after this returns true.
    return waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return layer.isNull();
    });
}

// Rethrowing is the way to get the type back out of an exception_ptr. Anything but an ApiError
// becomes "?", so an unexpected kind of failure shows up as a mismatch when reports_ is compared.
QString reported(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &e) {
        return e.message();
    } catch (...) {
    }
    return QStringLiteral("?");
}

// A test sets the switches (picked_, hold_, uploadError_, sendError_, sendAnswer_) before it
// presses a button, then reads what happened from uploads_, sent_ and reports_. gtest builds a new
// fixture for every test, so counts and upload ids begin afresh.
class Attach : public ::testing::Test {
protected:
    // The window is really shown, because isVisible() on a child is true only when its ancestors
    // are visible too.
    void SetUp() override {
        window_.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&window_, pevraTheme(true));
        window_.resize(900, 700);
        window_.show();
    }
    // The order matters. A held upload is released and given a turn of the event loop while the
    // dialog and the lists it writes to still exist. Dialogs left open are then deleted by hand:
    // window_ is declared before the lists and so outlives them, and would otherwise destroy its
    // dialogs after the data their services use.
    void TearDown() override {
        release();
        QApplication::processEvents();
        for (auto *d : window_.findChildren<AttachmentDialog *>()) delete d;
    }

    // The tests depend on these values: id "7" must come back as the chat of a send, and the
    // peer's name appears in the dialog's title.
    Chat chat() const {
        return Chat(test::chat(QStringLiteral("7"), test::person(QStringLiteral("2"), QStringLiteral("Борис Орлов"))));
    }

    // Uploads are counted; one may be held until release() with the progress it reported. The
    // fakes are member coroutines, so nothing they use lives in a lambda the dialog drops.
    QCoro::Task<QJsonObject> fakeUpload(QString file, QString kind, QString type, std::function<void(double)> progress) {
        // Recorded before the hold and before a failure, so failed attempts count as well. The id
        // is built from that count: after one failed upload the next one returns "up-2".
        uploads_ << QStringList{QFileInfo(file).fileName(), kind, type};
        const QString id = QStringLiteral("up-%1").arg(uploads_.size());
        if (hold_) {
            progress(0.42);
            held_ = std::make_shared<Completion>();
            // The local copy keeps the Completion alive in the coroutine's frame for as long as it
            // is suspended, whatever happens to held_.
            auto waiting = held_;
            co_await finished(waiting);
            progress(1);
        }
        // Thrown after the hold, so a test could fail an upload that has already reported
        // progress. The exception travels through the task to whoever awaits it.
        if (!uploadError_.isEmpty()) throw ApiError(0, uploadError_);
        co_return QJsonObject{{"id", id}};
    }
    QCoro::Task<bool> fakeSend(QString chatId, QString caption, QJsonObject special) {
        // A failing send leaves no entry, so sent_ lists just the sends that went through,
        // including those answered with false.
        if (!sendError_.isEmpty()) throw ApiError(0, sendError_);
        sent_ << QJsonObject{{"chat", chatId}, {"caption", caption}, {"special", special}};
        co_return sendAnswer_;
    }
    QCoro::Task<std::optional<QString>> fakePick() {
        // Completes without suspending. An empty optional stands for a cancelled pick.
        std::optional<QString> answer = picked_;
        co_return answer;
    }
    // The lambdas are plain functions that return a member coroutine's task. The arguments are
    // moved into parameters taken by value, which live in the coroutine's frame, and `this` is the
    // fixture, so a task stays valid even after the lambda that started it is destroyed.
    AttachmentServices services() {
        AttachmentServices s;
        s.openFile = [this](QWidget *) { return fakePick(); };
        s.upload = [this](QString file, QString kind, QString type, std::function<void(double)> progress) {
            return fakeUpload(std::move(file), std::move(kind), std::move(type), std::move(progress));
        };
        s.send = [this](QString chatId, QString caption, QJsonObject special) {
            return fakeSend(std::move(chatId), std::move(caption), std::move(special));
        };
        // Turned into text at once, which lets the tests compare a plain string list.
        s.report = [this](std::exception_ptr e) { reports_ << reported(e); };
        return s;
    }
    // Does nothing when no upload was held. TearDown calls it again after a test that has already
    // released, so finish() has to bear a second call.
    void release() {
        if (held_) held_->finish();
    }

    // Builds the dialog directly, without a file pick. The parent window owns it, and the turn of
    // the event loop lets the layout settle before a test reads sizes or clicks.
    AttachmentDialog *open(const QString &file) {
        auto *dialog = new AttachmentDialog(&window_, chat(), file, services());
        QApplication::processEvents();
        return dialog;
    }
    [[nodiscard]] AttachmentDialog *shown() const { return window_.findChild<AttachmentDialog *>(); }
    static void press(QPushButton *b) { QTest::mouseClick(b, Qt::LeftButton); }
    // The layer's top left corner is well away from the card, so this click lands on the layer
    // itself.
    void clickOutside(QWidget *layer) { QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(4, 4)); }

    TempDir tmp_;
    QWidget window_;
    std::optional<QString> picked_;
    QList<QStringList> uploads_;
    QList<QJsonObject> sent_;
    QStringList reports_;
    QString uploadError_, sendError_;
    bool sendAnswer_ = true;
    bool hold_ = false;
    // Null until a held upload has reported its progress and is about to wait, which makes it the
    // sign the tests wait for.
    std::shared_ptr<Completion> held_;
};

} // namespace

TEST(AttachmentRules, KindsAndProgressTexts) {
    const struct {
        const char *file;
        bool asFile;
        const char *kind;
    } kinds[] = {
        {"photo.JPG", false, "image"},  {"a.png", false, "image"},     {"a.webp", false, "image"},
        {"a.png", true, "document"},    {"clip.mp4", false, "video"},  {"clip.WebM", false, "video"},
        {"clip.MOV", false, "document"}, {"clip.mp4", true, "document"}, {"notes.pdf", false, "document"},
        {"voice.m4a", false, "document"}, {"README", false, "document"},
    };
    // The extension is compared without regard to case (photo.JPG, clip.WebM), and asFile
    // overrides it. MOV counts as a document even without asFile, as does a name with no
    // extension.
    for (const auto &k : kinds)
        EXPECT_EQ(attachmentKind(QString::fromUtf8(k.file), k.asFile), QString::fromUtf8(k.kind)) << k.file;

    // The percentage is rounded, not cut: 0.004 gives 0.4 and so 0%, 0.005 gives 0.5 and so 1%,
    // 0.999 gives 99.9 and so 100%. The text about processing needs the full 1, so 100% can be
    // shown while bytes are still on their way.
    const struct {
        double progress;
        const char *text;
    } texts[] = {
        {0, "Загрузка 0%"},     {0.004, "Загрузка 0%"},  {0.005, "Загрузка 1%"},
        {0.42, "Загрузка 42%"}, {0.999, "Загрузка 100%"}, {1, "Обработка и отправка…"},
    };
    for (const auto &t : texts) EXPECT_EQ(uploadProgressText(t.progress), QString::fromUtf8(t.text)) << t.progress;
}

TEST_F(Attach, SizeLimitsAndCancelledPickDecideWhetherTheDialogOpens) {
    // The limit is inclusive: 100 × 1024 × 1024 = 104'857'600 bytes opens the dialog and one byte
    // more does not.
    const struct {
        const char *what;
        std::optional<qint64> size; // none: the pick is cancelled
        bool opens;
    } cases[] = {
        {"cancelled", std::nullopt, false},
        {"empty", 0, false},
        {"exactly 100 MiB", 104'857'600, true},
        {"one byte more", 104'857'601, false},
    };
    for (const auto &c : cases) {
        // Cleared for every case, so a message from the case before cannot satisfy or spoil this
        // one.
        reports_.clear();
        picked_ = c.size ? std::optional<QString>(sparseFile(tmp_.file(QStringLiteral("big.bin")), *c.size))
                         : std::nullopt;
        // Runs the coroutine without blocking the test, which still has to press a button before
        // it can finish. The returned handle tells when it is done.
        auto choosing = start(chooseAttachment(&window_, nullptr, chat(), services()));
        if (c.opens) {
            ASSERT_TRUE(waitUntil([&] { return shown() != nullptr; })) << c.what;
            EXPECT_FALSE(choosing->done) << "completes only when the dialog closes";
            press(shown()->cancelButton());
        }
        // The dialog goes away through deleteLater, so the deferred deletes are delivered inside
        // the wait, as in gone(), to let a chooser that waits for the closing go on.
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return choosing->done;
        })) << c.what;
        // Reads as (c.opens || !c.size) ? nothing : message. A cancelled pick is silent, while an
        // empty file gets the same message as one that is too large.
        EXPECT_EQ(reports_, c.opens || !c.size ? QStringList() : QStringList{"Максимальный размер файла — 100 МБ"})
            << c.what;
        EXPECT_TRUE(waitUntil([&] { return shown() == nullptr; })) << c.what;
    }
    // Opening and cancelling alone must not start an upload.
    EXPECT_TRUE(uploads_.isEmpty());
}

TEST_F(Attach, DialogShowsTitlePreviewNameAndCountsTheCaption) {
    AttachmentDialog *dialog = open(writePicture(tmp_.file(QStringLiteral("закат.png")), {1600, 1000}));
    EXPECT_EQ(dialog->property("dialogTitle").toString(), QStringLiteral("Отправить в «Борис Орлов»"));
    EXPECT_EQ(dialog->nameLabel()->text(), QStringLiteral("закат.png"));
    // Plain text, because a file name may contain characters that a label would otherwise take for
    // markup.
    EXPECT_EQ(dialog->nameLabel()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(dialog->preview());
    EXPECT_TRUE(dialog->preview()->property("decoded").toBool());
    // Fitted inside the card's width and 220 high, decoded at that size (not at 1600 × 1000).
    const QSize shown = dialog->preview()->size();
    // The height is the tighter bound: 1600 × 220 / 1000 = 352.
    EXPECT_EQ(shown, QSize(352, 220));
    // The pixmap is measured in device pixels: at a ratio of 2 it would be 704 by 440 for the same
    // box.
    EXPECT_EQ(dialog->preview()->pixmap().size(), shown * window_.devicePixelRatioF());
    EXPECT_EQ(dialog->caption()->placeholderText(), QStringLiteral("Подпись"));
    EXPECT_EQ(dialog->counter()->text(), QStringLiteral("0/4000"));
    EXPECT_TRUE(dialog->progressBar()->isHidden());
    EXPECT_TRUE(dialog->errorLabel()->isHidden());

    // User-perceived characters: a family emoji and a flag are one each.
    const int oneLine = dialog->caption()->height();
    dialog->caption()->setPlainText(QStringLiteral("Мы 👨‍👩‍👧 🇷🇺"));
    // Two letters, a space, the family, a space and the flag make 6. The same text is 16 UTF-16
    // units long (3 + 8 + 1 + 4), so counting with QString::size() would fail here.
    EXPECT_EQ(dialog->counter()->text(), QStringLiteral("6/4000"));
    dialog->caption()->setPlainText(QStringLiteral("1\n2\n3\n4\n5"));
    QApplication::processEvents();
    // Measured with five lines in the field. Seven lines giving the same height below is what
    // shows that the growth has stopped.
    const int threeLines = dialog->caption()->height();
    EXPECT_GT(threeLines, oneLine);
    dialog->caption()->setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6\n7"));
    QApplication::processEvents();
    EXPECT_EQ(dialog->caption()->height(), threeLines) << "at most three lines high";
    // 3999 letters and two thumbs are 4001 characters, one too many. The second thumb must go as a
    // whole: it is four UTF-16 units, a hand and a skin tone, and a cut between them would leave a
    // different character behind.
    dialog->caption()->setPlainText(QString(3999, QLatin1Char('a')) + QStringLiteral("👍🏽👍🏽"));
    EXPECT_EQ(dialog->caption()->toPlainText(), QString(3999, QLatin1Char('a')) + QStringLiteral("👍🏽"));
    EXPECT_EQ(dialog->counter()->text(), QStringLiteral("4000/4000"));

    // A picture that does not decode shows the file icon; a document shows no picture at all.
    AttachmentDialog *broken = open(writeBytes(tmp_.file(QStringLiteral("broken.png")), "not a picture"));
    // The preview exists because the name ends in .png; whether the bytes decode decides just what
    // it shows.
    ASSERT_TRUE(broken->preview());
    EXPECT_FALSE(broken->preview()->property("decoded").toBool());
    EXPECT_FALSE(broken->preview()->pixmap().isNull());
    AttachmentDialog *pdf = open(writeBytes(tmp_.file(QStringLiteral("отчёт.pdf")), "%PDF-1.4"));
    EXPECT_FALSE(pdf->preview());
}

TEST_F(Attach, UploadShowsProgressAndLocksTheDialogUntilSent) {
    // Set before the press, since fakeUpload looks at it as soon as it runs.
    hold_ = true;
    AttachmentDialog *dialog = open(writePicture(tmp_.file(QStringLiteral("photo.JPG")), {400, 300}, "JPG"));
    // The raw pointer dangles once the dialog closes; this one turns null and can still be asked.
    const QPointer<QWidget> alive = dialog;
    // Not busy yet: still a click beside the card keeps it.
    clickOutside(dialog);
    QApplication::processEvents();
    ASSERT_TRUE(alive);

    dialog->caption()->setPlainText(QStringLiteral("  Закат  "));
    press(dialog->sendButton());
    // held_ is set after progress(0.42) was called, so the bar and its text can be checked right
    // away.
    ASSERT_TRUE(waitUntil([&] { return held_ != nullptr; }));
    EXPECT_TRUE(dialog->busy());
    EXPECT_TRUE(dialog->progressBar()->isVisible());
    // The bar counts in thousandths: 0.42 is 420.
    EXPECT_EQ(dialog->progressBar()->value(), 420);
    EXPECT_EQ(dialog->progressLabel()->text(), QStringLiteral("Загрузка 42%"));
    // The list's type is spelled out because the buttons and the check box are different classes
    // and no common type would be deduced.
    for (QWidget *w : std::initializer_list<QWidget *>{dialog->sendButton(), dialog->cancelButton(), dialog->asFileBox()})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Both ways of dismissing a layer are tried during the upload, and the event loop gets a turn
    // so that a wrongly scheduled close would show.
    escape(dialog);
    clickOutside(dialog);
    QApplication::processEvents();
    ASSERT_TRUE(alive) << "closed while busy";

    release();
    ASSERT_TRUE(gone(alive));
    ASSERT_EQ(uploads_.size(), 1);
    EXPECT_EQ(uploads_[0], (QStringList{"photo.JPG", "image", "image/jpeg"}));
    ASSERT_EQ(sent_.size(), 1);
    EXPECT_EQ(sent_[0]["chat"].toString(), QStringLiteral("7"));
    EXPECT_EQ(sent_[0]["caption"].toString(), QStringLiteral("  Закат  ")) << "the controller trims it";
    // The mediaId is the id the upload returned, which ties the send to that upload.
    EXPECT_EQ(sent_[0]["special"].toObject(), (QJsonObject{{"kind", "image"}, {"mediaId", "up-1"}}));
    EXPECT_TRUE(reports_.isEmpty());
}

TEST_F(Attach, FailuresStayInTheDialogAndAKeptUploadIsReused) {
    AttachmentDialog *dialog = open(writePicture(tmp_.file(QStringLiteral("a.png")), {200, 200}));
    const QPointer<QWidget> alive = dialog;

    // The upload fails: its text in red, the dialog usable again, nothing kept.
    uploadError_ = QStringLiteral("Файл слишком большой");
    press(dialog->sendButton());
    // No upload is held here, so the end of the busy state marks the end of the whole attempt.
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("Файл слишком большой"));
    EXPECT_TRUE(dialog->errorLabel()->isVisible());
    EXPECT_EQ(dialog->errorLabel()->property("role").toString(), QStringLiteral("error"));
    EXPECT_FALSE(dialog->hasUpload());
    EXPECT_TRUE(dialog->sendButton()->isEnabled());

    // The upload succeeds, the send fails: the upload is kept and the next press reuses it.
    uploadError_.clear();
    sendError_ = QStringLiteral("Нет соединения");
    press(dialog->sendButton());
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy() && !dialog->error().isEmpty(); }));
    EXPECT_EQ(dialog->error(), QStringLiteral("Нет соединения"));
    EXPECT_TRUE(dialog->hasUpload());
    // The failed attempt is counted too: this is the second call, and its id is "up-2".
    EXPECT_EQ(uploads_.size(), 2);
    sendError_.clear();
    press(dialog->sendButton());
    ASSERT_TRUE(gone(alive));
    EXPECT_EQ(uploads_.size(), 2) << "no second upload of the same kind";
    ASSERT_EQ(sent_.size(), 1);
    EXPECT_EQ(sent_[0]["special"].toObject()["mediaId"].toString(), QStringLiteral("up-2"));

    // "Отправить как файл" after a kept upload: a new upload, as a document.
    dialog = open(tmp_.file(QStringLiteral("a.png")));
    sendError_ = QStringLiteral("Нет соединения");
    press(dialog->sendButton());
    // The third upload has succeeded and its send has failed, so there is a kept upload for the
    // check box to discard.
    ASSERT_TRUE(waitUntil([&] { return dialog->hasUpload() && !dialog->busy(); }));
    sendError_.clear();
    // A kept upload belongs to the kind it was made as. Switching to a file changes the kind from
    // image to document, so the upload is dropped at once and not at the next press.
    dialog->asFileBox()->setChecked(true);
    EXPECT_FALSE(dialog->hasUpload());
    press(dialog->sendButton());
    ASSERT_TRUE(waitUntil([&] { return sent_.size() == 2; }));
    // One failed, one kept and reused, and two from the second dialog, as an image and then as a
    // document.
    ASSERT_EQ(uploads_.size(), 4);
    // The kind changes to document but the content type still describes the file, image/png.
    EXPECT_EQ(uploads_[3], (QStringList{"a.png", "document", "image/png"}));
    EXPECT_EQ(sent_[1]["special"].toObject(), (QJsonObject{{"kind", "document"}, {"mediaId", "up-4"}}));
}

TEST_F(Attach, RefusedPostClosesTheDialogAndSaysTheMessageWaitsForRetry) {
    // A send that answers false has thrown nothing, so it takes another path than sendError_: the
    // dialog closes instead of showing an error.
    sendAnswer_ = false;
    AttachmentDialog *dialog = open(writeBytes(tmp_.file(QStringLiteral("clip.MOV")), QByteArray(2048, 'v')));
    const QPointer<QWidget> alive = dialog;
    press(dialog->sendButton());
    ASSERT_TRUE(gone(alive));
    // value(0) yields an empty list when nothing was uploaded, so the check fails cleanly instead
    // of running into an index assertion.
    EXPECT_EQ(uploads_.value(0), (QStringList{"clip.MOV", "document", "application/octet-stream"}));
    EXPECT_EQ(reports_, QStringList{"Сообщение осталось в переписке с кнопкой повтора"});
}

namespace {
// Grants everything and records nothing: stop() completes at once and recording() stays false, so
// the recorder dialog can open and be cancelled without a microphone.
class SilentRecorder : public AudioRecorder {
public:
    bool hasPermission() override { return true; }
    bool supportsAac() override { return true; }
    void start(const VoiceRecordingSettings &, const QString &) override {}
    QCoro::Task<void> stop() override { co_return; }
    bool recording() const override { return false; }
};
class SilentRecorders : public AudioRecorderProvider {
public:
    std::unique_ptr<AudioRecorder> create() override {
        // Counted per recorder handed out, which tells whether a hook got as far as creating one.
        ++made;
        return std::make_unique<SilentRecorder>();
    }
    int made = 0;
};
} // namespace

TEST_F(Attach, ComposerHooksOpenTheirDialogsButNeverInASecretChat) {
    UiHarness harness;
    SilentRecorders recorders;
    int picks = 0;
    AttachmentServices attach = services();
    // A lambda coroutine reads its captures from the closure object, not from its own frame. That
    // holds here because the body has no co_await and so ends within the call.
    attach.openFile = [&picks](QWidget *) -> QCoro::Task<std::optional<QString>> {
        ++picks;
        co_return std::nullopt;
    };
    ChatViewHooks hooks;
    addMediaHooks(hooks, harness.controller.get(), &window_, &recorders, attach);
    // Both hooks exist whatever the chat is; the refusal for a secret chat happens inside them
    // when they are called.
    ASSERT_TRUE(hooks.chooseAttachment && hooks.recordVoice);
    Chat secret(test::chat(QStringLiteral("9"), test::person(QStringLiteral("3"), QStringLiteral("Вера")),
                           QJsonObject{{"secret", true}}));
    ASSERT_TRUE(secret.secret());
    hooks.chooseAttachment(secret);
    hooks.recordVoice(secret);
    // A turn of the event loop before the counts, so that a dialog opened with a delay would be
    // noticed.
    QApplication::processEvents();
    EXPECT_EQ(picks, 0);
    EXPECT_EQ(recorders.made, 0);
    EXPECT_FALSE(window_.findChild<VoiceRecorderDialog *>());

    hooks.chooseAttachment(chat());
    hooks.recordVoice(chat());
    EXPECT_TRUE(waitUntil([&] { return picks == 1; }));
    EXPECT_EQ(recorders.made, 1);
    auto *recorder = window_.findChild<VoiceRecorderDialog *>();
    ASSERT_TRUE(recorder);
    // A click beside the recorder's card keeps it, as it does the attachment dialog's.
    const QPointer<QWidget> open = recorder;
    clickOutside(recorder);
    QApplication::processEvents();
    EXPECT_TRUE(open);
    recorder->cancelButton()->click();
    EXPECT_TRUE(gone(open));

    // Without a recorder the microphone has no hook at all.
    ChatViewHooks bare;
    addMediaHooks(bare, harness.controller.get(), &window_, nullptr, attach);
    EXPECT_TRUE(bare.chooseAttachment);
    EXPECT_FALSE(bare.recordVoice);
}

// ---- photo viewer ----

TEST(PhotoViewSurface, FitsZoomsAboutThePointerAndKeepsThePictureInReach) {
    PhotoView view;
    view.resize(800, 600);
    view.show();
    view.setImage(QImage(1600, 600, QImage::Format_RGB32)); // wider than the view: fitted to its width
    // Zoom is counted in device pixels per picture pixel. Fitting 1600 into 800 gives 0.5 in
    // logical pixels, so the expected value is multiplied by this ratio.
    const qreal dpr = view.devicePixelRatioF();
    EXPECT_TRUE(view.fitted());
    EXPECT_NEAR(view.zoom(), 0.5 * dpr, 1e-9);
    // The fitted height is 600 × 0.5 = 300, which leaves (600 − 300) / 2 = 150 above and below.
    EXPECT_EQ(view.imageRect(), QRectF(0, 150, 800, 300)) << "centred where it is smaller than the view";
    view.panBy({50, 50});
    EXPECT_EQ(view.imageRect(), QRectF(0, 150, 800, 300)) << "nothing to pan while it fits";

    // 100 % about a point: that point of the picture stays under the pointer.
    const QPointF at(200, 300);
    // The pointer's place as a fraction of the picture's width, which does not change with the
    // zoom: 200 / 800 = 0.25 while fitted. At a device ratio of 1 the picture then becomes 1600
    // wide, and its left edge has to move to 200 − 0.25 × 1600 = −200 to keep that fraction.
    const QPointF before = (at - view.imageRect().topLeft()) / view.imageRect().width();
    view.toggleZoom(at);
    EXPECT_FALSE(view.fitted());
    EXPECT_NEAR(view.zoom(), 1, 1e-9);
    EXPECT_NEAR(view.imageRect().width(), 1600 / dpr, 1e-6);
    const QPointF after = (at - view.imageRect().topLeft()) / view.imageRect().width();
    EXPECT_NEAR(after.x(), before.x(), 1e-6);

    // Dragging stops at the edges: never a gap between picture and view.
    view.panBy({5000, 0});
    EXPECT_DOUBLE_EQ(view.imageRect().left(), 0);
    view.panBy({-10000, 0});
    EXPECT_DOUBLE_EQ(view.imageRect().right(), 800);

    // Zoom is bounded both ways, and a double click returns to fitted.
    view.zoomBy(1000, at);
    EXPECT_NEAR(view.zoom(), PhotoView::kMaxZoom, 1e-9);
    // The lower bound is the fitted zoom, not a fixed number: the picture cannot be made smaller
    // than when it fits.
    view.zoomBy(1e-6, at);
    EXPECT_NEAR(view.zoom(), 0.5 * dpr, 1e-9);
    // Leaves the fitted state first, so that the double click has something to undo.
    view.zoomBy(3, at);
    QTest::mouseDClick(&view, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_TRUE(view.fitted());
    // Fitted follows the view's size.
    view.resize(400, 600);
    // 400 / 1600 = 0.25: the width is still the tighter side after the resize.
    EXPECT_NEAR(view.zoom(), 0.25 * dpr, 1e-9);

    // A wheel step zooms in about the pointer.
    const qreal fittedZoom = view.zoom();
    // An angle of 120 is one notch of an ordinary wheel, turned away from the user.
    QWheelEvent wheel(QPointF(200, 300), view.mapToGlobal(QPointF(200, 300)), {}, QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    EXPECT_GT(view.zoom(), fittedZoom);
}

TEST(PhotoViewerLoads, ShowsThePictureFromTheServerWithTheCookieAndRefusesRedirectsAndMissingOnes) {
    UiHarness harness;
    // Signing in comes before the viewer opens, so that the client has a cookie to send with the
    // picture.
    harness.signIn();
    QWidget window;
    window.setObjectName(QStringLiteral("pevraApplication"));
    window.resize(900, 700);
    window.show();

    // One entry per request, so the list shows both how often the picture was asked for and what
    // was sent with it.
    QList<QByteArray> cookies;
    harness.server->route("GET", "/api/media/pic", [&](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
        cookies << req.header("cookie");
        QImage image(1200, 900, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        ex->respond(200, UiHarness::pngOf(image), {{"Content-Type", "image/png"}});
    });
    // Another origin (another port) behind a redirect: it must never be asked.
    HttpTestServer elsewhere;
    ASSERT_TRUE(elsewhere.listen());
    int elsewhereAsked = 0;
    // It would answer with a valid picture: if the redirect were followed, the viewer would show
    // it and the failure check would catch that, as would the counter.
    elsewhere.setFallback([&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ++elsewhereAsked;
        ex->respond(200, UiHarness::pngOf(UiHarness::photo(Qt::red)), {{"Content-Type", "image/png"}});
    });
    harness.server->route("GET", "/api/media/missing", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(404, {{"error", "Файл недоступен"}});
    });
    harness.server->route("GET", "/api/media/moved", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respond(302, {}, {{"Location", (elsewhere.baseUrl() + "/x.png").toUtf8()}});
    });

    PhotoViewer *viewer = showPhotoViewer(&window, harness.api.get(), QStringLiteral("pic"));
    const QPointer<QWidget> alive = viewer;
    // Checked before the event loop has run again, so the answer cannot have arrived yet.
    EXPECT_TRUE(viewer->spinner()->isVisible()) << "a spinner while it loads";
    ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
    EXPECT_FALSE(viewer->spinner()->isVisible());
    ASSERT_FALSE(viewer->failed());
    EXPECT_EQ(viewer->view()->image().size(), QSize(1200, 900));
    EXPECT_TRUE(viewer->view()->fitted());
    EXPECT_TRUE(QRectF(viewer->view()->rect()).contains(viewer->view()->imageRect()));
    ASSERT_EQ(cookies.size(), 1);
    EXPECT_TRUE(cookies[0].contains("pevra_session=abc"));
    EXPECT_EQ(viewer->geometry(), window.rect()) << "over the whole window";
    GButton *close = viewer->closeButton();
    EXPECT_TRUE(close->isVisible());
    EXPECT_EQ(close->toolTip(), QStringLiteral("Закрыть"));
    EXPECT_EQ(close->size(), QSize(42, 42));
    // Maps the button's top right corner into the viewer: it lies 8 pixels from the right edge and
    // 8 from the top.
    EXPECT_EQ(close->mapTo(viewer, QPoint(close->width(), 0)), QPoint(window.width() - 8, 8));
    escape(viewer);
    ASSERT_TRUE(gone(alive)) << "Escape closes it";

    // A redirect, a 404 and an id that is a path step end in the same state with the same text.
    // The server's own message for the missing picture is not what the viewer shows.
    for (const char *id : {"moved", "missing", ".."}) {
        PhotoViewer *refused = showPhotoViewer(&window, harness.api.get(), QString::fromUtf8(id));
        const QPointer<QWidget> open = refused;
        ASSERT_TRUE(waitUntil([&] { return !refused->loading(); })) << id;
        EXPECT_TRUE(refused->failed()) << id;
        EXPECT_TRUE(refused->errorLabel()->isVisible()) << id;
        EXPECT_EQ(refused->errorLabel()->text(), QStringLiteral("Изображение недоступно")) << id;
        QTest::mouseClick(refused->closeButton(), Qt::LeftButton);
        ASSERT_TRUE(gone(open)) << id;
    }
    EXPECT_EQ(elsewhereAsked, 0);
}

