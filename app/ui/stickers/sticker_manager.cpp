/*
 * Builds two modal dialogs over the sticker service: a manager with three tabs and a view of a
 * single pack. The manager's constructor makes its fixed widgets once, and rebuild() then fills
 * them from the service and replaces the pack cards; the pack view recreates its whole content
 * each time. User actions go to the service as detached tasks, and its changed signal brings both
 * dialogs back to rebuild(), so what they show is read from the service rather than kept here. The
 * pack view holds only a pack id and looks the pack up again whenever it needs it.
 */
#include "ui/stickers/sticker_manager.h"

#include "core/api/api_error.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/stickers/pevra_stickers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/stickers/create_pack.h"
#include "ui/stickers/emoji_binding.h"
#include "ui/stickers/sticker_art.h"
#include "ui/stickers/sticker_packs.h"
#include "ui/stickers/sticker_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace pevra {

namespace {
// Both dialogs use this width; only their heights differ.
constexpr int kManagerWidth = 620;
constexpr int kManagerHeight = 780;
constexpr int kPackViewHeight = 720;
const QStringList kSamples = {QStringLiteral("😀"), QStringLiteral("😍"), QStringLiteral("🥳"),
                              QStringLiteral("😎"), QStringLiteral("❤️"), QStringLiteral("🔥")};

// Returned by reference so that setStickerSourceOpener can replace the stored function. As a local
// static it is made on first use and does not depend on the order in which globals are
// initialised.
std::function<bool(const QUrl &)> &sourceOpener() {
    static std::function<bool(const QUrl &)> opener = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return opener;
}

// The panel's content: as tall as the dialog may be, however short its content.
class DialogBox : public QWidget {
public:
    DialogBox(int height, QWidget *parent) : QWidget(parent), height_(height) {}
    // The fixed height comes from here and not from the layout inside, so a tab with two cards
    // gets the same panel as one with fifty, and the dialog does not jump when the tab changes.
    QSize sizeHint() const override { return {kManagerWidth, height_}; }
    // QWidget would otherwise ask its layout, and word-wrapped labels make a layout's height
    // depend on its width. That height could then take precedence over the one in sizeHint().
    bool hasHeightForWidth() const override { return false; }

private:
    int height_;
};

// The page inside follows the viewport's width, so only vertical scrolling is needed. The viewport
// does not fill its background, which lets the panel's colour show through.
QScrollArea *plainScroll(QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

// For tasks that may end after the controller is gone: the QPointer is null by then and the error
// is dropped.
void reportTo(const QPointer<PevraController> &controller, const std::exception_ptr &e) {
    if (controller)
        controller->report(e);
}
} // namespace

// The function must hold a callable, because openSource() calls it without testing for an empty
// one. It stays in force for the whole process until it is replaced.
void setStickerSourceOpener(std::function<bool(const QUrl &)> opener) { sourceOpener() = std::move(opener); }

// ---- the manager ----

StickerManager::StickerManager(QWidget *anchor, PevraController *controller)
    : ModalLayer(anchor, Placement::centre, kManagerWidth), controller_(controller) {
    setObjectName(QStringLiteral("sticker-manager"));
    const PevraColors c = PevraColors::of(anchor);
    panelLayout()->setContentsMargins(0, 0, 0, 0);
    auto *box = new DialogBox(kManagerHeight, panel());
    panelLayout()->addWidget(box);
    auto *v = new QVBoxLayout(box);
    v->setContentsMargins(18, 14, 18, 10);
    v->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(QStringLiteral("Эмодзи и стикеры"), 20, true, c.text(), box));
    header->addStretch(1);
    // The busy check stands beside the disabled state that rebuild() gives this button, so a click
    // cannot finish the dialog while a pack is being published.
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] {
        if (!busy_)
            finish();
    });
    close->setParent(box);
    close->setObjectName(QStringLiteral("manager-close"));
    header->addWidget(close);
    close_ = close;
    v->addLayout(header);

    auto *tabs = new QHBoxLayout;
    tabs->setSpacing(6);
    const QStringList names = {QStringLiteral("Мои наборы"), QStringLiteral("Каталог"), QStringLiteral("Создать")};
    // The index is the value of tab_: 0 the user's packs, 1 the catalogue, 2 the form. setTab()
    // and rebuild() rely on this order.
    for (int i = 0; i < names.size(); ++i) {
        auto *tab = new TextTab(names[i], 80, box);
        tab->setObjectName(QStringLiteral("manager-tab-%1").arg(i));
        connect(tab, &QAbstractButton::clicked, this, [this, i] { setTab(i); });
        tabs->addWidget(tab, 1);
        tabs_.append(tab);
    }
    v->addLayout(tabs);

    auto *bodyBox = new QWidget(box);
    // Three tabs share two pages. The list is added first and becomes page 0, the form second and
    // becomes page 1; rebuild() picks them by these numbers, so the order of the two addWidget
    // calls matters.
    body_ = new QStackedLayout(bodyBox);
    v->addWidget(bodyBox, 1);

    // Tabs 0 and 1: one scrolling list that begins with the preferences block.
    auto *scroll = plainScroll(bodyBox);
    scroll->setObjectName(QStringLiteral("manager-list"));
    // Made without a parent; scroll->setWidget() below takes ownership of it.
    listPage_ = new QWidget;
    listPage_->setAutoFillBackground(false);
    auto *lv = new QVBoxLayout(listPage_);
    lv->setContentsMargins(0, 4, 6, 4);
    lv->setSpacing(10);
    auto *styleRow = new QHBoxLayout;
    styleRow->addWidget(plainLabel(QStringLiteral("Вид эмодзи"), 14, false, c.text(), listPage_));
    style_ = new QComboBox(listPage_);
    style_->setObjectName(QStringLiteral("manager-style"));
    style_->addItem(QStringLiteral("Графические"), QStringLiteral("illustrated"));
    style_->addItem(QStringLiteral("Как на устройстве"), QStringLiteral("system"));
    styleRow->addWidget(style_, 1);
    lv->addLayout(styleRow);
    // activated comes only from the user's choice, not from setCurrentIndex() in rebuild(), so
    // showing the service's value does not send it back as a new setting. It also comes when the
    // current entry is chosen again.
    connect(style_, &QComboBox::activated, this, [this](int index) {
        PevraStickers *stickers = stickersOf(controller_);
        if (!stickers)
            return;
        // The error handler captures the controller and not this, because the dialog may be closed
        // before the task fails.
        QPointer<PevraController> controller = controller_;
        detach(stickers->setStyle(style_->itemData(index).toString()),
               [controller](std::exception_ptr e) { reportTo(controller, e); });
        rebuild(); // shows the service's value until the change arrives
    });
    auto *samples = new QHBoxLayout;
    EmojiPreferences *prefs = emojiPreferencesFor(controller);
    for (const QString &glyph : kSamples) {
        samples->addStretch(1);
        samples->addWidget(new WebEmojiImage(glyph, prefs, 35, true, listPage_));
    }
    samples->addStretch(1);
    lv->addLayout(samples);
    animation_ = new QCheckBox(QStringLiteral("Анимация эмодзи и стикеров"), listPage_);
    animation_->setObjectName(QStringLiteral("manager-animation"));
    QFont af = animation_->font();
    af.setPixelSize(14);
    animation_->setFont(af);
    // clicked is used rather than toggled because setChecked() in rebuild() does not emit it; only
    // the user's own click reaches the service.
    connect(animation_, &QCheckBox::clicked, this, [this](bool on) {
        PevraStickers *stickers = stickersOf(controller_);
        if (!stickers)
            return;
        QPointer<PevraController> controller = controller_;
        detach(stickers->setAnimation(on), [controller](std::exception_ptr e) { reportTo(controller, e); });
        // The click has already flipped the tick. This sets it again from the service, so the box
        // follows the stored preference and not the click.
        rebuild();
    });
    lv->addWidget(animation_);
    lv->addWidget(plainLabel(QStringLiteral("Учитываются настройки уменьшения движения на устройстве."), 12, false,
                             c.muted(), listPage_));
    search_ = new QLineEdit(listPage_);
    search_->setObjectName(QStringLiteral("manager-search"));
    search_->setPlaceholderText(QStringLiteral("Найти набор: смайлики, знаки, котики…"));
    search_->addAction(QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("search"), 18, c.muted(), 1.8, 2))),
                       QLineEdit::LeadingPosition);
    // Each change of the text filters the packs the service already holds. The field itself
    // survives rebuild(), so the typed text and the cursor stay in place.
    connect(search_, &QLineEdit::textChanged, this, &StickerManager::rebuild);
    lv->addWidget(search_);
    summary_ = plainLabel(QString(), 12, false, c.muted(), listPage_);
    summary_->setObjectName(QStringLiteral("manager-summary"));
    lv->addWidget(summary_);
    auto *bar = new QProgressBar(listPage_);
    bar->setObjectName(QStringLiteral("manager-loading"));
    // An empty range makes Qt show a moving busy bar without a percentage, since the progress of
    // the fetch is not known here.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(2);
    progress_ = bar;
    lv->addWidget(bar);
    error_ = plainLabel(QString(), 13, false, QColor(0xD9475A), listPage_);
    error_->setObjectName(QStringLiteral("manager-error"));
    error_->setWordWrap(true);
    lv->addWidget(error_);
    // The cards have a layout of their own so that rebuild() can empty it without touching the
    // preferences and the search field above. The stretch after it keeps a short list at the top.
    cards_ = new QVBoxLayout;
    cards_->setSpacing(8);
    lv->addLayout(cards_);
    lv->addStretch(1);
    scroll->setWidget(listPage_);
    body_->addWidget(scroll);

    // Both callbacks hold a QPointer to the dialog, so a call from the form after the dialog is
    // destroyed does nothing.
    form_ = new CreatePackForm(
        controller,
        [self = QPointer<StickerManager>(this)] {
            // The form is done: "Мои наборы" becomes current, also while it still counts as busy.
            if (self) {
                self->tab_ = 0;
                self->rebuild();
            }
        },
        [self = QPointer<StickerManager>(this)](bool busy) {
            if (self)
                self->setBusy(busy);
        },
        bodyBox);
    auto *formScroll = plainScroll(bodyBox);
    formScroll->setWidget(form_);
    body_->addWidget(formScroll);

    // Connected once all the widgets exist, because rebuild() uses them without null checks. The
    // direct call below does the first fill, which cannot wait for the service's next change.
    if (auto *stickers = stickersOf(controller))
        connect(stickers, &StickerService::changed, this, &StickerManager::rebuild);
    rebuild();
}

