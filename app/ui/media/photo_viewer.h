#pragma once
// The full-size photo over the whole window, on black: fetched from the server's media address
// (no redirect, the cookie only to the server's origin), decoded off the UI thread, fitted at
// first; dragging pans it, the wheel or a pinch zooms about the pointer, a double click switches
// between fitted and 100 %. Escape and the round close button close it.

#include "ui/kit/layers.h"

#include <QImage>
#include <QPointer>

#include <optional>

class QLabel;
class QNetworkAccessManager;

namespace pevra {

class GButton;
class PevraApi;

// The pan-and-zoom surface of one picture. The picture keeps within reach: smaller than the view
// it stays centred, larger it cannot be dragged past its edges.
class PhotoView : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kMaxZoom = 8; // above the larger of fitted and 100 %

    explicit PhotoView(QWidget *parent = nullptr);

    void setImage(QImage image);
    [[nodiscard]] const QImage &image() const { return image_; }
    // Pixels of the view per pixel of the picture.
    [[nodiscard]] qreal zoom() const { return zoom_; }
    [[nodiscard]] qreal fitZoom() const;
    [[nodiscard]] bool fitted() const { return fitted_; }
    // Where the picture lies in the view.
    [[nodiscard]] QRectF imageRect() const;

    void fit();
    // Scales by factor keeping the picture's point under at where it is.
    void zoomBy(qreal factor, QPointF at);
    // Double click: fitted → 100 % about that point, anything else → fitted.
    void toggleZoom(QPointF at);
    void panBy(QPointF delta);

    QSize sizeHint() const override { return {800, 600}; }

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    bool event(QEvent *) override;

private:
    void setZoom(qreal zoom, QPointF at);
    void clamp();

    QImage image_;
    qreal zoom_ = 1;
    QPointF offset_; // the picture's top left in the view
    bool fitted_ = true;
    std::optional<QPointF> dragFrom_;
};

class PhotoViewer : public ModalLayer {
    Q_OBJECT
public:
    PhotoViewer(QWidget *anchor, PevraApi *api, QString mediaId);

    [[nodiscard]] const QString &mediaId() const { return mediaId_; }
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] PhotoView *view() const { return view_; }
    [[nodiscard]] QLabel *errorLabel() const { return error_; }
    [[nodiscard]] GButton *closeButton() const { return close_; }
    [[nodiscard]] Spinner *spinner() const { return spinner_; }

signals:
    // The picture is shown, or the refusal is.
    void settled();

protected:
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void load(PevraApi *api);
    void present(QImage image);
    void fail();
    void placeChildren();

    QString mediaId_;
    QNetworkAccessManager *network_;
    PhotoView *view_;
    Spinner *spinner_;
    QLabel *error_;
    GButton *close_;
    bool loading_ = true;
    bool failed_ = false;
};

// Opens the viewer over the window of anchor; it deletes itself when closed.
PhotoViewer *showPhotoViewer(QWidget *anchor, PevraApi *api, QString mediaId);

} // namespace pevra
