#pragma once
// Uploads one chosen file once and creates the story from it. A retried publication reuses the
// finished upload and finds a story an earlier attempt created, so no story is made twice.

#include "core/stories/story_payload.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace pevra {

class PevraApi;

class StoryPublisher : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytes = 26'214'400;
    static constexpr qint64 kMaxVideoSeconds = 60;

    StoryPublisher(PevraApi *api, QString ownerId, QString filePath, QString mime, QObject *parent = nullptr);

    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] const std::optional<QJsonObject> &uploaded() const { return uploaded_; }
    [[nodiscard]] const QString &filePath() const { return filePath_; }
    [[nodiscard]] const QString &mime() const { return mime_; }

    // The created story object. progress receives the fraction of the upload sent.
    QCoro::Task<QJsonObject> publish(StoryPayload payload, std::function<void(double)> progress = {});

private:
    QCoro::Task<QJsonObject> publish_(StoryPayload payload, std::function<void(double)> progress);

    QPointer<PevraApi> api_;
    QString ownerId_;
    QString filePath_;
    QString mime_;
    std::optional<QJsonObject> uploaded_;
    bool busy_ = false;
};

} // namespace pevra
