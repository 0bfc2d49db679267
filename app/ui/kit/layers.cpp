/*
 * Puts modal overlays inside a host widget, with a spinner beside them. A layer's constructor
 * parents it to the host and shows it at once, then a queued call measures and shows it again when
 * the derived constructor has filled the panel. Clicks, Escape and buttons end in dismiss() or
 * finish(), which share close(): it lets the first ending win, hands the keyboard to the layer
 * below, hides and defers deletion. The sheet and the dialog copy their callback, finish, and only
 * then call it, so the callback runs with the layer already closed.
 */
#include "ui/kit/layers.h"
#include "ui/kit/call_layer_order.h"

#include "ui/kit/design.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pevra {

// ---- spinner ----

Spinner::Spinner(int size, QWidget *parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setObjectName(QStringLiteral("spinner"));
}

// The timer runs only between show and hide, so a hidden spinner does not wake the loop. The check
// keeps a repeated show event from starting a second timer whose id would be lost.
void Spinner::showEvent(QShowEvent *) {
    if (!timer_)
        timer_ = startTimer(16);
}

void Spinner::hideEvent(QHideEvent *) {
    if (timer_)
        killTimer(timer_);
    // Zero means no timer is running, which lets the next show start one.
    timer_ = 0;
}

void Spinner::timerEvent(QTimerEvent *) {
    // 8 degrees every 16 ms makes a full turn in 45 ticks, about 0.7 seconds.
    angle_ = (angle_ + 8) % 360;
    update();
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(PevraColors::of(this).accent(), std::max(2.0, size_ / 10.0), Qt::SolidLine, Qt::RoundCap));
    // The margin leaves room for half the pen's width on each side: at size 32 it is 4 while the
    // pen is 3.2 wide.
    const qreal m = size_ / 8.0;
    // drawArc counts in sixteenths of a degree and counter-clockwise, so the negated start turns
    // the arc clockwise; the 270 degree span leaves a quarter open.
    p.drawArc(QRectF(m, m, size_ - 2 * m, size_ - 2 * m), -angle_ * 16, 270 * 16);
}

// ---- modal layer ----

QWidget *layerHost(QWidget *w) {
    // The search starts at w itself, so the root widget is its own host.
    for (QWidget *p = w; p; p = p->parentWidget()) {
        if (p->objectName() == QLatin1String("pevraApplication"))
            return p;
    }
    return w ? w->window() : nullptr;
}

namespace {
constexpr const char *kAboveCallLayer = "pevraAboveCallLayer";
} // namespace

// The mark is a dynamic property, so it needs no member in the class and works on any QWidget. An
// object never marked gives an invalid value, which reads as false in keepsAboveCallLayer().
void keepAboveCallLayer(QWidget *layer) {
    if (layer) layer->setProperty(kAboveCallLayer, true);
}

bool keepsAboveCallLayer(const QObject *object) { return object && object->property(kAboveCallLayer).toBool(); }

namespace {
constexpr int kPanelRadius = 20;
constexpr int kDialogRadius = 16;

// Shows what a layout holds unless it was hidden on purpose, as the layout itself would a turn
// later for widgets added to a parent already shown.
void showRows(QLayout *layout) {
    // Spacers are neither widget nor layout and fall through; nested layouts, such as the dialog's
    // button row, are walked in turn.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *w = item->widget()) {
            // Qt sets this attribute on an explicit show() as well as on hide(), so a row its
            // owner hid stays hidden and a row already shown is left alone.
            if (!w->testAttribute(Qt::WA_WState_ExplicitShowHide))
                w->show();
        } else if (QLayout *inner = item->layout()) {
            showRows(inner);
        }
    }
}
} // namespace

// The anchor must not be null, because the host found from it is used below without a check.
ModalLayer::ModalLayer(QWidget *anchor, Placement placement, int maxWidth)
    : QWidget(layerHost(anchor)), placement_(placement), maxWidth_(maxWidth) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The layer itself must be able to hold the focus, or Escape would not reach keyPressEvent()
    // when nothing in the panel has it.
    setFocusPolicy(Qt::StrongFocus);
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("layer-panel"));
    layout_ = new QVBoxLayout(panel_);
    layout_->setContentsMargins(8, 14, 8, 14);
    layout_->setSpacing(0);
    parentWidget()->installEventFilter(this);
    // Rows added after the layer is shown appear a turn later; the panel then grows to hold them.
    panel_->installEventFilter(this);
    // Shown once the caller has filled the panel: the next turn of the loop. The rows it added
    // show now, not on a later turn, so that the panel is measured with them at once.
    QMetaObject::invokeMethod(this, [self = QPointer<ModalLayer>(this)] {
        // A layer closed in the same turn it was opened still exists until its deferred deletion
        // runs; without this check it would be shown again.
        if (!self || self->closing_)
            return;
        showRows(self->layout_);
        self->place();
        self->show();
        self->raise();
        self->setFocus(Qt::PopupFocusReason);
    }, Qt::QueuedConnection);
    // This first pass dims the host and takes the keyboard without waiting for the loop. The panel
    // is still empty here, since derived constructors run after this one.
    place();
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
}

