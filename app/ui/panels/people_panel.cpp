/*
 * Lists people to start a chat with and turns chosen contacts into a group. Typing restarts a
 * timer whose end calls load; load redraws the people already held and starts runLoad, whose
 * answer replaces them and is drawn again. showList rebuilds the whole column from people_,
 * loading_, busy_ and the search text, so these are set before it is called. The waiting is done
 * in detached coroutines that can outlive the widgets, so they hold them through QPointer and
 * check again on resuming. The group dialog keeps its state apart, in a GroupForm.
 */
#include "ui/panels/people_panel.h"

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/progress_line.h"
#include "ui/panels/panel_kit.h"

#include <QPushButton>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

namespace {

// One person: avatar with the presence dot, the name and "@login" or the presence text.
class PersonTile : public TapTile {
public:
    PersonTile(const Person &person, AvatarImages *images, std::function<void()> onTap, QWidget *parent)
        : TapTile(std::move(onTap), parent) {
        setObjectName(QStringLiteral("person-tile"));
        setProperty("personId", person.id());
        setMinimumHeight(58);
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(14, 6, 14, 6);
        h->setSpacing(12);
        h->addWidget(new Avatar(person, images, 42, true, this));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        QLabel *name = plainLabel(person.name(), this, {}, 0, true);
        // Neither line wraps, so a long name does not make its row taller than the others.
        name->setWordWrap(false);
        texts->addWidget(name);
        const QString sub =
            person.username().isEmpty() ? lastActivity(person) : QStringLiteral("@") + person.username();
        QLabel *line = plainLabel(sub, this, QStringLiteral("muted"), 12);
        line->setObjectName(QStringLiteral("person-subtitle"));
        line->setWordWrap(false);
        texts->addWidget(line);
        h->addLayout(texts, 1);
    }
};

// The state of one group dialog, shared by its button and check box handlers and a running
// submitGroup. It owns no widget: the QPointers let a task that resumes late see that the dialog
// is gone.
struct GroupForm {
    QPointer<FormDialog> dialog;
    QPointer<QLineEdit> title;
    QPointer<QLabel> error;
    QList<QPointer<QCheckBox>> boxes;
    QStringList members; // in the order of choosing
    QPointer<PevraController> controller;
    bool busy = false;

