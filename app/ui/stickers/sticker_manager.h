#pragma once
// The dialog "Эмодзи и стикеры": the account's emoji style and animation, the user's packs and
// the server's catalogue with search, adding and removing packs, a pack's own view, and the form
// that creates a pack. Both are layers inside the main window.

#include "ui/kit/layers.h"

#include <QJsonObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QComboBox;
class QCheckBox;
class QLabel;
class QLineEdit;
class QStackedLayout;
class QVBoxLayout;

namespace pevra {

class CreatePackForm;
class PevraController;
class TextTab;

// How a pack's source is opened; the system's URL opener unless a test sets another.
void setStickerSourceOpener(std::function<bool(const QUrl &)> opener);

class StickerManager : public ModalLayer {
    Q_OBJECT
public:
    StickerManager(QWidget *anchor, PevraController *controller);

    [[nodiscard]] int tab() const { return tab_; }
    void setTab(int tab);
    [[nodiscard]] bool busy() const { return busy_; }
    void setBusy(bool busy);
    [[nodiscard]] QLineEdit *search() const { return search_; }
    [[nodiscard]] CreatePackForm *createForm() const { return form_; }

private:
    void rebuild();
    QWidget *packCard(const QJsonObject &pack, QWidget *parent);

    QPointer<PevraController> controller_;
    int tab_ = 0;
    bool busy_ = false;
    QWidget *close_ = nullptr;
    QList<TextTab *> tabs_;
    QStackedLayout *body_ = nullptr;
    QWidget *listPage_ = nullptr;
    QComboBox *style_ = nullptr;
    QCheckBox *animation_ = nullptr;
    QLineEdit *search_ = nullptr;
    QLabel *summary_ = nullptr;
    QWidget *progress_ = nullptr;
    QLabel *error_ = nullptr;
    QVBoxLayout *cards_ = nullptr;
    CreatePackForm *form_ = nullptr;
};

// Starts a pack fetch and opens the manager over the window of anchor.
StickerManager *showStickerManager(QWidget *anchor, PevraController *controller);

class PackView : public ModalLayer {
    Q_OBJECT
public:
    PackView(QWidget *anchor, PevraController *controller, QString packId);
    // What the "Источник набора" button does.
    void openSource();

private:
    void rebuild();

    QPointer<PevraController> controller_;
    QString packId_;
    QWidget *content_ = nullptr;
};

PackView *showPack(QWidget *anchor, PevraController *controller, const QString &packId);

} // namespace pevra
