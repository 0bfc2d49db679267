/*
 * Draws a conversation as a scrolling column of bubbles, building and measuring them as their rows
 * come into view while the other rows keep an estimated or earlier height. The scroll position is
 * held as a distance from the bottom, so new heights above the view and older messages added at
 * the top leave the picture still. Setters, animation steps and scroll bar moves change the state
 * and end in relayout, which measures visible rows, sets the bar, places emoji players and asks
 * for a repaint. Painting and hit testing read the same row offsets. A press stores a message key
 * and the part hit, and the release is compared with them before a tap is reported.
 */
#include "ui/conversation/message_list_view.h"

#include "core/controller/pevra_controller.h"
#include "core/model/formatters.h"
#include "ui/conversation/conversation_metrics.h"
#include "ui/conversation/message_bubble.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/media/media_images.h"
#include "ui/media/voice_playback.h"
#include "ui/stickers/sticker_art.h"
#include "ui/stickers/sticker_message.h"

#include <QApplication>
#include <QClipboard>
#include <QEasingCurve>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace pevra {

using namespace conv;

namespace {

const QString kOlderLabel = QStringLiteral("Предыдущие сообщения");

// Bubbles kept beyond this many are dropped far from the view (their heights stay).
constexpr int kLiveBubbles = 600;

// Compares the address of the raw object, not its content, so equal data at another address counts
// as a different message. Delivery is compared too, because it can differ while the raw object is
// the same.
bool sameMessage(const Message &a, const Message &b) {
    return &a.raw() == &b.raw() && a.delivery() == b.delivery();
}

} // namespace

struct MessageListView::Impl {
    struct Row {
        Message message;
        std::shared_ptr<MessageBubble> bubble;
        // An estimate until layoutRow sets it. It still counts in the offsets and the scroll
        // range, so both shift as real heights replace estimates.
        int height = kEstimatedRowHeight;
        // Space above the bubble, in pixels. It is 0 under a date chip and otherwise depends on
        // who sent the row above.
        qint16 gap = 0;
        bool separator = false; // a date chip above
        bool measured = false;  // height is real for the current width
    };

    MessageListView *q;
    // bubbleFacts, the bubble constructor and the layout calls read from this, so setContext
    // decides which bubbles a change makes stale.
    MessageListContext context;
    // The sticker sources followed for repaints (the context's controller may go first).
    QPointer<PevraController> controller;
    // The objects whose signals are connected now. followStickers compares against them so that it
    // connects once for each source and can drop the old one.
    QPointer<QObject> followedStickers, followedImages;
    MediaPreviewServices media;
    QPointer<MediaImages> mediaImages;
    MessageList messages;
    bool hasMore = false;
    bool loadingOlder = false;
    int insetTop = 0;
    int insetBottom = 0;

    std::vector<Row> rows;
    // Running sums of row heights: tops[i] is where row i starts and tops.back() is the total.
    // Heights 40, 60 and 50 give {0, 40, 100, 150}. The initial 0 keeps back() valid while there
    // are no rows.
    std::vector<int> tops{0}; // rows.size() + 1 entries
    // The first row whose height may have changed since tops was computed. The value rows.size() +
    // 1 means that nothing is stale.
    size_t dirtyFrom = 0;
    // No computed width is below 0, so -1 makes the first relayout take the width as new.
    int columnWidth = -1;
    // Counts the rows that hold a bubble. Code that sets or resets Row::bubble must keep it in
    // step, because evictFarBubbles decides by it.
    int liveBubbles = 0;
    // Grows by one for each bubble built in bubbleFor, not for each layout call.
    int measures = 0;
    BubbleFonts fonts;

    // Pixels between the bottom of the view and the end of the content, where 0 shows the newest
    // message. It is fractional so that animation steps are not rounded until scrollValue.
    qreal positionFromBottom = 0;
    // This and the two values below start at -1, which no real extent or position equals, so the
    // first layout is reported.
    int lastExtent = -1;     // at the last laidOut
    qreal lastPosition = -1; // at the last scrolled
    int lastScrolledExtent = -1;
    // True while syncBar writes to the scroll bar, so that scrollContentsBy does not take those
    // writes for a scroll by the user.
    bool settingBar = false;

    QVariantAnimation *animation = nullptr;
    QTimer *spinTimer = nullptr;
    qreal spinAngle = 0;
    QTimer *longPress = nullptr;

    // Pointer state.
    QPoint pressPos;
    // The pressed message is remembered by key and not by index, since rows may be added or
    // removed before the release or the long press.
    QString pressKey;
    BubbleHit pressHit;
    bool pressOnOlder = false;
    bool moved = false;
    bool longPressed = false;
    bool selecting = false;
    // Net horizontal movement since the press: 30 pixels right and then 10 back left gives 20.
    qreal swipeDx = 0;
    QPoint lastMove;

    // Selection inside one bubble's text.
    QString selKey;
    // Offsets in the bubble's text. The anchor stays where the press was and the cursor follows
    // the pointer, so the cursor may be the smaller one.
    int selAnchor = 0;
    int selCursor = 0;

    // Players for the animated emoji of jumbo messages in view.
    struct Overlay {
        // A player is identified by the message key together with the index of its box in that
        // message's emoji.
        QString key;
        int index = 0;
        // The viewport is the parent and may delete the widget first, in which case this turns
        // null and placeOverlays drops the entry.
        QPointer<WebEmojiImage> widget;
        bool used = false;
    };
    std::vector<Overlay> overlays;

    explicit Impl(MessageListView *view) : q(view) {}

    // Without preferences there is no animation. Otherwise the system emoji setting and reduced
    // motion each turn it off, whatever the animation setting says.
    [[nodiscard]] bool animationAllowed() const {
        const EmojiPreferences *prefs = context.prefs;
        return prefs && !prefs->system() && prefs->animation() && !prefs->reduceMotion();
    }

