/*
 * Two side panels run here as coroutines, one listing devices and ending sessions, the other
 * showing privacy rules and changing them. Each loads its data before building anything, fills a
 * scrolling column with rows, and then stays suspended until its panel is destroyed. A click
 * starts a separate coroutine that sends its own request and updates the rows already on screen,
 * without loading the list again. The window, controller or panel can vanish while a request or
 * dialog is pending, so they are held in QPointers and tested again before use. The privacy rules
 * are one shared object that clicks write and the subtitles are read from.
 */
#include "ui/account/devices_privacy.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/completion.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/account/form_kit.h"
#include "ui/kit/design.h"
#include "ui/panels/panel_kit.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace pevra {

namespace {

// The one mode that needs a second step: showPrivacy compares the chosen key with this to decide
// whether to ask for contacts.
const QString kSelected = QStringLiteral("selected");

// The body of a side panel: a scrolling column whose layout takes the rows.
struct PanelColumn {
    QScrollArea *scroll;
    QVBoxLayout *column;
};

PanelColumn panelColumn() {
    QScrollArea *scroll = formScroll(nullptr);
    QWidget *page = scroll->widget();
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(18, 12, 18, 16);
    column->setSpacing(2);
    // The stretch stays the last item and keeps the rows packed at the top. Callers therefore
    // insert at count() - 1: the count is 1 in an empty column, so the first row goes to index 0
    // and the second to index 1.
    column->addStretch(1);
    return {scroll, column};
}

// Completes once the panel is gone.
QCoro::Task<void> panelClosed(PanelFrame *frame) {
    // Shared between the signal handler and this coroutine, so neither depends on the other's
    // lifetime. The frame must still exist on entry, because the wait ends only through a
    // destroyed signal emitted after the connection is made.
    auto closed = std::make_shared<Completion>();
    QObject::connect(frame, &QObject::destroyed, [closed] { closed->finish(); });
    co_await finished(closed);
}

// The button carries no text of its own; a layout inside it holds icon, labels and the optional
// trailing widget. The labels are named after the row, so "privacy-bio" yields
// "privacy-bio-subtitle", the name by which showPrivacy finds the text to refresh. Changing the
// suffix breaks that lookup.
QPushButton *row(QWidget *parent, const QString &name, const QString &icon, const QString &title, const QString &subtitle,
                 QWidget *trailing) {
    const PevraColors c = PevraColors::of(parent);
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setProperty("flat", true);
    b->setMinimumHeight(56);
    auto *h = new QHBoxLayout(b);
    h->setContentsMargins(8, 6, 8, 6);
    h->setSpacing(14);
    h->addWidget(new GIcon(icon, 22, c.accent(), 1.8, b));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *t = formLabel(title, b, nullptr, 15);
    t->setObjectName(name + QStringLiteral("-title"));
    // Mouse events pass through both labels to the button, so a click on the text counts as a
    // click on the row.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(t);
    auto *s = formLabel(subtitle, b, "muted", 12);
    s->setObjectName(name + QStringLiteral("-subtitle"));
    s->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(s);
    h->addLayout(texts, 1);
    if (trailing) {
        // Callers create the trailing widget without a parent; from here the row owns it and
        // deletes it along with itself. A null pointer simply leaves the right end empty.
        trailing->setParent(b);
        h->addWidget(trailing);
    }
    return b;
}

// A small centred chooser: one flat row per option; the answer is the key, or none when dismissed.
QCoro::Task<std::optional<QString>> choose(QWidget *context, QString title, QList<QPair<QString, QString>> options) {
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 340, true);
    layer->setObjectName(QStringLiteral("privacy-modes"));
    // Kept outside the layer because it is read after the layer has closed. It stays empty unless
    // an option is clicked, which is how a dismissal is told from a choice.
    auto answer = std::make_shared<std::optional<QString>>();
    auto *v = layer->panelLayout();
    v->setContentsMargins(18, 16, 18, 12);
    v->addWidget(formTitleRow(title, layer->panel(), {}));
    for (const auto &[key, label] : options) {
        auto *b = formTextButton(label, QStringLiteral("mode-") + key, layer->panel());
        b->setStyleSheet(QStringLiteral("text-align: left; padding: 10px 6px;"));
        QObject::connect(b, &QPushButton::clicked, layer, [layer, answer, key = key] {
            *answer = key;
            // The answer is stored before closing starts, so it is in place whenever the wait
            // below resumes.
            layer->finish();
        });
        v->addWidget(b);
    }
    // Has to follow the last added widget, since settle() only shows the children that exist when
    // it runs.
    layer->settle();
    auto closed = layer->closed();
    co_await std::move(closed);
    co_return *answer;
}

