/*
 * Supplies the shared parts that panels and dialogs are built from: a side panel along the right
 * edge, tappable setting rows and cards, switches, form and confirmation dialogs, short notices,
 * and text limits counted in visible characters. Content widgets passed in are reparented, so Qt's
 * parent tree owns them. User actions leave through std::function callbacks, and a switch shows a
 * new state only when its owner sets it. The side panel watches its own and its host's geometry
 * events to stay in place.
 */
#include "ui/panels/panel_kit.h"

#include "core/api/api_error.h"
#include "core/controller/pevra_controller.h"
#include "ui/kit/design.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

namespace pevra {

// A window exactly at the threshold already gets the fixed width; only narrower ones are filled.
int panelWidth(int windowWidth) {
    return windowWidth < PanelMetrics::kFullWidthBelow ? windowWidth : PanelMetrics::kWidth;
}

QRgb toneColor(const QString &tone) {
    static const QHash<QString, QRgb> tones = {
        {QStringLiteral("blue"), 0xFF008CFF},  {QStringLiteral("purple"), 0xFF7950FF},
        {QStringLiteral("green"), 0xFF28DC62}, {QStringLiteral("yellow"), 0xFFFFAB00},
        {QStringLiteral("red"), 0xFFFF3B4B},   {QStringLiteral("gray"), 0xFFA8A8B4},
        {QStringLiteral("cyan"), 0xFF00BDE5},
    };
    // An unknown tone gets the same colour as "purple".
    return tones.value(tone, 0xFF7950FF);
}

// Counts what a reader sees as characters: "e" followed by a combining accent is two code units
// but counts as 1. The finder returns -1 past the end, which stops the loop, so empty text gives
// 0.
int graphemeCount(const QString &text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// Cuts only at grapheme boundaries, so a letter keeps its accent. For "a", "e" plus a combining
// accent, "b" and a max of 2, end moves to 1 and then 3, and three code units are kept. Shorter
// text comes back whole, and a max of 0 gives an empty string.
QString graphemePrefix(const QString &text, int max) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype end = 0;
    while (count < max) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) break;
        end = next;
        ++count;
    }
    return text.left(end);
}

void limitGraphemes(QLineEdit *field, int max) {
    // setText() below emits textChanged again; the nested call finds the text within the limit and
    // returns, which ends the recursion.
    QObject::connect(field, &QLineEdit::textChanged, field, [field, max](const QString &text) {
        if (graphemeCount(text) <= max) return;
        // Read before setText(), which moves the cursor to the end. With a limit of 5, typing X
        // into "abcde" after "ab" gives "abXcde"; it is cut to "abXcd" and the cursor stays at 3.
        const int cursor = field->cursorPosition();
        const QString cut = graphemePrefix(text, max);
        field->setText(cut);
        field->setCursorPosition(std::min<int>(cursor, int(cut.size())));
    });
}

void limitGraphemes(QPlainTextEdit *field, int max) {
    QObject::connect(field, &QPlainTextEdit::textChanged, field, [field, max] {
        const QString text = field->toPlainText();
        if (graphemeCount(text) <= max) return;
        field->setPlainText(graphemePrefix(text, max));
        // setPlainText() puts the cursor at the start, so without this further typing would go in
        // front of the text.
        field->moveCursor(QTextCursor::End);
    });
}

// The scroll area takes ownership of the content. A null content leaves it empty, to be filled
// later with setWidget() or replaceContent().
QScrollArea *panelScroll(QWidget *content, QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    stylePanelScroll(scroll);
    if (content) scroll->setWidget(content);
    return scroll;
}

void replaceContent(QScrollArea *scroll, QWidget *content) {
    // setWidget() deletes the widget it replaces at once. Taking the old one out first allows a
    // deferred deletion, so a handler running inside the old content can finish.
    if (QWidget *old = scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    scroll->setWidget(content);
}

void stylePanelScroll(QScrollArea *scroll) {
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // The colour is read once and written into the style sheet, so a change of theme shows only
    // after another call. The handle's alpha of 110 survives because HexArgb puts it in front, as
    // 6e.
    QColor handle = PevraColors::of(scroll).muted();
    handle.setAlpha(110);
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 2px; min-height: 32px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
            .arg(handle.name(QColor::HexArgb)));
}

std::optional<Chat> chatById(const PevraController *controller, const QString &id) {
    if (!controller || id.isEmpty()) return std::nullopt;
    for (const Chat &chat : controller->chats()) {
        if (chat.id() == id) return chat;
    }
    return std::nullopt;
}

// Queued, so the placement runs when control returns to the event loop, after the caller has
// finished changing the content. The layer is the context object, so the call is dropped if it is
// destroyed first.
void fitLater(ModalLayer *layer) {
    QMetaObject::invokeMethod(
        layer,
        [layer] {
            if (!layer->closing()) layer->place();
        },
        Qt::QueuedConnection);
}

