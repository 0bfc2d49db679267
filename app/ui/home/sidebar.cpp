/*
 * Shows the chat column: a hand-painted list whose header of stories, search and filter tabs
 * scrolls with it, a connection line and, in compact mode, a bottom bar. A controller change, a
 * search edit or a tab click leads to Sidebar::rebuild(), which filters the chats, chooses a
 * placeholder if one is needed and hands the result to ChatListView. The list answers with signals
 * carrying row numbers, which Sidebar maps back to chats to select one or open its menu. Pulling
 * at the top refreshes chats and stories together.
 */
#include "ui/home/sidebar.h"

#include "core/api/api_error.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/emoji.h"
#include "ui/kit/startup_probe.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace pevra {

namespace sidebar {

// offline leaves the switch and shares the last return with a value outside the enum, so a text
// comes back in every case.
QString connectionText(ConnectionState state) {
    switch (state) {
    case ConnectionState::connecting:
        return QStringLiteral("Соединяемся…");
    case ConnectionState::online:
        return QStringLiteral("На связи");
    case ConnectionState::reconnecting:
        return QStringLiteral("Восстанавливаем соединение…");
    case ConnectionState::offline:
        break;
    }
    return QStringLiteral("Нет соединения");
}

// Keeps the input order and applies the tab filter before the search. An archived chat passes
// under "archive" and under no other filter, and "archive" drops the rest. A filter name not
// tested here lets through whatever is not archived.
QList<Chat> filterChats(const QList<Chat> &chats, const QString &filter, const QString &search) {
    // Both sides are lower-cased, so case does not matter. Name and username are joined by a
    // space: for "Anna" with "ann_k", the searches "NNA", "ann_" and "anna a" match. An empty
    // search skips the test.
    const QString needle = search.toLower();
    QList<Chat> out;
    for (const Chat &chat : chats) {
        if (chat.archived() != (filter == QLatin1String("archive")))
            continue;
        if (filter == QLatin1String("unread") && chat.unread() == 0)
            continue;
        if (filter == QLatin1String("personal") && chat.group())
            continue;
        if (filter == QLatin1String("groups") && !chat.group())
            continue;
        if (!needle.isEmpty()) {
            const Person peer = chat.peer();
            if (!(peer.name() + u' ' + peer.username()).toLower().contains(needle))
                continue;
        }
        out.append(chat);
    }
    return out;
}

// Gives one entry per owner, in order of first appearance. A later story by the same owner
// replaces the stored Person but keeps its place: stories by A, B and A again give A, B, with A's
// data from the third story. Stories without an owner id are skipped.
QList<Person> storyOwners(const QList<QJsonObject> &stories) {
    QList<Person> owners;
    // Holds positions rather than pointers, because append() may move the list's storage.
    QHash<QString, qsizetype> index;
    for (const QJsonObject &story : stories) {
        const Person owner(object(story.value(QStringLiteral("owner"))));
        if (owner.id().isEmpty())
            continue;
        if (const auto it = index.constFind(owner.id()); it != index.constEnd()) {
            owners[*it] = owner;
        } else {
            index.insert(owner.id(), owners.size());
            owners.append(owner);
        }
    }
    return owners;
}

// Builds the change to send for a menu choice. Pin and archive invert the flag of the chat passed
// in; mute depends on whether the chat is muted at nowMs. An unknown choice gives an empty object.
QJsonObject menuSettings(const Chat &chat, const QString &choice, qint64 nowMs) {
    if (choice == QLatin1String("pin"))
        return {{QStringLiteral("pinned"), !chat.pinned()}};
    if (choice == QLatin1String("archive"))
        return {{QStringLiteral("archived"), !chat.archived()}};
    if (choice == QLatin1String("mute")) {
        if (chat.muted(nowMs))
            return {{QStringLiteral("muted_until"), 0}};
        // 28,800,000 ms is 8 hours: with nowMs at 1,000,000 the value is 29,800,000. A double
        // holds whole milliseconds exactly up to 2^53.
        return {{QStringLiteral("muted_until"), double(nowMs + 28'800'000LL)}};
    }
    return {};
}

} // namespace sidebar

// ---- painted list ----

