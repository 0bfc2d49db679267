#pragma once
// The visual kit every screen shares: the two looks, named outline icons, the round icon
// button, the blurred glass panel and the avatar.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QJsonObject>

#include "core/model/person.h"
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace pevra {

// The five colours of the look in force.
class PevraColors {
public:
    explicit PevraColors(bool light) : light(light) {}
    // The look in effect at that place of the widget tree (from its palette).
    static PevraColors of(const QWidget *widget);

    bool light;
    [[nodiscard]] QColor text() const { return QColor::fromRgba(light ? 0xFF282331 : 0xFFF8F8FA); }
    [[nodiscard]] QColor muted() const { return QColor::fromRgba(light ? 0xFF716B7E : 0xFFAAA6B5); }
    [[nodiscard]] QColor accent() const { return QColor::fromRgba(light ? 0xFF7C52CA : 0xFFB399F6); }
    [[nodiscard]] QColor panel() const { return QColor::fromRgba(light ? 0xFFFCFCFE : 0xFF111116); }
    [[nodiscard]] QColor rail() const { return QColor::fromRgba(light ? 0xFFF0EEF6 : 0xFF0C0C10); }

    // Fixed theme colours shared by several screens.
    [[nodiscard]] QColor line() const { return QColor::fromRgba(light ? 0xFFDEDBE8 : 0x16FFFFFF); }
    [[nodiscard]] QColor inputFill() const { return QColor::fromRgba(light ? 0xFFF0EEF6 : 0xFF1C1C22); }
    [[nodiscard]] QColor selection() const { return QColor::fromRgba(light ? 0xFFE6DDF7 : 0x209D7CE9); }
    // Under the pointer: a faint tint of the selection colour.
    [[nodiscard]] QColor hover() const { return QColor::fromRgba(light ? 0x80E6DDF7 : 0x109D7CE9); }
};

inline constexpr QRgb kSeedColor = 0xFF7852F6;
inline constexpr QRgb kOnlineDot = 0xFF46C47B;
inline constexpr double kFieldRadius = 12;

// The complete description of one look: palette, font and the style of fields and buttons.
struct PevraTheme {
    bool light = true;
    QPalette palette;
    QFont font;
    QString styleSheet;
    QColor primary;   // filled buttons
    QColor onPrimary;
    bool operator==(const PevraTheme &) const = default;
};

[[nodiscard]] PevraTheme pevraTheme(bool light);
// Puts the look on a top-level widget and everything inside it.
void applyTheme(QWidget *root, const PevraTheme &theme);

// Named outline icons, 24x24 drawings stroked in one colour.
class GIcon : public QWidget {
    Q_OBJECT
public:
    GIcon(QString name, qreal size, std::optional<QColor> color = std::nullopt, qreal stroke = 1.8,
          QWidget *parent = nullptr);

    void setName(const QString &name);
    void setColor(std::optional<QColor> color);

    [[nodiscard]] static const QStringList &names();
    // The drawing of a name; unknown names give the drawing of "info".
    [[nodiscard]] static QString fragment(const QString &name);
    [[nodiscard]] static QByteArray document(const QString &fragment, qreal stroke);
    // The icon at size x size logical pixels, tinted: every drawn pixel takes the colour.
    [[nodiscard]] static QImage image(const QString &name, qreal size, QColor color, qreal stroke = 1.8,
                                      qreal devicePixelRatio = 1.0);
    [[nodiscard]] static QImage imageOfFragment(const QString &fragment, qreal size, QColor color,
                                                qreal stroke, qreal devicePixelRatio);
    static void paint(QPainter &painter, const QRectF &rect, const QString &name, QColor color,
                      qreal stroke = 1.8);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString name_;
    qreal size_;
    std::optional<QColor> color_;
    qreal stroke_;
};

// A translucent rounded panel over a blurred copy of what lies beneath it.
class Glass : public QWidget {
    Q_OBJECT
public:
    explicit Glass(qreal radius, qreal blur, std::optional<QColor> fill = std::nullopt,
                   QWidget *parent = nullptr);
    void setRadius(qreal radius);
    [[nodiscard]] QColor fill() const;
    [[nodiscard]] QColor border() const;
    // The blurred backdrop last painted (for tests and the curious).
    [[nodiscard]] const QImage &backdrop() const { return backdrop_; }

    static QImage blurred(const QImage &source, qreal radius);
    // Takes a new blurred copy of what lies below; repaints when it changed.
    void refreshBackdrop();
    // For a glass that fills a widget painting nothing under it (a round button): the backdrop is
    // what lies under that widget, not what the widget itself paints.
    void setSeesThroughParent(bool on) { seesThroughParent_ = on; }
    // True while the backdrop is being drawn; what lies on the glass skips painting meanwhile.
    [[nodiscard]] bool renderingBackdrop() const { return rendering_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    qreal radius_;
    qreal blur_;
    std::optional<QColor> fill_;
    QImage source_;
    QImage backdrop_;
    bool rendering_ = false;
    bool refreshScheduled_ = false;
    bool seesThroughParent_ = false;
};

// The round icon button with a tooltip, optionally on a glass disc.
class GButton : public QAbstractButton {
    Q_OBJECT
public:
    GButton(QString icon, QString label, std::function<void()> onTap = {}, bool glass = false,
            qreal size = 42, std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);
    void setIconName(const QString &icon);
    void setColor(std::optional<QColor> color);
    void setBackground(std::optional<QColor> color);
    [[nodiscard]] QString iconName() const { return icon_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    class Face;
    void paintFace(QPainter &p) const;

    QString icon_;
    qreal size_;
    std::optional<QColor> color_;
    std::optional<QColor> background_;
    Glass *glass_ = nullptr;
    // In glass mode the icon lies on the glass, so a child above it paints the face.
    QWidget *face_ = nullptr;
    bool hover_ = false;
};

// Pictures of avatars fetched with the session's headers, one request per media id.
class AvatarImages : public QObject {
    Q_OBJECT
public:
    using UrlFor = std::function<QUrl(const QString &mediaId)>;
    using Headers = std::function<QList<QPair<QByteArray, QByteArray>>()>;
    AvatarImages(UrlFor url, Headers headers, QObject *parent = nullptr);

    // The picture when it has arrived; starts loading it otherwise. decodeWidth in pixels.
    [[nodiscard]] std::optional<QImage> picture(const QString &mediaId, int decodeWidth);
    [[nodiscard]] bool failed(const QString &mediaId) const { return failed_.contains(mediaId); }

signals:
    void changed();

private:
    UrlFor url_;
    Headers headers_;
    QNetworkAccessManager *network_;
    QHash<QString, QImage> pictures_;
    QSet<QString> pending_;
    QSet<QString> failed_;
};

// The round picture of a person, with a coloured initial as fallback and a presence dot.
class Avatar : public QWidget {
    Q_OBJECT
public:
    Avatar(Person person, AvatarImages *images, qreal size, bool presence = false,
           QWidget *parent = nullptr);
    void setPerson(const Person &person);
    QSize sizeHint() const override;

    static QColor paletteColor(qint64 color);
    // The first user-perceived character of the name, upper-cased.
    static QString initial(const QString &name);
    // Draws the face (picture when given, else gradient and initial), clipped to a circle.
    static void paint(QPainter &painter, const QRectF &rect, const Person &person,
                      const std::optional<QImage> &picture, bool loading, bool presence,
                      const PevraColors &colors);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Person person_;
    QPointer<AvatarImages> images_;
    qreal size_;
    bool presence_;
};

} // namespace pevra