// Refuses to switch while busy and ignores numbers outside 0 to 2. The form's completion callback
// therefore writes tab_ directly instead of calling this.
void StickerManager::setTab(int tab) {
    if (busy_ || tab < 0 || tab > 2)
        return;
    tab_ = tab;
    rebuild();
}

// busy_ has to be set before rebuild(), which reads it to enable or disable the tabs and the close
// button. The same call with false unlocks everything again.
void StickerManager::setBusy(bool busy) {
    busy_ = busy;
    // While a pack is published the dialog cannot be closed from outside either.
    setLocked(busy);
    rebuild();
}

// Brings the whole dialog in line with tab_, busy_, the search text and the service. It may run at
// any time after construction and works without a service too: the list is then empty and the
// preferences show their defaults.
void StickerManager::rebuild() {
    close_->setEnabled(!busy_);
    for (int i = 0; i < tabs_.size(); ++i) {
        tabs_[i]->setSelected(i == tab_);
        tabs_[i]->setEnabled(!busy_);
    }
    body_->setCurrentIndex(tab_ == 2 ? 1 : 0);
    PevraStickers *stickers = stickersOf(controller_);
    {
        // Keeps both controls silent while the service's values are written into them, so that a
        // refresh is not taken for a user's change.
        const QSignalBlocker a(style_);
        const QSignalBlocker b(animation_);
        // Only "system" selects the second entry; another value, or no service, shows the first.
        // Without a service the animation box is ticked.
        style_->setCurrentIndex(stickers && stickers->emojiStyle() == QLatin1String("system") ? 1 : 0);
        animation_->setChecked(!stickers || stickers->animation());
    }
    const QList<QJsonObject> all = stickers ? stickers->packs() : QList<QJsonObject>();
    // Only tab 1 asks for the catalogue. On the form's tab the hidden list is filled as for tab 0,
    // so it is ready when the form finishes.
    const QList<QJsonObject> visible = visiblePacks(all, tab_ == 1 ? 1 : 0, search_->text());
    summary_->setText(packSummary(visible));
    const bool loading = stickers && stickers->loading();
    progress_->setVisible(loading);
    error_->setVisible(stickers && stickers->error());
    error_->setText(stickers && stickers->error() ? *stickers->error() : QString());
    // takeAt() hands over the layout item but not the widget it refers to, so the two are disposed
    // of separately. Taking index 0 each time empties the layout, as the rest move up.
    while (QLayoutItem *item = cards_->takeAt(0)) {
        discardWidget(item->widget());
        delete item;
    }
    // Not shown during loading, so a first fetch does not claim that there are no packs. A search
    // without matches also ends here. Packs already held stay visible during a reload.
    if (visible.isEmpty() && !loading) {
        auto *empty = plainLabel(QStringLiteral("Здесь появятся ваши наборы. Добавьте набор из каталога или создайте свой."),
                                 14, false, PevraColors::of(this).muted(), listPage_);
        empty->setObjectName(QStringLiteral("manager-empty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setWordWrap(true);
        empty->setContentsMargins(0, 30, 0, 30);
        cards_->addWidget(empty);
    }
    for (const QJsonObject &pack : visible)
        cards_->addWidget(packCard(pack, listPage_));
}

// A card is a snapshot of one pack. It is never updated in place; the next rebuild() makes a new
// one, which is why its handlers keep copies of the id and the installed state.
QWidget *StickerManager::packCard(const QJsonObject &pack, QWidget *parent) {
    const PevraColors c = PevraColors::of(this);
    auto *card = new QWidget(parent);
    card->setObjectName(QStringLiteral("pack-card-") + packId(pack));
    card->setAttribute(Qt::WA_StyledBackground);
    // The selector by object name keeps the fill and the round corners on the card itself and off
    // the labels and buttons inside it. HexArgb carries the colour's alpha, so a translucent fill
    // stays translucent.
    card->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 16px; }")
                            .arg(card->objectName(), c.inputFill().name(QColor::HexArgb)));
    auto *h = new QHBoxLayout(card);
    h->setContentsMargins(12, 10, 12, 10);
    auto *open = new TapCell(card);
    open->setObjectName(QStringLiteral("pack-open"));
    auto *lv = new QVBoxLayout(open);
    lv->setContentsMargins(6, 4, 6, 4);
    lv->setSpacing(4);
    auto *arts = new QHBoxLayout;
    arts->setSpacing(6);
    const QList<QJsonObject> items = packItems(pack);
    // At most three previews: a pack of two items shows two, an empty pack none, and the stretch
    // after them keeps the row aligned to the left.
    for (int i = 0; i < std::min<qsizetype>(3, items.size()); ++i) {
        auto *art = new StickerArt(controller_, items[i], 55, true, open);
        // The art and the labels lie on top of the cell. Letting the mouse pass through them makes
        // the whole area open the pack.
        art->setAttribute(Qt::WA_TransparentForMouseEvents);
        arts->addWidget(art);
    }
    arts->addStretch(1);
    lv->addLayout(arts);
    auto *title = plainLabel(text(pack.value(QStringLiteral("title"))), 15, true, c.text(), open);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    lv->addWidget(title);
    auto *line = plainLabel(packCardLine(pack), 12, false, c.muted(), open);
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    lv->addWidget(line);
    // The id is copied because the pack reference is valid only during this call. The manager is
    // the anchor of the new view.
    connect(open, &QAbstractButton::clicked, this, [this, id = packId(pack)] { showPack(this, controller_, id); });
    h->addWidget(open, 1);

    const bool installed = packInstalled(pack);
    QPushButton *toggle = installed ? tintedButton(QStringLiteral("Убрать"), card)
                                    : filledButton(QStringLiteral("Добавить"), card);
    toggle->setObjectName(QStringLiteral("pack-toggle"));
    PevraStickers *stickers = stickersOf(controller_);
    // installing() belongs to the service and not to this pack, so one running change disables the
    // button on all the cards until a later rebuild.
    toggle->setEnabled(stickers && !stickers->installing());
    // The service is looked up again at the click, as it may no longer be there. The state
    // captured with the card decides the direction: an installed pack is removed, another is
    // added.
    connect(toggle, &QPushButton::clicked, this, [this, id = packId(pack), installed] {
        if (PevraStickers *s = stickersOf(controller_))
            detach(s->install(id, !installed));
    });
    h->addWidget(toggle, 0, Qt::AlignVCenter);
    return card;
}

