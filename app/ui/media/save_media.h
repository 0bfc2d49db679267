#pragma once
// Saving a medium: download it into a private temporary file, let the user choose a place
// (the sender's name is only a suggestion), stream the file there, and say so.

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace pevra {

struct SaveMediaServices {
    // PevraApi::download.
    std::function<QCoro::Task<void>(QString mediaId, QString file)> download;
    // The file-save dialog with the suggested name; the chosen path, or none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QString suggestedName)> choosePath;
    // The message bar ("Файл сохранён", 4 s), shown only while the calling view is.
    std::function<void(QString text)> notify;
    // PevraController::report.
    std::function<void(std::exception_ptr)> report;
};

// Never throws; whatever happens, the temporary file is gone afterwards.
QCoro::Task<void> saveMedia(SaveMediaServices services, QString mediaId, QString name);

} // namespace pevra
