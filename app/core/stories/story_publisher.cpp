/*
 * Publishes a story in up to three server steps: upload the file, look for a story that already
 * uses the upload, and create one if there is none. publish checks the file and holds the busy
 * flag, while publish_ talks to the server. The upload answer stays in the object, so a retry must
 * use the same publisher to skip the first step. Both coroutines guard against the publisher being
 * destroyed while they wait.
 */
#include "core/stories/story_publisher.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/model/readers.h"

#include <QFileInfo>

namespace pevra {

namespace {
const QStringList kStoryMimes{QStringLiteral("image/jpeg"), QStringLiteral("image/png"), QStringLiteral("image/webp"),
                              QStringLiteral("image/gif"),  QStringLiteral("video/mp4"), QStringLiteral("video/webm")};
} // namespace

StoryPublisher::StoryPublisher(PevraApi *api, QString ownerId, QString filePath, QString mime, QObject *parent)
    : QObject(parent), api_(api), ownerId_(std::move(ownerId)), filePath_(std::move(filePath)), mime_(std::move(mime)) {}

QCoro::Task<QJsonObject> StoryPublisher::publish(StoryPayload payload, std::function<void(double)> progress) {
    if (busy_) throw ApiError(409, QStringLiteral("История уже публикуется"));
    const QFileInfo info(filePath_);
    if (!info.isFile()) throw ApiError(0, QStringLiteral("Не удалось открыть файл"));
    // An empty file is refused too; kMaxBytes is 25 * 1024 * 1024, and a file of exactly that size
    // passes.
    if (info.size() < 1 || info.size() > kMaxBytes)
        throw ApiError(400, QStringLiteral("Для истории выберите файл до 25 МБ"));
    if (!kStoryMimes.contains(mime_)) throw ApiError(400, QStringLiteral("Выберите фотографию или видео MP4/WebM"));

    // The checks above throw before busy_ is set, so a refused file leaves the publisher free for
    // another call.
    const QPointer<StoryPublisher> self = this;
    busy_ = true;
    try {
        auto step = publish_(std::move(payload), std::move(progress));
        QJsonObject story = co_await std::move(step);
        if (self) self->busy_ = false;
        co_return story;
    } catch (...) {
        // Failure must release the flag as well, or each later attempt would end in the 409 above;
        // a destroyed publisher has no flag left to release.
        if (self) self->busy_ = false;
        throw;
    }
}

QCoro::Task<QJsonObject> StoryPublisher::publish_(StoryPayload payload, std::function<void(double)> progress) {
    const QPointer<StoryPublisher> self = this;
    const QPointer<PevraApi> api = api_;
    if (!api) throw ApiError(0, QStringLiteral("Не удалось выполнить действие. Повторите попытку."));
    if (!uploaded_) {
        auto upload = api->upload(filePath_, QStringLiteral("story"), mime_, std::move(progress));
        QJsonObject media = co_await std::move(upload);
        if (!self) co_return {};
        // The upload is kept across failed attempts: a retry never sends the file again.
        uploaded_ = media;
    }
    // The duration comes from the upload's answer, so it can be checked only now; exactly 60
    // seconds passes.
    const QString mediaId = pevra::text(uploaded_->value(QStringLiteral("id")));
    if (number(uploaded_->value(QStringLiteral("duration"))) > kMaxVideoSeconds)
        throw ApiError(400, QStringLiteral("Видео должно быть не длиннее 60 секунд"));

    // An earlier attempt may have created the story and lost only the answer.
    if (!api) throw ApiError(0, QStringLiteral("Не удалось выполнить действие. Повторите попытку."));
    // ownerId_ is read before the wait and only locals are used after it, so the remaining steps
    // need no check of self.
    auto listing = api->request(QStringLiteral("/api/stories?owner=") + queryValue(ownerId_));
    const QJsonObject existing = co_await std::move(listing);
    for (const QJsonObject &story : objects(existing.value(QStringLiteral("stories"))))
        if (pevra::text(object(story.value(QStringLiteral("media"))).value(QStringLiteral("id"))) == mediaId)
            co_return story;

    if (!api) throw ApiError(0, QStringLiteral("Не удалось выполнить действие. Повторите попытку."));
    auto create = api->requestText(QStringLiteral("/api/stories"), payload.json(mediaId), QStringLiteral("POST"));
    const QJsonObject answer = co_await std::move(create);
    co_return object(answer.value(QStringLiteral("story")));
}

} // namespace pevra
