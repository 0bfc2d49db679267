/*
 * Lets the user find and pick an emoji by category tab, search text and skin tone. A waiting page
 * with a spinner shows until the catalogue is loaded; only then does the body page appear, and
 * rebuild does nothing before that. Tabs, search, tone and sticker service changes all end in
 * rebuild, which filters the catalogue into cells and hands them to the grid. The grid finds cells
 * by arithmetic instead of child widgets and emits the picked glyph, which the browser has
 * remembered as recent and passes to its callback.
 */
#include "ui/emoji/web_emoji_browser.h"

#include "core/stickers/pevra_stickers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/kit/layers.h"
#include "ui/stickers/emoji_binding.h"

#include <QAbstractButton>
#include <QAction>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStackedLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace pevra {

using M = EmojiBrowserMetrics;

// A tab's position is not its category: position 0 holds category -1, the recent emoji, and
// position 1 holds category 0. Callers have to translate through this list.
const QList<EmojiTab> &emojiTabs() {
    static const QList<EmojiTab> tabs = {
        {-1, "Недавние", "emoji-clock"},          {0, "Эмоции", "smile"},
        {1, "Люди и жесты", "user-round"},         {2, "Животные и природа", "leaf"},
        {3, "Еда и напитки", "coffee"},            {4, "Места и путешествия", "sun"},
        {5, "Спорт и развлечения", "circle-play"}, {6, "Предметы", "emoji-lightbulb"},
        {7, "Символы", "heart"},                   {8, "Флаги", "emoji-flag"},
    };
    return tabs;
}

// Ten tabs and the tone button share the strip, hence a division by eleven. A strip of 330 gives
// 30 each; 500 would give about 45 and is held at 38, and 280 would give about 25 and is raised to
// 29.
qreal emojiTabWidth(qreal stripWidth) { return std::clamp(stripWidth / 11.0, 29.0, 38.0); }

int emojiColumns(qreal width) { return width >= M::kWideFrom ? 8 : 7; }

// Steps through the six tones and wraps: 4 gives 5, and 5 gives 0, the standard one.
int nextTone(int toneIndex) { return (toneIndex + 1) % 6; }

QString toneTooltip(int toneIndex) {
    return QStringLiteral("Оттенок кожи: ") +
           (toneIndex == 0 ? QStringLiteral("стандартный") : QString::number(toneIndex));
}

QColor toneColor(int toneIndex) {
    static constexpr QRgb kColors[] = {0xFFFFD45B, 0xFFF7DECE, 0xFFF3D2A2, 0xFFD5AB88, 0xFFB47D59, 0xFF674838};
    // The clamp keeps an index out of range from reading past the six colours.
    return QColor::fromRgba(kColors[std::clamp(toneIndex, 0, 5)]);
}

QList<EmojiCell> emojiCells(int category, const QString &query, const QStringList &recent, int toneIndex) {
    const QString tone = WebEmojiCatalog::kTones.value(std::clamp(toneIndex, 0, 5));
    const QList<WebEmoji> list = WebEmojiCatalog::filter(category, query, recent);
    QList<EmojiCell> cells;
    cells.reserve(list.size());
    for (const WebEmoji &e : list) {
        // Glyph, name and picture come from the same toned variant, so what is drawn matches what
        // is inserted. They go into the cell because the filtered list ends with this call.
        const WebEmoji &toned = e.withTone(tone);
        cells.append(EmojiCell{toned.glyph, toned.name, toned.image});
    }
    return cells;
}

// ---- the grid ----

