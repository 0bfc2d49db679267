/*
 * Keeps two panels in one stacked layout and shows the one whose tab was clicked. The emoji
 * browser is replaced on each visit to its tab, while the sticker panel stays and has its contents
 * rebuilt from the service's packs when its tab opens, when a pack is selected, and when the
 * service changes while the tab is shown. A click on a sticker cell runs the composer's callback
 * as a detached task, and sending_ lets one such task run at a time.
 */
#include "ui/stickers/message_picker.h"

#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/stickers/pevra_stickers.h"
#include "ui/emoji/web_emoji_browser.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"
#include "ui/stickers/sticker_art.h"
#include "ui/stickers/sticker_manager.h"
#include "ui/stickers/sticker_packs.h"
#include "ui/stickers/sticker_widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace pevra {

namespace {
constexpr int kStrip = 48;
constexpr int kStripArt = 42;
// The picture's side before padding; the cell around it grows by twice the padding chosen for the
// pack.
constexpr int kCellArt = 96;
constexpr int kGap = 5;
} // namespace

// The limit is inclusive: 800 with 280 covered leaves 520 and gives 350, while 281 covered gives
// 255.
int pickerHeight(int windowHeight, int bottomInset) { return windowHeight - bottomInset >= 520 ? 350 : 255; }

