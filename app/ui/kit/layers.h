#pragma once
// Layers inside the main window: the modal layer every sheet, dialog and panel sits on, the
// bottom sheet of choices, the small confirmation dialog, and the spinner. None of them is a
// top-level window and none runs a nested event loop: a choice arrives through a callback.

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace pevra {

// A small rotating arc.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 32, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void timerEvent(QTimerEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    int size_;
    int angle_ = 0;
    int timer_ = 0;
};

// The widget layers open over: the application's root (so its call layer stays above them),
// else the top-level window of w.
[[nodiscard]] QWidget *layerHost(QWidget *w);

// A dimmed layer over the whole host holding one panel. Escape and a click outside the panel
// dismiss it unless it is locked (an action under way). Dismissing and finishing both delete
// the layer; dismissed() is emitted only when no choice was made.
class ModalLayer : public QWidget {
    Q_OBJECT
public:
    enum class Placement { bottom, centre, right };
    // Opens over layerHost(anchor) and takes the keyboard focus.
    ModalLayer(QWidget *anchor, Placement placement, int maxWidth);

    [[nodiscard]] QWidget *panel() const { return panel_; }
    [[nodiscard]] QVBoxLayout *panelLayout() const { return layout_; }
    void setLocked(bool locked) { locked_ = locked; }
    [[nodiscard]] bool locked() const { return locked_; }
    // True once dismissed or finished: later taps are ignored.
    [[nodiscard]] bool closing() const { return closing_; }
    // Closes without a choice (emits dismissed()).
    void dismiss();
    // Closes after a choice was handled.
    void finish();
    // Lays the panel out again after its content changed size.
    void place();

signals:
    void dismissed();

protected:
    void mousePressEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *, QEvent *) override;

private:
    void close(bool emitDismissed);
    // The topmost other open layer over the same host.
    [[nodiscard]] ModalLayer *layerBelow() const;

    Placement placement_;
    int maxWidth_;
    QWidget *panel_;
    QVBoxLayout *layout_;
    bool locked_ = false;
    bool closing_ = false;
};

// A bottom sheet of rows; a tap on a row closes it with that row's key. An optional widget
// above the rows (quick reactions, say) can finish the sheet itself through choose().
class BottomSheet : public ModalLayer {
    Q_OBJECT
public:
    struct Row {
        QString key;
        QString icon;
        QString title;
    };
    BottomSheet(QWidget *anchor, const QList<Row> &rows, std::function<void(QString)> onChoice,
                QWidget *top = nullptr);
    // Closes the sheet with this choice.
    void choose(const QString &key);

private:
    std::function<void(QString)> onChoice_;
};

// A small centred dialog: a title, optional content and buttons in a row at the bottom right.
// The answer is the key of the button pressed, or empty when dismissed.
class LayerDialog : public ModalLayer {
    Q_OBJECT
public:
    struct Button {
        QString key;
        QString text;
        bool primary = false;
    };
    LayerDialog(QWidget *anchor, const QString &title, QWidget *content, const QList<Button> &buttons,
                std::function<void(QString)> onAnswer, int maxWidth = 400);

private:
    std::function<void(QString)> onAnswer_;
};

} // namespace pevra
