#pragma once
// The composer of a new story or of an own story's settings: file, 9:16 preview with the
// overlay, caption, colour, position, crop, emoji, audience, lifetime, switches, publishing.

#include <QCoro/QCoroTask>
#include <QImage>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "ui/media/pevra_video.h"
#include "ui/media/video_backend.h"

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace pevra {

class PevraController;
class StoryMedia;
class StoryPublisher;

class StoryComposer : public QWidget {
    Q_OBJECT
public:
    StoryComposer(PevraController *controller, std::optional<QJsonObject> existing, QWidget *parent = nullptr);
    ~StoryComposer() override;
    QSize sizeHint() const override;

    // The file-open dialog; tests put their own picker here. It answers with a path or nothing.
    std::function<void(std::function<void(QString)>)> picker;

    // The video player that measures a chosen video; tests put fakes here.
    VideoBackendFactory videoBackends;

    void pick();
    // A file chosen: checks its size (and a video's length), keeps it and makes a new publisher
    // for it. A video is measured asynchronously; choosing() is true meanwhile.
    void choose(const QString &path);
    [[nodiscard]] bool choosing() const { return choosing_ > 0; }
    [[nodiscard]] const QString &file() const { return file_; }
    void publish();
    void chooseAudience();

    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] QString error() const { return error_; }
    [[nodiscard]] double progress() const { return progress_; }
    [[nodiscard]] StoryPublisher *publisher() const { return publisher_; }
    [[nodiscard]] const QStringList &selected() const { return selected_; }
    [[nodiscard]] QPlainTextEdit *captionField() const { return caption_; }
    [[nodiscard]] QLineEdit *overlayField() const { return overlay_; }
    [[nodiscard]] QComboBox *audienceBox() const { return audienceBox_; }
    // The chosen video's preview player, or none.
    [[nodiscard]] PevraVideo *previewVideo() const { return previewVideo_; }
    [[nodiscard]] bool previewPlaying() const { return previewPlaying_; }
    // The "Предпросмотр видео" button's action.
    void togglePreview();

signals:
    void closeRequested();
    void busyChanged(bool busy);

private:
    friend class ComposerPreview;
    friend class ComposerOverlay;
    void rebuild();
    void setError(const QString &error);
    // Scrolls the error line into view once the form has laid it out.
    void revealError();
    QCoro::Task<void> publish_();
    QCoro::Task<void> chooseAudience_();
    QCoro::Task<void> measureVideo(QString path, QString mime);
    void keep(const QString &path, const QString &mime, const QImage &image);
    void keepPreview(const QString &path, bool video);
    [[nodiscard]] QString combo(const QComboBox *box) const;

    QPointer<PevraController> controller_;
    std::optional<QJsonObject> existing_;
    QString audience_ = QStringLiteral("contacts");
    QStringList selected_;
    int hours_ = 24;
    bool busy_ = false;
    bool closed_ = false;
    int choosing_ = 0;
    int chooseGeneration_ = 0;
    QString error_;
    double progress_ = 0;
    QString file_;
    QImage fileImage_;
    StoryPublisher *publisher_ = nullptr;
    StoryMedia *media_;

    QPointer<PevraVideo> previewVideo_;
    bool previewPlaying_ = false;

    QScrollArea *scroll_;
    QWidget *preview_;
    QPushButton *previewButton_;
    QPushButton *pickButton_ = nullptr;
    QPlainTextEdit *caption_;
    QLabel *captionCount_;
    QLineEdit *overlay_;
    QComboBox *colorBox_;
    QComboBox *positionBox_;
    QComboBox *cropBox_;
    QComboBox *emojiBox_;
    QComboBox *audienceBox_;
    QPushButton *chosen_;
    QComboBox *hoursBox_ = nullptr;
    QCheckBox *replies_;
    QCheckBox *reactions_;
    QLabel *errorLabel_;
    QProgressBar *bar_;
    QPushButton *main_;
    QWidget *closeButton_;
    QList<QWidget *> inputs_;
};

} // namespace pevra
