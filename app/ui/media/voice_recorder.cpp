/*
 * Records a voice message, lets the user hear it and sends it. VoiceRecorderSession holds the
 * state and the temporary file; VoiceRecorderDialog turns clicks into start, stop, listen and
 * send, and redraws itself on changed. A non-empty path_ means that a recording exists or is being
 * made, while recording_, finishing_ and busy_ keep the steps from overlapping. The file stays
 * until the session is destroyed or the recorder fails.
 */
#include "ui/media/voice_recorder.h"

#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace pevra {

namespace {
// The display moves five times a second, and the length limit is checked equally often, so a
// recording can run over it by about one step.
constexpr auto kClockStep = std::chrono::milliseconds(200);
constexpr int kMicSize = 44;
constexpr int kTimePixels = 28;
constexpr int kDialogWidth = 360;
constexpr QRgb kRecordingRed = 0xFFE5484D;
const QString kNoMicrophone = QStringLiteral("Разрешите доступ к микрофону");

} // namespace

// services_ must be initialised before recorder_ and player_, which its functions create.
VoiceRecorderSession::VoiceRecorderSession(VoiceRecorderServices services, QObject *parent)
    : QObject(parent), services_(std::move(services)), recorder_(services_.makeRecorder()),
      player_(services_.makePlayer()) {
    // Only differences between two now() values are used, so the clock may start anywhere. Copies
    // of the function share the one timer through the pointer.
    if (!services_.now) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        services_.now = [timer] { return timer->elapsed(); };
    }
    // A source that fails mid-way leaves no usable file: discard it and let "Записать" try again.
    connect(recorder_.get(), &AudioRecorder::failed, this, [this](const QString &reason) {
        // A failure reported outside recording and finishing is ignored, so it cannot delete a
        // finished recording.
        if (!recording_ && !finishing_) return;
        clock_.stop();
        startedAt_.reset();
        frozenMs_ = 0;
        recording_ = false;
        finishing_ = false;
        removeMediaFile(path_);
        // start() refuses to run while path_ is set, so clearing it is what makes another attempt
        // possible.
        path_.clear();
        error_ = reason;
        emit changed();
    });
    clock_.setInterval(kClockStep);
    connect(&clock_, &QTimer::timeout, this, &VoiceRecorderSession::tick);
    // Mended: at the end of listening the button shows "play" again, so one press replays.
    connect(player_.get(), &AudioPlayer::completed, this, [this] {
        player_->stop();
        playing_ = false;
        emit changed();
    });
}

VoiceRecorderSession::~VoiceRecorderSession() {
    // Recorder and player are released by hand because members are otherwise destroyed only after
    // this body, when the file they may still hold would already have been removed.
    clock_.stop();
    recorder_.reset();
    player_.reset();
    removeMediaFile(path_);
}

// Counts live while startedAt_ is set, then returns the frozen length: started at 1000 and now at
// 8500 gives 7500 ms.
qint64 VoiceRecorderSession::elapsedMs() const {
    return startedAt_ ? services_.now() - *startedAt_ : frozenMs_;
}

QCoro::Task<void> VoiceRecorderSession::start() {
    // A session keeps one recording: once path_ is set, only a recorder failure makes room for
    // another.
    if (busy_ || !path_.isEmpty()) co_return;
    busy_ = true;
    error_.clear();
    emit changed();
    try {
        // Thrown rather than returned, so a missing permission takes the same way into error_ as
        // other failures and busy_ is still cleared.
        if (!recorder_->hasPermission()) throw ApiError(0, kNoMicrophone);
        settings_ = voiceRecordingSettings(recorder_->supportsAac());
        const QString path = newMediaTempPath(QStringLiteral("pevra-voice-"), settings_.suffix);
        recorder_->start(settings_, path);
        // Set only after the recorder has started; if start() throws, path_ stays empty and the
        // dialog goes on offering to record.
        path_ = path;
        startedAt_ = services_.now();
        frozenMs_ = 0;
        recording_ = true;
        clock_.start();
    } catch (...) {
        error_ = failureMessage(std::current_exception());
    }
    busy_ = false;
    emit changed();
}