    // Locks the check boxes and both buttons while the request runs, so the members stay as chosen
    // and a second click sends nothing. The title field stays open, as its text has been read by
    // then.
    void setBusy(bool on) {
        busy = on;
        if (!dialog) return;
        for (const auto &box : boxes)
            if (box) box->setEnabled(!on);
        // These keys must match the ones showGroupDialog gives to addButton, since the button
        // found is used directly.
        for (const char *key : {"cancel", "create"})
            dialog->button(QString::fromLatin1(key))->setEnabled(!on);
    }
    void showError(const QString &text) {
        error->setText(text);
        error->setVisible(!text.isEmpty());
    }
};

// Creates the group, reloads the chats, selects the new one and closes the dialog; after a failure
// the dialog stays open with the error and is unlocked for another try. The form is taken by value
// so that it lives until the task ends, even if the dialog and its handlers go first.
QCoro::Task<void> submitGroup(std::shared_ptr<GroupForm> form) {
    if (form->busy || !form->dialog) co_return;
    // "  Team " is sent as "Team"; a title of blanks alone becomes empty and stops here, before
    // the form is locked.
    const QString title = form->title->text().trimmed();
    if (title.isEmpty()) {
        form->showError(QStringLiteral("Введите название"));
        co_return;
    }
    form->setBusy(true);
    std::exception_ptr failure;
    try {
        QJsonObject body;
        body.insert(QStringLiteral("title"), title);
        body.insert(QStringLiteral("members"), QJsonArray::fromStringList(form->members));
        PevraController *c = form->controller;
        if (!c) co_return;
        const QJsonObject response = co_await c->api()->request(QStringLiteral("/api/groups"),
                                                                QJsonValue(body), QStringLiteral("POST"));
        // The controller can go away during any wait, so it is read from the form again each time
        // instead of through c.
        if (!form->controller) co_return;
        // chatById looks in the controller's own list, so the list must be reloaded before the new
        // id can be found there.
        co_await form->controller->refreshChats();
        if (!form->controller) co_return;
        const std::optional<Chat> created =
            chatById(form->controller, text(response.value(QStringLiteral("id"))));
        // A new chat that is not in the reloaded list is no error: nothing is selected and the
        // dialog closes all the same.
        if (created) {
            co_await form->controller->select(*created);
        }
        if (form->dialog) {
            form->dialog->finish();
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Escape can dismiss the dialog during the request; the error then has nowhere to appear and
    // is dropped.
    if (!form->dialog) co_return;
    if (failure) form->showError(failureText(failure));
    form->setBusy(false);
}

void showGroupDialog(QWidget *anchor, PevraController *controller, const QList<Person> &contacts) {
    auto form = std::make_shared<GroupForm>();
    form->controller = controller;
    auto *content = new QWidget;
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    v->addWidget(plainLabel(QStringLiteral("Название группы"), content, QStringLiteral("muted")));
    auto *title = new QLineEdit(content);
    title->setObjectName(QStringLiteral("group-title"));
    limitGraphemes(title, PeoplePanel::kGroupTitleMax);
    v->addWidget(title);
    QLabel *counter = plainLabel(QStringLiteral("0/%1").arg(PeoplePanel::kGroupTitleMax), content,
                                 QStringLiteral("muted"), 12);
    counter->setObjectName(QStringLiteral("group-title-counter"));
    counter->setAlignment(Qt::AlignRight);
    // Counts in the same units as the limit: an emoji built from several code points adds one,
    // where the string's length would add more.
    QObject::connect(title, &QLineEdit::textChanged, counter, [counter](const QString &text) {
        counter->setText(QStringLiteral("%1/%2").arg(graphemeCount(text)).arg(PeoplePanel::kGroupTitleMax));
    });
    v->addWidget(counter);
    QLabel *error = plainLabel(QString(), content, QStringLiteral("error"));
    error->setObjectName(QStringLiteral("group-error"));
    error->hide();
    v->addWidget(error);
    QScrollArea *scroll = panelScroll(nullptr, content);
    auto *list = new QWidget;
    auto *lv = new QVBoxLayout(list);
    lv->setContentsMargins(0, 4, 0, 4);
    lv->setSpacing(2);
    for (const Person &person : contacts) {
        auto *box = new QCheckBox(person.name(), list);
        box->setObjectName(QStringLiteral("group-member"));
        box->setProperty("personId", person.id());
        box->setMinimumHeight(34);
        // Removing before adding keeps an id in the list once and moves a re-ticked person to the
        // end: ticking A, B, then A off and on again gives B, A.
        QObject::connect(box, &QCheckBox::toggled, box, [form, id = person.id()](bool on) {
            form->members.removeAll(id);
            if (on) form->members << id;
        });
        form->boxes << box;
        lv->addWidget(box);
    }
    lv->addStretch(1);
    scroll->setWidget(list);
    // Each contact asks for 36 pixels, the box's 34 and the spacing of 2, on top of 40. Three
    // contacts need 148; six would need 256 and get 240, so a longer list scrolls.
    scroll->setMinimumHeight(std::min(240, 40 + 36 * int(contacts.size())));
    v->addWidget(scroll, 1);
    form->title = title;
    form->error = error;
    auto *dialog = new FormDialog(anchor, QStringLiteral("Новая группа"), content);
    dialog->setObjectName(QStringLiteral("group-dialog"));
    form->dialog = dialog;
    dialog->addButton(QStringLiteral("cancel"), QStringLiteral("Отмена"), false, [form] {
        if (form->dialog) form->dialog->finish();
    });
    dialog->addButton(QStringLiteral("create"), QStringLiteral("Создать"), true,
                      [form] { detach(submitGroup(form)); });
    focusLater(title);
}

} // namespace

// The name and user name are matched as one string: "Anna Bell" with "abell" becomes "anna bell
// abell", which "bell a" finds. An empty query matches everyone. The search mode skips this filter
// because the server has already chosen the people.
QList<Person> visiblePeople(const QList<Person> &people, const QString &query, bool contactsOnly) {
    if (!contactsOnly) return people;
    const QString needle = query.toLower();
    QList<Person> out;
    for (const Person &p : people) {
        if ((p.name() + u' ' + p.username()).toLower().contains(needle)) out << p;
    }
    return out;
}

PeoplePanel::PeoplePanel(PanelContext context, bool contactsOnly, const QString &initialQuery,
                         QWidget *parent)
    : QWidget(parent), context_(std::move(context)), contactsOnly_(contactsOnly) {
    setObjectName(QStringLiteral("people-panel"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 10, 0, 0);
    v->setSpacing(6);
    search_ = new QLineEdit(initialQuery, this);
    search_->setObjectName(QStringLiteral("people-search"));
    search_->setPlaceholderText(QStringLiteral("Имя, @логин или телефон"));
    search_->addAction(QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("search"), 18,
                                                             PevraColors::of(this).muted(), 1.8, 2.0))),
                       QLineEdit::LeadingPosition);
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(14, 0, 14, 0);
    searchRow->addWidget(search_);
    v->addLayout(searchRow);
    auto *group = new SettingsRow(QStringLiteral("contacts"), QStringLiteral("Создать группу"),
                                  QStringLiteral("purple"), {}, [this] { createGroup(); });
    group->setParent(this);
    group->setObjectName(QStringLiteral("create-group"));
    v->addWidget(group);
    progress_ = new ProgressLine(this);
    progress_->setObjectName(QStringLiteral("people-progress"));
    v->addWidget(progress_);
    error_ = plainLabel(QString(), this, QStringLiteral("error"));
    error_->setObjectName(QStringLiteral("people-error"));
    error_->setContentsMargins(14, 0, 14, 0);
    error_->hide();
    v->addWidget(error_);
    list_ = panelScroll(nullptr, this);
    list_->setObjectName(QStringLiteral("people-list"));
    v->addWidget(list_, 1);