EmojiGridView::EmojiGridView(QWidget *parent) : QAbstractScrollArea(parent) {
    setObjectName(QStringLiteral("web-emoji-grid"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    viewport()->setMouseTracking(true);
    // One scroll step moves by exactly one row and its gap.
    verticalScrollBar()->setSingleStep(M::kCellHeight + M::kCellGap);
}

void EmojiGridView::setCells(QList<EmojiCell> cells) {
    cells_ = std::move(cells);
    // The pressed index refers to the old cells; kept, it would highlight or pick whatever now
    // sits at that place.
    pressed_ = -1;
    relayout();
    viewport()->update();
}

void EmojiGridView::setPreferences(EmojiPreferences *prefs) {
    prefs_ = prefs;
    if (prefs)
        connect(prefs, &EmojiPreferences::changed, viewport(), qOverload<>(&QWidget::update));
}

// Judged on the whole width: the scroll bar does not take a column away.
int EmojiGridView::columns() const { return emojiColumns(width()); }

qreal EmojiGridView::cellWidth() const {
    const int cols = columns();
    // Seven columns have six gaps between them, so one gap less than the columns is taken off. The
    // minimum of 1 keeps the width positive in a very narrow viewport, as cellAt divides by it
    // plus the gap.
    return std::max(1.0, (viewport()->width() - 2.0 * M::kMargin - (cols - 1) * M::kCellGap) / cols);
}

void EmojiGridView::relayout() {
    const int cols = columns();
    // Rounds up to whole rows: 15 cells in 7 columns give (15 + 6) / 7 = 3, and no cells give 0.
    const int rows = int((cells_.size() + cols - 1) / cols);
    const int content = rows == 0 ? 0 : 2 * M::kMargin + rows * M::kCellHeight + (rows - 1) * M::kCellGap;
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // Content that fits gives the range 0 to 0. Setting the range also pulls the current value
    // back inside it when the list gets shorter.
    bar->setRange(0, std::max(0, content - viewport()->height()));
}

void EmojiGridView::scrollToTop() { verticalScrollBar()->setValue(0); }

QRect EmojiGridView::cellRect(int index) const {
    if (index < 0 || index >= cells_.size())
        return {};
    const int cols = columns();
    const qreal w = cellWidth();
    const int row = index / cols;
    const int col = index % cols;
    const qreal x = M::kMargin + col * (w + M::kCellGap);
    // Taking off the scroll value turns a place in the content into viewport coordinates; cellAt
    // adds it back.
    const int y = M::kMargin + row * (M::kCellHeight + M::kCellGap) - verticalScrollBar()->value();
    // Cell widths are fractional, and the aligned rectangle rounds outwards so that it covers the
    // whole cell.
    return QRectF(x, y, w, M::kCellHeight).toAlignedRect();
}

// The inverse of cellRect: row 2, column 3 of 7 columns is index 17. Margins, gaps and the empty
// places after the last cell give -1.
int EmojiGridView::cellAt(QPoint pos) const {
    const int cols = columns();
    const qreal w = cellWidth();
    const qreal x = pos.x() - M::kMargin;
    const qreal y = pos.y() + verticalScrollBar()->value() - M::kMargin;
    // Tested before the conversion to int, which cuts towards zero and would put a point just
    // inside the left or top margin into the first column or row.
    if (x < 0 || y < 0)
        return -1;
    const int col = int(x / (w + M::kCellGap));
    const int row = int(y / (M::kCellHeight + M::kCellGap));
    if (col >= cols || x - col * (w + M::kCellGap) > w || y - row * (M::kCellHeight + M::kCellGap) > M::kCellHeight)
        return -1;
    const int index = row * cols + col;
    return index < cells_.size() ? index : -1;
}

void EmojiGridView::paintEvent(QPaintEvent *event) {
    QPainter p(viewport());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const int cols = columns();
    const int rowStep = M::kCellHeight + M::kCellGap;
    // The dirty area in content coordinates, from which only the rows it touches are painted.
    // Inside the top margin this is negative, and the row is then held at 0.
    const int top = verticalScrollBar()->value() + event->rect().top() - M::kMargin;
    const int bottom = verticalScrollBar()->value() + event->rect().bottom() - M::kMargin;
    const int firstRow = std::max(0, top / rowStep);
    const int lastRow = std::max(0, bottom / rowStep);
    const bool system = prefs_ && prefs_->system();
    const qreal dpr = devicePixelRatioF();
    // Pictures are asked for in device pixels, rounded up, so they stay sharp on scaled screens.
    const int pixels = int(std::ceil(M::kPicture * dpr));
    const QColor text = PevraColors::of(this).text();
    const QFont fallback = WebEmojiImage::fallbackFont(M::kPicture);
    for (int row = firstRow; row <= lastRow; ++row) {
        for (int col = 0; col < cols; ++col) {
            const int index = row * cols + col;
            // Cells run row by row, so the first missing index means nothing further is left to
            // paint.
            if (index >= cells_.size())
                return;
            const EmojiCell &cell = cells_[index];
            const QRect r = cellRect(index);
            if (index == pressed_) {
                p.setPen(Qt::NoPen);
                p.setBrush(PevraColors::of(this).selection());
                p.drawRoundedRect(r, 10, 10);
            }
            // QRect's integer centre falls short of the middle: a cell from 0 with width 40
            // reports 19, and the added 1 gives 20.
            const QRectF box(r.center().x() + 1 - M::kPicture / 2.0, r.center().y() + 1 - M::kPicture / 2.0,
                             M::kPicture, M::kPicture);
            if (!system) {
                // A null picture falls through to drawing the glyph as text, the same path the
                // system emoji preference takes.
                const QImage image = WebEmojiImage::still(kEmojiFolder + cell.image, pixels);
                if (!image.isNull()) {
                    p.drawImage(box, image);
                    continue;
                }
            }
            p.setFont(fallback);
            p.setPen(text);
            p.drawText(box, Qt::AlignCenter, cell.glyph);
        }
    }
}

void EmojiGridView::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    // The base class does not know the content's size. A new width can change the column count and
    // with it the rows and the scroll range.
    relayout();
}

void EmojiGridView::mousePressEvent(QMouseEvent *event) {
    pressed_ = event->button() == Qt::LeftButton ? cellAt(event->position().toPoint()) : -1;
    viewport()->update();
}

void EmojiGridView::mouseReleaseEvent(QMouseEvent *event) {
    const int index = cellAt(event->position().toPoint());
    // Cleared before the signal goes out, since a handler of picked may replace the cells.
    const int pressed = std::exchange(pressed_, -1);
    viewport()->update();
    // A pick needs press and release on the same cell; sliding to another one cancels it.
    if (event->button() == Qt::LeftButton && index >= 0 && index == pressed)
        emit picked(cells_[index].glyph);
}

bool EmojiGridView::viewportEvent(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int index = cellAt(help->pos());
        // Passing the cell's rectangle makes the tip vanish once the pointer leaves that cell, so
        // a neighbour can show its own name.
        if (index >= 0)
            QToolTip::showText(help->globalPos(), cells_[index].name, viewport(), cellRect(index));
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// ---- the tab strip ----

namespace {

// A button drawn entirely by the function it is given. The function also receives the button, to
// read its selected flag and its colours; changing that flag does not repaint, so the caller has
// to call update.
class StripButton : public QAbstractButton {
public:
    using Paint = std::function<void(QPainter &, const QRectF &, const StripButton &)>;
    StripButton(Paint paint, QWidget *parent) : QAbstractButton(parent), paint_(std::move(paint)) {
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(M::kStripHeight);
    }
    bool selected = false;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint_(p, QRectF(rect()), *this);
    }

private:
    Paint paint_;
};

} // namespace

// ---- the browser ----

WebEmojiBrowser::WebEmojiBrowser(PevraStickers *stickers, std::function<void(QString)> onPick, QWidget *parent)
    : QWidget(parent), stickers_(stickers), onPick_(std::move(onPick)) {
    setObjectName(QStringLiteral("web-emoji-browser"));
    stack_ = new QStackedLayout(this);

    auto *waiting = new QWidget(this);
    auto *wl = new QVBoxLayout(waiting);
    spinner_ = new Spinner(28, waiting);
    wl->addWidget(spinner_, 0, Qt::AlignCenter);
    status_ = new QLabel(waiting);
    status_->setObjectName(QStringLiteral("emoji-status"));
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->hide();
    wl->addWidget(status_);
    stack_->addWidget(waiting);

    body_ = new QWidget(this);
    auto *v = new QVBoxLayout(body_);
    // The grid keeps its own margin, so it gets the whole width.
    v->setContentsMargins(0, 6, 0, 0);
    v->setSpacing(4);
    auto *top = new QVBoxLayout;
    top->setContentsMargins(8, 0, 8, 0);
    top->setSpacing(4);
    v->addLayout(top);
    search_ = new QLineEdit(body_);
    search_->setObjectName(QStringLiteral("emoji-search"));
    search_->setPlaceholderText(QStringLiteral("Найти эмодзи"));
    search_->setClearButtonEnabled(true);
    QFont sf = search_->font();
    sf.setPixelSize(14);
    search_->setFont(sf);
    // The search icon and the empty label take these colours once, here; the strip and the grid
    // look theirs up at each paint.
    const PevraColors colors = PevraColors::of(parent ? parent : this);
    search_->addAction(QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("search"), 18, colors.muted(), 1.8, 2))),
                       QLineEdit::LeadingPosition);
    // Fires for typing and for clear() alike, which selectTab relies on. The rebuild comes first,
    // because resetScroll depends on whether the grid is shown for the new result.
    connect(search_, &QLineEdit::textChanged, this, [this] {
        rebuild();
        resetScroll();
    });
    top->addWidget(search_);

    strip_ = new QWidget(body_);
    strip_->setObjectName(QStringLiteral("emoji-tabs"));
    strip_->setFixedHeight(M::kStripHeight);
    auto *h = new QHBoxLayout(strip_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    for (int i = 0; i < emojiTabs().size(); ++i) {
        const EmojiTab &tab = emojiTabs()[i];
        auto *b = new StripButton(
            [icon = QString::fromLatin1(tab.icon)](QPainter &p, const QRectF &r, const StripButton &self) {
                const PevraColors c = PevraColors::of(&self);
                if (self.selected) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(c.selection());
                    p.drawRoundedRect(r.adjusted(1, 5, -1, -5), 10, 10);
                }
                const QRectF box(r.center().x() - M::kTabIcon / 2.0, r.center().y() - M::kTabIcon / 2.0, M::kTabIcon,
                                 M::kTabIcon);
                GIcon::paint(p, box, icon, self.selected ? c.accent() : c.muted(), 1.8);
            },
            strip_);
        b->setObjectName(QStringLiteral("emoji-tab-%1").arg(i));
        b->setToolTip(QString::fromUtf8(tab.tooltip));
        b->setAccessibleName(QString::fromUtf8(tab.tooltip));
        connect(b, &QAbstractButton::clicked, this, [this, i] { selectTab(i); });
        h->addWidget(b);
        tabs_.append(b);
    }
    auto *tone = new StripButton(
        [this](QPainter &p, const QRectF &r, const StripButton &) {
            p.setPen(Qt::NoPen);
            p.setBrush(toneColor(tone_));
            p.drawEllipse(QRectF(r.center().x() - M::kToneDot / 2.0, r.center().y() - M::kToneDot / 2.0, M::kToneDot,
                                 M::kToneDot));
        },
        strip_);
    tone->setObjectName(QStringLiteral("emoji-tone"));
    tone->setFixedWidth(M::kToneWidth);
    connect(tone, &QAbstractButton::clicked, this, &WebEmojiBrowser::cycleTone);
    h->addWidget(tone);
    h->addStretch(1);
    toneButton_ = tone;
    top->addWidget(strip_);

    grid_ = new EmojiGridView(body_);
    grid_->setPreferences(emojiPreferencesFor(stickers));
    connect(grid_, &EmojiGridView::picked, this, &WebEmojiBrowser::pick);
    v->addWidget(grid_, 1);
    empty_ = new QLabel(QStringLiteral("Ничего не найдено. Попробуйте «сердце», «кот» или «радость»."), body_);
    empty_->setObjectName(QStringLiteral("emoji-empty"));
    empty_->setTextFormat(Qt::PlainText);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    empty_->setStyleSheet(QStringLiteral("color: %1;").arg(colors.muted().name()));
    // Has the same stretch as the grid; rebuild shows one of the two, and it takes the whole
    // space.
    v->addWidget(empty_, 1);
    stack_->addWidget(body_);

    // Connected straight to rebuild, without resetScroll, so a change in the service does not send
    // the user back to the top.
    if (stickers)
        connect(stickers, &StickerService::changed, this, &WebEmojiBrowser::rebuild);
    loadCatalog();
}

