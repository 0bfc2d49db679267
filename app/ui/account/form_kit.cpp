/*
 * Supplies the pieces that account forms are assembled from: a modal layer that tells its caller
 * when it has gone, and factories for labels, buttons, scroll areas, title rows and input fields.
 * The factories mark widgets with object names and properties such as "role", "flat" and "filled",
 * by which they can be found or styled. A caller fills the layer's panel first and then calls
 * settle().
 */
#include "ui/account/form_kit.h"

#include "ui/kit/design.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

FormLayer::FormLayer(QWidget *anchor, Placement placement, int maxWidth, bool outsideCloses)
    : ModalLayer(anchor, placement, maxWidth), outsideCloses_(outsideCloses) {}

// The callback is moved out before it is called, so it cannot run twice, and it runs before
// waiting coroutines are released. finish() goes through a local copy instead of the member.
FormLayer::~FormLayer() {
    if (auto done = std::exchange(onClosed_, {})) done();
    const auto closed = closed_;
    closed->finish();
}

void FormLayer::settle() {
    // Qt keeps children added to an already visible parent hidden until they are shown. Those
    // explicitly shown or hidden before are skipped, so a deliberately hidden widget stays hidden.
    for (QWidget *w : panel()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
    panelLayout()->activate();
}

void FormLayer::mousePressEvent(QMouseEvent *event) {
    if (outsideCloses_) {
        ModalLayer::mousePressEvent(event);
        return;
    }
    // Accepting the press stops it here: it reaches neither the base class nor the parent widget.
    event->accept();
}

QLabel *formLabel(const QString &text, QWidget *parent, const char *role, int pixelSize, bool bold) {
    auto *l = new QLabel(parent);
    // Plain text is forced so that a label such as "<b>PC</b>" appears literally and is not taken
    // for markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setWordWrap(true);
    if (role) l->setProperty("role", role);
    // With size 0 and no bold the font is left alone, so the label keeps following its inherited
    // one.
    if (pixelSize > 0 || bold) {
        QFont f = l->font();
        if (pixelSize > 0) f.setPixelSize(pixelSize);
        if (bold) f.setWeight(QFont::DemiBold);
        l->setFont(f);
    }
    return l;
}

QPushButton *formTextButton(const QString &text, const QString &name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setProperty("flat", true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QPushButton *formFilledButton(const QString &text, const QString &name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setProperty("filled", true);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(40);
    return b;
}

QScrollArea *formScroll(QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    // The page follows the viewport's width, and with no horizontal bar long content has to wrap
    // or be cut off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto *page = new QWidget(scroll);
    page->setAutoFillBackground(false);
    scroll->setWidget(page);
    return scroll;
}

QWidget *formTitleRow(const QString &title, QWidget *parent, std::function<void()> onClose, QWidget **closeButton) {
    auto *row = new QWidget(parent);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto *heading = formLabel(title, row, nullptr, 20, true);
    heading->setObjectName(QStringLiteral("form-title"));
    h->addWidget(heading, 1);
    // Without a callback there is no button, and the caller's closeButton pointer is left
    // unwritten.
    if (onClose) {
        auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), std::move(onClose), false, 36, std::nullopt, row);
        close->setObjectName(QStringLiteral("form-close"));
        h->addWidget(close, 0, Qt::AlignTop);
        if (closeButton) *closeButton = close;
    }
    return row;
}

void Field::setError(const QString &text) const {
    error->setText(text);
    // An empty text hides the label, which also gives its space back to the layout.
    error->setVisible(!text.isEmpty());
}

Field addField(QVBoxLayout *layout, const QString &caption, const QString &name, QWidget *parent, bool obscured) {
    Field f;
    f.box = new QWidget(parent);
    auto *v = new QVBoxLayout(f.box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    v->addWidget(formLabel(caption, f.box));
    f.edit = new QLineEdit(f.box);
    f.edit->setObjectName(name);
    f.edit->setAccessibleName(caption);
    f.edit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    if (obscured) f.edit->setEchoMode(QLineEdit::Password);
    v->addWidget(f.edit);
    f.error = formLabel(QString(), f.box, "error");
    f.error->setObjectName(name + QStringLiteral("-error"));
    // Hidden explicitly, so showing the box does not reveal it; setError() does that once there is
    // a message.
    f.error->hide();
    v->addWidget(f.error);
    layout->addWidget(f.box);
    return f;
}

} // namespace pevra