ChatListView::ChatListView(QWidget *parent) : QAbstractScrollArea(parent) {
    // Rows are painted on the viewport, while the header and the placeholder are real child
    // widgets that relayoutChrome() places there.
    setObjectName(QStringLiteral("chat-list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without tracking, move events would arrive just while a button is held, and hovering would
    // not work.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);
    verticalScrollBar()->setProperty("thin", true);
    // Setting a property does not restyle a widget by itself; polishing again lets a style rule on
    // "thin" take effect.
    verticalScrollBar()->style()->unpolish(verticalScrollBar());
    verticalScrollBar()->style()->polish(verticalScrollBar());
    hold_ = new QTimer(this);
    hold_->setSingleShot(true);
    hold_->setInterval(kLongPressMs);
    connect(hold_, &QTimer::timeout, this, [this] {
        // Held long enough: the menu opens now and the release selects nothing.
        const int row = pressedRow_;
        pressedRow_ = -1;
        // setChats() can shorten the list while the button is held, so the row is checked again
        // here.
        if (row >= 0 && row < chats_.size())
            emit menuRequested(row);
    });
    // The later fonts start as copies of earlier ones, so the order matters: previewFont_ and
    // badgeFont_ take the normal weight and 12 px from smallFont_ and then change what differs.
    nameFont_ = pevraTheme(true).font;
    nameFont_.setPixelSize(15);
    nameFont_.setWeight(QFont::DemiBold);
    smallFont_ = nameFont_;
    smallFont_.setWeight(QFont::Normal);
    smallFont_.setPixelSize(12);
    previewFont_ = smallFont_;
    previewFont_.setPixelSize(14);
    badgeFont_ = smallFont_;
    badgeFont_.setWeight(QFont::DemiBold);
}

// Qt hides a widget when its parent changes, so show() has to follow setParent(). The viewport
// owns the header from then on.
void ChatListView::setHeader(QWidget *header) {
    header_ = header;
    header->setParent(viewport());
    header->show();
    relayoutChrome();
}

// A placeholder replaces the rows in painting, hit testing and the scroll range; null brings them
// back. The previous one is hidden, not deleted, so the caller can pass it again later.
void ChatListView::setPlaceholder(QWidget *placeholder) {
    if (placeholder_ == placeholder)
        return;
    if (placeholder_)
        placeholder_->hide();
    placeholder_ = placeholder;
    if (placeholder_) {
        placeholder_->setParent(viewport());
        placeholder_->show();
    }
    relayoutChrome();
}

void ChatListView::setServices(AvatarImages *images, EmojiPreferences *prefs) {
    if (images_)
        disconnect(images_, nullptr, this, nullptr);
    images_ = images;
    prefs_ = prefs;
    // Row layouts hold no avatar, so a repaint is enough when a picture arrives: paintEvent() asks
    // for it again.
    if (images)
        connect(images, &AvatarImages::changed, viewport(), qOverload<>(&QWidget::update));
    if (prefs)
        connect(prefs, &EmojiPreferences::changed, viewport(), qOverload<>(&QWidget::update));
}

// nowMs is kept with the chats so that painting can tell which badges are muted without reading a
// clock. It stands still until the next call.
void ChatListView::setChats(QList<Chat> chats, QString selectedId, qint64 nowMs) {
    chats_ = std::move(chats);
    selectedId_ = std::move(selectedId);
    now_ = nowMs;
    // Layouts of chats that left the list go; the rest are checked against their content.
    if (layouts_.size() > 512)
        layouts_.clear();
    // A shorter list may leave the hovered row past its end.
    if (hoveredRow_ >= chats_.size())
        hoveredRow_ = -1;
    updateRange();
    viewport()->update();
}

int ChatListView::headerHeight() const { return header_ ? header_->sizeHint().height() : 0; }

// Child widgets do not follow the scroll bar by themselves, so this has to run after a scroll, a
// resize or a change of the header's height.
void ChatListView::relayoutChrome() {
    const int y0 = -verticalScrollBar()->value();
    const int w = viewport()->width();
    const int hh = headerHeight();
    if (header_)
        header_->setGeometry(0, y0, w, hh);
    if (placeholder_) {
        // At least the rest of the viewport, which lets the placeholder centre its content in the
        // free space; a taller one scrolls.
        const int h = std::max(placeholder_->sizeHint().height(), viewport()->height() - hh);
        placeholder_->setGeometry(0, y0 + hh, w, h);
    }
    // A smaller range can clamp the scroll value, which calls scrollContentsBy() and so enters
    // this method again with the new offset. The nested call places the widgets anew.
    updateRange();
    // The rows move with the header's height: drawn where they are hit.
    if (chrome_ != QSize(w, hh)) {
        chrome_ = QSize(w, hh);
        viewport()->update();
    }
}

// The content is the header plus either the rows or the placeholder. A 150 px header over 700 px
// of rows in a 600 px viewport gives a range of 0 to 250.
void ChatListView::updateRange() {
    const int hh = headerHeight();
    const int content = hh + (placeholder_ ? std::max(placeholder_->sizeHint().height(), viewport()->height() - hh)
                                           : int(chats_.size()) * ChatRowMetrics::kHeight);
    // A list that fits has no range and so no bar; the wheel still pulls it (wheelEvent).
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
}

// In viewport coordinates, and the counterpart of rowAt(): both must use the same header height
// and scroll value, or clicks would land on a different row from the one drawn.
QRect ChatListView::rowRect(int row) const {
    return {0, headerHeight() + row * ChatRowMetrics::kHeight - verticalScrollBar()->value(), viewport()->width(),
            ChatRowMetrics::kHeight};
}

int ChatListView::rowAt(QPoint pos) const {
    if (placeholder_)
        return -1;
    const int y = pos.y() + verticalScrollBar()->value() - headerHeight();
    // Integer division rounds towards zero, so without this test a point less than one row height
    // above row 0 would count as row 0.
    if (y < 0)
        return -1;
    const int row = y / ChatRowMetrics::kHeight;
    return row < chats_.size() ? row : -1;
}

// Returns the row's geometry, prepared texts and preview image, made again when something they
// depend on has changed. Use the reference before the next call, which may clear the cache.
const ChatListView::RowLayout &ChatListView::layoutFor(int row) {
    const Chat &chat = chats_[row];
    const int width = viewport()->width();
    const PevraColors colors = PevraColors::of(this);
    // Has to come before the lookup below: clearing after it would leave l dangling.
    if (layouts_.size() > 512)
        layouts_.clear(); // bounded: rows far out of view are laid out again when they return
    RowLayout &l = layouts_[chat.id()];
    // The theme is compared too, because the preview's text colour is already painted into its
    // image.
    if (l.width == width && l.light == colors.light && l.chat == chat)
        return l;
    l.light = colors.light;
    using M = ChatRowMetrics;
    l.chat = chat;
    l.width = width;
    const QFontMetricsF nameMetrics(nameFont_), smallMetrics(smallFont_), badgeMetrics(badgeFont_);
    l.time = clock(chat.lastAt());
    l.timeWidth = smallMetrics.horizontalAdvance(l.time);
    l.avatar = QRectF(M::kPadding, (M::kHeight - M::kAvatar) / 2.0, M::kAvatar, M::kAvatar);
    const qreal left = M::kPadding + M::kAvatar + M::kGap;
    const qreal right = width - M::kPadding;
    const qreal top = 14;
    qreal x = left;
    // The lock takes 16 px and moves the name 20 px to the right; the preview line below still
    // starts at left.
    l.lock = chat.secret() ? QRectF(x, top + 2, 16, 16) : QRectF();
    if (chat.secret())
        x += 20;
    l.timeRect = QRectF(right - l.timeWidth, top, l.timeWidth, 20);
    // The name gets the space between x and 8 px before the time. In a very narrow column that
    // would be negative, so it stops at 0 and the text is elided.
    l.nameRect = QRectF(x, top, std::max(0.0, l.timeRect.left() - 8 - x), 20);
    l.name = nameMetrics.elidedText(chat.name(), Qt::ElideRight, l.nameRect.width());
    // end is the right edge still free on the second line: first the badge takes its part, then
    // the pin, and the preview gets the rest. With right at 330 and no badge, the pin starts at
    // 314 and the preview ends at 308; a 20 px badge moves these to 288 and 282.
    qreal end = right;
    l.badge = chat.unread() > 0 ? QString::number(chat.unread()) : QString();
    if (!l.badge.isEmpty()) {
        // The minimum width equals the badge's height, so a narrow number gives a circle, and a
        // longer one widens it into a pill.
        l.badgeWidth = std::max<qreal>(M::kBadge, badgeMetrics.horizontalAdvance(l.badge) + 12);
        l.badgeRect = QRectF(end - l.badgeWidth, top + 24, l.badgeWidth, M::kBadge);
        end = l.badgeRect.left() - 6;
    } else {
        l.badgeRect = QRectF();
    }
    if (chat.pinned()) {
        l.pinRect = QRectF(end - 16, top + 26, 16, 16);
        end = l.pinRect.left() - 6;
    } else {
        l.pinRect = QRectF();
    }
    l.previewRect = QRectF(left, top + 22, std::max(0.0, end - left), 24);
    // Plain text keeps a name that contains markup from being read as rich text. Preparing with
    // the font that paintEvent() uses does the glyph layout here, not while painting.
    auto staticText = [](const QString &text, const QFont &font) {
        QStaticText t(text);
        t.setTextFormat(Qt::PlainText);
        t.prepare(QTransform(), font);
        return t;
    };
    l.nameText = staticText(l.name, nameFont_);
    l.timeText = staticText(l.time, smallFont_);
    l.badgeText = staticText(l.badge, badgeFont_);
    const qreal dpr = devicePixelRatioF();
    // The preview with its emoji is drawn once into an image sized in device pixels: 200 x 24 at a
    // ratio of 2 becomes 400 x 48. The minimum of 1 x 1 matters when no width is left, because
    // QPainter cannot paint on a null image.
    l.preview = QImage((l.previewRect.size() * dpr).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so the painter below works in logical units.
    l.preview.setDevicePixelRatio(dpr);
    // A new QImage has uninitialised pixels; transparent ones let the row's selection or hover
    // colour show through.
    l.preview.fill(Qt::transparent);
    {
        QPainter p(&l.preview);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        EmojiText::paintLine(p, QRectF(QPointF(0, 0), l.previewRect.size()), chat.preview(), previewFont_,
                             colors.muted(), prefs_);
    }
    return l;
}

void ChatListView::paintEvent(QPaintEvent *event) {
    QPainter p(viewport());
    const PevraColors c = PevraColors::of(this);
    p.fillRect(event->rect(), c.panel());
    if (placeholder_ || chats_.isEmpty())
        return;
    // Reached once there are rows to draw; a paint of an empty list or of a placeholder returns
    // before it.
    startupMark("chat-list");
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const int scroll = verticalScrollBar()->value();
    const int hh = headerHeight();
    const QRect clip = event->rect();
    // The repainted area in list coordinates, where row 0 starts at 0. It is negative when the
    // area begins in the header, so the first row is held at 0, and the last one at the end of the
    // list.
    const int firstY = clip.top() + scroll - hh;
    const int lastY = clip.bottom() + scroll - hh;
    const int first = std::max(0, firstY / ChatRowMetrics::kHeight);
    const int last = std::min(int(chats_.size()) - 1, lastY / ChatRowMetrics::kHeight);
    const QColor onAccent = c.light ? QColor(Qt::white) : c.panel();
    for (int row = first; row <= last; ++row) {
        const RowLayout &l = layoutFor(row);
        const QRect r = rowRect(row);
        p.save();
        // The cached rects are relative to the row, so the painter moves to the row's corner.
        // restore() undoes the move, pens and brushes before the next row.
        p.translate(r.topLeft());
        // Tested first, so a selected row keeps its colour under the pointer.
        if (l.chat.id() == selectedId_)
            p.fillRect(QRect(0, 0, r.width(), r.height()), c.selection());
        else if (row == hoveredRow_)
            p.fillRect(QRect(0, 0, r.width(), r.height()), c.hover());
        const Person peer = l.chat.peer();
        std::optional<QImage> picture;
        bool loading = false;
        // A picture that has failed is not asked for again and does not count as loading. The
        // request is for twice the avatar's size, which gives enough pixels on a screen with a
        // ratio of 2.
        if (!peer.avatar().isEmpty() && images_ && !images_->failed(peer.avatar())) {
            picture = images_->picture(peer.avatar(), int(std::ceil(2 * ChatRowMetrics::kAvatar)));
            loading = !picture;
        }
        Avatar::paint(p, l.avatar, peer, picture, loading, !l.chat.group(), c);
        if (!l.lock.isNull())
            GIcon::paint(p, l.lock, QStringLiteral("lock"), c.accent());
        p.setFont(nameFont_);
        p.setPen(c.text());
        // drawStaticText() takes the top left corner, so half the text's height is subtracted from
        // the middle of the rect to centre it.
        p.drawStaticText(QPointF(l.nameRect.left(), l.nameRect.center().y() - l.nameText.size().height() / 2),
                         l.nameText);
        p.setFont(smallFont_);
        p.setPen(c.muted());
        p.drawStaticText(QPointF(l.timeRect.left(), l.timeRect.center().y() - l.timeText.size().height() / 2),
                         l.timeText);
        p.drawImage(l.previewRect.topLeft(), l.preview);
        if (!l.pinRect.isNull())
            GIcon::paint(p, l.pinRect, QStringLiteral("pin"), c.muted());
        if (!l.badge.isEmpty()) {
            p.setPen(Qt::NoPen);
            p.setBrush(l.chat.muted(now_) ? c.muted() : c.accent());
            p.drawRoundedRect(l.badgeRect, ChatRowMetrics::kBadge / 2.0, ChatRowMetrics::kBadge / 2.0);
            p.setFont(badgeFont_);
            p.setPen(onAccent);
            const QSizeF bs = l.badgeText.size();
            p.drawStaticText(l.badgeRect.center() - QPointF(bs.width() / 2, bs.height() / 2), l.badgeText);
        }
        p.restore();
    }
}

void ChatListView::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    relayoutChrome();
}

// Rows and child widgets are placed from the scroll value, so the distances passed in are not
// needed. The hovered row is reset directly, since the whole viewport is repainted anyway.
void ChatListView::scrollContentsBy(int, int) {
    hoveredRow_ = -1; // the rows moved under the pointer; the next move finds the row again
    relayoutChrome();
    viewport()->update();
}

bool ChatListView::viewportEvent(QEvent *event) {
    // The header and the placeholder have no layout above them, so a change of their size hint
    // reaches the viewport as a LayoutRequest, and the list has to answer it itself.
    if (event->type() == QEvent::LayoutRequest)
        relayoutChrome();
    if (event->type() == QEvent::Leave)
        setHoveredRow(-1);
    return QAbstractScrollArea::viewportEvent(event);
}

// Repaints just the row that loses the highlight and the one that gains it, so following the
// pointer does not redraw the whole list.
void ChatListView::setHoveredRow(int row) {
    if (row == hoveredRow_)
        return;
    if (hoveredRow_ >= 0)
        viewport()->update(rowRect(hoveredRow_));
    hoveredRow_ = row;
    if (row >= 0)
        viewport()->update(rowRect(row));
}

// Remembers the row for the release to compare with. A left press starts the hold timer; a right
// press opens the menu at once and forgets the row. Stopping the timer first ends a hold begun by
// an earlier button.
void ChatListView::mousePressEvent(QMouseEvent *event) {
    hold_->stop();
    pressedRow_ = rowAt(event->position().toPoint());
    if (pressedRow_ < 0)
        return;
    if (event->button() == Qt::RightButton) {
        emit menuRequested(pressedRow_);
        pressedRow_ = -1;
    } else if (event->button() == Qt::LeftButton) {
        hold_->start();
    }
}

// Press and release must meet on one row: pressing row 3 and releasing on row 4 does nothing. The
// test for row >= 0 matters because -1 would equal a cleared pressedRow_.
void ChatListView::mouseReleaseEvent(QMouseEvent *event) {
    hold_->stop();
    const int row = rowAt(event->position().toPoint());
    // A short press selects; a held one already opened the menu.
    if (event->button() == Qt::LeftButton && row >= 0 && row == pressedRow_)
        emit activated(row);
    pressedRow_ = -1;
}

void ChatListView::mouseMoveEvent(QMouseEvent *event) {
    const int row = rowAt(event->position().toPoint());
    setHoveredRow(row);
    // Moving off the pressed row cancels both the tap and the hold.
    if (pressedRow_ >= 0 && row != pressedRow_) {
        hold_->stop();
        pressedRow_ = -1;
    }
}

// Adds up upward wheel movement while the list is already at the top. A usual notch is 120, so
// three of them reach 360 and emit pulled(). A downward turn, or a list away from the top, sets
// the sum back to 0.
void ChatListView::wheelEvent(QWheelEvent *event) {
    if (verticalScrollBar()->value() == 0 && event->angleDelta().y() > 0) {
        pull_ += event->angleDelta().y();
        if (pull_ >= 360) {
            pull_ = 0;
            emit pulled();
        }
    } else {
        pull_ = 0;
    }
    QAbstractScrollArea::wheelEvent(event);
}

// ---- sidebar ----

namespace {

QPushButton *textButton(const QString &text, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setProperty("flat", true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// A separator that looks up its colour when painting, so a changed theme shows at the next
// repaint.
class Line : public QWidget {
public:
    explicit Line(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), PevraColors::of(this).line()); }
};

// The colour is a plain field, so whoever sets it must also call update(), as Sidebar::rebuild()
// does.
class Dot : public QWidget {
public:
    explicit Dot(QWidget *parent) : QWidget(parent) { setFixedSize(8, 8); }
    QColor color;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(rect());
    }
};

// A person's photo for Avatar::paint: the picture when it has arrived, and whether it is on its way.
std::pair<std::optional<QImage>, bool> photoOf(AvatarImages *images, const Person &person, int decodeWidth) {
    if (!images || person.avatar().isEmpty() || images->failed(person.avatar()))
        return {std::nullopt, false};
    std::optional<QImage> picture = images->picture(person.avatar(), decodeWidth);
    const bool loading = !picture.has_value();
    return {std::move(picture), loading};
}

// The filter tabs: a row that keeps its natural width and, when the column is narrower, scrolls
// sideways with the mouse wheel; a chevron at each edge shows (and steps to) what is hidden.
class TabStrip : public QScrollArea {
public:
    explicit TabStrip(QWidget *parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidgetResizable(true);
        viewport()->setAutoFillBackground(true);
        viewport()->setBackgroundRole(QPalette::Window);
        for (const bool right : {false, true}) {
            auto *cue = new Cue(right, this);
            cue->setObjectName(right ? QStringLiteral("filter-more-right") : QStringLiteral("filter-more-left"));
            connect(cue, &QAbstractButton::clicked, this, [this, right] {
                // One click moves half a viewport: 100 px when the strip is 200 wide. The scroll
                // bar clamps the value at both ends.
                QScrollBar *bar = horizontalScrollBar();
                bar->setValue(bar->value() + (right ? 1 : -1) * viewport()->width() / 2);
            });
            (right ? right_ : left_) = cue;
        }
        // Both signals are needed: the value changes as the strip scrolls, the range when the
        // column or the tabs change width.
        connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &TabStrip::placeCues);
        connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, &TabStrip::placeCues);
    }

protected:
    void wheelEvent(QWheelEvent *event) override {
        QScrollBar *bar = horizontalScrollBar();
        const QPoint delta = event->angleDelta();
        // The stronger direction counts, so a plain vertical wheel moves the strip sideways too.
        const int step = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
        // With no tab hidden, the event is left to the parent widgets, so the wheel can still
        // scroll the chat list.
        if (bar->maximum() == 0 || step == 0) {
            event->ignore();
            return;
        }
        // One notch (120) moves about a tab.
        bar->setValue(bar->value() - step * 60 / 120);
        event->accept();
    }
    void resizeEvent(QResizeEvent *event) override {
        QScrollArea::resizeEvent(event);
        placeCues();
    }

private:
    class Cue : public QAbstractButton {
    public:
        Cue(bool right, QWidget *parent) : QAbstractButton(parent), right_(right) {
            setCursor(Qt::PointingHandCursor);
            // A cue hides at the end it steps to; holding the focus then, it would hand it to
            // the first tab, and the strip would scroll back to that tab.
            setFocusPolicy(Qt::NoFocus);
            setToolTip(right ? QStringLiteral("Ещё фильтры") : QStringLiteral("Предыдущие фильтры"));
            hide();
        }

    protected:
        void paintEvent(QPaintEvent *) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const PevraColors c = PevraColors::of(this);
            // Fades from clear at the inner edge to the panel colour. On a right cue 36 px wide
            // the fade runs from 0 to about 20 and the rest is solid; the left cue mirrors this.
            QLinearGradient fade(right_ ? QPointF(0, 0) : QPointF(width(), 0), right_ ? QPointF(width() * 0.55, 0) : QPointF(width() * 0.45, 0));
            QColor clear = c.panel();
            clear.setAlpha(0);
            fade.setColorAt(0, clear);
            fade.setColorAt(1, c.panel());
            p.fillRect(rect(), fade);
            const qreal icon = 16;
            const QRectF box(right_ ? width() - icon - 2 : 2, (height() - icon) / 2 - 3, icon, icon);
            GIcon::paint(p, box, right_ ? QStringLiteral("chevron-right") : QStringLiteral("chevron-left"),
                         underMouse() ? c.accent() : c.muted(), 2.2);
        }
        // The chevron's colour depends on underMouse(), so entering and leaving have to repaint.
        void enterEvent(QEnterEvent *) override { update(); }
        void leaveEvent(QEvent *) override { update(); }

    private:
        bool right_;
    };

    // The cues are children of the strip and not of its viewport, so they stay in place while the
    // tabs move beneath them. Each one shows just while there is something to scroll to on its
    // side.
    void placeCues() {
        const QScrollBar *bar = horizontalScrollBar();
        const int w = 36;
        const int h = viewport()->height();
        left_->setGeometry(0, 0, w, h);
        right_->setGeometry(width() - w, 0, w, h);
        left_->setVisible(bar->value() > bar->minimum());
        right_->setVisible(bar->value() < bar->maximum());
        left_->raise();
        right_->raise();
    }

    QAbstractButton *left_ = nullptr;
    QAbstractButton *right_ = nullptr;
};