    // Mark and sweep: the flags are cleared, players for animated emoji in visible jumbo rows are
    // found or created and marked, and whatever stays unmarked is deleted. When animation is not
    // allowed nothing is marked, so all players go.
    void placeOverlays() {
        for (Overlay &o : overlays)
            o.used = false;
        if (animationAllowed()) {
            const auto [a, b] = visibleRows();
            for (size_t i = a; i < b; ++i) {
                const Row &row = rows[i];
                if (!row.measured || !row.bubble || !row.bubble->facts().jumbo) continue;
                const MessageBubble &bubble = *row.bubble;
                // The top left corner of the text in viewport coordinates, which are also the
                // players' coordinates because they are children of the viewport.
                const QPointF origin(columnLeft() + bubble.textRect().left(),
                                     toViewport(rowsTop() + tops[i] + bubbleOffset(row)) +
                                         bubble.textRect().top());
                const QList<BubbleText::EmojiBox> boxes = bubble.text().emojiBoxes();
                for (qsizetype k = 0; k < boxes.size(); ++k) {
                    if (!boxes[k].emoji->animated) continue;
                    auto it = std::find_if(overlays.begin(), overlays.end(), [&](const Overlay &o) {
                        return o.index == int(k) && o.key == row.message.key() && o.widget;
                    });
                    if (it == overlays.end()) {
                        auto *player = new WebEmojiImage(boxes[k].glyph, context.prefs, boxes[k].rect.width(),
                                                         true, q->viewport());
                        // Lets presses and hover pass through to the viewport, which does the hit
                        // testing for the bubble beneath.
                        player->setAttribute(Qt::WA_TransparentForMouseEvents);
                        overlays.push_back(Overlay{row.message.key(), int(k), player, false});
                        // push_back may move the vector's storage, so the iterator is taken again.
                        it = overlays.end() - 1;
                        player->show();
                    }
                    it->used = true;
                    it->widget->move((origin + boxes[k].rect.topLeft()).toPoint());
                }
            }
        }
        for (Overlay &o : overlays) {
            // Widgets are deleted before their entries are erased, since erasing a QPointer does
            // not delete what it points to. Deleting a null pointer does nothing.
            if (!o.used) delete o.widget.data();
        }
        std::erase_if(overlays, [](const Overlay &o) { return !o.used || !o.widget; });
    }

    [[nodiscard]] int topItemHeight() const { return hasMore ? kTopItemHeight : 0; }
    // Rows start below the top inset and, while older messages exist, below the button or spinner
    // item.
    [[nodiscard]] int rowsTop() const { return insetTop + topItemHeight(); }
    [[nodiscard]] int contentHeight() const { return rowsTop() + tops.back() + insetBottom; }
    [[nodiscard]] int viewportHeight() const { return q->viewport()->height(); }
    [[nodiscard]] int maxScroll() const { return std::max(0, contentHeight() - viewportHeight()); }
    // Short content sits at the bottom, as the newest message does.
    [[nodiscard]] int shift() const { return std::max(0, viewportHeight() - contentHeight()); }
    // Turns the distance from the bottom into a scroll bar value: a range of 1000 with a position
    // of 100 gives 900. The clamp covers a position that is outside a range that has just shrunk.
    [[nodiscard]] int scrollValue() const {
        return std::clamp(int(std::lround(maxScroll() - positionFromBottom)), 0, maxScroll());
    }
    [[nodiscard]] int columnLeft() const { return (q->viewport()->width() - columnWidth) / 2; }
    // Viewport y of a content y.
    [[nodiscard]] int toViewport(int contentY) const { return contentY - scrollValue() + shift(); }
    // The inverse of toViewport. Both use the same scroll value and shift, so a point found by hit
    // testing matches what was painted.
    [[nodiscard]] int toContent(int viewportY) const { return viewportY + scrollValue() - shift(); }

    // Recomputes offsets from the first stale row to the end. With dirtyFrom at 3, tops[3] still
    // holds because it sums rows 0 to 2, and the work starts at tops[4]. It must run after height
    // or row count changes, before offsets are used.
    void updateTops() {
        if (dirtyFrom >= rows.size() + 1 && tops.size() == rows.size() + 1) return;
        tops.resize(rows.size() + 1);
        size_t i = std::min(dirtyFrom, rows.size());
        if (i == 0) tops[0] = 0;
        for (; i < rows.size(); ++i)
            tops[i + 1] = tops[i] + rows[i].height;
        // One past the last valid start index, so the early return above recognises a clean state.
        dirtyFrom = rows.size() + 1;
    }
    // Keeps the smallest index, because every offset after the earliest change is stale.
    void markDirty(size_t i) { dirtyFrom = std::min(dirtyFrom, i); }