void VoiceRecorderSession::tick() {
    emit changed();
    // Whole seconds are compared: with a limit of 60, 59999 ms counts as 59 and goes on, while
    // 60000 ms stops. stop() halts the clock and clears recording_ before it first waits, so a
    // later tick does not stop again.
    if (recording_ && elapsedMs() / 1000 >= settings_.longest.count()) detach(stop());
}

QCoro::Task<void> VoiceRecorderSession::stop() {
    if (!recording_) co_return;
    QPointer<VoiceRecorderSession> self(this);
    clock_.stop();
    // Read before startedAt_ is reset; afterwards elapsedMs() would return the old frozen value of
    // 0.
    frozenMs_ = elapsedMs();
    startedAt_.reset();
    recording_ = false; // a second stop while the file is finished does nothing
    finishing_ = true;  // and nothing is sent before the file is complete
    emit changed();
    auto finishing = recorder_->stop();
    co_await std::move(finishing);
    // The session may have been deleted while the recorder was finishing the file.
    if (!self) co_return;
    finishing_ = false;
    emit changed();
}

void VoiceRecorderSession::listen() {
    if (busy_ || recording_ || path_.isEmpty()) return;
    if (playing_) {
        player_->pause();
    } else {
        // The source is set once, so a press after a pause resumes where it stopped.
        if (!player_->hasSource()) player_->setSource(path_);
        player_->play();
    }
    // The flag is kept by hand: it flips here and is cleared at the end of playback and by send().
    playing_ = !playing_;
    emit changed();
}

QCoro::Task<void> VoiceRecorderSession::send() {
    if (path_.isEmpty() || busy_ || recording_ || finishing_) co_return;
    QPointer<VoiceRecorderSession> self(this);
    busy_ = true;
    error_.clear();
    emit changed();
    try {
        player_->stop();
        playing_ = false;
        // The upload's answer is kept, so when the post fails after a successful upload, the next
        // press posts again without uploading the file twice.
        if (!upload_) {
            auto uploading = services_.upload(path_, mimeFor(path_));
            QJsonObject uploaded = co_await std::move(uploading);
            if (!self) co_return;
            upload_ = uploaded;
        }
        // The message carries its length in seconds with the fraction kept: 7500 ms becomes 7.5.
        const QJsonObject special{{QStringLiteral("kind"), QStringLiteral("voice")},
                                  {QStringLiteral("mediaId"), upload_->value(QLatin1String("id"))},
                                  {QStringLiteral("duration"), double(frozenMs_) / 1000.0}};
        // Its result is the controller's business: a failed post stays in the chat with a retry.
        auto sending = services_.send(special);
        co_await std::move(sending);
        if (!self) co_return;
        // Success is announced by sent() alone, which the dialog answers by closing; only the
        // failure path goes on to changed().
        busy_ = false;
        emit sent();
        co_return;
    } catch (...) {
        if (!self) co_return;
        error_ = failureMessage(std::current_exception());
    }
    busy_ = false;
    emit changed();
}