// The stories ring in the header: three avatars, or an add symbol.
class StoryRing : public QAbstractButton {
public:
    StoryRing(QWidget *parent, AvatarImages *images) : QAbstractButton(parent), images_(images) {
        setObjectName(QStringLiteral("stories-ring"));
        setFixedHeight(36);
        setCursor(Qt::PointingHandCursor);
    }
    void setOwners(QList<Person> owners) {
        owners_ = std::move(owners);
        setToolTip(owners_.isEmpty() ? QStringLiteral("Истории") : QString());
        setAccessibleName(QStringLiteral("Истории"));
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const PevraColors c = PevraColors::of(this);
        if (owners_.isEmpty()) {
            const QRectF ring(2, 2, 32, 32);
            p.setPen(QPen(c.accent(), 2));
            p.drawEllipse(ring);
            GIcon::paint(p, ring.adjusted(7, 7, -7, -7), QStringLiteral("plus"), c.accent(), 2.5);
            return;
        }
        for (int i = 0; i < std::min<qsizetype>(3, owners_.size()); ++i) {
            // The 32 px circles start 22 px apart, at 2, 24 and 46, so neighbours overlap by 10;
            // the outline in the panel colour separates them.
            const QRectF r(2 + i * 22, 2, 32, 32);
            const auto [picture, loading] = photoOf(images_, owners_[i], int(std::ceil(2 * r.width())));
            Avatar::paint(p, r, owners_[i], picture, loading, false, c);
            p.setPen(QPen(c.panel(), 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(r);
        }
    }

private:
    QPointer<AvatarImages> images_;
    QList<Person> owners_;
};

} // namespace

// Creates the widgets once; later changes of content go through rebuild(). The order matters: the
// list must exist before buildHeader(), which gives it the header, and rebuild() comes last
// because it uses the widgets made before it.
Sidebar::Sidebar(PevraController *controller, std::function<void(QString)> navigate, bool compact,
                 SidebarHooks hooks, EmojiPreferences *prefs, AvatarImages *images, QWidget *parent)
    : QWidget(parent), controller_(controller), navigate_(std::move(navigate)), compact_(compact),
      hooks_(std::move(hooks)), prefs_(prefs), images_(images),
      now_([] { return QDateTime::currentMSecsSinceEpoch(); }) {
    setObjectName(QStringLiteral("sidebar"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    list_ = new ChatListView(this);
    list_->setServices(images, prefs);
    buildHeader();
    layout->addWidget(list_, 1);

    // Empty state and the first-load spinner, shown in place of rows.
    empty_ = new QWidget(list_->viewport());
    empty_->setObjectName(QStringLiteral("empty-state"));
    auto *emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setAlignment(Qt::AlignCenter);
    auto *emptyIcon = new GIcon(QStringLiteral("chat"), 44, PevraColors::of(this).muted(), 1.8, empty_);
    emptyText_ = new QLabel(empty_);
    emptyText_->setObjectName(QStringLiteral("empty-text"));
    emptyText_->setProperty("role", "muted");
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyButton_ = textButton(QString(), empty_);
    emptyButton_->setObjectName(QStringLiteral("empty-action"));
    emptyLayout->addWidget(emptyIcon, 0, Qt::AlignHCenter);
    emptyLayout->addWidget(emptyText_, 0, Qt::AlignHCenter);
    emptyLayout->addWidget(emptyButton_, 0, Qt::AlignHCenter);
    empty_->setMinimumHeight(200);
    empty_->hide();
    connect(emptyButton_, &QPushButton::clicked, this, [this] {
        // The search text goes along as the initial query, so a person not found among the chats
        // can be looked up without typing again.
        if (hooks_.showPeople)
            hooks_.showPeople(search_->text());
    });
    spinner_ = new QWidget(list_->viewport());
    spinner_->setObjectName(QStringLiteral("list-spinner"));
    auto *spinnerLayout = new QVBoxLayout(spinner_);
    spinnerLayout->setAlignment(Qt::AlignCenter);
    spinnerLayout->addWidget(new Spinner(32, spinner_));
    spinner_->setMinimumHeight(120);
    spinner_->hide();

    layout->addWidget(new Line(this));
    auto *connection = new QWidget(this);
    connection->setObjectName(QStringLiteral("connection"));
    auto *connectionLayout = new QHBoxLayout(connection);
    connectionLayout->setContentsMargins(16, 8, 16, 8);
    connectionLayout->setSpacing(8);
    connectionDot_ = new Dot(connection);
    connectionDot_->setObjectName(QStringLiteral("connection-dot"));
    connectionText_ = new QLabel(connection);
    connectionText_->setObjectName(QStringLiteral("connection-text"));
    connectionText_->setProperty("role", "muted");
    connectionLayout->addWidget(connectionDot_);
    connectionLayout->addWidget(connectionText_, 1);
    layout->addWidget(connection);

    bottomBar_ = new Glass(20, 16, std::nullopt, this);
    bottomBar_->setObjectName(QStringLiteral("bottom-bar"));
    auto *barLayout = new QHBoxLayout(bottomBar_);
    barLayout->setContentsMargins(2, 4, 2, 4);
    barLayout->setSpacing(0);
    for (const NavCell &cell : sidebar::kBottomBar) {
        auto *b = new QToolButton(bottomBar_);
        b->setObjectName(QStringLiteral("bar-") + cell.key);
        b->setText(cell.label);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        const PevraColors c = PevraColors::of(this);
        const QColor color = cell.key == QLatin1String("chats") ? c.accent() : c.muted();
        b->setIcon(QIcon(QPixmap::fromImage(GIcon::image(cell.icon, 22, color, 1.8, devicePixelRatioF()))));
        b->setIconSize(QSize(22, 22));
        b->setAutoRaise(true);
        b->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; padding: 2px 0; border-radius: 12px; }"
                                        "QToolButton:hover { background: %2; }")
                             .arg(color.name(), c.hover().name(QColor::HexArgb)));
        // Five equal cells whatever their labels: the width comes from the stretch alone.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        b->setMinimumWidth(0);
        barCells_.append(b);
        // The key is copied into the handler. Without a navigate function the click does nothing.
        connect(b, &QToolButton::clicked, this, [this, key = cell.key] {
            if (navigate_)
                navigate_(key);
        });
        barLayout->addWidget(b, 1);
    }
    auto *barHolder = new QWidget(this);
    auto *holderLayout = new QHBoxLayout(barHolder);
    holderLayout->setContentsMargins(6, 0, 6, 8);
    holderLayout->addWidget(bottomBar_);
    barHolder->setObjectName(QStringLiteral("bottom-bar-holder"));
    layout->addWidget(barHolder);
    barHolder->setVisible(compact_);

