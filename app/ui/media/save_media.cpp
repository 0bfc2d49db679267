/*
 * Downloads first and asks for a place only after that has succeeded; success, cancelling and
 * failure all meet at the removal on the last line.
 */
#include "ui/media/save_media.h"

#include "core/media/media_helpers.h"

namespace pevra {

// Taken by value, so the coroutine keeps its own copies across each co_await.
QCoro::Task<void> saveMedia(SaveMediaServices services, QString mediaId, QString name) {
    QString temporary;
    try {
        temporary = newMediaTempPath(QStringLiteral("pevra-download-"));
        auto fetching = services.download(mediaId, temporary);
        co_await std::move(fetching);
        auto choosing = services.choosePath(saveFileName(name));
        const std::optional<QString> chosen = co_await std::move(choosing);
        // A cancelled dialog and an empty path both end quietly, without notice or report.
        if (chosen && !chosen->isEmpty()) {
            // Streamed, never read into memory; a failed write throws before the notice.
            saveStreamed(temporary, *chosen);
            if (services.notify) services.notify(QStringLiteral("Файл сохранён"));
        }
    } catch (...) {
        if (services.report) services.report(std::current_exception());
    }
    removeMediaFile(temporary);
}

} // namespace pevra
