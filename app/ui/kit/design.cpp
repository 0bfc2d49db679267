/*
 * Builds the light and dark looks and draws the shared icons, glass panels, round buttons and
 * avatars in them. pevraTheme makes a palette, font and style sheet, applyTheme hands them to a
 * widget tree, and the widgets read the look back from their palette when they paint. Drawn icons
 * and fallback faces are kept in static tables without a lock, so painting belongs on one thread.
 * Glass cannot render its parent during a paint, so a paint queues a refresh, and the refresh asks
 * for another paint only when the pixels below have changed.
 */
#include "ui/kit/design.h"

#include "core/emoji/web_emoji_catalog.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLinearGradient>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <cmath>

namespace pevra {

namespace {

struct IconEntry {
    const char *name;
    const char *fragment;
};

constexpr IconEntry kIconTable[] = {
#include "icon_table.inc"
};

// Built on first use and shared afterwards. A name listed twice in the table keeps its last
// fragment, as insert replaces.
const QHash<QString, QString> &iconMap() {
    static const QHash<QString, QString> map = [] {
        QHash<QString, QString> m;
        for (const IconEntry &e : kIconTable)
            m.insert(QString::fromLatin1(e.name), QString::fromLatin1(e.fragment));
        return m;
    }();
    return map;
}

// t runs from 0, which gives a, to 1, which gives b. Alpha is not mixed: the result is opaque.
QColor mix(QColor a, QColor b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

QString css(QColor c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Three box passes approximate a Gaussian; sigma ~ radius.
void boxBlur(QImage &image, int radius) {
    // The scan lines are read as QRgb, so the image must have a 32-bit format; a radius below 1
    // leaves it as it is.
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    QImage tmp(image.size(), image.format());
    auto pass = [&](const QImage &src, QImage &dst, bool horizontal) {
        const int n = horizontal ? w : h;
        const int lines = horizontal ? h : w;
        std::vector<int> acc(4);
        for (int l = 0; l < lines; ++l) {
            auto px = [&](int i) -> QRgb {
                // Beyond either end the edge pixel repeats, so that borders do not fade towards
                // black.
                i = std::clamp(i, 0, n - 1);
                return horizontal ? reinterpret_cast<const QRgb *>(src.constScanLine(l))[i]
                                  : reinterpret_cast<const QRgb *>(src.constScanLine(i))[l];
            };
            int r = 0, g = 0, b = 0, a = 0;
            for (int i = -radius; i <= radius; ++i) {
                const QRgb p = px(i);
                r += qRed(p); g += qGreen(p); b += qBlue(p); a += qAlpha(p);
            }
            const int span = 2 * radius + 1;
            for (int i = 0; i < n; ++i) {
                const QRgb out = qRgba(r / span, g / span, b / span, a / span);
                if (horizontal)
                    reinterpret_cast<QRgb *>(dst.scanLine(l))[i] = out;
                else
                    reinterpret_cast<QRgb *>(dst.scanLine(i))[l] = out;
                // Slide the window by one: with radius 2 at i = 0 it covers -2 to 2, so pixel 3
                // comes in and -2 goes out. The cost per pixel thus does not grow with the radius.
                const QRgb add = px(i + radius + 1);
                const QRgb sub = px(i - radius);
                r += qRed(add) - qRed(sub); g += qGreen(add) - qGreen(sub);
                b += qBlue(add) - qBlue(sub); a += qAlpha(add) - qAlpha(sub);
            }
        }
    };
    // Each round goes across into tmp and down back into image, so the result ends in the caller's
    // image.
    for (int i = 0; i < 3; ++i) {
        pass(image, tmp, true);
        pass(tmp, image, false);
    }
}

} // namespace

// ---- colours and theme ----

PevraColors PevraColors::of(const QWidget *widget) {
    if (!widget)
        return PevraColors(true);
    // Lightness runs from 0 to 255. pevraTheme stores the panel colour as Window, so the panel
    // colours of the two looks must stay on their own sides of 128, or widgets pick the wrong
    // look.
    return PevraColors(widget->palette().color(QPalette::Window).lightness() >= 128);
}

PevraTheme pevraTheme(bool light) {
    const PevraColors c(light);
    PevraTheme t;
    t.light = light;
    // Primary roles derived from the seed: darker in the light look, lighter in the dark one.
    const QColor seed = QColor::fromRgba(kSeedColor);
    // darker(112) divides the brightness by 1.12. The dark look goes 55% of the way to white
    // instead, and its text 60% of the way to black.
    t.primary = light ? seed.darker(112) : mix(seed, Qt::white, 0.55);
    t.onPrimary = light ? QColor(Qt::white) : mix(seed, Qt::black, 0.6);

    QPalette &p = t.palette;
    p.setColor(QPalette::Window, c.panel());
    p.setColor(QPalette::Base, c.inputFill());
    p.setColor(QPalette::AlternateBase, c.rail());
    p.setColor(QPalette::WindowText, c.text());
    p.setColor(QPalette::Text, c.text());
    p.setColor(QPalette::ButtonText, c.text());
    p.setColor(QPalette::BrightText, c.text());
    p.setColor(QPalette::Button, c.panel());
    p.setColor(QPalette::PlaceholderText, c.muted());
    p.setColor(QPalette::Highlight, c.accent());
    p.setColor(QPalette::HighlightedText, light ? QColor(Qt::white) : c.panel());
    p.setColor(QPalette::Link, c.accent());
    p.setColor(QPalette::ToolTipBase, c.text());
    p.setColor(QPalette::ToolTipText, c.panel());
    p.setColor(QPalette::Mid, c.line());
    // The disabled group comes last, because the calls above, which name no group, set the normal
    // text colour for the disabled state too.
    p.setColor(QPalette::Disabled, QPalette::Text, c.muted());
    p.setColor(QPalette::Disabled, QPalette::ButtonText, c.muted());
    p.setColor(QPalette::Disabled, QPalette::WindowText, c.muted());

    t.font = QFont();
    // Where "Segoe UI" is missing the system sans comes before the emoji fonts, or the colour
    // emoji font (which has digits and a space) would draw ordinary text.
    QStringList families{QStringLiteral("Segoe UI")};
    // The family the system's general font really resolves to (its name may be an alias).
    const QString system = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
    if (!QFontDatabase::hasFamily(families.first()) && !system.isEmpty())
        families << system;
    families << QStringLiteral("Segoe UI Emoji") << QStringLiteral("Noto Color Emoji");
    t.font.setFamilies(families);
    t.font.setPointSizeF(10.5);

    // The first arg call fills %1 to %9 together, and the second then fills %10, the lowest marker
    // left. Another colour needs a new number and a place in this order.
    t.styleSheet = QStringLiteral(
                       "QLabel, QCheckBox, QRadioButton { color: %2; }"
                       "QWidget#login-page, QWidget#sidebar { background: %9; }"
                       "QLineEdit, QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                       " border-radius: 12px; padding: 9px 12px; selection-background-color: %4; }"
                       "QLineEdit:focus, QPlainTextEdit:focus { border: 1px solid %4; }"
                       "QPushButton[filled=\"true\"] { background: %5; color: %6; border: none;"
                       " border-radius: 12px; padding: 10px 18px; font-weight: 600; }"
                       "QPushButton[filled=\"true\"]:disabled { background: %7; color: %8; }"
                       "QPushButton[flat=\"true\"] { background: transparent; color: %4; border: none;"
                       " padding: 6px 8px; }"
                       "QPushButton[flat=\"true\"]:disabled { color: %8; }"
                       "QLabel[role=\"muted\"] { color: %8; }"
                       "QLabel[role=\"error\"] { color: #D9475A; }"
                       "QToolTip { background: %2; color: %9; border: none; padding: 4px 8px; }"
                       "QScrollArea { border: none; background: transparent; }"
                       // Thin bars without arrows, in the look's colours, where a list asks for them.
                       "QScrollBar[thin=\"true\"]:vertical { background: transparent; width: 6px; margin: 2px 0; }"
                       "QScrollBar[thin=\"true\"]::handle:vertical { background: %10; border-radius: 3px;"
                       " min-height: 32px; }"
                       "QScrollBar[thin=\"true\"]::handle:vertical:hover { background: %8; }"
                       "QScrollBar[thin=\"true\"]::add-line:vertical, QScrollBar[thin=\"true\"]::sub-line:vertical"
                       " { height: 0; border: none; background: transparent; }"
                       "QScrollBar[thin=\"true\"]::add-page:vertical, QScrollBar[thin=\"true\"]::sub-page:vertical"
                       " { background: transparent; }")
                       .arg(css(c.inputFill()), css(c.text()), css(c.line()), css(c.accent()),
                            css(t.primary), css(t.onPrimary), css(c.line()), css(c.muted()),
                            css(c.panel()))
                       .arg(css(QColor(c.muted().red(), c.muted().green(), c.muted().blue(), 110)));
    return t;
}

void applyTheme(QWidget *root, const PevraTheme &theme) {
    // Style sheets drop palettes set on parents when they polish children; the application's
    // palette is what they fall back to, and there is one look at a time.
    QApplication::setPalette(theme.palette);
    root->setPalette(theme.palette);
    root->setFont(theme.font);
    root->setStyleSheet(theme.styleSheet);
    root->setAutoFillBackground(true);
}

// ---- icons ----

GIcon::GIcon(QString name, qreal size, std::optional<QColor> color, qreal stroke, QWidget *parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color), stroke_(stroke) {
    // Rounded up so that a fractional size is not cut: 18.5 takes a 19 pixel widget, and
    // paintEvent centres the icon in it.
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GIcon::setName(const QString &name) {
    name_ = name;
    update();
}

void GIcon::setColor(std::optional<QColor> color) {
    color_ = color;
    update();
}

const QStringList &GIcon::names() {
    // Keeps the order of the table, which the hash in iconMap does not.
    static const QStringList list = [] {
        QStringList l;
        for (const IconEntry &e : kIconTable)
            l << QString::fromLatin1(e.name);
        return l;
    }();
    return list;
}

QString GIcon::fragment(const QString &name) {
    const auto &map = iconMap();
    const auto it = map.constFind(name);
    // An unknown name draws the info icon; if the table lacks that too, the fragment is empty and
    // nothing is drawn.
    return it != map.constEnd() ? *it : map.value(QStringLiteral("info"));
}

QByteArray GIcon::document(const QString &fragment, qreal stroke) {
    // The white stroke only marks coverage, as imageOfFragment recolours it. Fragments are written
    // in the coordinates of the 24 by 24 view box.
    return QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
                             "stroke=\"#ffffff\" stroke-width=\"") +
           QByteArray::number(stroke, 'g', 6) +
           QByteArrayLiteral("\" stroke-linecap=\"round\" stroke-linejoin=\"round\">") + fragment.toUtf8() +
           QByteArrayLiteral("</svg>");
}

QImage GIcon::imageOfFragment(const QString &fragment, qreal size, QColor color, qreal stroke,
                              qreal devicePixelRatio) {
    struct Key {
        QString fragment;
        int px;
        QRgb rgba;
        int stroke;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &k) const { return qHash(k.fragment) ^ size_t(k.px) * 31 ^ k.rgba ^ size_t(k.stroke) << 7; }
    };
    static std::unordered_map<Key, QImage, KeyHash> cache;
    // Counted in device pixels, not layout units: size 23 at a ratio of 1.25 gives 28.75, so 29.
    // At least 1, as an empty image cannot be painted on.
    const int px = std::max(1, int(std::ceil(size * devicePixelRatio)));
    const Key key{fragment, px, color.rgba(), int(stroke * 100)};
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QSvgRenderer renderer(document(fragment, stroke));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, px, px));
        // Source-in: every drawn pixel takes the colour and keeps its coverage.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    image.setDevicePixelRatio(devicePixelRatio);
    // Emptying the whole table bounds memory without tracking use. It happens before the insert,
    // so the new image stays; images already handed out are shared copies and live on.
    if (cache.size() > 2048)
        cache.clear();
    cache.emplace(key, image);
    return image;
}