void WebEmojiBrowser::loadCatalog() {
    // With the catalogue already in memory the body appears at once, without the spinner.
    if (WebEmojiCatalog::loaded()) {
        stack_->setCurrentWidget(body_);
        rebuild();
        return;
    }
    // The task gets its guard as an argument: a lambda's captures would not outlive this call.
    auto load = [](QPointer<WebEmojiBrowser> self) -> QCoro::Task<void> {
        bool failed = false;
        try {
            co_await WebEmojiCatalog::load();
        } catch (...) {
            // Only noted here, because the browser may be gone by now and has to be checked before
            // anything in it is touched.
            failed = true;
        }
        if (!self)
            co_return;
        if (failed) {
            // The waiting page stays current and shows the message in place of the spinner, so
            // later calls of rebuild still return early.
            self->spinner_->hide();
            self->status_->setText(QStringLiteral("Не удалось открыть каталог эмодзи"));
            self->status_->setStyleSheet(QStringLiteral("color: %1;").arg(PevraColors::of(self).muted().name()));
            self->status_->show();
            co_return;
        }
        self->stack_->setCurrentWidget(self->body_);
        self->rebuild();
    };
    detach(load(QPointer<WebEmojiBrowser>(this)));
}

bool WebEmojiBrowser::tabSelected(int tab) const {
    // No tab is marked while there is search text, though category_ keeps its value and is still
    // passed to the filter.
    return tab >= 0 && tab < emojiTabs().size() && search_->text().isEmpty() && emojiTabs()[tab].category == category_;
}