    // Rows overlapping content ys [y0, y1).
    [[nodiscard]] std::pair<size_t, size_t> rowsIn(int y0, int y1) const {
        const int base = rowsTop();
        const auto first = std::upper_bound(tops.begin(), tops.end(), y0 - base);
        size_t a = first == tops.begin() ? 0 : size_t(first - tops.begin() - 1);
        const auto last = std::lower_bound(tops.begin(), tops.end(), y1 - base);
        size_t b = std::min(rows.size(), size_t(last - tops.begin()));
        return {std::min(a, rows.size()), b};
    }
    [[nodiscard]] std::pair<size_t, size_t> visibleRows() const {
        // The content y at the top of the viewport. It is negative when short content is pushed
        // down, which rowsIn accepts.
        const int top = scrollValue() - shift();
        return rowsIn(top, top + viewportHeight());
    }
    [[nodiscard]] std::optional<size_t> rowAtContent(int y) const {
        const int local = y - rowsTop();
        // Points in the insets or on the top item belong to no row. The check against tops.back()
        // also keeps the search below from running off the end.
        if (rows.empty() || local < 0 || local >= tops.back()) return std::nullopt;
        const auto it = std::upper_bound(tops.begin(), tops.end(), local);
        return size_t(it - tops.begin() - 1);
    }
    // Looks through the visible rows first, as a pressed or selected message is usually there, and
    // then through the whole list. If a key occurs twice, a visible row wins. An empty key matches
    // nothing.
    [[nodiscard]] std::optional<size_t> rowWithKey(const QString &key) const {
        if (key.isEmpty()) return std::nullopt;
        const auto [a, b] = visibleRows();
        for (size_t i = a; i < b; ++i) {
            if (rows[i].message.key() == key) return i;
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].message.key() == key) return i;
        }
        return std::nullopt;
    }
    // The bubble's origin inside a row (below its separator and gap).
    [[nodiscard]] static int bubbleOffset(const Row &row) {
        return (row.separator ? kSeparatorHeight : 0) + row.gap;
    }

    // Returns the row's bubble, building it on first use or after it was dropped. A new bubble has
    // no layout yet, so callers that need its geometry must call layout with the current width.
    MessageBubble &bubbleFor(Row &row) {
        if (!row.bubble) {
            const BubbleFacts facts = bubbleFacts(row.message, context.meId, context.chat.group());
            row.bubble = std::make_shared<MessageBubble>(row.message, facts, fonts, context.prefs);
            // The sticker's size is given before the first layout, so the measured height already
            // includes it.
            if (controller && facts.kind == BubbleKind::Sticker)
                row.bubble->setStickerSize(stickerMessageSize(controller, row.message));
            if (facts.kind == BubbleKind::Media) row.bubble->setMediaImages(mediaImages.data());
            ++liveBubbles;
            ++measures;
        }
        return *row.bubble;
    }

    // Lays out one row for the current width; returns whether its height changed.
    bool layoutRow(size_t i) {
        Row &row = rows[i];
        MessageBubble &bubble = bubbleFor(row);
        // Also lays the bubble out for the current column and mode, so afterwards the row can be
        // painted and hit tested.
        bubble.layout(columnWidth, context.compact);
        // The first row has no row above to share a date with, so it gets a chip.
        bool separator = i == 0;
        bool sameSender = false;
        if (i > 0) {
            const Message &prev = rows[i - 1].message;
            // The row above may have no bubble, as relayout works from the bottom up. Its label is
            // then computed from the time instead of building a bubble just for this.
            const QString prevLabel =
                rows[i - 1].bubble ? rows[i - 1].bubble->dateLabel() : dateLabel(prev.time());
            separator = prevLabel != bubble.dateLabel();
            // Rows next to a system message get the wider gap even if the sender ids are equal.
            sameSender = prev.senderId() == row.message.senderId() &&
                         prev.kind() != QLatin1String("system") &&
                         row.message.kind() != QLatin1String("system");
        }
        row.separator = separator;
        // A date chip replaces the gap, so a row has one or the other above its bubble.
        row.gap = qint16(separator ? 0 : sameSender ? kRowGap : kRowGapNewSender);
        const int height = bubbleOffset(row) + bubble.height();
        row.measured = true;
        // The row counts as measured even when its height stays, but only a changed height makes
        // the offsets stale and costs relayout another pass.
        if (height == row.height) return false;
        row.height = height;
        markDirty(i);
        return true;
    }

    // Heights are kept as guesses, so the scroll range does not collapse while rows wait to be
    // measured again. Bubbles are dropped only when what they were built from has changed; a new
    // width or mode just needs a new layout.
    void invalidateAll(bool dropBubbles) {
        for (Row &row : rows) {
            row.measured = false;
            if (dropBubbles) row.bubble.reset();
        }
        if (dropBubbles) liveBubbles = 0;
    }

    void evictFarBubbles() {
        // Nothing happens up to twice the limit, here 1200. The sweep then cuts back to the rows
        // around the view, so it does not run again on every scroll step.
        if (liveBubbles <= 2 * kLiveBubbles) return;
        const auto [a, b] = visibleRows();
        // Keeps 300 rows on each side: with rows 1000 to 1009 in view, rows 700 to 1309 keep their
        // bubbles. The comparison comes first because the indices are unsigned and would wrap
        // below zero.
        const size_t keepFrom = a > kLiveBubbles / 2 ? a - kLiveBubbles / 2 : 0;
        const size_t keepTo = b + kLiveBubbles / 2;
        liveBubbles = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].bubble) continue;
            if (i < keepFrom || i >= keepTo)
                rows[i].bubble.reset();
            else
                ++liveBubbles;
        }
    }

    // Lays out what is in view, then puts the scroll bar where the position from the bottom says.
    void relayout() {
        const int vw = q->viewport()->width();
        const int width = std::max(0, std::min(kColumnMaxWidth, vw - 2 * kColumnSidePadding));
        // Text wraps differently at another width, so measured heights no longer hold. The bubbles
        // are kept and laid out again when their rows are in view.
        if (width != columnWidth) {
            columnWidth = width;
            invalidateAll(false);
        }
        // Real heights may bring further rows into view, so measuring repeats until a pass changes
        // no height. The limit of 8 bounds the work, and later calls continue from there.
        for (int pass = 0; pass < 8; ++pass) {
            updateTops();
            // Must follow updateTops, because the range comes from the current total height.
            positionFromBottom = std::clamp<qreal>(positionFromBottom, 0, maxScroll());
            // Row offsets stay as they are during a pass. layoutRow only marks them stale, and the
            // next pass takes them in.
            const auto [a, b] = visibleRows();
            bool changed = false;
            // Bottom-up: a row's new height moves only the rows above it, which positions from
            // the bottom leave alone; a row cut by the bottom edge would move what is in view,
            // so the position takes its change.
            for (size_t i = b; i-- > a;) {
                if (rows[i].measured) {
                    // A dropped bubble is built and laid out again for painting and hit testing.
                    // The row's stored height still holds, so nothing moves.
                    if (!rows[i].bubble) bubbleFor(rows[i]).layout(columnWidth, context.compact);
                    continue;
                }
                const int before = rows[i].height;
                // Take a viewport of 600 and a row from 560 to 640. If it grows by 40, the range
                // grows by 40 as well, and adding 40 to the position leaves the row's top at 560.
                // Without that the top would jump to 520.
                const bool cut = shift() == 0 && toViewport(rowsTop() + tops[i] + before) > viewportHeight();
                if (layoutRow(i)) {
                    changed = true;
                    // At position 0 nothing is added, so the list stays attached to its newest
                    // message.
                    if (cut && positionFromBottom > 0) positionFromBottom += rows[i].height - before;
                }
            }
            if (!changed) break;
        }
        updateTops();
        // The order matters here: the bar needs final offsets, eviction needs the final visible
        // rows, and the players need the final scroll value.
        syncBar();
        evictFarBubbles();
        placeOverlays();
        q->viewport()->update();
    }

    void syncBar() {
        QScrollBar *bar = q->verticalScrollBar();
        const int max = maxScroll();
        positionFromBottom = std::clamp<qreal>(positionFromBottom, 0, max);
        settingBar = true;
        // The range is set before the value, since a scroll bar clamps its value to the range it
        // has at that moment.
        bar->setPageStep(std::max(1, viewportHeight()));
        bar->setSingleStep(48);
        bar->setRange(0, max);
        bar->setValue(scrollValue());
        settingBar = false;
        if (max != lastExtent) {
            // Stored before the signal goes out, so that a slot which calls jumpTo, and so comes
            // back here, does not report the same extent again.
            lastExtent = max;
            emit q->laidOut(positionFromBottom, max);
        }
        // A slot of laidOut may have moved the list meanwhile: report what holds now, once.
        const qreal position = positionFromBottom;
        const int extent = maxScroll();
        // A nested call from a slot has already stored and reported its values, so this comparison
        // keeps the outer call from sending them twice.
        if (position != lastPosition || extent != lastScrolledExtent) {
            lastPosition = position;
            lastScrolledExtent = extent;
            emit q->scrolled(position, extent);
        }
    }

    // Swaps in the new list and marks what is stale, but lays nothing out. The caller must run
    // relayout afterwards, before the offsets are used.
    void setMessages(const MessageList &list) {
        messages = list;
        const size_t oldCount = rows.size();
        const size_t newCount = size_t(list.size());
        // Unchanged messages keep their rows (and measures): a common head, a common tail,
        // and in between the old bubbles found again by identity.
        size_t head = 0;
        auto it = list.begin();
        while (head < oldCount && head < newCount && sameMessage(rows[head].message, *it)) {
            ++head;
            ++it;
        }
        size_t tail = 0;
        auto rit = list.end();
        // Only rows beyond the common head are compared, so head and tail cannot overlap even when
        // one list is a part of the other.
        while (tail < oldCount - head && tail < newCount - head) {
            auto prev = rit;
            --prev;
            if (!sameMessage(rows[oldCount - 1 - tail].message, *prev)) break;
            rit = prev;
            ++tail;
        }
        // The lists match completely, so rows, offsets and measures all stay.
        if (head == oldCount && head == newCount) return;
        struct Kept {
            std::shared_ptr<MessageBubble> bubble;
            int height;
        };
        QHash<const QJsonObject *, Kept> reusable;
        for (size_t i = head; i < oldCount - tail; ++i) {
            if (rows[i].bubble) {
                reusable.insert(&rows[i].message.raw(), Kept{rows[i].bubble, rows[i].height});
                // Each bubble in the replaced range leaves the count here and is added back below
                // if a new row takes it over.
                --liveBubbles;
            }
        }
        std::vector<Row> middle;
        middle.reserve(newCount - head - tail);
        // The iterator still stands at the first message after the common head, so it moves in
        // step with the index.
        for (size_t i = head; i < newCount - tail; ++i, ++it) {
            Row row;
            row.message = *it;
            // A bubble is taken over only if its delivery also matches, the same rule as in
            // sameMessage; otherwise it would show the old state. The row itself stays unmeasured,
            // as its chip and gap depend on the row above.
            if (const auto found = reusable.constFind(&it->raw());
                found != reusable.constEnd() && found->bubble->message().delivery() == it->delivery()) {
                row.bubble = found->bubble;
                row.height = found->height; // a good guess until its neighbours are looked at again
                ++liveBubbles;
            }
            middle.push_back(std::move(row));
        }
        const size_t oldMiddle = oldCount - head - tail;
        // With equal counts, such as one changed message, the rows are replaced in place and the
        // tail does not have to move.
        if (middle.size() == oldMiddle) {
            std::move(middle.begin(), middle.end(), rows.begin() + std::ptrdiff_t(head));
        } else {
            rows.erase(rows.begin() + std::ptrdiff_t(head), rows.begin() + std::ptrdiff_t(head + oldMiddle));
            rows.insert(rows.begin() + std::ptrdiff_t(head), std::make_move_iterator(middle.begin()),
                        std::make_move_iterator(middle.end()));
        }
        // The first row after the change has a new neighbour above it.
        const size_t after = head + middle.size();
        if (after < rows.size()) rows[after].measured = false;
        // Offsets up to the head remain valid. This also covers removed rows, as updateTops
        // resizes the array.
        markDirty(head);
    }

    // The view rectangle of a laid-out row's bubble.
    [[nodiscard]] QRect rowBubbleRect(size_t i) const {
        const Row &row = rows[i];
        return row.bubble->box()
            .translated(columnLeft(), toViewport(rowsTop() + tops[i] + bubbleOffset(row)))
            .toAlignedRect();
    }

    // The packs changed: a sticker may have arrived (or gone), so its box may change; bubbles
    // whose box did are measured again, the others in view are only repainted.
    void stickersChanged() {
        bool resized = false;
        // Goes through all rows, not just the visible ones. A row out of view keeps its old height
        // until it is scrolled into view and measured.
        for (Row &row : rows) {
            if (!row.bubble || row.bubble->facts().kind != BubbleKind::Sticker) continue;
            if (row.bubble->setStickerSize(stickerMessageSize(controller, row.message))) {
                row.measured = false;
                resized = true;
            }
        }
        if (resized)
            relayout();
        else
            repaintStickers();
    }

    // A picture arrived or failed: a single picture whose box changes is measured again, the
    // media bubbles in view are drawn again.
    void mediaChanged() {
        bool resized = false;
        for (Row &row : rows) {
            // Unmeasured rows are skipped, because they get a fresh layout anyway once they come
            // into view.
            if (row.measured && row.bubble && row.bubble->mediaNeedsLayout()) {
                row.bubble->invalidate();
                row.measured = false;
                resized = true;
            }
        }
        if (resized) {
            relayout();
            return;
        }
        const auto [a, b] = visibleRows();
        for (size_t i = a; i < b; ++i) {
            const Row &row = rows[i];
            if (row.measured && row.bubble && row.bubble->facts().kind == BubbleKind::Media)
                q->viewport()->update(rowBubbleRect(i));
        }
    }

    // The message's playback when it has one (painting never makes one).
    [[nodiscard]] VoicePlayback *voiceFor(const Row &row) const {
        // Only messages of the voice kind can have a playback, and without the media service none
        // has.
        if (!media.voice || !row.bubble || row.bubble->facts().kindName != QLatin1String("voice")) return nullptr;
        return media.voice(row.message, false);
    }

    // What a media part under the pointer would do.
    [[nodiscard]] MediaHit mediaHitAt(std::optional<size_t> row, const BubbleHit &part, QPointF local) const {
        if (!row || part.part != BubbleHit::Part::Media || !mediaImages) return {};
        const Row &r = rows[*row];
        if (!r.bubble || r.bubble->facts().kind != BubbleKind::Media) return {};
        // The point is moved from the bubble's coordinates to those of the media area, where the
        // layout's parts lie.
        return mediaPreviewHit(r.bubble->mediaLayout(), local - r.bubble->mediaRect().topLeft(), voiceFor(r));
    }

    // Only the sticker bubbles in view are drawn again.
    void repaintStickers() {
        const auto [a, b] = visibleRows();
        for (size_t i = a; i < b; ++i) {
            const Row &row = rows[i];
            if (row.measured && row.bubble && row.bubble->facts().kind == BubbleKind::Sticker)
                q->viewport()->update(rowBubbleRect(i));
        }
    }

    // Keeps the signal connections in line with the current controller. Sources that did not
    // change keep their connection, and without a controller both are dropped.
    void followStickers() {
        QObject *stickers = controller ? controller->stickers() : nullptr;
        QObject *images = controller ? StickerImages::of(controller) : nullptr;
        if (stickers != followedStickers) {
            if (followedStickers) QObject::disconnect(followedStickers, nullptr, q, nullptr);
            followedStickers = stickers;
            if (stickers)
                QObject::connect(controller->stickers(), &StickerService::changed, q, [this] { stickersChanged(); });
        }
        if (images != followedImages) {
            if (followedImages) QObject::disconnect(followedImages, nullptr, q, nullptr);
            followedImages = images;
            if (images)
                QObject::connect(static_cast<StickerImages *>(images), &StickerImages::updated, q,
                                 [this] { repaintStickers(); });
        }
    }

    // On the "Загрузить стикер" button of a missing sticker.
    [[nodiscard]] bool stickerReloadAt(std::optional<size_t> row, const BubbleHit &part, QPointF local) const {
        if (!controller || !row || part.part != BubbleHit::Part::Media) return false;
        const Row &r = rows[*row];
        if (!r.bubble || r.bubble->facts().kind != BubbleKind::Sticker) return false;
        return stickerMessageReloadAt(controller, r.message, local - r.bubble->mediaRect().topLeft());
    }

    void clearSelection() {
        if (selKey.isEmpty()) return;
        selKey.clear();
        // An empty key is what marks the absence of a selection. The offsets are reset with it so
        // that a later press starts fresh.
        selAnchor = selCursor = 0;
        q->viewport()->update();
    }

    // Returns the selected text, or nothing if the selection is empty, its message is gone or its
    // bubble was dropped. A backward drag from 9 to 4 gives the five characters from offset 4.
    [[nodiscard]] QString selection() const {
        if (selKey.isEmpty() || selAnchor == selCursor) return {};
        const auto row = rowWithKey(selKey);
        if (!row || !rows[*row].bubble) return {};
        const QString &text = rows[*row].bubble->text().text();
        // The message may have been given a shorter text since the selection was made, so both
        // ends are cut to the present length.
        const int a = std::clamp(std::min(selAnchor, selCursor), 0, int(text.size()));
        const int b = std::clamp(std::max(selAnchor, selCursor), 0, int(text.size()));
        return text.mid(a, b - a);
    }

    struct Hit {
        std::optional<size_t> row;
        BubbleHit part;
        QPointF local; // in the bubble's coordinates
        bool older = false;
    };
    [[nodiscard]] QRectF olderButtonRect() const {
        const QFontMetricsF fm(fonts.small);
        // Leaves 12 pixels on each side of the label. Painting and hit testing share this
        // rectangle, so the button reacts exactly where it is drawn.
        const qreal w = fm.horizontalAdvance(kOlderLabel) + 24;
        const int top = toViewport(insetTop);
        return {(q->viewport()->width() - w) / 2, top + (kTopItemHeight - 30) / 2.0, w, 30};
    }
    [[nodiscard]] Hit hitAt(QPoint pos) const {
        Hit hit;
        // Tested before the rows. While a page is loading the spinner stands here instead, and
        // nothing can be pressed.
        if (hasMore && !loadingOlder && olderButtonRect().contains(pos)) {
            hit.older = true;
            return hit;
        }
        const auto row = rowAtContent(toContent(pos.y()));
        // Without a bubble and a measure there is no geometry to test, so the hit stays empty.
        if (!row || !rows[*row].bubble || !rows[*row].measured) return hit;
        const Row &r = rows[*row];
        hit.row = row;
        hit.local =
            QPointF(pos.x() - columnLeft(), toContent(pos.y()) - rowsTop() - tops[*row] - bubbleOffset(r));
        hit.part = r.bubble->hitTest(hit.local);
        // Text counts as plain bubble in the compact layout, so a press there does not start a
        // selection and a horizontal drag is free for the swipe reply.
        if (context.compact && hit.part.part == BubbleHit::Part::Text) hit.part = {BubbleHit::Part::Bubble};
        return hit;
    }

    void updateSpinner(bool spinning) {
        // start() on a running timer restarts its interval, so frequent repaints could hold back
        // the next step. It is therefore called only on an idle timer.
        if (spinning && !spinTimer->isActive())
            spinTimer->start();
        else if (!spinning && spinTimer->isActive())
            spinTimer->stop();
    }

    void paintSpinner(QPainter &p, QPointF centre, qreal size, QColor color) const {
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        const QRectF r(centre.x() - size / 2, centre.y() - size / 2, size, size);
        // drawArc counts in sixteenths of a degree, and a negative start turns clockwise. The arc
        // covers 270 degrees, three quarters of the circle.
        p.drawArc(r, int(-spinAngle * 16), 270 * 16);
    }
};