QImage GIcon::image(const QString &name, qreal size, QColor color, qreal stroke, qreal devicePixelRatio) {
    return imageOfFragment(fragment(name), size, color, stroke, devicePixelRatio);
}

// Renders at the width of rect times the device's ratio and fits the result to rect, which should
// therefore be square.
void GIcon::paint(QPainter &painter, const QRectF &rect, const QString &name, QColor color, qreal stroke) {
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    painter.drawImage(rect, image(name, rect.width(), color, stroke, dpr));
}

QSize GIcon::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

void GIcon::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const QColor color = color_.value_or(PevraColors::of(this).text());
    paint(p, QRectF((width() - size_) / 2, (height() - size_) / 2, size_, size_), name_, color, stroke_);
}

// ---- glass ----

Glass::Glass(qreal radius, qreal blur, std::optional<QColor> fill, QWidget *parent)
    : QWidget(parent), radius_(radius), blur_(blur), fill_(fill) {}

void Glass::setRadius(qreal radius) {
    radius_ = radius;
    update();
}

QColor Glass::fill() const {
    if (fill_)
        return *fill_;
    // The high byte is the alpha: 0xAA is about 67% and 0x99 is 60%, so the blurred backdrop shows
    // through.
    return QColor::fromRgba(PevraColors::of(this).light ? 0xAAFFFFFF : 0x99202022);
}