// The session is a child of the dialog, so deleting the dialog also ends the recorder, the player
// and the temporary file.
VoiceRecorderDialog::VoiceRecorderDialog(QWidget *anchor, const QString &peerName, VoiceRecorderServices services)
    : ModalLayer(anchor, Placement::centre, kDialogWidth), session_(new VoiceRecorderSession(std::move(services), this)) {
    QVBoxLayout *column = panelLayout();
    // The same frame as the kit's other dialogs.
    column->setContentsMargins(22, 20, 22, 14);
    column->setSpacing(8);
    const PevraColors colors = PevraColors::of(anchor);
    auto *title = new QLabel(QStringLiteral("Голосовое сообщение"), panel());
    QFont tf = title->font();
    tf.setPixelSize(18);
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    auto *peer = new QLabel(peerName, panel());
    // The name is shown literally, so markup characters in it are not interpreted.
    peer->setTextFormat(Qt::PlainText);
    peer->setStyleSheet(QStringLiteral("color: %1;").arg(colors.muted().name()));
    mic_ = new GIcon(QStringLiteral("mic"), kMicSize, std::nullopt, 1.8, panel());
    time_ = new QLabel(panel());
    time_->setTextFormat(Qt::PlainText);
    QFont big = time_->font();
    big.setPixelSize(kTimePixels);
    time_->setFont(big);
    listen_ = new QPushButton(QStringLiteral("Прослушать"), panel());
    listen_->setFlat(true);
    error_ = new QLabel(panel());
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(kRecordingRed).name()));
    column->addWidget(title);
    column->addWidget(peer);
    column->addWidget(mic_, 0, Qt::AlignHCenter);
    column->addWidget(time_, 0, Qt::AlignHCenter);
    column->addWidget(listen_, 0, Qt::AlignHCenter);
    column->addWidget(error_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Отмена"), panel());
    cancel_->setFlat(true);
    main_ = new QPushButton(panel());
    main_->setProperty("filled", true);
    buttons->addWidget(cancel_);
    buttons->addWidget(main_);
    column->addLayout(buttons);

    connect(listen_, &QPushButton::clicked, session_, &VoiceRecorderSession::listen);
    connect(cancel_, &QPushButton::clicked, this, [this] { detach(cancel()); });
    // One button has three roles, and the order of the tests matters: path() is already set during
    // recording, so recording() must be asked first or the press would go to send().
    connect(main_, &QPushButton::clicked, this, [this] {
        if (session_->recording()) detach(session_->stop());
        else if (session_->path().isEmpty()) detach(session_->start());
        else detach(session_->send());
    });
    connect(session_, &VoiceRecorderSession::changed, this, &VoiceRecorderDialog::refresh);
    connect(session_, &VoiceRecorderSession::sent, this, [this] {
        // The dialog may already be on its way out when the post completes.
        if (!closing()) finish();
    });
    refresh();
}

// Accepts the press and does nothing else, so it reaches neither the parent widget nor
// ModalLayer's own handler.
void VoiceRecorderDialog::mousePressEvent(QMouseEvent *event) { event->accept(); }

QCoro::Task<void> VoiceRecorderDialog::cancel() {
    // An upload or post in progress cannot be cancelled from here.
    if (session_->busy()) co_return;
    QPointer<VoiceRecorderDialog> self(this);
    // Waits for the recorder to complete its file before the dialog goes; without a running
    // recording stop() returns at once. Its changed signal also runs refresh, which lifts the lock
    // set during recording.
    auto stopping = session_->stop();
    co_await std::move(stopping);
    if (self && !self->closing()) self->dismiss();
}

// Derives every label and enabled state from the session alone, so it can run at any time and in
// any order of events.
void VoiceRecorderDialog::refresh() {
    const VoiceRecorderSession &s = *session_;
    mic_->setColor(s.recording() ? std::optional<QColor>(QColor::fromRgba(kRecordingRed)) : std::nullopt);
    time_->setText(audioTime(std::chrono::milliseconds(s.elapsedMs())));
    listen_->setVisible(!s.path().isEmpty() && !s.recording());
    listen_->setEnabled(!s.busy());
    listen_->setIcon(QIcon(QPixmap::fromImage(
        GIcon::image(s.playing() ? QStringLiteral("pause") : QStringLiteral("play"), 18, palette().color(QPalette::ButtonText)))));
    error_->setText(s.error());
    error_->setVisible(!s.error().isEmpty());
    cancel_->setEnabled(!s.busy());
    if (s.recording()) {
        main_->setText(QStringLiteral("Остановить"));
        main_->setEnabled(true);
    } else if (s.path().isEmpty()) {
        main_->setText(QStringLiteral("Записать"));
        main_->setEnabled(!s.busy());
    } else {
        main_->setText(s.busy() ? QStringLiteral("Отправляем…") : QStringLiteral("Отправить"));
        // Matches the conditions send() checks: between stop and the completed file the button
        // already reads "Отправить" but stays disabled.
        main_->setEnabled(!s.busy() && !s.finishing());
    }
    // While recording or busy, a back request (Escape, a tap outside) does not close it.
    setLocked(s.recording() || s.busy());
}

} // namespace pevra