    debounce_.setSingleShot(true);
    debounce_.setInterval(kDebounceMs);
    connect(&debounce_, &QTimer::timeout, this, &PeoplePanel::load);
    // Connected after the field got its initial text, so that text is loaded once, by the call
    // below. Starting a running timer begins its interval again: "ann" typed quickly causes one
    // load, 350 ms after the last letter.
    connect(search_, &QLineEdit::textChanged, this, [this] { debounce_.start(); });
    // Comes last because load already uses the error label, the progress line and the list.
    load();
}

// QPointers to the panel are cleared only later, in the base class destructor; the raised
// generation turns late answers away before that.
PeoplePanel::~PeoplePanel() {
    // A load still in flight changes nothing.
    ++generation_;
    debounce_.stop();
}

void PeoplePanel::load() {
    // Each load gets its own number and makes the earlier ones stale. If load 2 for "an" answers
    // after load 3 for "ann" has begun, 2 no longer equals generation_ and its answer is dropped.
    const int generation = ++generation_;
    loading_ = true;
    error_->hide();
    // Shows the progress line over the people already held, so the contact list is filtered by the
    // new text before the answer arrives.
    showList();
    detach(runLoad(generation, search_->text().trimmed()));
}

// Fetches the people for one load and publishes them if it is still the newest. The query is a
// copy because the field may change during the wait.
QCoro::Task<void> PeoplePanel::runLoad(int generation, QString query) {
    const QPointer<PeoplePanel> self(this);
    const QPointer<PevraController> controller = context_.controller;
    // An empty query in search mode also loads the contacts, so the new-message panel starts with
    // them and not with a blank list.
    const bool search = !query.isEmpty() && !contactsOnly_;
    QList<Person> result;
    std::exception_ptr failure;
    try {
        if (!controller) co_return;
        if (search)
            result = co_await controller->searchPeople(query);
        else
            result = co_await controller->contacts();
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the newest load may change the panel.
    if (!self || self->generation_ != generation) co_return;
    // A failure leaves people_ alone, so the last good answer stays visible under the error.
    if (failure) {
        error_->setText(failureText(failure));
        error_->show();
    } else {
        people_ = result;
    }
    loading_ = false;
    showList();
}

void PeoplePanel::showList() {
    progress_->setVisible(loading_);
    const QList<Person> shown = visiblePeople(people_, search_->text(), contactsOnly_);
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("people-column"));
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 10);
    v->setSpacing(0);
    // While loading, an empty result gives a blank column; the "nothing found" text waits until
    // the answer is in.
    if (!shown.isEmpty() || loading_) {
        for (const Person &person : shown) {
            // The tap handler keeps its own copy of the person, as the list it comes from ends
            // with this call.
            auto *tile = new PersonTile(
                person, context_.images, [this, person] { openChat(person); }, column);
            // New tiles take the current busy_, so a load that ends while a chat is being opened
            // does not make them clickable again.
            tile->setEnabled(!busy_);
            v->addWidget(tile);
        }
        v->addStretch(1);
    } else {
        QLabel *empty = plainLabel(search_->text().isEmpty() ? QStringLiteral("Контактов пока нет")
                                                             : QStringLiteral("Ничего не найдено"),
                                   column, QStringLiteral("muted"));
        empty->setObjectName(QStringLiteral("people-empty"));
        empty->setAlignment(Qt::AlignCenter);
        v->addWidget(empty, 1);
    }
    replaceContent(list_, column);
}

