#pragma once
// The people panel: the contact list, or the search of all users for a new conversation, and
// the creation of a group from the contacts.

#include "ui/panels/panel_kit.h"
#include "ui/panels/panels.h"

#include <QTimer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace pevra {

// The persons shown for the search text as typed: in the contact list those whose name, a blank
// and the user name contain it in any case; in the search every person of the answer.
[[nodiscard]] QList<Person> visiblePeople(const QList<Person> &people, const QString &query,
                                          bool contactsOnly);

class PeoplePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 350;
    static constexpr int kGroupTitleMax = 80;

    PeoplePanel(PanelContext context, bool contactsOnly, const QString &initialQuery,
                QWidget *parent = nullptr);
    ~PeoplePanel() override;
    void setFrame(PanelFrame *frame) { frame_ = frame; }
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] const QList<Person> &people() const { return people_; }
    [[nodiscard]] int generation() const { return generation_; }
    // Runs a load now (the debounce timer's end).
    void load();
    void openChat(const Person &person);
    void createGroup();

private:
    QCoro::Task<void> runLoad(int generation, QString query);
    QCoro::Task<void> runOpenChat(Person person);
    void showList();

    PanelContext context_;
    bool contactsOnly_;
    QPointer<PanelFrame> frame_;
    QLineEdit *search_;
    QWidget *progress_;
    QLabel *error_;
    QScrollArea *list_;
    QList<Person> people_;
    bool loading_ = true;
    bool busy_ = false;
    int generation_ = 0;
    QTimer debounce_;
};

PanelFrame *showPeople(QWidget *anchor, const PanelContext &context, bool contactsOnly = false,
                       const QString &initialQuery = {});

} // namespace pevra
