/*
 * Fetches one picture over HTTP, decodes it on a pool thread and shows it on a surface that pans
 * and zooms. The viewer's constructor builds the children and calls load; the reply's handler
 * either fails or passes the bytes to a worker, whose result is queued back to present or fail,
 * and both end by emitting settled. On the surface, zoom_ counts device pixels per picture pixel
 * while offset_ is in logical view coordinates. Changes to either go through clamp, which keeps
 * the picture centred or within its edges, and then emit changed.
 */
#include "ui/media/photo_viewer.h"

#include "core/api/pevra_api.h"
#include "ui/kit/design.h"
#include "ui/media/attachment_dialog.h"

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace pevra {

namespace {

const QString kUnavailable = QStringLiteral("Изображение недоступно");
constexpr int kCloseSize = 42;
constexpr int kCloseInset = 8;
constexpr QRgb kCloseDisc = 0xCC26262C;
constexpr int kIdleTimeoutMs = 45000;
// Larger pictures are decoded down to this side: the decoder refuses very large allocations.
constexpr int kMaxDecodedSide = 4096;
// One wheel notch is usually 120 units, so it scales by 1.0015^120, about 1.2.
constexpr qreal kWheelStep = 1.0015; // per eighth of a degree

// Gives a null image when the bytes cannot be decoded; the caller takes that as the failure.
QImage decodePhoto(QByteArray bytes) {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file, without which many camera photos would lie on
    // their side.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // The size comes from the header, before any pixels are decoded: 8000 × 6000 becomes 4096 ×
    // 3072. A format that does not tell its size is decoded unscaled.
    if (full.isValid() && std::max(full.width(), full.height()) > kMaxDecodedSide)
        reader.setScaledSize(full.scaled(kMaxDecodedSide, kMaxDecodedSide, Qt::KeepAspectRatio));
    return reader.read();
}

} // namespace

// ---- the pan-and-zoom surface ----

PhotoView::PhotoView(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("photo-view"));
    setCursor(Qt::OpenHandCursor);
    setAttribute(Qt::WA_AcceptTouchEvents);
}

void PhotoView::setImage(QImage image) {
    image_ = std::move(image);
    fit();
}

// The tighter of the two ratios, in device pixels: a 4000 × 3000 picture in an 800 × 600 view at
// ratio 2 gives 1600 / 4000 = 0.4. Small pictures get a value above 1 and are enlarged. The early
// 1 avoids dividing by the zero size of a null image.
qreal PhotoView::fitZoom() const {
    if (image_.isNull() || width() < 1 || height() < 1) return 1;
    const qreal dpr = devicePixelRatioF();
    return std::min(width() * dpr / image_.width(), height() * dpr / image_.height());
}

// Dividing by the device pixel ratio turns zoom_ into logical units: 4000 pixels at zoom 0.4 and
// ratio 2 are 800 wide.
QRectF PhotoView::imageRect() const {
    const qreal dpr = devicePixelRatioF();
    return {offset_, QSizeF(image_.size()) * (zoom_ / dpr)};
}

// zoom_ has to be set before clamp, which measures the picture with it and replaces the zero
// offset by the centred one.
void PhotoView::fit() {
    zoom_ = fitZoom();
    fitted_ = true;
    offset_ = {};
    clamp();
    update();
    emit changed();
}

void PhotoView::setZoom(qreal zoom, QPointF at) {
    if (image_.isNull()) return;
    const qreal fitting = fitZoom();
    // With a fitted zoom of 0.4 the range is 0.4 to 8; with 2 it is 1 to 16. Fitted and 100 % are
    // thus both within reach.
    zoom = std::clamp(zoom, std::min<qreal>(fitting, 1), std::max<qreal>(fitting, 1) * kMaxZoom);
    // The picture's point under the pointer is taken with the old zoom and put back with the new
    // one. With offset 0 and the pointer at 400, going from 0.4 to 1 gives point 1000 and offset
    // -600. The pixel ratio cancels out, so it is left out here.
    const QPointF picturePoint = (at - offset_) / zoom_;
    zoom_ = zoom;
    offset_ = at - picturePoint * zoom_;
    // Zooming back to the fitted size by wheel or pinch counts as fitted again, so the next resize
    // refits the picture.
    fitted_ = std::abs(zoom_ - fitting) < 1e-6;
    clamp();
    update();
    emit changed();
}