void ModalLayer::place() {
    QWidget *host = parentWidget();
    if (!host)
        return;
    setGeometry(host->rect());
    // A centred panel keeps 16 pixels free on either side: with a limit of 560, a host 400 wide
    // gives 368 and a host 1000 wide gives 560.
    const int width = std::min(host->width() - (placement_ == Placement::centre ? 32 : 0), maxWidth_);
    panel_->setFixedWidth(std::max(0, width));
    // Wrapped text makes the height depend on the width, so heightForWidth() is asked first; a
    // layout without such items returns -1 and the size hint is used. A panel taller than the host
    // is cut to the host's height.
    const int height = std::min(host->height() - (placement_ == Placement::centre ? 32 : 0),
                                panel_->layout()->heightForWidth(width) > 0 ? panel_->layout()->heightForWidth(width)
                                                                           : panel_->sizeHint().height());
    switch (placement_) {
    case Placement::bottom:
        panel_->setGeometry((host->width() - width) / 2, host->height() - height, width, height);
        break;
    case Placement::centre:
        panel_->setGeometry((host->width() - width) / 2, (host->height() - height) / 2, width, height);
        break;
    case Placement::right:
        // A side panel ignores the measured height and fills the host from top to bottom.
        panel_->setGeometry(host->width() - width, 0, width, host->height());
        break;
    }
}

// Follows resizes of the host and changes inside the panel. It returns false throughout, so the
// watched widgets still get their events.
bool ModalLayer::eventFilter(QObject *watched, QEvent *event) {
    if ((watched == parentWidget() && event->type() == QEvent::Resize) ||
        (watched == panel_ && event->type() == QEvent::LayoutRequest))
        place();
    return false;
}

// A press on an empty part of the panel also arrives here, passed up by the child, hence the
// geometry test. The base handler is not called, so the press stays accepted and does not reach
// the host below.
void ModalLayer::mousePressEvent(QMouseEvent *event) {
    if (!panel_->geometry().contains(event->position().toPoint()) && !locked_)
        dismiss();
}

void ModalLayer::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        if (!locked_)
            dismiss();
        // Escape is consumed even while locked, so that it does not travel up to the host.
        return;
    }
    QWidget::keyPressEvent(event);
}

void ModalLayer::dismiss() { close(true); }

void ModalLayer::finish() { close(false); }

void ModalLayer::close(bool emitDismissed) {
    // Both endings pass here, so a second tap does nothing and dismissed() is emitted at most
    // once.
    if (closing_)
        return;
    closing_ = true;
    // The keyboard goes back to the open layer below, so that its Escape works again; hiding
    // alone would pass the focus on to whatever comes next in the window.
    QWidget *focus = window()->focusWidget();
    // Focus held elsewhere, by a layer opened above this one for instance, is left where it is.
    if (focus == this || isAncestorOf(focus)) {
        if (ModalLayer *below = layerBelow()) {
            // Where its keyboard was, when that is still there.
            QWidget *target = below->focusWidget();
            if (!target || !below->isAncestorOf(target) || !target->isVisible() || !target->isEnabled())
                target = below;
            target->setFocus(Qt::PopupFocusReason);
        }
    }
    // deleteLater() keeps the object alive until control is back in the event loop, so the button
    // handler that led here and the slots of dismissed() can still use it.
    hide();
    deleteLater();
    if (emitDismissed)
        emit dismissed();
}

ModalLayer *ModalLayer::layerBelow() const {
    QWidget *host = parentWidget();
    if (!host)
        return nullptr;
    // Siblings come in stacking order, the topmost last.
    const QObjectList &siblings = host->children();
    // Layers already closing stay among the children until they are deleted, so they are skipped
    // along with hidden ones.
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it) {
        auto *layer = qobject_cast<ModalLayer *>(*it);
        if (layer && layer != this && !layer->closing_ && layer->isVisible())
            return layer;
    }
    return nullptr;
}

void ModalLayer::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 90));
    const PevraColors c = PevraColors::of(this);
    QPainterPath path;
    const QRectF r = panel_->geometry();
    switch (placement_) {
    case Placement::bottom:
        // The shape reaches 20 pixels below the panel, which sits on the host's lower edge, so the
        // lower round corners are clipped away and only the upper ones show.
        path.addRoundedRect(r.adjusted(0, 0, 0, kPanelRadius), kPanelRadius, kPanelRadius);
        break;
    case Placement::centre:
        path.addRoundedRect(r, kDialogRadius, kDialogRadius);
        break;
    case Placement::right:
        path.addRect(r);
        break;
    }
    p.fillPath(path, c.panel());
}