    connect(list_, &ChatListView::activated, this, [this](int row) {
        // The row counts the filtered chats on screen, so it is looked up in the list and not in
        // controller_->chats(), where positions can differ.
        if (!controller_ || row >= list_->chats().size())
            return;
        // The error handler may run after the controller has gone, so it holds a QPointer and
        // checks it.
        QPointer<PevraController> c = controller_;
        detach(controller_->select(list_->chats()[row]), [c](std::exception_ptr e) {
            if (c)
                c->report(e);
        });
    });
    connect(list_, &ChatListView::menuRequested, this, [this](int row) {
        if (row < list_->chats().size())
            openChatMenu(list_->chats()[row]);
    });
    connect(list_, &ChatListView::pulled, this, [this] { detach(pullToRefresh()); });
    if (controller_)
        connect(controller_, &PevraController::changed, this, &Sidebar::rebuild);
    if (images_) {
        // The ring fetches its pictures while painting, so update() is enough. The strip's faces
        // are drawn into icons and need a rebuild, which is skipped when none of them was still
        // loading.
        connect(images_, &AvatarImages::changed, this, [this] {
            storyRing_->update();
            if (storiesOpen_ && storyPicturesPending_)
                rebuildStories();
        });
    }
    // The bar's width is known after layout, so eventFilter() fits the labels on its resize
    // events.
    bottomBar_->installEventFilter(this);
    rebuild();
}