void PhotoView::zoomBy(qreal factor, QPointF at) {
    // A pinch value of -1 or less would give a factor that is not positive; it is ignored.
    if (factor > 0) setZoom(zoom_ * factor, at);
}

void PhotoView::toggleZoom(QPointF at) {
    if (fitted_) setZoom(1, at);
    else fit();
}

void PhotoView::panBy(QPointF delta) {
    offset_ += delta;
    clamp();
    update();
    emit changed();
}

// Works on each axis alone: 600 in a room of 800 is centred at 100, while 1200 may lie between
// -400 and 0. The early return also keeps the lower bound of std::clamp below the upper one.
void PhotoView::clamp() {
    const QSizeF shown = imageRect().size();
    auto axis = [](qreal offset, qreal size, qreal room) {
        if (size <= room) return (room - size) / 2;
        return std::clamp(offset, room - size, 0.0);
    };
    offset_ = {axis(offset_.x(), shown.width(), width()), axis(offset_.y(), shown.height(), height())};
}

void PhotoView::paintEvent(QPaintEvent *) {
    if (image_.isNull()) return;
    QPainter p(this);
    // From zoom 2 upwards smoothing is off, so single picture pixels show as sharp squares.
    p.setRenderHint(QPainter::SmoothPixmapTransform, zoom_ < 2);
    p.drawImage(imageRect(), image_);
}

void PhotoView::resizeEvent(QResizeEvent *) {
    if (fitted_) {
        fit();
    } else {
        clamp();
        emit changed();
    }
}

void PhotoView::wheelEvent(QWheelEvent *event) {
    const int steps = event->angleDelta().y();
    if (steps != 0) zoomBy(std::pow(kWheelStep, steps), event->position());
    event->accept();
}

void PhotoView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return;
    dragFrom_ = event->position();
    setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void PhotoView::mouseMoveEvent(QMouseEvent *event) {
    if (!dragFrom_) return;
    const QPointF now = event->position();
    panBy(now - *dragFrom_);
    // The start moves along with the pointer, so each step is a small delta. After pulling against
    // an edge, the picture follows at once when the direction turns.
    dragFrom_ = now;
}

void PhotoView::mouseReleaseEvent(QMouseEvent *) {
    dragFrom_.reset();
    setCursor(Qt::OpenHandCursor);
}

void PhotoView::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) toggleZoom(event->position());
}

bool PhotoView::event(QEvent *event) {
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture reports a change, not a total: 0.1 scales by 1.1.
            zoomBy(1 + gesture->value(), gesture->position());
            return true;
        }
    }
    return QWidget::event(event);
}

// ---- the viewer ----

PhotoViewer::PhotoViewer(QWidget *anchor, PevraApi *api, QString mediaId)
    : ModalLayer(anchor, Placement::right, QWIDGETSIZE_MAX), mediaId_(std::move(mediaId)),
      network_(new QNetworkAccessManager(this)) {
    setObjectName(QStringLiteral("photo-viewer"));
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    panelLayout()->setContentsMargins(0, 0, 0, 0);
    view_ = new PhotoView(panel());
    panelLayout()->addWidget(view_);
    spinner_ = new Spinner(40, panel());
    error_ = new QLabel(kUnavailable, panel());
    error_->setObjectName(QStringLiteral("photo-error"));
    error_->setTextFormat(Qt::PlainText);
    error_->setAlignment(Qt::AlignCenter);
    error_->setStyleSheet(QStringLiteral("color: white;"));
    error_->hide();
    // The dark glass disc of the conversation's round buttons, readable over any picture.
    close_ = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] { dismiss(); }, false, kCloseSize,
                         QColor(Qt::white), panel());
    // fromRgba keeps the alpha of 0xCC, about 80 % opaque; building a QColor straight from the
    // number would drop it.
    close_->setBackground(QColor::fromRgba(kCloseDisc));
    close_->setObjectName(QStringLiteral("photo-close"));
    // The layer is already shown: children placed by hand show only when told.
    spinner_->show();
    close_->show();
    placeChildren();
    load(api);
}