void WebEmojiBrowser::selectTab(int tab) {
    if (tab < 0 || tab >= emojiTabs().size())
        return;
    category_ = emojiTabs()[tab].category;
    // Read before the clearing: clear() on an empty field emits no change, so the rebuild has to
    // be called here, while with text a second one would be wasted. The category is set earlier so
    // that either path uses the new one.
    const bool hadText = !search_->text().isEmpty();
    search_->clear(); // rebuilds when it held text
    if (!hadText)
        rebuild();
    resetScroll();
}

void WebEmojiBrowser::cycleTone() {
    tone_ = nextTone(tone_);
    rebuild();
}

void WebEmojiBrowser::resetScroll() {
    // The grid is hidden when nothing was found, and is then left where it is.
    if (grid_->isVisibleTo(this))
        grid_->scrollToTop();
}

void WebEmojiBrowser::pick(const QString &picked) {
    // A copy: remembering the emoji rebuilds the grid, whose cell the argument may live in.
    const QString glyph = picked;
    // Detached, so the callback below does not wait for it. Without a sticker service the pick
    // still goes through; it is just not remembered.
    if (stickers_)
        detach(stickers_->rememberEmoji(glyph));
    if (onPick_)
        onPick_(glyph);
}

void WebEmojiBrowser::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The strip's own width is not settled yet during this event; it is the browser's less the margins.
    const int w = int(std::floor(emojiTabWidth(width() - 16)));
    for (QWidget *tab : std::as_const(tabs_))
        tab->setFixedWidth(w);
}

void WebEmojiBrowser::rebuild() {
    // Search, tone or service changes may arrive while the waiting page is up; loadCatalog calls
    // this again once the body is shown.
    if (stack_->currentWidget() != body_)
        return;
    for (int i = 0; i < tabs_.size(); ++i) {
        // The cast holds because the constructor puts only StripButton objects into tabs_.
        auto *b = static_cast<StripButton *>(tabs_[i]);
        b->selected = tabSelected(i);
        b->setAccessibleDescription(b->selected ? QStringLiteral("выбрано") : QString());
        b->update();
    }
    toneButton_->setToolTip(toneTooltip(tone_));
    toneButton_->update();
    const QStringList recent = stickers_ ? stickers_->recentEmoji() : QStringList();
    grid_->setCells(emojiCells(category_, search_->text(), recent, tone_));
    const bool none = grid_->cells().isEmpty();
    // Exactly one of the grid and the empty label is visible after each rebuild.
    grid_->setVisible(!none);
    empty_->setVisible(none);
}

} // namespace pevra