bool Sidebar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == bottomBar_ && event->type() == QEvent::Resize)
        fitBottomBar();
    return QWidget::eventFilter(watched, event);
}

void Sidebar::fitBottomBar() {
    // The labels keep kBarLabelGap between neighbours: where the cells are narrow (the 285
    // column) the type steps down from 11 px to 9 px, and then sets a little tighter.
    const int cell = (bottomBar_->width() - 4) / int(std::max<qsizetype>(1, barCells_.size()));
    QFont f = font();
    // The tries are 11, 10 and 9 px at normal spacing, then 9 px at 96 % and 92 %. The first whose
    // widest label plus the gap fits the cell is taken; if none fits, the last one stays.
    for (int step = 0; step < 5; ++step) {
        f.setPixelSize(std::max(9, 11 - step));
        f.setLetterSpacing(QFont::PercentageSpacing, step < 3 ? 100 : 100 - 4 * (step - 2));
        const QFontMetrics metrics(f);
        int widest = 0;
        for (const QToolButton *b : std::as_const(barCells_))
            widest = std::max(widest, metrics.horizontalAdvance(b->text()));
        if (widest + kBarLabelGap <= cell)
            break;
    }
    for (QToolButton *b : std::as_const(barCells_))
        b->setFont(f);
}

void Sidebar::buildHeader() {
    // Has no parent yet; list_->setHeader() at the end gives it to the list's viewport.
    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("sidebar-header"));
    auto *v = new QVBoxLayout(header_);
    v->setContentsMargins(14, 12, 14, 4);
    v->setSpacing(10);
    const PevraColors c = PevraColors::of(this);

    auto *top = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Чаты"), header_);
    title->setObjectName(QStringLiteral("sidebar-title"));
    QFont tf = title->font();
    tf.setPixelSize(22);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    top->addWidget(title);
    auto *ring = new StoryRing(header_, images_);
    storyRing_ = ring;
    connect(ring, &QAbstractButton::clicked, this, [this] { setStoriesOpen(!storiesOpen_); });
    top->addWidget(ring, 1);
    auto *compose = new GButton(
        QStringLiteral("compose"), QStringLiteral("Новое сообщение"),
        [this] {
            if (hooks_.showPeople)
                hooks_.showPeople(QString());
        },
        false, 38, c.accent(), header_);
    compose->setObjectName(QStringLiteral("new-message"));
    compose->setBackground(c.selection());
    top->addWidget(compose);
    v->addLayout(top);

    storyStrip_ = new QWidget(header_);
    storyStrip_->setObjectName(QStringLiteral("stories-strip"));
    new QHBoxLayout(storyStrip_);
    // The closed state is hidden with a height of 0, and the animation grows the strip from there.
    storyStrip_->setMaximumHeight(0);
    storyStrip_->hide();
    v->addWidget(storyStrip_);
    stripAnimation_ = new QVariantAnimation(this);
    stripAnimation_->setDuration(180);
    // No layout manages the header, so at each step its new height is applied here and the list is
    // told to move its rows along. The strip stays hidden at height 0.
    connect(stripAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        storyStrip_->setMaximumHeight(value.toInt());
        storyStrip_->setVisible(value.toInt() > 0);
        header_->adjustSize();
        list_->relayoutChrome();
    });

    auto *searchRow = new QWidget(header_);
    auto *searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    search_ = new QLineEdit(searchRow);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("Имя, @логин или телефон"));
    // The two icons already keep the text off the edges; the hint fits the 285 column.
    search_->setStyleSheet(QStringLiteral("QLineEdit#search { padding-left: 0; padding-right: 0; }"));
    search_->addAction(QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("search"), 18, c.muted(), 1.8, 2.0))),
                       QLineEdit::LeadingPosition);
    auto *messageSearch = search_->addAction(
        QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("search"), 18, c.accent(), 1.8, 2.0))),
        QLineEdit::TrailingPosition);
    messageSearch->setToolTip(QStringLiteral("Поиск сообщений"));
    messageSearch->setObjectName(QStringLiteral("message-search"));
    connect(messageSearch, &QAction::triggered, this, [this] {
        if (hooks_.showMessageSearch)
            hooks_.showMessageSearch();
    });
    // A changed search filters the chats the controller already holds; nothing is requested here.
    connect(search_, &QLineEdit::textChanged, this, &Sidebar::rebuild);
    searchLayout->addWidget(search_);
    v->addWidget(searchRow);

    // The tabs keep their natural widths and scroll sideways when the column is narrow.
    auto *tabScroll = new TabStrip(header_);
    tabScroll->setObjectName(QStringLiteral("filter-tabs"));
    auto *tabRow = new QWidget(tabScroll);
    tabRow->setAutoFillBackground(true);
    auto *tabs = new QHBoxLayout(tabRow);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(2);
    // tabs_ keeps the order of kFilters, and rebuild() relies on that when it looks up a tab's key
    // by index.
    for (const auto &[key, label] : sidebar::kFilters) {
        auto *tab = new QPushButton(label, tabRow);
        tab->setObjectName(QStringLiteral("filter-") + key);
        tab->setCursor(Qt::PointingHandCursor);
        connect(tab, &QPushButton::clicked, this, [this, key = key, tab, tabScroll] {
            setFilter(key);
            // The 40 px margin is wider than the 36 px cues, so the chosen tab comes clear of a
            // chevron beside it.
            tabScroll->ensureWidgetVisible(tab, 40, 0);
        });
        tabs_.append(tab);
        tabs->addWidget(tab);
    }
    tabs->addStretch(1);
    tabScroll->setWidget(tabRow);
    tabScroll->setFixedHeight(tabRow->sizeHint().height() + 8); // room for the current tab's line
    v->addWidget(tabScroll);
    list_->setHeader(header_);
}