void PhotoViewer::load(PevraApi *api) {
    const QUrl url = api ? QUrl(api->mediaUrl(mediaId_, false)) : QUrl();
    if (url.isEmpty() || mediaId_.isEmpty()) {
        // Queued because load runs inside the constructor: settled would otherwise fire before the
        // caller could connect to it.
        QMetaObject::invokeMethod(this, &PhotoViewer::fail, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(url);
    // A medium never leaves the server's origin, and its cookie goes only there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : api->mediaHeaders(url))
        request.setRawHeader(name, value);
    request.setRawHeader("user-agent", PevraApi::kUserAgent);
    // The limit counts time without any bytes, so a slow download that keeps moving is not cut
    // off.
    request.setTransferTimeout(kIdleTimeoutMs);
    QNetworkReply *reply = network_->get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // total is -1 while the length is unknown, hence the larger of the two. A declared length
        // over the limit stops the transfer early; abort then leads to the finished handler and
        // fail.
        if (std::max(received, total) > kMaxAttachmentBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Redirects are not followed, so a 3xx reply can arrive without an error; the status check
        // refuses it.
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            fail();
            return;
        }
        // Decoded on a worker; the picture comes back through the UI thread's queue.
        QThreadPool::globalInstance()->start([self = QPointer<PhotoViewer>(this), bytes = reply->readAll()] {
            QImage image = decodePhoto(bytes);
            // Posted to qApp, since the viewer may be gone by the time decoding ends. self is
            // tested and used only on the UI thread, where the viewer cannot vanish in between.
            QMetaObject::invokeMethod(qApp, [self, image = std::move(image)]() mutable {
                if (!self) return;
                if (image.isNull()) self->fail();
                else self->present(std::move(image));
            }, Qt::QueuedConnection);
        });
    });
}

void PhotoViewer::present(QImage image) {
    loading_ = false;
    spinner_->hide();
    view_->setImage(std::move(image));
    emit settled();
}

void PhotoViewer::fail() {
    loading_ = false;
    failed_ = true;
    spinner_->hide();
    error_->show();
    placeChildren();
    emit settled();
}

// The error label covers the whole panel, so the close button is raised last to stay visible and
// clickable. In a panel 1000 wide the button starts at 1000 - 8 - 42 = 950.
void PhotoViewer::placeChildren() {
    const QRect r = panel()->rect();
    spinner_->move(r.center() - QPoint(spinner_->width() / 2, spinner_->height() / 2));
    error_->setGeometry(r);
    close_->setGeometry(r.width() - kCloseInset - kCloseSize, kCloseInset, kCloseSize, kCloseSize);
    spinner_->raise();
    close_->raise();
}

bool PhotoViewer::eventFilter(QObject *watched, QEvent *event) {
    // The spinner, error label and close button are in no layout and must be moved by hand
    // whenever the panel changes size.
    if (watched == panel() && event->type() == QEvent::Resize) placeChildren();
    return ModalLayer::eventFilter(watched, event);
}

void PhotoViewer::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

PhotoViewer *showPhotoViewer(QWidget *anchor, PevraApi *api, QString mediaId) {
    return new PhotoViewer(anchor, api, std::move(mediaId));
}

} // namespace pevra
