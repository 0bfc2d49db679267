/*
 * Shows a file dialog without blocking and hands back the picked path as a coroutine result, or
 * nullopt when none was picked; the two choosers configure the dialog, and askFile() waits for its
 * end.
 */
#include "ui/kit/file_dialogs.h"

#include "core/controller/completion.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include <memory>

namespace pevra {

QCoro::Task<std::optional<QString>> askFile(QFileDialog *dialog) {
    // Closing deletes the dialog, so it must come from new.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Both values are shared with the lambdas, so they do not depend on the dialog's lifetime.
    auto answered = std::make_shared<Completion>();
    auto chosen = std::make_shared<std::optional<QString>>();
    // fileSelected comes before the dialog closes; its end (destroyed) is the one sure signal.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString &path) {
        if (!path.isEmpty()) *chosen = path;
    });
    // This also fires when the parent window takes the dialog down with it, so the wait still
    // ends.
    QObject::connect(dialog, &QObject::destroyed, [answered] { answered->finish(); });
    dialog->open();
    auto closed = finished(answered);
    co_await std::move(closed);
    co_return *chosen;
}

QCoro::Task<std::optional<QString>> chooseOpenFile(QWidget *anchor, const QString &title) {
    auto *dialog = new QFileDialog(anchor ? anchor->window() : nullptr, title);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // Not wherever the program happened to be started from.
    dialog->setDirectory(QDir::homePath());
    return askFile(dialog);
}

QCoro::Task<std::optional<QString>> chooseSaveFile(QWidget *anchor, const QString &suggested) {
    auto *dialog = new QFileDialog(anchor ? anchor->window() : nullptr, QStringLiteral("Сохранить файл"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Falls back to the home folder when the download path is empty or does not exist.
    dialog->setDirectory(!downloads.isEmpty() && QDir(downloads).exists() ? downloads : QDir::homePath());
    dialog->selectFile(suggested);
    return askFile(dialog);
}

} // namespace pevra
