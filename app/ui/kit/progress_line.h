#pragma once
// The thin running bar of a list while a load is under way.

#include <QWidget>

namespace pevra {

class ProgressLine : public QWidget {
    Q_OBJECT
public:
    explicit ProgressLine(QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    void timerEvent(QTimerEvent *) override;
    void paintEvent(QPaintEvent *) override;

private:
    int timer_ = 0;
    int phase_ = 0;
};

} // namespace pevra
