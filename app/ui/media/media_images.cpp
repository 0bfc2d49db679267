/*
 * Hands pictures to painters without blocking them: picture answers at once with a cached image or
 * a state, and starts a download on a miss. The finished download goes to decodeLater, where a
 * pool thread decodes it and a future brings the image back to this object's thread, into the
 * cache, and changed tells painters to ask again. A key stays in loading_ from the request until
 * the decode result, so repeated paints share one fetch. An address in failed_ is not requested
 * again.
 */
#include "ui/media/media_images.h"

#include "core/api/pevra_api.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>

#include <memory>

namespace pevra {

namespace {
constexpr int kTransferTimeoutMs = 22000;
// A picture larger than this is not decoded: no thumbnail or photo of ours comes near it.
constexpr qint64 kMaxBytes = 64LL << 20;

struct Decoded {
    QImage image;
    qint64 nanoseconds = 0;
};
} // namespace

MediaImages::MediaImages(PevraApi *api, qint64 budgetBytes, QObject *parent)
    : QObject(parent), api_(api), network_(new QNetworkAccessManager(this)), decoder_(&MediaImages::decode) {
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    cache_.setMaxCost(budgetBytes);
    // Decoding stays beside the UI thread, never in place of it.
    pool_.setMaxThreadCount(2);
}

MediaImages::~MediaImages() {
    // Running decodes finish into promises nobody watches any more.
    pool_.clear();
    // clear has dropped the decodes still queued, so this waits for the two at most that are
    // running.
    pool_.waitForDone();
}

MediaImages *MediaImages::of(PevraApi *api) {
    if (!api) return nullptr;
    if (auto *existing = api->findChild<MediaImages *>(QString(), Qt::FindDirectChildrenOnly)) return existing;
    return new MediaImages(api, kDefaultBudget, api);
}

QImage MediaImages::decode(const QByteArray &bytes, QSize size) {
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && size.isValid() && !size.isEmpty() &&
        (full.width() > size.width() || full.height() > size.height())) {
        // Expanding gives the smallest size that covers the box: 4000x3000 for a 480x480 box
        // becomes 640x480. A 300x1000 picture would become 480x1600, wider than it is, so it keeps
        // its full size.
        const QSize scaled = full.scaled(size, Qt::KeepAspectRatioByExpanding);
        // Only ever down: a small picture is decoded as it is.
        if (scaled.width() <= full.width() && scaled.height() <= full.height()) reader.setScaledSize(scaled);
    }
    QImage image = reader.read();
    // The raster painter draws these two formats fastest, so the conversion is paid once here on
    // the worker and not on each paint.
    if (!image.isNull() && image.format() != QImage::Format_ARGB32_Premultiplied &&
        image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                              : QImage::Format_RGB32);
    return image;
}

MediaImages::Picture MediaImages::picture(const QString &mediaId, bool thumb, QSize size) {
    if (mediaId.isEmpty() || !api_) return {State::Failed, {}};
    const QString address = api_->mediaUrl(mediaId, thumb);
    if (address.isEmpty()) return {State::Failed, {}};
    return picture(QUrl(address), size);
}

MediaImages::State MediaImages::peek(const QString &mediaId, bool thumb, QSize size) const {
    if (mediaId.isEmpty() || !api_) return State::Failed;
    const QString address = api_->mediaUrl(mediaId, thumb);
    if (address.isEmpty() || failed_.contains(address)) return State::Failed;
    return decoded_.contains(Key{address, size}) ? State::Ready : State::Loading;
}

MediaImages::Picture MediaImages::picture(const QUrl &address, QSize size) {
    const Key key{address.toString(QUrl::FullyEncoded), size};
    // object also marks the entry as most recently used, which is why peek looks in decoded_
    // instead.
    if (const QImage *image = cache_.object(key)) return {State::Ready, *image};
    if (failed_.contains(key.address)) return {State::Failed, {}};
    if (!loading_.contains(key)) fetch(key);
    // fetch can refuse an address at once; the key is then not in loading_ and the answer is
    // Failed.
    return {loading_.contains(key) ? State::Loading : State::Failed, {}};
}

void MediaImages::fetch(const Key &key) {
    const QUrl url(key.address);
    if (!api_ || !url.isValid()) {
        failed_.insert(key.address);
        return;
    }
    ++fetches_;
    loading_.insert(key);
    // A medium never leaves the server's origin, and the cookie goes only there.
    QNetworkReply *reply = network_->get(api_->mediaRequest(url, kTransferTimeoutMs));
    // abort makes the reply finish with an error, so an oversized body ends in the failure branch
    // below.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, key] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // With redirects not followed, a 3xx reply can finish without a network error, so the
        // status is checked as well.
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            loading_.remove(key);
            // Failure is kept by address alone, so it holds for the other sizes of the picture
            // too.
            failed_.insert(key.address);
            emit changed();
            return;
        }
        decodeLater(key, reply->readAll());
    });
}

void MediaImages::decodeLater(const Key &key, QByteArray bytes) {
    // The worker gets only values; the answer comes back through a watcher owned by this cache,
    // so a cache that is gone by then receives nothing.
    auto promise = std::make_shared<QPromise<Decoded>>();
    auto *watcher = new QFutureWatcher<Decoded>(this);
    connect(watcher, &QFutureWatcher<Decoded>::finished, this, [this, watcher, key] {
        watcher->deleteLater();
        loading_.remove(key);
        const QFuture<Decoded> future = watcher->future();
        // A future that ended without a result counts as a null image and is marked failed below.
        const Decoded decoded = future.resultCount() > 0 ? future.result() : Decoded{};
        ++decodes_;
        decodeNanos_ += decoded.nanoseconds;
        if (decoded.image.isNull()) {
            failed_.insert(key.address);
        } else {
            // A picture above the whole budget still stays, alone, rather than being fetched again.
            const qint64 cost = std::clamp<qint64>(decoded.image.sizeInBytes(), 1, cache_.maxCost());
            // The cache owns the new image and would delete it at once if its cost were above
            // maxCost, hence the clamp.
            cache_.insert(key, new QImage(decoded.image), cost);
            decoded_.insert(key);
        }
        emit changed();
    });
    // Set after the connection above, so that finished cannot be missed.
    watcher->setFuture(promise->future());
    promise->start();
    pool_.start([promise, bytes = std::move(bytes), size = key.size, decoder = decoder_] {
        QElapsedTimer timer;
        timer.start();
        Decoded decoded;
        decoded.image = decoder(bytes, size);
        decoded.nanoseconds = timer.nsecsElapsed();
        promise->addResult(std::move(decoded));
        promise->finish();
    });
}

} // namespace pevra