void Sidebar::setFilter(const QString &key) {
    filter_ = key;
    rebuild();
}

// Fills the strip before moving it, so the tiles are there while it opens. Asking for the current
// state returns early and does not restart the animation.
void Sidebar::setStoriesOpen(bool open) {
    if (storiesOpen_ == open)
        return;
    storiesOpen_ = open;
    rebuildStories();
    const int target = open ? 96 : 0;
    stripAnimation_->stop();
    // Starting from the present height lets a click in mid-movement turn the strip round without a
    // jump: stopped at 40 while opening, it closes from 40 to 0.
    stripAnimation_->setStartValue(storyStrip_->isVisible() ? storyStrip_->maximumHeight() : 0);
    stripAnimation_->setEndValue(target);
    stripAnimation_->start();
}

void Sidebar::setCompact(bool compact) {
    compact_ = compact;
    // Finds the holder by the object name given in the constructor, so the two names must stay
    // equal.
    findChild<QWidget *>(QStringLiteral("bottom-bar-holder"))->setVisible(compact);
}

QList<Chat> Sidebar::shownChats() const {
    return controller_ ? sidebar::filterChats(controller_->chats(), filter_, search_->text()) : QList<Chat>{};
}

void Sidebar::rebuildStories() {
    auto *layout = static_cast<QHBoxLayout *>(storyStrip_->layout());
    // takeAt() hands over the layout item but leaves its widget with the strip, so both are
    // deleted. For a stretch widget() is null, and deleting null does nothing.
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    // Collected again below: one face still loading is enough for the next avatar change to
    // rebuild the strip.
    storyPicturesPending_ = false;
    if (!controller_)
        return;
    const PevraColors c = PevraColors::of(this);
    auto item = [&](const Person &person, const QString &label, bool add, std::function<void()> onTap) {
        auto *b = new QToolButton(storyStrip_);
        b->setObjectName(add ? QStringLiteral("story-add") : QStringLiteral("story-") + person.id());
        b->setText(QFontMetrics(b->font()).elidedText(label, Qt::ElideRight, 64));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        // 112 px at a ratio of 2 makes the 56 px icon. The ratio is set after painting, so the
        // coordinates here are raw pixels: the avatar spans 8 to 104, and the story ring is drawn
        // around it on 3 to 109.
        QImage face(112, 112, QImage::Format_ARGB32_Premultiplied);
        face.fill(Qt::transparent);
        {
            QPainter p(&face);
            p.setRenderHint(QPainter::Antialiasing);
            const auto [picture, loading] = photoOf(images_, person, 192);
            storyPicturesPending_ = storyPicturesPending_ || loading;
            Avatar::paint(p, QRectF(8, 8, 96, 96), person, picture, loading, false, c);
            if (add) {
                p.setPen(QPen(c.panel(), 4));
                p.setBrush(c.accent());
                p.drawEllipse(QRectF(70, 70, 38, 38));
                GIcon::paint(p, QRectF(77, 77, 24, 24), QStringLiteral("plus"), Qt::white, 2.5);
            } else {
                p.setPen(QPen(c.accent(), 5));
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(QRectF(3, 3, 106, 106));
            }
        }
        face.setDevicePixelRatio(2);
        b->setIcon(QIcon(QPixmap::fromImage(face)));
        b->setIconSize(QSize(56, 56));
        b->setAutoRaise(true);
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; font-size: 11px; }").arg(c.text().name()));
        connect(b, &QToolButton::clicked, this, std::move(onTap));
        layout->addWidget(b);
    };
    // The user's own tile comes first and composes a story instead of opening one; it is left out
    // while me() is empty.
    if (controller_->me()) {
        item(*controller_->me(), QStringLiteral("Добавить"), true, [this] {
            if (hooks_.composeStory)
                hooks_.composeStory();
        });
    }
    const QList<Person> owners = sidebar::storyOwners(controller_->stories());
    for (const Person &owner : owners) {
        // The id is copied into the handler because owner and owners are gone by the time of a
        // tap.
        item(owner, owner.name(), false, [this, id = owner.id()] {
            if (hooks_.openStories)
                hooks_.openStories(id);
        });
    }
    if (owners.isEmpty()) {
        auto *hint = new QLabel(QStringLiteral("Истории ваших контактов\nпоявятся здесь"), storyStrip_);
        hint->setObjectName(QStringLiteral("stories-hint"));
        hint->setProperty("role", "muted");
        hint->setAlignment(Qt::AlignCenter);
        layout->addWidget(hint, 1);
    }
    layout->addStretch(1);
}