void PeoplePanel::openChat(const Person &person) {
    if (busy_) return;
    detach(runOpenChat(person));
}

// The person is taken by value: the showList below replaces the tile whose handler holds the
// original.
QCoro::Task<void> PeoplePanel::runOpenChat(Person person) {
    const QPointer<PeoplePanel> self(this);
    const QPointer<PevraController> controller = context_.controller;
    // Set before showList, which reads it to disable the tiles.
    busy_ = true;
    showList();
    std::exception_ptr failure;
    try {
        if (controller) {
            co_await controller->startChat(person);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    busy_ = false;
    if (!failure) {
        // Success closes the whole panel, so the list is redrawn with enabled tiles only after a
        // failure.
        if (frame_) frame_->closePanel();
        co_return;
    }
    error_->setText(failureText(failure));
    error_->show();
    showList();
}

void PeoplePanel::createGroup() {
    const QPointer<PeoplePanel> self(this);
    const QPointer<PevraController> controller = context_.controller;
    // This lambda captures nothing on purpose: the closure dies when createGroup returns, while
    // the coroutine may still be waiting. Parameters are copied into the coroutine and stay valid.
    const auto run = [](QPointer<PeoplePanel> panel, QPointer<PevraController> c) -> QCoro::Task<void> {
        if (!c) co_return;
        const QList<Person> contacts = co_await c->contacts();
        if (!panel || !c) co_return;
        showGroupDialog(panel, c, contacts);
    };
    // The task catches nothing itself, so a failed contact load arrives here and is reported by
    // the controller, if it still exists.
    detach(run(self, controller), [controller](std::exception_ptr e) {
        if (controller) controller->report(e);
    });
}

PanelFrame *showPeople(QWidget *anchor, const PanelContext &context, bool contactsOnly,
                       const QString &initialQuery) {
    // Building the body already starts the first load. The frame can exist only after the body, so
    // it is handed over afterwards, for runOpenChat to close.
    auto *body = new PeoplePanel(context, contactsOnly, initialQuery);
    PanelFrame *frame =
        panel(anchor, contactsOnly ? QStringLiteral("Контакты") : QStringLiteral("Новое сообщение"), body);
    body->setFrame(frame);
    focusLater(body->findChild<QLineEdit *>(QStringLiteral("people-search")));
    return frame;
}

} // namespace pevra
