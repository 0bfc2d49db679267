#pragma once
// Story pictures, fetched from the built media address with the origin-only cookie and no
// redirect, decoded at the size they are shown at. A next story's picture can be asked for
// ahead of time so that it is on hand when the viewer moves on.

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>

#include <optional>

class QNetworkAccessManager;

namespace pevra {

class PevraApi;

class StoryMedia : public QObject {
    Q_OBJECT
public:
    explicit StoryMedia(PevraApi *api, QObject *parent = nullptr);

    // The picture when it has arrived; starts loading it otherwise. size: the area it fills.
    [[nodiscard]] std::optional<QImage> picture(const QString &mediaId, bool thumb, QSize size);
    [[nodiscard]] bool failed(const QString &mediaId, bool thumb) const;

signals:
    void loaded(QString mediaId);

private:
    QPointer<PevraApi> api_;
    QNetworkAccessManager *network_;
    QHash<QString, QImage> pictures_;
    QSet<QString> pending_;
    QSet<QString> failed_;
};

} // namespace pevra