// Derives the column's content from the controller, the filter and the search text as they are
// now, so it can be repeated after a change of any of them.
void Sidebar::rebuild() {
    if (!controller_)
        return;
    const PevraColors c = PevraColors::of(this);
    static_cast<StoryRing *>(storyRing_)->setOwners(sidebar::storyOwners(controller_->stories()));
    if (storiesOpen_)
        rebuildStories();
    for (int i = 0; i < tabs_.size(); ++i) {
        const bool current = sidebar::kFilters[i].first == filter_;
        // The line under a tab is 2 px high in both states, merely transparent when the tab is not
        // current, so switching tabs does not shift the labels.
        tabs_[i]->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 6px 6px; font-size: 13px; color: %1;"
                                               " border-bottom: 2px solid %2; background: transparent;"
                                               " border-top-left-radius: 8px; border-top-right-radius: 8px; }"
                                               "QPushButton:hover { background: %3; }")
                                    .arg(current ? c.accent().name() : c.muted().name(),
                                         current ? c.accent().name() : QStringLiteral("transparent"),
                                         c.hover().name(QColor::HexArgb)));
        tabs_[i]->setProperty("current", current);
    }
    const QList<Chat> shown = shownChats();
    // The spinner appears while chats load and none are held yet, and the empty state when nothing
    // matches and no refresh is running. If a refresh runs while chats exist but the filter
    // matches none, there is no placeholder and the list stays blank, so the empty text does not
    // flash up.
    const bool firstLoad = controller_->refreshingChats() && controller_->chats().isEmpty();
    QWidget *placeholder = nullptr;
    if (firstLoad) {
        placeholder = spinner_;
    } else if (shown.isEmpty() && !controller_->refreshingChats()) {
        const bool searching = !search_->text().isEmpty();
        emptyText_->setText(searching ? QStringLiteral("Ничего не найдено") : QStringLiteral("Здесь будут ваши переписки"));
        emptyButton_->setText(searching ? QStringLiteral("Найти пользователя") : QStringLiteral("Новое сообщение"));
        placeholder = empty_;
    }
    if (placeholder != spinner_)
        spinner_->hide();
    if (placeholder != empty_)
        empty_->hide();
    list_->setPlaceholder(placeholder);
    // Behind a placeholder the list gets no chats, so no rows remain to be hovered or selected.
    list_->setChats(placeholder ? QList<Chat>{} : shown, controller_->selected() ? controller_->selected()->id() : QString(),
                    now_());
    const ConnectionState state = controller_->connection();
    static_cast<Dot *>(connectionDot_)->color =
        state == ConnectionState::online ? QColor::fromRgba(0xFF34E68A) : c.muted();
    connectionDot_->update();
    connectionText_->setText(sidebar::connectionText(state));
}