MessageListView::MessageListView(QWidget *parent)
    : QAbstractScrollArea(parent), d_(std::make_unique<Impl>(this)) {
    setObjectName(QStringLiteral("message-list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Without tracking, move events arrive only while a button is held, and the hover cursor would
    // not change.
    viewport()->setMouseTracking(true);
    d_->fonts = BubbleFonts::make(font());
    // A thin bar over the wallpaper, without a track.
    verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
        "QScrollBar::handle:vertical { background: rgba(128, 120, 150, 110); border-radius: 2px; min-height: "
        "40px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));

    d_->animation = new QVariantAnimation(this);
    d_->animation->setEasingCurve(QEasingCurve::OutCubic);
    // Each step sets the position directly and lets syncBar move the bar. Since settingBar is true
    // at that moment, scrollContentsBy does not stop the animation.
    connect(d_->animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        d_->positionFromBottom = value.toReal();
        d_->relayout();
    });

    d_->spinTimer = new QTimer(this);
    d_->spinTimer->setInterval(40);
    connect(d_->spinTimer, &QTimer::timeout, this, [this] {
        // A step of 18 degrees every 40 ms makes one turn in 800 ms. The remainder keeps the angle
        // below 360.
        d_->spinAngle = std::fmod(d_->spinAngle + 18, 360);
        viewport()->update();
    });

    d_->longPress = new QTimer(this);
    d_->longPress->setSingleShot(true);
    d_->longPress->setInterval(kLongPressMs);
    connect(d_->longPress, &QTimer::timeout, this, [this] {
        // Finds nothing if the message was removed while the button was held, or if the press was
        // not on a message; no menu opens then.
        const auto row = d_->rowWithKey(d_->pressKey);
        if (!row || d_->moved) return;
        // Tells the release handler that this press is used up, so lifting the button does not
        // count as a tap as well.
        d_->longPressed = true;
        d_->selecting = false;
        // A copy, because a slot may replace the rows while the signal is still being handled.
        const Message message = d_->rows[*row].message;
        emit menuRequested(message, viewport()->mapToGlobal(d_->pressPos));
    });
}

MessageListView::~MessageListView() = default;

// Compares the old context with the new one to find the cheapest sufficient update, then always
// lays out and repaints. A new highlighted message, for one, needs nothing beyond the repaint.
void MessageListView::setContext(const MessageListContext &context) {
    const MessageListContext old = d_->context;
    d_->context = context;
    if (d_->controller != context.controller) {
        d_->controller = context.controller;
        d_->followStickers();
    }
    if (old.prefs != context.prefs) {
        if (old.prefs) disconnect(old.prefs, nullptr, this, nullptr);
        if (context.prefs) {
            connect(context.prefs, &EmojiPreferences::changed, this, [this] {
                // Bubbles are built with these preferences, so all of them are dropped and built
                // again as they come into view.
                d_->invalidateAll(true);
                d_->relayout();
            });
        }
    }
    // These values go into a bubble when it is built, so a change means building it again. The
    // compact mode is only passed to layout, so there a new measure is enough.
    const bool facts = old.meId != context.meId || old.chat.group() != context.chat.group() ||
                       old.prefs != context.prefs || old.controller != context.controller;
    if (facts || old.compact != context.compact) d_->invalidateAll(facts);
    d_->relayout();
}

void MessageListView::setMessages(const MessageList &messages, bool hasMore, bool loadingOlder) {
    // Set before the layout, since the top item adds to the content height and so to the range.
    d_->hasMore = hasMore;
    d_->loadingOlder = loadingOlder;
    d_->setMessages(messages);
    d_->relayout();
}

// The services are replaced in any case. The rows are touched only if the image source differs,
// and then only media rows, whose boxes may depend on the pictures.
void MessageListView::setMediaServices(MediaPreviewServices services) {
    d_->media = std::move(services);
    MediaImages *images = MediaImages::of(d_->media.api.data());
    if (images != d_->mediaImages) {
        if (d_->mediaImages) disconnect(d_->mediaImages, nullptr, this, nullptr);
        d_->mediaImages = images;
        if (images) connect(images, &MediaImages::changed, this, [this] { d_->mediaChanged(); });
        for (Impl::Row &row : d_->rows) {
            if (row.bubble && row.bubble->facts().kind == BubbleKind::Media) {
                row.bubble->setMediaImages(images);
                row.measured = false;
            }
        }
        d_->relayout();
    }
}

// The insets are part of the scrollable content, so at position 0 the newest message rests above
// the bottom inset.
void MessageListView::setInsets(int top, int bottom) {
    if (d_->insetTop == top && d_->insetBottom == bottom) return;
    d_->insetTop = top;
    d_->insetBottom = bottom;
    d_->relayout();
}

qreal MessageListView::position() const {
    return d_->positionFromBottom;
}

qreal MessageListView::extent() const {
    return d_->maxScroll();
}

void MessageListView::jumpTo(qreal position) {
    // A running animation would overwrite the new position at its next step. Values out of range
    // need no check here, as relayout clamps them.
    d_->animation->stop();
    d_->positionFromBottom = position;
    d_->relayout();
}

void MessageListView::animateTo(qreal position, int milliseconds) {
    d_->animation->stop();
    if (milliseconds <= 0) {
        jumpTo(position);
        return;
    }
    d_->animation->setStartValue(d_->positionFromBottom);
    // Clamped to the range known now, because a target beyond it would make the list arrive early
    // and stand still for the rest of the time.
    d_->animation->setEndValue(std::clamp<qreal>(position, 0, extent()));
    d_->animation->setDuration(milliseconds);
    d_->animation->start();
}

int MessageListView::messageCount() const {
    return int(d_->rows.size());
}

// Gives a rectangle in viewport coordinates for rows in view only. A message scrolled out of sight
// gives nothing, the same as an unknown key.
std::optional<QRect> MessageListView::bubbleRect(const QString &key) const {
    const auto [a, b] = d_->visibleRows();
    for (size_t i = a; i < b; ++i) {
        const Impl::Row &row = d_->rows[i];
        if (row.message.key() != key || !row.bubble || !row.measured) continue;
        return d_->rowBubbleRect(i);
    }
    return std::nullopt;
}

std::optional<QRectF> MessageListView::mediaRect(const QString &key) const {
    const auto [a, b] = d_->visibleRows();
    for (size_t i = a; i < b; ++i) {
        const Impl::Row &row = d_->rows[i];
        // A bubble without a media area has a null rectangle and is passed over.
        if (row.message.key() != key || !row.bubble || !row.measured || row.bubble->mediaRect().isNull()) continue;
        return row.bubble->mediaRect().translated(
            d_->columnLeft(), d_->toViewport(d_->rowsTop() + d_->tops[i] + Impl::bubbleOffset(row)));
    }
    return std::nullopt;
}

// Also answers for measured rows out of view. If the bubble was dropped, the call builds it again,
// which shows in laidOutCount and measureCount.
QString MessageListView::separatorLabel(const QString &key) const {
    const auto row = d_->rowWithKey(key);
    if (!row || !d_->rows[*row].measured || !d_->rows[*row].separator) return {};
    return d_->bubbleFor(d_->rows[*row]).dateLabel();
}

QString MessageListView::selectedText() const {
    return d_->selection();
}

void MessageListView::copySelection() const {
    const QString text = d_->selection();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

int MessageListView::laidOutCount() const {
    return d_->liveBubbles;
}

int MessageListView::measureCount() const {
    return d_->measures;
}

qsizetype MessageListView::rowRecordBytes() const {
    // Uses the capacity and not the size, so memory reserved for rows that are not there counts
    // too.
    return qsizetype(d_->rows.capacity() * sizeof(Impl::Row) + d_->tops.capacity() * sizeof(int));
}

qsizetype MessageListView::layoutCacheBytes() const {
    qsizetype n = rowRecordBytes();
    for (const Impl::Row &row : d_->rows) {
        if (row.bubble) n += row.bubble->bytes();
    }
    return n;
}

// Draws only the top item and the rows that the clip touches. Along the way it notes whether a
// spinner was drawn, which decides if the timer goes on.
void MessageListView::paintEvent(QPaintEvent *event) {
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const PevraColors colors = PevraColors::of(this);
    const QRect clip = event->rect();
    bool spinning = false;

    if (d_->hasMore) {
        const int top = d_->toViewport(d_->insetTop);
        if (top + kTopItemHeight >= clip.top() && top <= clip.bottom()) {
            if (d_->loadingOlder) {
                d_->paintSpinner(p, QPointF(viewport()->width() / 2.0, top + kTopItemHeight / 2.0),
                                 kSpinnerSize, colors.accent());
                spinning = true;
            } else {
                const QRectF button = d_->olderButtonRect();
                p.setPen(Qt::NoPen);
                p.setBrush(QColor::fromRgba(colors.light ? kChipFillLight : kChipFillDark));
                p.drawRoundedRect(button, button.height() / 2, button.height() / 2);
                p.setFont(d_->fonts.small);
                p.setPen(colors.accent());
                p.drawText(button, Qt::AlignCenter | Qt::TextSingleLine, kOlderLabel);
            }
        }
    }

    const int contentTop = d_->toContent(clip.top());
    const auto [a, b] = d_->rowsIn(contentTop, contentTop + clip.height());
    const int left = d_->columnLeft();
    const std::optional<qint64> highlight = d_->context.highlightId;
    const qint64 peerRead = d_->context.chat.peerRead();
    const qint64 peerDelivered = d_->context.chat.peerDelivered();
    const QFontMetricsF sepMetrics(d_->fonts.footer);
    for (size_t i = a; i < b; ++i) {
        Impl::Row &row = d_->rows[i];
        // An unmeasured row has no trustworthy separator, gap or height, so it is left out until
        // relayout has reached it.
        if (!row.measured) continue;
        MessageBubble &bubble = d_->bubbleFor(row);
        // bubbleFor may hand back a bubble that has not been laid out, so layout has to come
        // before painting.
        bubble.layout(d_->columnWidth, d_->context.compact);
        const int y = d_->toViewport(d_->rowsTop() + d_->tops[i]);
        if (row.separator) {
            const QString &label = bubble.dateLabel();
            const qreal w = sepMetrics.horizontalAdvance(label) + 2 * kSeparatorChipPadding;
            const QRectF chip(left + (d_->columnWidth - w) / 2,
                              y + (kSeparatorHeight - kSeparatorChipHeight) / 2.0, w, kSeparatorChipHeight);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(colors.light ? kChipFillLight : kChipFillDark));
            p.drawRoundedRect(chip, chip.height() / 2, chip.height() / 2);
            p.setFont(d_->fonts.footer);
            p.setPen(colors.muted());
            p.drawText(chip, Qt::AlignCenter | Qt::TextSingleLine, label);
        }
        BubblePaintState state;
        const BubbleFacts &facts = bubble.facts();
        state.mark = deliveryMark(row.message, facts.mine, peerRead, peerDelivered);
        // A message whose id is 0 or below is not highlighted, even if the wanted id has the same
        // value.
        state.highlighted = highlight && *highlight == row.message.id() && row.message.id() > 0;
        // The tail goes on the last bubble of a run from one sender.
        state.tail = i + 1 == d_->rows.size() ||
                     d_->rows[i + 1].message.senderId() != row.message.senderId() ||
                     (d_->rows[i + 1].measured && d_->rows[i + 1].separator);
        state.spinnerAngle = d_->spinAngle;
        // Uses the same jumbo and animation tests as placeOverlays, so the bubble is told about
        // players under the conditions that create them.
        state.animatedOverlay = facts.jumbo && d_->animationAllowed();
        if (facts.kind == BubbleKind::Sticker && d_->controller) {
            // The lambda refers to this row and the local colours, so it must not be called after
            // this pass of the loop.
            state.paintSticker = [&colors, &row, controller = d_->controller.data()](QPainter &painter,
                                                                                      const QRectF &r) {
                paintStickerMessage(painter, r.topLeft(), controller, row.message, colors.muted(), colors.accent());
            };
        }
        // The selection is tied to the message key, so it stays on its text when rows are added
        // above.
        if (!d_->selKey.isEmpty() && row.message.key() == d_->selKey) {
            state.selStart = std::min(d_->selAnchor, d_->selCursor);
            state.selEnd = std::max(d_->selAnchor, d_->selCursor);
        }
        bool mediaSpinning = false;
        if (facts.kind == BubbleKind::Media) {
            state.voice = d_->voiceFor(row);
            // Filled in while the bubble is painted, and therefore read only after the paint call
            // below.
            state.mediaSpinning = &mediaSpinning;
            // Painting happens again and again; the unique connection keeps each repaint from
            // adding another one. A change in the playback then repaints the viewport.
            if (state.voice)
                connect(state.voice, &VoicePlayback::changed, viewport(), qOverload<>(&QWidget::update),
                        Qt::UniqueConnection);
        }
        spinning |= state.mark == DeliveryMark::Spinner;
        bubble.paint(p, QPointF(left, y + Impl::bubbleOffset(row)), colors, state);
        spinning |= mediaSpinning;
    }
    d_->updateSpinner(spinning);
}

void MessageListView::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    d_->relayout();
}

