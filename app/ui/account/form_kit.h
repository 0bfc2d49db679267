#pragma once
// Small pieces the account and secret-chat screens share: a form layer on the window's modal
// layer, titled rows, plain labels and buttons in the kit's look.

#include "core/controller/completion.h"
#include "ui/kit/layers.h"

#include <QCoro/QCoroTask>

#include <QLabel>
#include <QPushButton>

#include <functional>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace pevra {

// A centred or side layer holding a form. A click outside closes it only when allowed; Escape
// closes it unless busy (locked). Closing in any way runs onClosed once.
class FormLayer : public ModalLayer {
    Q_OBJECT
public:
    FormLayer(QWidget *anchor, Placement placement, int maxWidth, bool outsideCloses);
    ~FormLayer() override;
    void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
    // Shows the widgets added to the open panel at once (a visible parent shows new children only
    // a turn later), so that they can take the focus and be measured; call after filling it.
    void settle();
    // Completes once the layer is gone.
    [[nodiscard]] QCoro::Task<void> closed() const { return finished(closed_); }

protected:
    void mousePressEvent(QMouseEvent *) override;

private:
    bool outsideCloses_;
    std::function<void()> onClosed_;
    std::shared_ptr<Completion> closed_ = std::make_shared<Completion>();
};

// A label that never reads rich text.
QLabel *formLabel(const QString &text, QWidget *parent, const char *role = nullptr, int pixelSize = 0,
                   bool bold = false);
QPushButton *formTextButton(const QString &text, const QString &name, QWidget *parent);
QPushButton *formFilledButton(const QString &text, const QString &name, QWidget *parent);
// The title row of a form: the heading and, when onClose is set, a round close button.
QWidget *formTitleRow(const QString &title, QWidget *parent, std::function<void()> onClose, QWidget **closeButton = nullptr);
// A vertical scroll area over the form's background; its page (widget()) takes the rows.
QScrollArea *formScroll(QWidget *parent);
// A line edit under its caption, with an error label below it (hidden while empty).
struct Field {
    QLineEdit *edit = nullptr;
    QLabel *error = nullptr;
    QWidget *box = nullptr;
    void setError(const QString &text) const;
};
Field addField(QVBoxLayout *layout, const QString &caption, const QString &name, QWidget *parent, bool obscured);

} // namespace pevra