// The contact chooser: the ids checked, in order (kept ones first), or none when cancelled.
QCoro::Task<std::optional<QStringList>> chooseContacts(QWidget *context, QList<Person> contacts, QStringList before) {
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 340, true);
    layer->setObjectName(QStringLiteral("privacy-people"));
    auto checked = std::make_shared<QStringList>();
    auto answer = std::make_shared<std::optional<QStringList>>();
    QWidget *panel = layer->panel();
    auto *v = layer->panelLayout();
    v->setContentsMargins(18, 16, 18, 12);
    v->addWidget(formTitleRow(QStringLiteral("Избранные"), panel, {}));
    auto *scroll = new QScrollArea(panel);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A fixed height makes a long contact list scroll inside the dialog, while the buttons below
    // stay outside the scrolled part.
    scroll->setFixedHeight(210);
    scroll->viewport()->setAutoFillBackground(false);
    auto *page = new QWidget(scroll);
    scroll->setWidget(page);
    auto *list = new QVBoxLayout(page);
    for (const Person &p : contacts) {
        auto *box = new QCheckBox(p.name(), page);
        box->setObjectName(QStringLiteral("person-") + p.id());
        const QString id = p.id();
        box->setChecked(before.contains(id));
        // Ids are seeded in contact order, not in the order of the earlier selection;
        // selectedOrder() restores that on saving. An earlier id with no matching contact gets no
        // box, never enters the list, and so drops out of the saved selection.
        if (before.contains(id)) checked->append(id);
        // Connected after setChecked(), so the initial state does not trigger the handler and add
        // the same id a second time.
        QObject::connect(box, &QCheckBox::toggled, layer, [checked, id](bool on) {
            // Removing first keeps each id single and moves a rechecked one to the end: with a, b,
            // c checked, clearing and rechecking a gives b, c, a.
            checked->removeAll(id);
            if (on) checked->append(id);
        });
        list->addWidget(box);
    }
    list->addStretch(1);
    v->addWidget(scroll);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = formTextButton(QStringLiteral("Отмена"), QStringLiteral("people-cancel"), panel);
    auto *save = formFilledButton(QStringLiteral("Сохранить"), QStringLiteral("people-save"), panel);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    v->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, layer, [layer] { layer->dismiss(); });
    // Saving with nothing checked stores an empty list, which differs from the missing answer left
    // by cancelling: the caller sends the former and drops the latter.
    QObject::connect(save, &QPushButton::clicked, layer, [layer, answer, checked, before] {
        *answer = selectedOrder(before, *checked);
        layer->finish();
    });
    layer->settle();
    auto closed = layer->closed();
    co_await std::move(closed);
    co_return *answer;
}

} // namespace

// The keys serve three purposes: they look up a rule in the loaded object, name the row's widgets,
// and go out as "field" in the change request. The list is built on first use and the reference
// stays valid afterwards.
const QList<QPair<QString, QString>> &privacyFields() {
    static const QList<QPair<QString, QString>> fields{
        {QStringLiteral("discover"), QStringLiteral("Кто может найти меня")},
        {QStringLiteral("presence"), QStringLiteral("Время посещения и онлайн")},
        {QStringLiteral("status"), QStringLiteral("Статус")},
        {QStringLiteral("bio"), QStringLiteral("О себе")},
        {QStringLiteral("phone"), QStringLiteral("Номер телефона")},
        {QStringLiteral("phone_discover"), QStringLiteral("Поиск по телефону")},
        {QStringLiteral("avatar"), QStringLiteral("Фотография")},
        {QStringLiteral("messages"), QStringLiteral("Личные сообщения")},
        {QStringLiteral("calls"), QStringLiteral("Звонки")},
        {QStringLiteral("groups"), QStringLiteral("Приглашения в группы")}};
    return fields;
}

const QList<QPair<QString, QString>> &privacyModes() {
    static const QList<QPair<QString, QString>> modes{{QStringLiteral("everyone"), QStringLiteral("Все")},
                                                      {QStringLiteral("contacts"), QStringLiteral("Мои контакты")},
                                                      {QStringLiteral("nobody"), QStringLiteral("Никто")},
                                                      {kSelected, QStringLiteral("Избранные")}};
    return modes;
}