void MessageListView::scrollContentsBy(int, int) {
    if (d_->settingBar) return;
    d_->animation->stop();
    // The reverse of scrollValue: with a range of 1000, moving the bar to 900 gives a position of
    // 100.
    d_->positionFromBottom = d_->maxScroll() - verticalScrollBar()->value();
    d_->relayout();
}

// Stops any scrolling and resets the whole gesture, so nothing left from an earlier press can
// affect this one.
void MessageListView::mousePressEvent(QMouseEvent *event) {
    d_->animation->stop();
    const QPoint pos = event->position().toPoint();
    const Impl::Hit hit = d_->hitAt(pos);
    d_->pressPos = pos;
    d_->lastMove = pos;
    d_->pressHit = hit.part;
    d_->pressOnOlder = hit.older;
    d_->pressKey = hit.row ? d_->rows[*hit.row].message.key() : QString();
    d_->moved = false;
    d_->longPressed = false;
    d_->selecting = false;
    d_->swipeDx = 0;
    // System messages are excluded, so they offer neither the context menu nor a long press.
    const bool onBubble = hit.row && hit.part.part != BubbleHit::Part::None &&
                          d_->rows[*hit.row].bubble->facts().kind != BubbleKind::System;
    if (event->button() == Qt::RightButton) {
        if (onBubble) {
            const Message message = d_->rows[*hit.row].message;
            emit menuRequested(message, event->globalPosition().toPoint());
        }
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    if (hit.part.part == BubbleHit::Part::Text) {
        d_->selecting = true;
        d_->selKey = d_->pressKey;
        // Anchor and cursor are equal at first, so nothing is selected until the pointer moves.
        // The new key replaces an earlier selection.
        d_->selAnchor = d_->selCursor = hit.part.textOffset;
        // Keyboard focus is needed for the copy shortcut to reach keyPressEvent.
        setFocus(Qt::MouseFocusReason);
        viewport()->update();
    } else {
        d_->clearSelection();
    }
    // Also runs when a text selection has begun. Moving past the slop stops it, and if it fires
    // first, the selection drag ends.
    if (onBubble) d_->longPress->start();
    event->accept();
}

void MessageListView::mouseMoveEvent(QMouseEvent *event) {
    const QPoint pos = event->position().toPoint();
    if (event->buttons() == Qt::NoButton) {
        // Hover: a hand over what can be tapped, a text cursor over selectable text.
        const Impl::Hit hit = d_->hitAt(pos);
        Qt::CursorShape shape = Qt::ArrowCursor;
        if (hit.older || hit.part.part == BubbleHit::Part::Quote || hit.part.part == BubbleHit::Part::Retry ||
            hit.part.part == BubbleHit::Part::Reaction || d_->stickerReloadAt(hit.row, hit.part, hit.local) ||
            d_->mediaHitAt(hit.row, hit.part, hit.local).part != MediaHit::Part::None)
            shape = Qt::PointingHandCursor;
        else if (hit.part.part == BubbleHit::Part::Text)
            shape = Qt::IBeamCursor;
        if (viewport()->cursor().shape() != shape) viewport()->setCursor(shape);
        return;
    }
    // Once set, the flag lasts until the next press, so coming back to the starting point does not
    // turn a drag into a tap.
    if ((pos - d_->pressPos).manhattanLength() > kDragSlop) {
        d_->moved = true;
        d_->longPress->stop();
    }
    d_->swipeDx += pos.x() - d_->lastMove.x();
    d_->lastMove = pos;
    if (!d_->selecting) return;
    // Follows the message in which the selection began and not the one under the pointer, so a
    // drag across several bubbles selects text in the first alone.
    const auto row = d_->rowWithKey(d_->selKey);
    if (!row || !d_->rows[*row].bubble) return;
    const Impl::Row &r = d_->rows[*row];
    const QPointF local(pos.x() - d_->columnLeft(),
                        d_->toContent(pos.y()) - d_->rowsTop() - d_->tops[*row] - Impl::bubbleOffset(r));
    const int offset = r.bubble->text().offsetAt(local - r.bubble->textRect().topLeft());
    if (offset != d_->selCursor) {
        d_->selCursor = offset;
        viewport()->update();
    }
}

void MessageListView::mouseReleaseEvent(QMouseEvent *event) {
    d_->longPress->stop();
    if (event->button() != Qt::LeftButton || d_->longPressed) return;
    const bool wasSelecting = d_->selecting;
    d_->selecting = false;
    const QPoint pos = event->position().toPoint();
    if (!d_->moved) {
        // The button must be under the pointer at both the press and the release, so sliding off
        // it cancels.
        if (d_->pressOnOlder && d_->hitAt(pos).older) {
            emit loadOlderRequested();
            return;
        }
        // A press on text without a drag selects nothing, so the click works as a way to remove
        // the selection.
        if (wasSelecting) d_->clearSelection();
        const Impl::Hit hit = d_->hitAt(pos);
        // A tap counts only if the release meets the same message and the same kind of part as the
        // press. The key is compared since the row's index may have changed in between.
        if (!hit.row || d_->rows[*hit.row].message.key() != d_->pressKey ||
            hit.part.part != d_->pressHit.part)
            return;
        const Message message = d_->rows[*hit.row].message;
        switch (hit.part.part) {
        case BubbleHit::Part::Quote:
            emit replyQuoteTapped(message);
            break;
        case BubbleHit::Part::Retry:
            emit retryTapped(message);
            break;
        case BubbleHit::Part::Media:
            // Stickers and other media share this part. Each of the two tests accepts just its own
            // kind of bubble, so at most one of them applies.
            if (d_->stickerReloadAt(hit.row, hit.part, hit.local)) {
                reloadStickers(d_->controller);
            } else if (const MediaHit media = d_->mediaHitAt(hit.row, hit.part, hit.local);
                       media.part != MediaHit::Part::None) {
                const Impl::Row &row = d_->rows[*hit.row];
                // Copies: a tap may open a layer that changes the list.
                const MediaPreviewLayout layout = row.bubble->mediaLayout();
                const MediaPreviewServices services = d_->media;
                const Message tapped = row.message;
                activateMediaHit(media, layout, services, tapped);
                viewport()->update();
            }
            break;
        case BubbleHit::Part::Reaction:
            // Two chips in one bubble count as the same part, so their indices must match as well
            // before the tap is reported.
            if (hit.part.reaction == d_->pressHit.reaction) {
                const auto &chips = d_->rows[*hit.row].bubble->facts().reactions;
                if (hit.part.reaction >= 0 && hit.part.reaction < chips.size())
                    emit reactionTapped(message, chips[hit.part.reaction].emoji);
            }
            break;
        default:
            break;
        }
        return;
    }
    // A rightward drag over a confirmed bubble answers it, in the compact layout only.
    if (d_->context.compact && !d_->context.chat.secret() && d_->swipeDx >= kSwipeReplyDistance &&
        d_->pressHit.part != BubbleHit::Part::None) {
        // The swipe answers the message that was pressed, wherever the pointer ends, and is
        // dropped if that message is no longer in the list.
        const auto row = d_->rowWithKey(d_->pressKey);
        if (row && d_->rows[*row].message.id() >= 1 &&
            d_->rows[*row].bubble->facts().kind != BubbleKind::System) {
            const Message message = d_->rows[*row].message;
            emit swipeReply(message);
        }
    }
    d_->swipeDx = 0;
}

void MessageListView::mouseDoubleClickEvent(QMouseEvent *event) {
    // A second click acts as a fresh press (no word selection).
    mousePressEvent(event);
}

void MessageListView::keyPressEvent(QKeyEvent *event) {
    // The shortcut is taken only when there is something to copy; otherwise it goes on to the base
    // class.
    if (event->matches(QKeySequence::Copy) && !d_->selection().isEmpty()) {
        copySelection();
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void MessageListView::wheelEvent(QWheelEvent *event) {
    // At either end of the range the wheel does not move the bar, so scrollContentsBy would not be
    // called. The animation is therefore stopped here too.
    d_->animation->stop();
    QAbstractScrollArea::wheelEvent(event);
}

void MessageListView::hideEvent(QHideEvent *event) {
    // Nothing spins while nobody looks; the next paint starts it again.
    d_->spinTimer->stop();
    // Otherwise a press that was still held could open the menu of a hidden list.
    d_->longPress->stop();
    QAbstractScrollArea::hideEvent(event);
}

void MessageListView::changeEvent(QEvent *event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Must come before the new layout, because bubbleFor hands these fonts to the bubbles it
        // builds. Bubbles made with the old fonts are dropped below for the same reason.
        d_->fonts = BubbleFonts::make(font());
        // A thin bar over the wallpaper, without a track.
        verticalScrollBar()->setStyleSheet(QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
            "QScrollBar::handle:vertical { background: rgba(128, 120, 150, 110); border-radius: 2px; "
            "min-height: 40px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
        d_->invalidateAll(true);
        d_->relayout();
    } else if (event->type() == QEvent::PaletteChange) {
        // Colours are read anew at each paint and do not affect any size, so no row has to be
        // measured again.
        viewport()->update();
    }
}

} // namespace pevra