QColor Glass::border() const { return QColor::fromRgba(PevraColors::of(this).light ? 0xD6FFFFFF : 0x2BFFFFFF); }

QImage Glass::blurred(const QImage &source, qreal radius) {
    if (source.isNull() || radius <= 0)
        return source;
    // Blur a quarter-size copy: the result is soft anyway, and it keeps the cost small.
    const int scale = radius >= 8 ? 4 : 2;
    // At least one pixel each way, since dividing the side of a thin panel could reach 0. The
    // premultiplied format has the 32-bit pixels that boxBlur needs and keeps transparent ones
    // from adding colour.
    QImage small = source.scaled(std::max(1, source.width() / scale), std::max(1, source.height() / scale),
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The radius shrinks with the copy: a blur of 16 uses scale 4, and 16 / 4 / 1.7 = 2.35 gives a
    // box radius of 2.
    boxBlur(small, std::max(1, int(std::lround(radius / scale / 1.7))));
    return small.scaled(source.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void Glass::refreshBackdrop() {
    // Cleared before the early returns, so that a later paint can queue a refresh even when this
    // one does nothing.
    refreshScheduled_ = false;
    QWidget *below = parentWidget();
    if (!below || blur_ <= 0 || !isVisible() || size().isEmpty())
        return;
    // The geometry is in the parent's coordinates, as its render expects. Seen through the parent,
    // the area moves by the parent's position: a panel at 0,0 in a button at 100,20 takes the
    // grandparent's pixels from 100,20.
    QRect area = geometry();
    if (seesThroughParent_ && below->parentWidget()) {
        area.translate(below->pos());
        below = below->parentWidget();
    }
    QImage source(size(), QImage::Format_ARGB32_Premultiplied);
    source.fill(palette().color(QPalette::Window));
    // render calls the children's paintEvent at once, this panel's among them; the flag makes it
    // return, or the backdrop would hold the panel's own tint.
    rendering_ = true;
    // The pixels under the panel (this panel skips painting meanwhile).
    below->render(&source, QPoint(), QRegion(area), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    rendering_ = false;
    // This ends the loop of paint and refresh: a change is blurred and repainted, that paint
    // queues one more refresh, and it finds the same pixels and stops.
    if (source == source_ && !backdrop_.isNull())
        return;
    source_ = source;
    backdrop_ = blurred(source, blur_);
    update();
}

void Glass::paintEvent(QPaintEvent *) {
    if (rendering_)
        return; // drawing the layer below, which holds this panel
    // What lies below may have changed: look again once this paint is over (never from inside
    // a paint, where rendering the parent would recurse).
    if (!refreshScheduled_ && blur_ > 0) {
        refreshScheduled_ = true;
        QMetaObject::invokeMethod(this, &Glass::refreshBackdrop, Qt::QueuedConnection);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 1 pixel pen is centred on its path, so half a pixel of inset keeps the border inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.setClipPath(clip);
    // After a resize the old backdrop no longer fits; only the fill and border are drawn until the
    // refresh.
    if (!backdrop_.isNull() && backdrop_.size() == size())
        p.drawImage(QPointF(0, 0), backdrop_);
    p.fillRect(rect(), fill());
    // Clipping ends here so that the rounded clip does not cut into the smooth outer edge of the
    // border.
    p.setClipping(false);
    p.setPen(QPen(border(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, radius_, radius_);
}

// ---- round button ----

class GButton::Face : public QWidget {
public:
    // Child widgets paint over their parent, so an icon drawn by the button itself would lie under
    // the glass; this child, made after the glass, lies above it.
    explicit Face(GButton *button) : QWidget(button), button_(button) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        // The glass is taking its backdrop, and the icon must not be blurred into it.
        if (button_->glass_->renderingBackdrop())
            return;
        QPainter p(this);
        button_->paintFace(p);
    }

private:
    GButton *button_;
};

GButton::GButton(QString icon, QString label, std::function<void()> onTap, bool glass, qreal size,
                 std::optional<QColor> color, QWidget *parent)
    : QAbstractButton(parent), icon_(std::move(icon)), size_(size), color_(color) {
    setToolTip(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    // An empty function is not connected, because calling it would throw std::bad_function_call.
    if (onTap)
        connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    if (glass) {
        // Half the size as radius makes the panel a circle. It has to be made before the face,
        // since later siblings are stacked on top.
        glass_ = new Glass(size / 2, 16, std::nullopt, this);
        glass_->setGeometry(rect());
        glass_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The button paints nothing of its own under the glass, so the backdrop comes from the
        // button's parent.
        glass_->setSeesThroughParent(true);
        face_ = new Face(this);
        face_->setGeometry(rect());
    }
}

void GButton::setIconName(const QString &icon) {
    icon_ = icon;
    update();
}

void GButton::setColor(std::optional<QColor> color) {
    color_ = color;
    update();
}

void GButton::setBackground(std::optional<QColor> color) {
    background_ = color;
    update();
}

QSize GButton::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

void GButton::enterEvent(QEnterEvent *event) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void GButton::leaveEvent(QEvent *event) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void GButton::paintEvent(QPaintEvent *) {
    if (face_)
        return;
    QPainter p(this);
    paintFace(p);
}

// Draws from the bottom up: background, hover or press tint, icon. It runs on the button or on the
// face, which covers the same rectangle, so the coordinates match.
void GButton::paintFace(QPainter &p) const {
    p.setRenderHint(QPainter::Antialiasing);
    const PevraColors c = PevraColors::of(this);
    const QRectF circle(0, 0, size_, size_);
    if (background_) {
        p.setPen(Qt::NoPen);
        p.setBrush(*background_);
        p.drawEllipse(circle);
    }
    if (isEnabled() && (hover_ || isDown())) {
        QColor h = c.text();
        h.setAlphaF(isDown() ? 0.14f : 0.07f);
        p.setPen(Qt::NoPen);
        p.setBrush(h);
        p.drawEllipse(circle);
    }
    QColor color = color_.value_or(c.muted());
    // The alpha is scaled, not set, so a colour that is already translucent fades as well.
    if (!isEnabled())
        color.setAlphaF(color.alphaF() * 0.45f);
    const qreal icon = 23;
    GIcon::paint(p, QRectF((size_ - icon) / 2, (size_ - icon) / 2, icon, icon), icon_, color, 1.8);
}

// ---- avatars ----

AvatarImages::AvatarImages(UrlFor url, Headers headers, QObject *parent)
    : QObject(parent), url_(std::move(url)), headers_(std::move(headers)),
      network_(new QNetworkAccessManager(this)) {
    // A redirect would carry the session cookie to wherever it points.
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Answers at once from memory or not at all. A miss starts a request unless one is running or has
// failed, and the changed signal later makes avatars ask again. Pictures are kept by id alone, so
// the width given with the request decides the stored size.
std::optional<QImage> AvatarImages::picture(const QString &mediaId, int decodeWidth) {
    if (const auto it = pictures_.constFind(mediaId); it != pictures_.constEnd())
        return *it;
    if (pending_.contains(mediaId) || failed_.contains(mediaId) || !url_)
        return std::nullopt;
    QNetworkRequest request(url_(mediaId));
    if (headers_) {
        for (const auto &[name, value] : headers_())
            request.setRawHeader(name, value);
    }
    pending_.insert(mediaId);
    QNetworkReply *reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, mediaId, decodeWidth] {
        reply->deleteLater();
        pending_.remove(mediaId);
        QImage image;
        // A redirect that is not followed ends without a network error, so the status must be 200
        // as well.
        if (reply->error() == QNetworkReply::NoError &&
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            image.loadFromData(reply->readAll());
        if (image.isNull()) {
            failed_.insert(mediaId);
        } else {
            if (image.width() > decodeWidth)
                image = image.scaledToWidth(decodeWidth, Qt::SmoothTransformation);
            pictures_.insert(mediaId, image);
        }
        // Sent after both outcomes and once the sets are settled: a failure must repaint too, to
        // swap the blank loading state for the initial.
        emit changed();
    });
    return std::nullopt;
}

Avatar::Avatar(Person person, AvatarImages *images, qreal size, bool presence, QWidget *parent)
    : QWidget(parent), person_(std::move(person)), images_(images), size_(size), presence_(presence) {
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    if (images)
        connect(images, &AvatarImages::changed, this, qOverload<>(&QWidget::update));
}

void Avatar::setPerson(const Person &person) {
    person_ = person;
    update();
}

QSize Avatar::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

QColor Avatar::paletteColor(qint64 color) {
    static const QRgb kPalette[] = {0xFF3288FF, 0xFFFF528C, 0xFF00CFA0, 0xFFAD5CFF, 0xFFFFAD25, 0xFF08BFDC};
    // The remainder is taken before the sign change, so the lowest qint64 cannot overflow: -7 % 6
    // is -1, giving index 1.
    return QColor::fromRgba(kPalette[(color < 0 ? -(color % 6) : color % 6)]);
}

QString Avatar::initial(const QString &name) {
    // A grapheme cluster keeps an emoji or a letter with combining marks whole, where the first
    // QChar could be only part of it.
    const QStringList clusters = WebEmojiCatalog::graphemes(name);
    return clusters.isEmpty() ? QString() : clusters.first().toUpper();
}

namespace {
// The gradient face with its initial, drawn once per colour, initial and pixel size.
QImage fallbackFace(const QColor &base, const QString &initial, int px) {
    static QHash<QString, QImage> cache;
    // The initial comes last because it may itself be '|'; the numbers before it cannot, so
    // different faces get different keys.
    const QString key = QString::number(base.rgba()) + u'|' + QString::number(px) + u'|' + initial;
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        QLinearGradient gradient(0, 0, px, 0);
        gradient.setColorAt(0, base);
        gradient.setColorAt(1, mix(base, QColor::fromRgba(0xFF17212B), 0.28));
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawEllipse(QRectF(0, 0, px, px));
        QFont font = p.font();
        font.setPixelSize(std::max(1, int(std::lround(px * 0.4))));
        font.setWeight(QFont::DemiBold);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(0, 0, px, px), Qt::AlignCenter, initial);
    }
    if (cache.size() > 1024)
        cache.clear();
    cache.insert(key, image);
    return image;
}
} // namespace

// The face has three outcomes: the picture, an empty circle while it loads, or the initial on its
// gradient. The presence dot is drawn over each of them.
void Avatar::paint(QPainter &painter, const QRectF &rect, const Person &person,
                   const std::optional<QImage> &picture, bool loading, bool presence,
                   const PevraColors &colors) {
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    if (picture && !picture->isNull()) {
        // Cover the square: scale to the larger ratio, centre, and fill a circle with it.
        const QSizeF s = QSizeF(picture->size()).scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
        // A 200 by 100 picture in a 50 by 50 square gives s = 100 by 50: scale 0.5, shifted 25 to
        // the left, so the middle half shows.
        QTransform t;
        t.translate(rect.center().x() - s.width() / 2, rect.center().y() - s.height() / 2);
        t.scale(s.width() / picture->width(), s.height() / picture->height());
        QBrush brush(*picture);
        brush.setTransform(t);
        painter.setPen(Qt::NoPen);
        painter.setBrush(brush);
        painter.drawEllipse(rect);
    } else if (!loading) {
        const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        QImage face = fallbackFace(paletteColor(person.color()), initial(person.name()),
                                   std::max(1, int(std::ceil(rect.width() * dpr))));
        painter.drawImage(rect, face);
    }
    if (presence && person.online()) {
        const QRectF dot(rect.right() - 12, rect.bottom() - 12, 12, 12);
        painter.setPen(QPen(colors.panel(), 2));
        painter.setBrush(QColor::fromRgba(kOnlineDot));
        // A pen of 2 reaches 1 beyond its path, so the inset of 1 keeps ring and dot inside the 12
        // by 12 corner square.
        painter.drawEllipse(dot.adjusted(1, 1, -1, -1));
    }
    painter.restore();
}

void Avatar::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const QString media = person_.avatar();
    std::optional<QImage> picture;
    bool loading = false;
    if (!media.isEmpty() && images_ && !images_->failed(media)) {
        // Twice the layout size leaves enough pixels for a device ratio of 2. A miss here starts
        // the download from inside the paint, and loading then keeps the initial from being drawn.
        picture = images_->picture(media, int(std::ceil(2 * size_)));
        loading = !picture && !images_->failed(media);
    }
    paint(p, QRectF(0, 0, size_, size_), person_, picture, loading, presence_, PevraColors::of(this));
}

} // namespace pevra