void Sidebar::openChatMenu(const Chat &chat) {
    const bool muted = chat.muted(now_());
    const QList<BottomSheet::Row> rows = {
        {QStringLiteral("pin"), QStringLiteral("pin"),
         chat.pinned() ? QStringLiteral("Открепить чат") : QStringLiteral("Закрепить чат")},
        {QStringLiteral("archive"), QStringLiteral("archive"),
         chat.archived() ? QStringLiteral("Вернуть из архива") : QStringLiteral("В архив")},
        {QStringLiteral("mute"), muted ? QStringLiteral("bell") : QStringLiteral("mute"),
         muted ? QStringLiteral("Включить уведомления") : QStringLiteral("Без звука на 8 часов")},
    };
    // The handler keeps its own copy of the chat, because the list may be rebuilt while the menu
    // is open, and a QPointer, because the sidebar may be gone by the time a choice is made.
    auto *sheet = new BottomSheet(window(), rows, [self = QPointer<Sidebar>(this), chat](const QString &choice) {
        if (self)
            self->choose(chat, choice);
    });
    sheet->setObjectName(QStringLiteral("chat-menu"));
}

// The change is worked out from the chat as it was when the menu opened, so pin and archive do
// what the row's label said even if the chat has changed since. The time for muting is read at the
// moment of choice.
void Sidebar::choose(const Chat &chat, const QString &choice) {
    if (!controller_)
        return;
    QPointer<PevraController> c = controller_;
    detach(controller_->chatSetting(chat, sidebar::menuSettings(chat, choice, now_())), [c](std::exception_ptr e) {
        if (c)
            c->report(e);
    });
}

// refreshing_ turns away further pulls until both refreshes have ended. The stories strip opens at
// once, before the new data has arrived.
QCoro::Task<void> Sidebar::pullToRefresh() {
    if (refreshing_ || !controller_)
        co_return;
    QPointer<Sidebar> self(this);
    QPointer<PevraController> c = controller_;
    refreshing_ = true;
    setStoriesOpen(true);
    bool chatsDone = false, storiesDone = false;
    // Wraps a task so that it does not throw: if one refresh fails, the other is still awaited and
    // refreshing_ is cleared. The lambda captures nothing, because a coroutine's frame keeps its
    // parameters but not the lambda object's captures.
    auto run = [](QCoro::Task<void> task, bool *done, QPointer<Sidebar> owner) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
        }
        if (owner)
            *done = true;
    };
    // Both run together; the pull ends when both have ended.
    auto chats = run(c->refreshChats(), &chatsDone, self);
    auto stories = run(c->refreshStories(), &storiesDone, self);
    co_await std::move(chats);
    co_await std::move(stories);
    // The sidebar may have been destroyed during the waits, so the flag is reached through self.
    if (self)
        self->refreshing_ = false;
}

} // namespace pevra