// The fetch is not awaited. The dialog opens with the packs the service has at that moment and
// fills in the rest when changed arrives.
StickerManager *showStickerManager(QWidget *anchor, PevraController *controller) {
    if (PevraStickers *stickers = stickersOf(controller))
        detach(stickers->refresh());
    return new StickerManager(anchor, controller);
}

// ---- the pack view ----

PackView::PackView(QWidget *anchor, PevraController *controller, QString packId)
    : ModalLayer(anchor, Placement::centre, kManagerWidth), controller_(controller), packId_(std::move(packId)) {
    setObjectName(QStringLiteral("pack-view"));
    panelLayout()->setContentsMargins(0, 0, 0, 0);
    auto *box = new DialogBox(kPackViewHeight, panel());
    panelLayout()->addWidget(box);
    // Belongs to box and stays for the dialog's life. rebuild() empties and refills it and casts
    // it back to QVBoxLayout, so the type here must stay the same.
    new QVBoxLayout(box);
    content_ = box;
    if (auto *stickers = stickersOf(controller))
        connect(stickers, &StickerService::changed, this, &PackView::rebuild);
    rebuild();
}

// Reads the source from the service at the moment of the click. If the pack is gone or
// openableSource() refuses the address, nothing happens and nothing is reported; only a failed
// opening is.
void PackView::openSource() {
    PevraStickers *stickers = stickersOf(controller_);
    if (!stickers)
        return;
    for (const QJsonObject &pack : stickers->packs()) {
        if (packId(pack) != packId_)
            continue;
        const QString source = pack.value(QStringLiteral("source")).toString();
        if (!openableSource(source))
            return;
        // StrictMode parses the address as it is, without Qt's tolerant corrections.
        if (!sourceOpener()(QUrl(source, QUrl::StrictMode)) && controller_)
            controller_->report(ApiError(0, QStringLiteral("Не удалось открыть источник")));
        return;
    }
}