// Queued so that the code now building or showing the widget finishes first; the call is dropped
// if the widget is destroyed before it runs.
void focusLater(QWidget *w) {
    QMetaObject::invokeMethod(
        w, [w] { w->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

QLabel *plainLabel(const QString &text, QWidget *parent, const QString &role, int pixelSize, bool bold) {
    auto *label = new QLabel(parent);
    // QLabel guesses the format by default, so a name or message containing tags would be rendered
    // as rich text. Plain format shows it literally.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    if (!role.isEmpty()) label->setProperty("role", role);
    // A pixelSize of 0 or less keeps the inherited size, and the font is left untouched unless a
    // size or bold is asked for.
    if (pixelSize > 0 || bold) {
        QFont f = label->font();
        if (pixelSize > 0) f.setPixelSize(pixelSize);
        if (bold) f.setWeight(QFont::DemiBold);
        label->setFont(f);
    }
    return label;
}

// ---- panel frame ----

namespace {
class HeaderLine : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), PevraColors::of(this).line());
    }
};
} // namespace

PanelFrame::PanelFrame(QWidget *anchor, const QString &title, QWidget *body)
    : ModalLayer(anchor, Placement::right, PanelMetrics::kWidth), body_(body) {
    setObjectName(QStringLiteral("side-panel"));
    setProperty("panelTitle", title);
    panelLayout()->setContentsMargins(0, 0, 0, 0);
    auto *header = new HeaderLine(panel());
    header->setObjectName(QStringLiteral("panel-header"));
    header->setFixedHeight(PanelMetrics::kHeader);
    auto *h = new QHBoxLayout(header);
    h->setContentsMargins(8, 6, 16, 6);
    h->setSpacing(6);
    auto *back = new GButton(QStringLiteral("back"), QStringLiteral("Назад"), [this] { dismiss(); });
    back->setObjectName(QStringLiteral("panel-back"));
    h->addWidget(back);
    QLabel *heading = plainLabel(title, header, {}, 18, true);
    heading->setObjectName(QStringLiteral("panel-title"));
    heading->setWordWrap(false);
    h->addWidget(heading, 1);
    panelLayout()->addWidget(header);
    if (body) {
        body->setParent(panel());
        panelLayout()->addWidget(body, 1);
    }
    // The panel's own moves and resizes are watched too, so that fit() can correct a geometry set
    // by other code.
    panel()->installEventFilter(this);
    fit();
}

void PanelFrame::fit() {
    QWidget *host = parentWidget();
    if (!host || fitting_) return;
    // Setting the geometry sends Resize and Move events to the panel, which come straight back
    // through eventFilter(). The flag stops that nested call.
    fitting_ = true;
    const int width = panelWidth(host->width());
    // Flush with the host's right edge and as tall as the host. When panelWidth() returns the full
    // width, x becomes 0.
    const QRect wanted(host->width() - width, 0, width, host->height());
    if (panel()->geometry() != wanted) {
        panel()->setFixedWidth(width);
        panel()->setGeometry(wanted);
        update();
    }
    fitting_ = false;
}

bool PanelFrame::eventFilter(QObject *watched, QEvent *event) {
    // The base class goes first, so fit() has the last word on the geometry.
    const bool result = ModalLayer::eventFilter(watched, event);
    if ((watched == panel() && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) ||
        (watched == parentWidget() && event->type() == QEvent::Resize))
        fit();
    return result;
}

PanelFrame *panel(QWidget *anchor, const QString &title, QWidget *body) {
    return new PanelFrame(anchor, title, body);
}

// ---- rows ----

SettingTileIcon::SettingTileIcon(QString icon, QString tone, QWidget *parent)
    : QWidget(parent), icon_(std::move(icon)), tone_(std::move(tone)) {
    setFixedSize(PanelMetrics::kTile, PanelMetrics::kTile);
    // Lets clicks on the icon reach the row beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QColor SettingTileIcon::fill() const {
    // darker(108) divides the brightness by 1.08, so the tile is slightly deeper than the plain
    // tone.
    return QColor::fromRgba(toneColor(tone_)).darker(108);
}

void SettingTileIcon::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, fill());
    GIcon::paint(p, QRectF(rect()).adjusted(6, 6, -6, -6), icon_, Qt::white, 2.0);
}

