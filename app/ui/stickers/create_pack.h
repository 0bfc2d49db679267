#pragma once
// The form "Создать набор": a title, the kind, up to 40 PNG, WebP or GIF pictures of at most
// 5 MiB each; publishing uploads each picture once (kept for the form's life), creates the pack
// and fetches the packs again.

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace pevra {

class PevraController;

struct CreatePackLimits {
    static constexpr int kMaxFiles = 40;
    static constexpr qint64 kMaxFileBytes = 5 * 1024 * 1024;
    static constexpr int kMaxTitle = 50; // user-perceived characters
};

// The list after adding chosen files: duplicates of a path skipped, non-local ones skipped;
// throws ApiError for a file over 5 MiB or more than 40 files (the list is then unchanged).
// sizeOf gives a file's size and throws when it cannot be read.
[[nodiscard]] QStringList addPackFiles(const QStringList &current, const QStringList &chosen,
                                       const std::function<qint64(const QString &)> &sizeOf);
// The title cut to 50 user-perceived characters.
[[nodiscard]] QString limitPackTitle(const QString &title);
// The content type of a picture by its extension.
[[nodiscard]] QString packFileType(const QString &path);

class CreatePackForm : public QWidget {
    Q_OBJECT
public:
    CreatePackForm(PevraController *controller, std::function<void()> onDone, std::function<void(bool)> onBusy,
                   QWidget *parent = nullptr);

    [[nodiscard]] const QStringList &files() const { return files_; }
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] const std::optional<QString> &error() const { return error_; }
    [[nodiscard]] double progress() const { return progress_; }
    [[nodiscard]] QLineEdit *title() const { return title_; }
    [[nodiscard]] QString kind() const;
    void setKind(const QString &kind);
    // Opens the file dialog; its choice goes through addFiles.
    void pick();
    // What the dialog's choice does (local paths or file addresses).
    void addFiles(const QStringList &chosen);
    void removeFile(const QString &path);
    void publish();

private:
    void rebuild();
    void setError(std::optional<QString> error);

    QPointer<PevraController> controller_;
    std::function<void()> onDone_;
    std::function<void(bool)> onBusy_;
    QStringList files_;
    QHash<QString, QJsonObject> uploads_;
    bool busy_ = false;
    std::optional<QString> error_;
    double progress_ = 0;

    QWidget *closeButton_ = nullptr;
    QLineEdit *title_ = nullptr;
    QLabel *counter_ = nullptr;
    QComboBox *kind_ = nullptr;
    QPushButton *choose_ = nullptr;
    QWidget *grid_ = nullptr;
    QGridLayout *gridLayout_ = nullptr;
    QLabel *errorLabel_ = nullptr;
    QProgressBar *progressBar_ = nullptr;
    QPushButton *publish_ = nullptr;
};

} // namespace pevra
