#pragma once
// Pictures of media messages: fetched from the server's media address with the origin-only
// cookie and no redirect followed, decoded at the size they are shown at on a worker thread,
// and kept in one in-memory cache by (address, size) under a byte budget, least recently used
// first out. Scrolling back over a picture neither fetches nor decodes it again.

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QThreadPool>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;

namespace pevra {

class PevraApi;

class MediaImages : public QObject {
    Q_OBJECT
public:
    // Turns the fetched bytes into a picture covering size (never scaled up); runs on a worker.
    using Decoder = std::function<QImage(const QByteArray &bytes, QSize size)>;
    static constexpr qint64 kDefaultBudget = 96LL << 20;

    explicit MediaImages(PevraApi *api, qint64 budgetBytes = kDefaultBudget, QObject *parent = nullptr);
    ~MediaImages() override;
    // The one cache of a server client (made on first use, a child of the client).
    [[nodiscard]] static MediaImages *of(PevraApi *api);

    enum class State { Loading, Failed, Ready };
    struct Picture {
        State state = State::Loading;
        QImage image; // with Ready
    };
    // The picture of a medium decoded to cover size pixels; starts fetching it when unknown.
    [[nodiscard]] Picture picture(const QString &mediaId, bool thumb, QSize size);
    [[nodiscard]] Picture picture(const QUrl &address, QSize size);
    // The state for measuring, without fetching or touching the order: unknown pictures are
    // loading; one decoded before counts as ready even when the budget let it go, so its box
    // stays the same while it is fetched again.
    [[nodiscard]] State peek(const QString &mediaId, bool thumb, QSize size) const;

    void setDecoder(Decoder decoder) { decoder_ = std::move(decoder); }
    [[nodiscard]] static QImage decode(const QByteArray &bytes, QSize size);

    // What the cache did so far (tests and the benchmark look at these).
    [[nodiscard]] int fetches() const { return fetches_; }
    [[nodiscard]] int decodes() const { return decodes_; }
    [[nodiscard]] qint64 decodeNanoseconds() const { return decodeNanos_; }
    [[nodiscard]] qint64 cachedBytes() const { return cache_.totalCost(); }
    [[nodiscard]] int pending() const { return int(loading_.size()); }

signals:
    // A picture arrived or failed: painters draw again.
    void changed();

private:
    struct Key {
        QString address;
        QSize size;
        friend bool operator==(const Key &a, const Key &b) { return a.address == b.address && a.size == b.size; }
        friend size_t qHash(const Key &k, size_t seed = 0) {
            return qHashMulti(seed, k.address, k.size.width(), k.size.height());
        }
    };
    void fetch(const Key &key);
    void decodeLater(const Key &key, QByteArray bytes);

    QPointer<PevraApi> api_;
    QNetworkAccessManager *network_;
    QThreadPool pool_;
    Decoder decoder_;
    QCache<Key, QImage> cache_;
    QSet<Key> loading_;
    QSet<QString> failed_; // addresses
    QSet<Key> decoded_;    // ever decoded (small: an address and a size each)
    int fetches_ = 0;
    int decodes_ = 0;
    qint64 decodeNanos_ = 0;
};

} // namespace pevra
