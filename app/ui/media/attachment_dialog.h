#pragma once
// Sending a file into a conversation: the file-open dialog, the size check, and the dialog that
// uploads the file once and sends it as a photo, video or document with a caption. A failed send
// keeps the upload, so pressing "Отправить" again does not upload a second time.

#include "core/model/chat.h"
#include "ui/panels/panel_kit.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace pevra {

class PevraController;

struct AttachmentServices {
    // The system's file-open dialog: one file of any type; its local path, or none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget *anchor)> openFile;
    // PevraApi::upload(file, kind, content type, progress).
    std::function<QCoro::Task<QJsonObject>(QString file, QString kind, QString contentType,
                                           std::function<void(double)> progress)>
        upload;
    // PevraController::send(chat id, caption, no reply, special).
    std::function<QCoro::Task<bool>(QString chatId, QString caption, QJsonObject special)> send;
    // PevraController::report.
    std::function<void(std::exception_ptr)> report;
};

// The real services over the controller for every member left empty.
[[nodiscard]] AttachmentServices attachmentServices(PevraController *controller, AttachmentServices given = {});

// The largest attachment; anything bigger, and an empty file, is refused before the dialog opens.
inline constexpr qint64 kMaxAttachmentBytes = 100LL * 1024 * 1024;

// The kind a file is sent as: "image" or "video" by its type, "document" otherwise or when
// asked to send it as a file.
[[nodiscard]] QString attachmentKind(const QString &path, bool asFile);

// "Загрузка N%" while bytes go out, "Обработка и отправка…" once all of them have.
[[nodiscard]] QString uploadProgressText(double progress);

// The composer's attach button: picks a file, checks its size and opens the dialog over anchor;
// completes when the dialog has closed. Never throws: failures go to the services' report.
QCoro::Task<void> chooseAttachment(QWidget *anchor, PevraController *controller, Chat chat,
                                   AttachmentServices services = {});

class AttachmentDialog : public FormDialog {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 420;
    static constexpr int kPreviewHeight = 220;
    static constexpr int kMaxCaption = 4000;

    AttachmentDialog(QWidget *anchor, const Chat &chat, QString file, AttachmentServices services);

    [[nodiscard]] const QString &file() const { return file_; }
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] bool sendAsFile() const { return sendAsFile_; }
    [[nodiscard]] double progress() const { return progress_; }
    [[nodiscard]] const QString &error() const { return error_; }
    [[nodiscard]] bool hasUpload() const { return upload_.has_value(); }

    // The parts, for tests and screenshots. preview() is null for files that are no picture.
    [[nodiscard]] QLabel *preview() const { return preview_; }
    [[nodiscard]] QLabel *nameLabel() const { return name_; }
    [[nodiscard]] QPlainTextEdit *caption() const { return caption_; }
    [[nodiscard]] QLabel *counter() const { return counter_; }
    [[nodiscard]] QCheckBox *asFileBox() const { return asFile_; }
    [[nodiscard]] QProgressBar *progressBar() const { return bar_; }
    [[nodiscard]] QLabel *progressLabel() const { return progressText_; }
    [[nodiscard]] QLabel *errorLabel() const { return errorText_; }
    [[nodiscard]] QPushButton *sendButton() const { return send_; }
    [[nodiscard]] QPushButton *cancelButton() const { return cancel_; }

    // "Отправить": uploads unless an upload is kept, then sends and closes.
    QCoro::Task<void> send();

signals:
    void changed();

protected:
    // A click beside the card does not close it: the caption would be lost.
    void mousePressEvent(QMouseEvent *event) override;

private:
    void refresh();
    void fitCaption();
    QWidget *makePreview(QWidget *parent);

    Chat chat_;
    QString file_;
    AttachmentServices services_;
    bool busy_ = false;
    bool sendAsFile_ = false;
    double progress_ = 0;
    QString error_;
    std::optional<QJsonObject> upload_;

    QLabel *preview_ = nullptr;
    QLabel *name_ = nullptr;
    QPlainTextEdit *caption_ = nullptr;
    QLabel *counter_ = nullptr;
    QCheckBox *asFile_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QLabel *progressText_ = nullptr;
    QLabel *errorText_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *send_ = nullptr;
};

} // namespace pevra