// Used both when the rows are built and when they are refreshed, so the two always word a mode
// alike.
QString privacyModeLabel(const QJsonObject &rules, const QString &field) {
    const QString mode = text(object(rules.value(field)).value(QStringLiteral("mode")));
    for (const auto &[key, label] : privacyModes())
        if (key == mode) return label;
    return QStringLiteral("Избранные");
}

QStringList selectedOrder(const QStringList &before, const QStringList &checkedInOrder) {
    QStringList out;
    // The first pass keeps the earlier order, the second appends what is new, and both skip ids
    // already taken, so duplicates collapse. With before = c, a, x and checked = a, c, b, the
    // first pass gives c, a (x is no longer checked) and the second adds b: c, a, b.
    for (const QString &id : before)
        if (checkedInOrder.contains(id) && !out.contains(id)) out << id;
    for (const QString &id : checkedInOrder)
        if (!out.contains(id)) out << id;
    return out;
}

// ---- devices -----------------------------------------------------------------------------------

QCoro::Task<void> showDevices(QWidget *context, PevraController *controller) {
    // Both pointers turn null when their object is destroyed, so the raw parameters are not
    // touched again after the first suspension.
    const QPointer<QWidget> anchor(context);
    const QPointer<PevraController> owner(controller);
    if (!owner) co_return;
    QList<QJsonObject> devices;
    try {
        auto request = owner->api()->request(QStringLiteral("/api/devices"));
        const QJsonObject response = co_await std::move(request);
        devices = objects(response.value(QStringLiteral("devices")));
    } catch (const std::exception &e) {
        if (owner) owner->report(e);
        co_return;
    }
    // The request may outlast the window or the controller; in that case no panel is created.
    if (!anchor || !owner) co_return;
    const auto [scroll, column] = panelColumn();
    PanelFrame *layer = panel(anchor, QStringLiteral("Подключённые устройства"), scroll);
    layer->setObjectName(QStringLiteral("devices-panel"));
    QWidget *page = column->parentWidget();
    for (const QJsonObject &d : devices) {
        const bool current = flag(d.value(QStringLiteral("current"))) || d.value(QStringLiteral("current")).toBool();
        const QString label = text(d.value(QStringLiteral("label")));
        const QString id = text(d.value(QStringLiteral("id")));
        GButton *end = nullptr;
        // For the current device the button stays null, so its row has nothing to click for ending
        // the session and the loop moves on early.
        if (!current) end = new GButton(QStringLiteral("exit"), QStringLiteral("Завершить сеанс"), {}, false, 40);
        QPushButton *tile = row(page, QStringLiteral("device"), QStringLiteral("monitor"), label,
                                current ? QStringLiteral("Это устройство") : dateLabel(number(d.value(QStringLiteral("created_at")))), end);
        tile->setProperty("deviceId", id);
        column->insertWidget(column->count() - 1, tile);
        if (!end) continue;
        end->setObjectName(QStringLiteral("device-end"));
        // The tile can be deleted along with the panel while the dialog or the request is still
        // pending.
        const QPointer<QPushButton> guard(tile);
        QObject::connect(end, &QAbstractButton::clicked, layer, [layer, guard, owner, id, label] {
            new LayerDialog(layer, QStringLiteral("Завершить этот сеанс?"), formLabel(label, nullptr),
                            {{QStringLiteral("no"), QStringLiteral("Отмена"), false}, {QStringLiteral("yes"), QStringLiteral("Завершить"), true}},
                            [guard, owner, id](const QString &answer) {
                                if (answer != QLatin1String("yes") || !owner) return;
                                // State is passed as parameters, not captures: a coroutine keeps
                                // copies of its by-value parameters in its own frame, whereas
                                // captures would live in this temporary lambda, which is destroyed
                                // once the statement ends, with the request still in flight.
                                [](QPointer<QPushButton> guard, QPointer<PevraController> owner, QString id) -> QCoro::Task<void> {
                                    try {
                                        auto request = owner->api()->request(QStringLiteral("/api/devices/") + pathSegment(id),
                                                                             std::nullopt, QStringLiteral("DELETE"));
                                        co_await std::move(request);
                                        // The row goes only after the request has succeeded; on an
                                        // error it stays and the controller reports the failure.
                                        if (guard) guard->deleteLater();
                                    } catch (const std::exception &e) {
                                        if (owner) owner->report(e);
                                    }
                                }(guard, owner, id);
                            });
        });
    }
    auto closed = panelClosed(layer);
    co_await std::move(closed);
}

// ---- privacy -----------------------------------------------------------------------------------