MessagePicker::MessagePicker(PevraController *controller, std::function<void(QString)> onEmoji, bool allowStickers,
                             StickerCallback onSticker, QWidget *parent)
    : QWidget(parent), controller_(controller), onEmoji_(std::move(onEmoji)), allowStickers_(allowStickers),
      onSticker_(std::move(onSticker)) {
    setObjectName(QStringLiteral("message-picker"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 6, 0, 0);
    v->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(8, 0, 8, 0);
    header->setSpacing(4);
    auto *emojiTab = new TextTab(QStringLiteral("Эмодзи"), 80, this);
    emojiTab->setObjectName(QStringLiteral("picker-tab-emoji"));
    connect(emojiTab, &QAbstractButton::clicked, this, &MessagePicker::showEmojiTab);
    header->addWidget(emojiTab);
    emojiTabButton_ = emojiTab;
    // Without stickers the second tab button stays null, which showEmojiTab checks before touching
    // it.
    if (allowStickers_) {
        auto *stickerTab = new TextTab(QStringLiteral("Стикеры"), 80, this);
        stickerTab->setObjectName(QStringLiteral("picker-tab-stickers"));
        connect(stickerTab, &QAbstractButton::clicked, this, &MessagePicker::showStickerTab);
        header->addWidget(stickerTab);
        stickerTabButton_ = stickerTab;
    }
    header->addStretch(1);
    auto *manage = new GButton(QStringLiteral("settings"), QStringLiteral("Эмодзи и стикеры"),
                               [this] { openManager(); }, false, 19);
    manage->setParent(this);
    manage->setObjectName(QStringLiteral("picker-manage"));
    header->addWidget(manage);
    v->addLayout(header);

    auto *bodyBox = new QWidget(this);
    body_ = new QStackedLayout(bodyBox);
    v->addWidget(bodyBox, 1);
    stickerPanel_ = new QWidget(bodyBox);
    stickerPanel_->setObjectName(QStringLiteral("sticker-panel"));
    // rebuildStickers takes this layout from the panel without a null check, so it must exist
    // before the first rebuild.
    new QVBoxLayout(stickerPanel_);
    body_->addWidget(stickerPanel_);
    // A change that arrives while the emoji tab is shown needs no work here, because
    // showStickerTab rebuilds the panel anyway.
    if (auto *stickers = stickersOf(controller)) {
        connect(stickers, &StickerService::changed, this, [this] {
            if (stickerTab_)
                rebuildStickers();
        });
    }
    // Comes after body_ and the sticker panel are set up, since it adds the browser to that stack.
    showEmojiTab();

    // After the first frame: fetch the packs once when they are needed and missing.
    QTimer::singleShot(0, this, [this] {
        // Runs from the event loop, so the service is looked up again instead of captured. A
        // picker that is not visible by then fetches nothing, and one already destroyed cancels
        // the call because it is the timer's context.
        PevraStickers *stickers = stickersOf(controller_);
        if (isVisible() && allowStickers_ && stickers && stickers->packs().isEmpty())
            detach(stickers->refresh());
    });
}

void MessagePicker::showEmojiTab() {
    stickerTab_ = false;
    // The cast relies on the constructor storing a TextTab in this QWidget pointer.
    static_cast<TextTab *>(emojiTabButton_)->setSelected(true);
    if (stickerTabButton_)
        static_cast<TextTab *>(stickerTabButton_)->setSelected(false);
    // Built anew each time: it opens on "Эмоции", standard tone, empty search.
    delete browser_;
    // Deleting the previous browser also took it out of the stack, so the stack holds one browser
    // beside the sticker panel. On the first call the pointer is null and the delete does nothing.
    browser_ = new WebEmojiBrowser(stickersOf(controller_), onEmoji_, body_->parentWidget());
    body_->addWidget(browser_);
    body_->setCurrentWidget(browser_);
}

void MessagePicker::showStickerTab() {
    // Also protects the sticker tab button below, which is null when stickers are not allowed.
    if (!allowStickers_)
        return;
    stickerTab_ = true;
    static_cast<TextTab *>(emojiTabButton_)->setSelected(false);
    static_cast<TextTab *>(stickerTabButton_)->setSelected(true);
    PevraStickers *stickers = stickersOf(controller_);
    // Asked for before the rebuild, so a loading state already set by then shows the spinner
    // instead of the empty hint. The packs themselves appear through the changed signal.
    if (stickers && stickers->packs().isEmpty())
        detach(stickers->refresh());
    rebuildStickers();
    body_->setCurrentWidget(stickerPanel_);
}

// The id is stored without a check; each rebuild passes it with the installed packs to
// currentPack, which settles what is shown.
void MessagePicker::selectPack(const QString &packId) {
    selectedPack_ = packId;
    rebuildStickers();
}

void MessagePicker::openManager() {
    if (controller_)
        showStickerManager(this, controller_);
}

void MessagePicker::tapSticker(const QString &stickerId) {
    // A second tap while the first send is still pending is dropped, not queued. Without a
    // callback a tap does nothing.
    if (sending_ || !onSticker_)
        return;
    sending_ = true;
    // The guard and the callback go in as arguments: a lambda's captures would not outlive this call.
    auto send = [](QPointer<MessagePicker> self, StickerCallback callback, QString id) -> QCoro::Task<void> {
        // The exception is kept until sending_ is cleared, so a failed send does not leave the
        // picker refusing later taps.
        std::exception_ptr failure;
        try {
            co_await callback(id);
        } catch (...) {
            failure = std::current_exception();
        }
        // The callback may close the picker while it is awaited, so the member is touched only if
        // the guarded pointer is still set.
        if (self)
            self->sending_ = false;
        if (failure)
            std::rethrow_exception(failure);
    };
    // The error handler holds the controller and not the picker, so a failure is still reported
    // after the picker has closed.
    QPointer<PevraController> controller = controller_;
    detach(send(QPointer<MessagePicker>(this), onSticker_, stickerId), [controller](std::exception_ptr e) {
        if (controller)
            controller->report(e);
    });
}

// Empties the panel and fills it again for one of three states: a spinner while packs load, a hint
// with a catalog button when there is no current pack, or the pack strip above the sticker grid.
void MessagePicker::rebuildStickers() {
    QLayout *old = stickerPanel_->layout();
    // takeAt hands over the layout item but leaves its widget a child of the panel, so the widget
    // is discarded separately. Stretches have no widget.
    while (QLayoutItem *item = old->takeAt(0)) {
        discardWidget(item->widget());
        delete item;
    }
    // The same layout is refilled, because a widget that already has a layout does not accept
    // another; the cast holds because the constructor installed a QVBoxLayout.
    auto *v = static_cast<QVBoxLayout *>(old);
    v->setContentsMargins(8, 6, 8, 0);
    v->setSpacing(6);
    const PevraColors c = PevraColors::of(this);
    PevraStickers *stickers = stickersOf(controller_);
    // Without a service the list is empty, which leads to the hint with its default text.
    const QList<QJsonObject> installed = stickers ? installedPacks(stickers->packs()) : QList<QJsonObject>();
    const std::optional<QJsonObject> current = currentPack(installed, selectedPack_);
    if (!current) {
        if (stickers && stickers->loading()) {
            auto *spin = new Spinner(28, stickerPanel_);
            spin->setObjectName(QStringLiteral("sticker-loading"));
            v->addWidget(spin, 1, Qt::AlignCenter);
            return;
        }
        v->addStretch(1);
        // A service error takes the place of the invitation, while the catalog button below stays
        // available.
        const QString hint = stickers && stickers->error()
                                 ? *stickers->error()
                                 : QStringLiteral("Добавьте понравившийся набор\nиз каталога или создайте свой.");
        auto *label = plainLabel(hint, 14, false, c.muted(), stickerPanel_);
        label->setObjectName(QStringLiteral("sticker-empty"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        v->addWidget(label);
        auto *open = textButton(QString(), QStringLiteral("Открыть каталог"), stickerPanel_);
        open->setObjectName(QStringLiteral("sticker-open-catalog"));
        connect(open, &QPushButton::clicked, this, &MessagePicker::openManager);
        v->addWidget(open, 0, Qt::AlignHCenter);
        v->addStretch(1);
        return;
    }
    auto *row = new QHBoxLayout;
    row->addWidget(plainLabel(QStringLiteral("Ваши наборы"), 13, true, c.text(), stickerPanel_));
    row->addStretch(1);
    auto *manage = new GButton(QStringLiteral("plus"), QStringLiteral("Управлять наборами"), [this] { openManager(); },
                               false, 19);
    manage->setParent(stickerPanel_);
    manage->setObjectName(QStringLiteral("sticker-manage"));
    row->addWidget(manage);
    // The row is wrapped in a widget because the clearing loop discards widgets only; the label
    // and button of a bare nested layout would stay behind in the panel after a rebuild.
    auto *rowBox = new QWidget(stickerPanel_);
    rowBox->setLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    v->addWidget(rowBox);

    auto *strip = new QScrollArea(stickerPanel_);
    strip->setObjectName(QStringLiteral("sticker-strip"));
    strip->setFrameShape(QFrame::NoFrame);
    strip->setFixedHeight(kStrip + 2);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The strip keeps its natural width and scrolls sideways instead of being squeezed into the
    // viewport.
    strip->setWidgetResizable(false);
    auto *stripBox = new QWidget;
    stripBox->setAutoFillBackground(false);
    auto *sh = new QHBoxLayout(stripBox);
    sh->setContentsMargins(0, 0, 0, 0);
    sh->setSpacing(2);
    const QString currentId = packId(*current);
    for (const QJsonObject &pack : installed) {
        auto *tab = new TapCell(stripBox);
        tab->setObjectName(QStringLiteral("sticker-pack-") + packId(pack));
        tab->setFixedSize(kStrip, kStrip);
        // Titles come from other people: the tooltip must not read them as rich text.
        tab->setToolTip(Qt::convertFromPlainText(text(pack.value(QStringLiteral("title")))));
        tab->setSelected(packId(pack) == currentId);
        const QList<QJsonObject> items = packItems(pack);
        // The first item stands for the pack, as a still picture; a pack without items passes an
        // empty object.
        auto *art = new StickerArt(controller_, items.isEmpty() ? QJsonObject() : items.first(), kStripArt, false, tab);
        // Centres the art by hand, as the tab has no layout: (48 - 42) / 2 = 3 pixels on each
        // side.
        art->move((kStrip - kStripArt) / 2, (kStrip - kStripArt) / 2);
        // The art covers most of the tab, so it lets the mouse through for the click to reach the
        // button.
        art->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(tab, &QAbstractButton::clicked, this, [this, id = packId(pack)] { selectPack(id); });
        sh->addWidget(tab);
    }
    // Done once all tabs are in, so the box is measured with them: three packs take 3 * 48 + 2 * 2
    // = 148 pixels.
    stripBox->adjustSize();
    strip->setWidget(stripBox);
    strip->viewport()->setAutoFillBackground(false);
    v->addWidget(strip);

    auto *caption = plainLabel(packCaption(*current), 12, false, c.muted(), stickerPanel_);
    caption->setObjectName(QStringLiteral("sticker-caption"));
    v->addWidget(caption);

    auto *scroll = new QScrollArea(stickerPanel_);
    scroll->setObjectName(QStringLiteral("sticker-grid"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *gridBox = new QWidget;
    auto *grid = new QGridLayout(gridBox);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(kGap);
    // Emoji packs get wider padding around art of the same size: 96 + 2 * 18 = 132 pixels a cell,
    // against 96 + 2 * 6 = 108 for others.
    const int pad = packIsEmoji(*current) ? 18 : 6;
    const QList<QJsonObject> items = packItems(*current);
    for (int i = 0; i < items.size(); ++i) {
        const QJsonObject &item = items[i];
        auto *cell = new TapCell(gridBox);
        const QString id = text(item.value(QStringLiteral("id")));
        cell->setObjectName(QStringLiteral("sticker-") + id);
        cell->setToolTip(Qt::convertFromPlainText(QStringLiteral("Отправить ") + text(item.value(QStringLiteral("title")))));
        cell->setMinimumSize(kCellArt + 2 * pad, kCellArt + 2 * pad);
        auto *cl = new QVBoxLayout(cell);
        cl->setContentsMargins(pad, pad, pad, pad);
        auto *art = new StickerArt(controller_, item, kCellArt, true, cell);
        art->setAttribute(Qt::WA_TransparentForMouseEvents);
        cl->addWidget(art, 0, Qt::AlignCenter);
        // The id is captured by value, because the item reference ends with this pass of the loop.
        connect(cell, &QAbstractButton::clicked, this, [this, id] { tapSticker(id); });
        // Fills three columns row by row: item 7 goes to row 2, column 1.
        grid->addWidget(cell, i / 3, i % 3);
    }
    // The first unused row takes the spare height and keeps short packs at the top: 7 items fill
    // rows 0 to 2, and (7 + 2) / 3 = 3 is stretched.
    grid->setRowStretch(int((items.size() + 2) / 3), 1);
    scroll->setWidget(gridBox);
    scroll->viewport()->setAutoFillBackground(false);
    gridBox->setAutoFillBackground(false);
    v->addWidget(scroll, 1);
}

} // namespace pevra