void PackView::rebuild() {
    auto *v = static_cast<QVBoxLayout *>(content_->layout());
    while (QLayoutItem *item = v->takeAt(0)) {
        discardWidget(item->widget());
        delete item;
    }
    // Takes direct children that the layout did not hold. Nested widgets are left out because they
    // go with their parents.
    for (QWidget *child : content_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        discardWidget(child);
    v->setContentsMargins(18, 14, 18, 14);
    v->setSpacing(10);
    const PevraColors c = PevraColors::of(this);
    PevraStickers *stickers = stickersOf(controller_);
    // A copy, so the rest of the method does not depend on the list it came from. It is set only
    // when the service exists, so after the check for a missing pack below, stickers can be used
    // without a null test.
    std::optional<QJsonObject> pack;
    if (stickers) {
        for (const QJsonObject &p : stickers->packs()) {
            if (packId(p) == packId_) {
                pack = p;
                break;
            }
        }
    }
    // Built before the check for a missing pack, so the view has a close button in that case too;
    // the title is then empty.
    auto *header = new QWidget(content_);
    auto *hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->addWidget(plainLabel(pack ? text(pack->value(QStringLiteral("title"))) : QString(), 20, true, c.text(), header),
                  1);
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] { finish(); });
    close->setParent(header);
    close->setObjectName(QStringLiteral("pack-close"));
    hl->addWidget(close);
    v->addWidget(header);
    // Not final: the view stays connected, and if the pack appears in the service later, the next
    // rebuild shows it.
    if (!pack) {
        auto *gone = plainLabel(QStringLiteral("Набор недоступен"), 14, false, c.muted(), content_);
        gone->setObjectName(QStringLiteral("pack-missing"));
        gone->setAlignment(Qt::AlignCenter);
        v->addWidget(gone, 1);
        return;
    }
    auto *line = plainLabel(packViewLine(*pack), 13, false, c.muted(), content_);
    line->setObjectName(QStringLiteral("pack-line"));
    line->setWordWrap(true);
    v->addWidget(line);
    // The button needs only a string here; whether the address may be opened is decided in
    // openSource().
    if (pack->value(QStringLiteral("source")).isString()) {
        auto *source = textButton(QStringLiteral("external-link"), QStringLiteral("Источник набора"), content_);
        source->setObjectName(QStringLiteral("pack-source"));
        connect(source, &QPushButton::clicked, this, &PackView::openSource);
        v->addWidget(source, 0, Qt::AlignLeft);
    }
    auto *scroll = plainScroll(content_);
    scroll->setObjectName(QStringLiteral("pack-grid"));
    auto *gridBox = new QWidget;
    gridBox->setAutoFillBackground(false);
    auto *grid = new QGridLayout(gridBox);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(10);
    const QList<QJsonObject> items = packItems(*pack);
    // Three columns filled row by row: item 4 goes to row 1, column 1.
    for (int i = 0; i < items.size(); ++i)
        grid->addWidget(new StickerArt(controller_, items[i], 150, true, gridBox), i / 3, i % 3, Qt::AlignCenter);
    // The rounded-up division gives the first unused row. Seven items fill rows 0 to 2, and (7 +
    // 2) / 3 = 3 is an empty row that takes the spare height, so the art stays at the top.
    grid->setRowStretch(int((items.size() + 2) / 3), 1);
    scroll->setWidget(gridBox);
    v->addWidget(scroll, 1);
    if (stickers->error()) {
        auto *error = plainLabel(*stickers->error(), 13, false, QColor(0xD9475A), content_);
        error->setObjectName(QStringLiteral("pack-error"));
        error->setWordWrap(true);
        v->addWidget(error);
    }
    const bool installed = packInstalled(*pack);
    auto *toggle = filledButton(installed ? QStringLiteral("Убрать из моих наборов") : QStringLiteral("Добавить набор"),
                                content_);
    toggle->setObjectName(QStringLiteral("pack-toggle"));
    toggle->setEnabled(!stickers->installing());
    // Carries the state the label was built from, so a click does what the button says. The label
    // changes with the rebuild after the service's change.
    connect(toggle, &QPushButton::clicked, this, [this, installed] {
        if (PevraStickers *s = stickersOf(controller_))
            detach(s->install(packId_, !installed));
    });
    v->addWidget(toggle);
}

// An id the service does not know is allowed; the view then opens with its unavailable text.
PackView *showPack(QWidget *anchor, PevraController *controller, const QString &packId) {
    return new PackView(anchor, controller, packId);
}

} // namespace pevra