// ---- bottom sheet ----

namespace {
QPushButton *rowButton(const QString &text, const QString &icon, QWidget *parent) {
    const PevraColors c = PevraColors::of(parent);
    auto *button = new QPushButton(text, parent);
    if (!icon.isEmpty()) {
        button->setIcon(QIcon(QPixmap::fromImage(GIcon::image(icon, 22, c.text(), 1.8, parent->devicePixelRatioF()))));
        button->setIconSize(QSize(22, 22));
    }
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The colours are fixed when the row is made. HexArgb keeps the alpha of the selection colour,
    // which name() alone would drop.
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 12px 16px; border: none;"
                                         " background: transparent; color: %1; }"
                                         "QPushButton:hover { background: %2; border-radius: 10px; }")
                              .arg(c.text().name(), c.selection().name(QColor::HexArgb)));
    return button;
}
} // namespace

BottomSheet::BottomSheet(QWidget *anchor, const QList<Row> &rows, std::function<void(QString)> onChoice,
                         QWidget *top)
    : ModalLayer(anchor, Placement::bottom, 560), onChoice_(std::move(onChoice)) {
    setObjectName(QStringLiteral("bottom-sheet"));
    panel()->setObjectName(QStringLiteral("sheet-panel"));
    if (top) {
        // The sheet becomes the widget's owner and deletes it with the panel. Reparenting hides
        // it; the queued pass of ModalLayer shows it again.
        top->setParent(panel());
        panelLayout()->addWidget(top);
    }
    for (const Row &row : rows) {
        QPushButton *button = rowButton(row.title, row.icon, panel());
        button->setObjectName(QStringLiteral("menu-") + row.key);
        connect(button, &QPushButton::clicked, this, [this, key = row.key] { choose(key); });
        panelLayout()->addWidget(button);
    }
    place();
}

void BottomSheet::choose(const QString &key) {
    if (closing())
        return;
    // The copy keeps the callback and what it captured alive whatever happens to the sheet during
    // the call. finish() comes first, so a layer opened by the callback does not find this one
    // still open.
    auto choice = onChoice_;
    finish();
    if (choice)
        choice(key);
}

// ---- dialog ----

LayerDialog::LayerDialog(QWidget *anchor, const QString &title, QWidget *content, const QList<Button> &buttons,
                         std::function<void(QString)> onAnswer, int maxWidth)
    : ModalLayer(anchor, Placement::centre, maxWidth), onAnswer_(std::move(onAnswer)) {
    setObjectName(QStringLiteral("layer-dialog"));
    const PevraColors c = PevraColors::of(parentWidget());
    panelLayout()->setContentsMargins(22, 20, 22, 14);
    panelLayout()->setSpacing(12);
    auto *heading = new QLabel(title, panel());
    heading->setObjectName(QStringLiteral("dialog-title"));
    // Plain text, so that markup characters in a title appear as typed.
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    QFont f = heading->font();
    f.setPixelSize(18);
    f.setWeight(QFont::DemiBold);
    heading->setFont(f);
    heading->setStyleSheet(QStringLiteral("color: %1;").arg(c.text().name()));
    panelLayout()->addWidget(heading);
    if (content) {
        content->setParent(panel());
        panelLayout()->addWidget(content, 1);
    }
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    // The leading stretch takes the spare width and pushes the buttons to the right.
    row->addStretch(1);
    for (const Button &b : buttons) {
        auto *button = new QPushButton(b.text, panel());
        button->setObjectName(QStringLiteral("dialog-") + b.key);
        button->setCursor(Qt::PointingHandCursor);
        button->setFlat(!b.primary);
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 8px 14px; border: none; border-radius: 10px;"
                                             " background: %1; color: %2; }"
                                             "QPushButton:hover { background: %3; }")
                                  .arg(b.primary ? QColor::fromRgba(kSeedColor).name() : QStringLiteral("transparent"),
                                       b.primary ? QStringLiteral("#ffffff") : c.accent().name(),
                                       b.primary ? QColor::fromRgba(kSeedColor).lighter(115).name()
                                                 : c.selection().name(QColor::HexArgb)));
        connect(button, &QPushButton::clicked, this, [this, key = b.key] {
            if (closing())
                return;
            auto answer = onAnswer_;
            finish();
            if (answer)
                answer(key);
        });
        row->addWidget(button);
    }
    panelLayout()->addLayout(row);
    // finish() does not emit dismissed(), so a pressed button and a dismissal cannot both answer.
    connect(this, &ModalLayer::dismissed, this, [this] {
        if (onAnswer_)
            onAnswer_(QString());
    });
    place();
}

} // namespace pevra