SettingsRow::SettingsRow(const QString &icon, const QString &title, const QString &tone, const QString &value,
                         std::function<void()> onTap, QWidget *trailing, QWidget *parent)
    : TapTile(std::move(onTap), parent), title_(title), trailing_(trailing) {
    setObjectName(QStringLiteral("settings-row"));
    setMinimumHeight(PanelMetrics::kRowHeight);
    const PevraColors c = PevraColors::of(this);
    auto *h = new QHBoxLayout(this);
    h->setContentsMargins(14, 8, 12, 8);
    h->setSpacing(12);
    tile_ = new SettingTileIcon(icon, tone, this);
    h->addWidget(tile_);
    QLabel *heading = plainLabel(title, this);
    heading->setObjectName(QStringLiteral("row-title"));
    heading->setWordWrap(false);
    h->addWidget(heading, 1);
    // The label exists only for a non-empty value, so value_ may be null and value() has to check
    // it.
    if (!value.isEmpty()) {
        value_ = plainLabel(value, this, QStringLiteral("muted"));
        value_->setObjectName(QStringLiteral("row-value"));
        value_->setWordWrap(false);
        h->addWidget(value_);
    }
    // A trailing widget takes the place of the chevron; a row shows one or the other.
    if (trailing_) {
        trailing_->setParent(this);
        h->addWidget(trailing_);
    } else {
        chevron_ = true;
        auto *chevron = new GIcon(QStringLiteral("chevron-right"), 18, c.muted(), 1.8, this);
        chevron->setObjectName(QStringLiteral("row-chevron"));
        h->addWidget(chevron);
    }
}

QString SettingsRow::value() const {
    return value_ ? value_->text() : QString();
}

TapTile::TapTile(std::function<void()> onTap, QWidget *parent) : QWidget(parent), onTap_(std::move(onTap)) {
    if (onTap_) setCursor(Qt::PointingHandCursor);
}

void TapTile::tap() {
    if (onTap_ && isEnabled()) {
        // The action may destroy this tile, and onTap_ with it. Running a local copy keeps the
        // callable alive until it returns.
        auto action = onTap_;
        action();
    }
}

void TapTile::mouseReleaseEvent(QMouseEvent *event) {
    // The tap counts on release inside the tile, so pressing and then sliding off cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tap();
}

void TapTile::enterEvent(QEnterEvent *) {
    // A tile without an action gets no highlight, as it would look tappable.
    hover_ = bool(onTap_);
    update();
}

void TapTile::leaveEvent(QEvent *) {
    hover_ = false;
    update();
}

void TapTile::paintEvent(QPaintEvent *) {
    if (hover_ && isEnabled()) QPainter(this).fillRect(rect(), PevraColors::of(this).selection());
}

namespace {
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("group-divider"));
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(QRect(PanelMetrics::kDividerIndent, 0, width() - PanelMetrics::kDividerIndent, 1),
                   PevraColors::of(this).line());
    }
};
} // namespace

SettingsGroup::SettingsGroup(const QList<QWidget *> &children, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("settings-group"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 2, 0, 2);
    v->setSpacing(0);
    for (QWidget *child : children) {
        // The layout is empty only for the first child, so dividers fall between children and not
        // at the ends: three children give two dividers.
        if (v->count() > 0) {
            v->addWidget(new Divider(this));
            ++dividers_;
        }
        child->setParent(this);
        v->addWidget(child);
    }
}

void SettingsGroup::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A pen 1 wide is centred on its path. The half-pixel inset puts the hairline on whole pixels
    // and keeps it inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), PanelMetrics::kGroupRadius,
                        PanelMetrics::kGroupRadius);
    const PevraColors c = PevraColors::of(this);
    p.fillPath(path, c.light ? QColor(Qt::white) : QColor(0xFF1C1C22));
    // A hairline keeps the white card apart from the light panel.
    if (c.light) {
        p.setPen(QPen(c.line(), 1));
        p.drawPath(path);
    }
}

// ---- switch ----

ModelSwitch::ModelSwitch(bool value, std::function<void(bool)> onToggle, QWidget *parent)
    : QWidget(parent), value_(value), onToggle_(std::move(onToggle)) {
    setObjectName(QStringLiteral("model-switch"));
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("switch"));
}

// Does not call onToggle_, so the owner can call it from that callback without starting a loop.
void ModelSwitch::setValue(bool value) {
    value_ = value;
    update();
}

// Passes on the wanted state but leaves value_ alone, so a change the owner refuses never shows as
// a flip. The callback is copied because it may destroy the switch while it runs.
void ModelSwitch::toggle() {
    if (onToggle_) {
        auto hook = onToggle_;
        hook(!value_);
    }
}

void ModelSwitch::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) toggle();
}