QCoro::Task<void> showPrivacy(QWidget *context, PevraController *controller) {
    const QPointer<QWidget> anchor(context);
    const QPointer<PevraController> owner(controller);
    if (!owner) co_return;
    // Shared because click coroutines hold it too and may still be running after the panel has
    // closed and this function has returned.
    auto rules = std::make_shared<QJsonObject>();
    try {
        auto request = owner->api()->request(QStringLiteral("/api/privacy"));
        const QJsonObject response = co_await std::move(request);
        *rules = object(response.value(QStringLiteral("privacy")));
    } catch (const std::exception &e) {
        if (owner) owner->report(e);
        co_return;
    }
    if (!anchor || !owner) co_return;
    const auto [scroll, column] = panelColumn();
    PanelFrame *layer = panel(anchor, QStringLiteral("Приватность"), scroll);
    layer->setObjectName(QStringLiteral("privacy-panel"));
    QWidget *page = column->parentWidget();
    const QPointer<PanelFrame> guard(layer);
    for (const auto &[key, label] : privacyFields()) {
        QPushButton *tile = row(page, QStringLiteral("privacy-") + key, QStringLiteral("shield"), label, privacyModeLabel(*rules, key),
                                new GIcon(QStringLiteral("chevron-right"), 18));
        column->insertWidget(column->count() - 1, tile);
        QLabel *subtitle = tile->findChild<QLabel *>(QStringLiteral("privacy-") + key + QStringLiteral("-subtitle"));
        // Rewrites every subtitle, not just the clicked one, since a response may carry several
        // rules. The raw page pointer is used only after the guard shows that the panel still
        // exists.
        const auto refresh = [guard, rules, page] {
            if (!guard) return;
            for (const auto &[field, title] : privacyFields())
                if (auto *s = page->findChild<QLabel *>(QStringLiteral("privacy-") + field + QStringLiteral("-subtitle")))
                    s->setText(privacyModeLabel(*rules, field));
        };
        Q_UNUSED(subtitle);
        QObject::connect(tile, &QPushButton::clicked, layer, [guard, owner, rules, refresh, key = key, label = label] {
            [](QPointer<PanelFrame> guard, QPointer<PevraController> owner, std::shared_ptr<QJsonObject> rules,
               std::function<void()> refresh, QString key, QString label) -> QCoro::Task<void> {
                if (!guard) co_return;
                auto chooser = choose(guard, label, privacyModes());
                const std::optional<QString> mode = co_await std::move(chooser);
                // A dismissed chooser ends the change here with nothing sent.
                if (!mode || !guard || !owner) co_return;
                QStringList before;
                // Read at click time from the shared rules, so it includes changes saved earlier
                // in the same panel.
                for (const QJsonValue &v : object(rules->value(key)).value(QStringLiteral("selected")).toArray()) before << text(v);
                // Stays empty for the other modes, so choosing "everyone" sends an empty
                // "selected" array.
                QStringList selected;
                if (*mode == kSelected) {
                    QList<Person> contacts;
                    try {
                        auto load = owner->contacts();
                        contacts = co_await std::move(load);
                    } catch (...) {
                        co_return;
                    }
                    // The contact chooser needs only the panel as its context; the controller is
                    // tested after it, before the request.
                    if (!guard) co_return;
                    auto people = chooseContacts(guard, contacts, before);
                    const std::optional<QStringList> chosen = co_await std::move(people);
                    if (!chosen || !guard || !owner) co_return;
                    selected = *chosen;
                }
                try {
                    const QJsonValue body(QJsonObject{{QStringLiteral("field"), key},
                                                      {QStringLiteral("mode"), *mode},
                                                      {QStringLiteral("selected"), QJsonArray::fromStringList(selected)}});
                    auto request = owner->api()->request(QStringLiteral("/api/privacy"), body, QStringLiteral("PATCH"));
                    const QJsonObject response = co_await std::move(request);
                    if (!guard) co_return;
                    const QJsonObject changed = object(response.value(QStringLiteral("privacy")));
                    // Merged key by key: a response holding only "bio" replaces that rule and
                    // leaves the other fields as loaded.
                    for (auto it = changed.begin(); it != changed.end(); ++it) rules->insert(it.key(), it.value());
                    refresh();
                } catch (const std::exception &e) {
                    if (owner) owner->report(e);
                }
            }(guard, owner, rules, refresh, key, label);
        });
    }
    auto closed = panelClosed(layer);
    co_await std::move(closed);
}

} // namespace pevra
