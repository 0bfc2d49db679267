/*
 * Fetches story pictures on demand and keeps the decoded images in memory. picture() answers from
 * the cache or returns nullopt, starting a request unless one is pending or has failed. When the
 * request ends, loaded() is emitted for success and failure alike, so the caller asks again and
 * uses failed() to tell the two apart.
 */
#include "ui/stories/story_media.h"

#include "core/api/pevra_api.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace pevra {

StoryMedia::StoryMedia(PevraApi *api, QObject *parent)
    : QObject(parent), api_(api), network_(new QNetworkAccessManager(this)) {}

namespace {
// The prefix keeps a medium's thumbnail and full picture apart: id 7 gives "t:7" and "m:7".
QString keyOf(const QString &mediaId, bool thumb) { return (thumb ? QStringLiteral("t:") : QStringLiteral("m:")) + mediaId; }
} // namespace

bool StoryMedia::failed(const QString &mediaId, bool thumb) const { return failed_.contains(keyOf(mediaId, thumb)); }

std::optional<QImage> StoryMedia::picture(const QString &mediaId, bool thumb, QSize size) {
    const QString key = keyOf(mediaId, thumb);
    if (const auto it = pictures_.constFind(key); it != pictures_.constEnd()) return *it;
    if (pending_.contains(key) || failed_.contains(key)) return std::nullopt;
    const QUrl url = api_ ? QUrl(api_->mediaUrl(mediaId, thumb)) : QUrl();
    if (url.isEmpty()) {
        // Failed keys stay in the set, so repeated calls, as from painting, don't repeat the
        // request.
        failed_.insert(key);
        return std::nullopt;
    }
    QNetworkRequest request(url);
    // A medium never leaves the server's origin, and its cookie goes only there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : api_->mediaHeaders(url))
        request.setRawHeader(name, value);
    pending_.insert(key);
    QNetworkReply *reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, key, mediaId, size] {
        reply->deleteLater();
        pending_.remove(key);
        QImage image;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // An unfollowed redirect can finish without a network error, so the status must be 200 as
        // well.
        if (reply->error() == QNetworkReply::NoError && status == 200) {
            QByteArray bytes = reply->readAll();
            QBuffer buffer(&bytes);
            QImageReader reader(&buffer);
            reader.setAutoTransform(true);
            const QSize full = reader.size();
            // Scaling while decoding saves memory; the result covers the asked size: 4000x3000 for
            // 400x400 becomes 533x400.
            if (full.isValid() && size.isValid() && !size.isEmpty() &&
                (full.width() > size.width() || full.height() > size.height()))
                reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatioByExpanding));
            image = reader.read();
        }
        if (image.isNull())
            failed_.insert(key);
        else
            pictures_.insert(key, image);
        // Emitted last, so a slot calling picture() or failed() already sees the outcome.
        emit loaded(mediaId);
    });
    return std::nullopt;
}

} // namespace pevra