namespace {
// The track and the knob of a switch filling the widget.
void paintSwitch(QWidget *w, bool on) {
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    if (!w->isEnabled()) p.setOpacity(0.45);
    const PevraColors c = PevraColors::of(w);
    const QRectF track = QRectF(w->rect()).adjusted(1, 1, -1, -1);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor::fromRgba(kSeedColor) : c.line());
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // Leaves 3 pixels around the knob: a widget 26 high has a track of 24 and a knob of 18. When
    // on, the knob is measured from the right end, otherwise from the left.
    const qreal d = track.height() - 6;
    const qreal x = on ? track.right() - 3 - d : track.left() + 3;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}
} // namespace

void ModelSwitch::paintEvent(QPaintEvent *) { paintSwitch(this, value_); }

SwitchBox::SwitchBox(QWidget *parent) : QCheckBox(parent) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
}

// Only the look is replaced; checking, keyboard use and signals remain those of QCheckBox.
void SwitchBox::paintEvent(QPaintEvent *) { paintSwitch(this, isChecked()); }

// ---- dialogs ----

FormDialog::FormDialog(QWidget *anchor, const QString &title, QWidget *content, int maxWidth)
    : ModalLayer(anchor, Placement::centre, maxWidth) {
    setObjectName(QStringLiteral("form-dialog"));
    setProperty("dialogTitle", title);
    panelLayout()->setContentsMargins(22, 20, 22, 14);
    panelLayout()->setSpacing(12);
    QLabel *heading = plainLabel(title, panel(), {}, 18, true);
    heading->setObjectName(QStringLiteral("dialog-title"));
    panelLayout()->addWidget(heading);
    if (content) {
        content->setParent(panel());
        panelLayout()->addWidget(content, 1);
    }
    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(8);
    // The stretch comes before the buttons, so they gather at the right in the order they are
    // added.
    buttons_->addStretch(1);
    panelLayout()->addLayout(buttons_);
}

// The key becomes part of the object name, by which button() finds it again, so keys should be
// unique within a dialog. Clicks that arrive while the dialog is closing are dropped, so the
// action cannot run again then.
QPushButton *FormDialog::addButton(const QString &key, const QString &text, bool primary,
                                   std::function<void()> onClick) {
    auto *b = new QPushButton(text, panel());
    b->setObjectName(QStringLiteral("dialog-") + key);
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty(primary ? "filled" : "flat", true);
    connect(b, &QPushButton::clicked, this, [this, onClick = std::move(onClick)] {
        if (!closing() && onClick) onClick();
    });
    buttons_->addWidget(b);
    return b;
}

// Gives null when no button was added under this key.
QPushButton *FormDialog::button(const QString &key) const {
    return panel()->findChild<QPushButton *>(QStringLiteral("dialog-") + key);
}

// Returns at once; the answer comes later through onAnswer. It is true only for the "confirm" key,
// and any other key the dialog reports counts as no.
void confirm(QWidget *anchor, const QString &title, const QString &text, const QString &confirmText,
             std::function<void(bool)> onAnswer) {
    QLabel *body = plainLabel(text, nullptr, QStringLiteral("muted"));
    body->setObjectName(QStringLiteral("confirm-text"));
    auto *dialog = new LayerDialog(anchor, title, body,
                                   {{QStringLiteral("cancel"), QStringLiteral("Отмена")},
                                    {QStringLiteral("confirm"), confirmText, true}},
                                   [onAnswer = std::move(onAnswer)](const QString &key) {
                                       if (onAnswer) onAnswer(key == QLatin1String("confirm"));
                                   });
    dialog->setObjectName(QStringLiteral("confirm-dialog"));
}

void showSnack(QWidget *anchor, const QString &text, int ms) {
    QWidget *host = layerHost(anchor);
    if (!host) return;
    // Notices do not stack: earlier ones are removed before the new one is shown. The search
    // covers direct children only, which is where the notice is created.
    for (QWidget *old :
         host->findChildren<QWidget *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly))
        old->deleteLater();
    auto *snack = plainLabel(text, host);
    snack->setObjectName(QStringLiteral("snack-bar"));
    snack->setWordWrap(false);
    snack->setAttribute(Qt::WA_TransparentForMouseEvents);
    snack->setStyleSheet(QStringLiteral("QLabel { background: #2E2A36; color: #F8F8FA; border-radius: 10px;"
                                        " padding: 12px 18px; }"));
    // Must follow the style sheet, whose padding is part of the measured size.
    snack->adjustSize();
    // Keeps at least 12 pixels free on each side: a 400 wide notice in a 300 wide host is cut to
    // 276 and placed at x = 12.
    const int width = std::min(snack->width(), host->width() - 24);
    snack->setGeometry((host->width() - width) / 2, host->height() - snack->height() - 24, width,
                       snack->height());
    snack->show();
    snack->raise();
    // The notice is the timer's context object, so if a newer one has replaced it the call is
    // dropped and does not touch a deleted label.
    QTimer::singleShot(ms, snack, [snack] { snack->deleteLater(); });
}

} // namespace pevra
