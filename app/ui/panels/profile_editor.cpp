/*
 * Builds the profile form and runs its two background actions, replacing the picture and saving.
 * An EditorState, shared by the button handlers and the coroutines, ties them together; it points
 * to the widgets weakly, so a dialog closed during a request leaves null pointers and not dangling
 * ones. A chosen picture is uploaded at once, but its id is merely kept in the state until a save
 * sends it with the texts. The busy flag keeps the two actions from overlapping, and end() shows a
 * failure and unlocks the form.
 */
#include "ui/panels/profile_editor.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/panels/panel_kit.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

namespace {

constexpr int kContentWidth = 380;
// Taller than this, the fields scroll.
constexpr int kMaxScrollHeight = 470;

struct EditorState {
    QPointer<FormDialog> dialog;
    QPointer<QLineEdit> name;
    QPointer<QLineEdit> status;
    QPointer<QPlainTextEdit> bio;
    QPointer<QLabel> error;
    QPointer<QScrollArea> scroll;
    QPointer<QPushButton> changePhoto;
    QPointer<Avatar> preview;
    QPointer<PevraController> controller;
    QJsonObject me;
    QString avatarId;
    bool busy = false;
    // Takes a callback and has to call it with a path, or with an empty one for a cancel, since
    // that answer leads to the unlocking.
    std::function<void(std::function<void(QString)>)> chooseFile;

    [[nodiscard]] bool mounted() const { return dialog && !dialog->closing(); }
    void setBusy(bool on) {
        busy = on;
        // The flag changes even without a dialog; the widgets below are used unchecked, so the
        // return must come first.
        if (!mounted()) return;
        changePhoto->setEnabled(!on);
        for (const char *key : {"cancel", "save"})
            dialog->button(QString::fromLatin1(key))->setEnabled(!on);
    }
    // Needs a live dialog, as the label isn't checked here. It is shown or hidden before fit(), so
    // that the measurement counts its line.
    void showError(const QString &text) {
        error->setText(text);
        error->setVisible(!text.isEmpty());
        fit();
    }
    // The fields' area as tall as what it holds now (styled and with the error line), up to the
    // maximum; the dialog grows with it.
    void fit() {
        if (!scroll || !scroll->widget()) return;
        QWidget *column = scroll->widget();
        // Wrapping text makes the height depend on the width, so the column's actual width is
        // asked about where that applies. A need of 410 sets a minimum of 410; a need of 520 sets
        // 470 and the rest scrolls.
        const int needed = column->hasHeightForWidth() ? column->heightForWidth(column->width())
                                                       : column->sizeHint().height();
        scroll->setMinimumHeight(std::min(kMaxScrollHeight, needed));
    }
    // The end of an action while the dialog is still there: its failure shown, usable again.
    void end(const std::exception_ptr &failure) {
        if (!mounted()) return;
        if (failure) showError(failureText(failure));
        setBusy(false);
    }
    void showPreview() {
        // A copy, so that me stays the profile as loaded while the preview already shows the
        // upload.
        QJsonObject copy = me;
        copy.insert(QStringLiteral("avatar_id"), avatarId);
        preview->setPerson(Person(copy));
    }
};

// Both parameters are values, because the coroutine goes on after its caller has returned. An
// empty path skips the upload and goes straight to end(), which unlocks the form after a cancel.
QCoro::Task<void> uploadPhoto(std::shared_ptr<EditorState> state, QString path) {
    std::exception_ptr failure;
    try {
        if (!path.isEmpty()) {
            checkPhotoSize(QFileInfo(path).size());
            PevraController *c = state->controller;
            if (!c) co_return;
            const QJsonObject response =
                co_await c->api()->upload(path, QStringLiteral("avatar"), pictureType(path));
            if (state->mounted()) {
                state->avatarId = text(response.value(QStringLiteral("id")));
                state->showPreview();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    state->end(failure);
}

// Locks the form before asking for a file, so that a save can't start with the old avatarId while
// a new picture is on its way.
void changePhoto(const std::shared_ptr<EditorState> &state) {
    if (state->busy) return;
    state->setBusy(true);
    state->showError(QString());
    const auto chosen = [state](QString path) { detach(uploadPhoto(state, path)); };
    if (state->chooseFile) {
        state->chooseFile(chosen);
        return;
    }
    auto *dialog = new QFileDialog(state->dialog->window(), QStringLiteral("Фотография профиля"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setDirectory(QDir::homePath());
    dialog->setNameFilter(QStringLiteral("Изображения (*.jpg *.jpeg *.png *.webp)"));
    // One answer either way: a path, or empty when cancelled.
    auto answered = std::make_shared<bool>(false);
    // Relies on fileSelected coming before finished: a chosen path sets the flag and the second
    // handler stays silent, while a cancel leaves it false and sends the empty path. Both handlers
    // share one flag through the pointer.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen, answered](const QString &path) {
        *answered = true;
        chosen(path);
    });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [chosen, answered](int) {
        if (!*answered) chosen(QString());
        *answered = true;
    });
    dialog->open();
}

QCoro::Task<void> save(std::shared_ptr<EditorState> state) {
    if (state->busy || !state->mounted()) co_return;
    state->setBusy(true);
    state->showError(QString());
    std::exception_ptr failure;
    try {
        const QJsonObject changes = profileChanges(state->name->text(), state->status->text(),
                                                   state->bio->toPlainText(), state->avatarId);
        PevraController *c = state->controller;
        if (!c) co_return;
        co_await c->saveProfile(changes);
        if (state->mounted()) {
            // After a success the form stays busy, so its buttons can't be pressed while it
            // closes. If it was closed during the request, end() below finds it gone and does
            // nothing.
            state->dialog->finish();
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    state->end(failure);
}

QLabel *fieldLabel(const QString &text, QWidget *parent) {
    QLabel *label = plainLabel(text, parent, QStringLiteral("muted"), 12);
    label->setContentsMargins(2, 6, 0, 0);
    return label;
}

} // namespace

void checkPhotoSize(qint64 bytes) {
    // The limit itself passes: 5242880 bytes are accepted, 5242881 throw.
    if (bytes > ProfileLimits::kPhotoBytes) throw ApiError(0, QStringLiteral("Фото должно быть меньше 5 МБ"));
}

// Writes all four keys, changed or not. A name of "  abc " becomes "abc", and an empty avatarId
// becomes an explicit null, which is not the same as a missing key.
QJsonObject profileChanges(const QString &name, const QString &status, const QString &bio,
                           const QString &avatarId) {
    QJsonObject changes;
    changes.insert(QStringLiteral("name"), name.trimmed());
    changes.insert(QStringLiteral("status"), status);
    changes.insert(QStringLiteral("bio"), bio);
    changes.insert(QStringLiteral("avatar_id"),
                   avatarId.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(avatarId));
    return changes;
}

QString pictureType(const QString &path) {
    // Takes what follows the last dot, so "a.b.PNG" gives "png" and then image/png. A missing or
    // different extension falls through to the generic type.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) return QStringLiteral("image/jpeg");
    if (ext == QLatin1String("png")) return QStringLiteral("image/png");
    if (ext == QLatin1String("webp")) return QStringLiteral("image/webp");
    return QStringLiteral("application/octet-stream");
}

void editProfile(QWidget *anchor, PevraController *controller, AvatarImages *images,
                 std::function<void(std::function<void(QString)>)> chooseFile) {
    if (!controller || !controller->me()) return;
    auto state = std::make_shared<EditorState>();
    state->controller = controller;
    // A snapshot: changes the controller receives while the form is open alter neither me nor the
    // fields.
    state->me = controller->me()->raw();
    const Person me = *controller->me();
    state->avatarId = me.avatar();
    state->chooseFile = std::move(chooseFile);

    auto *column = new QWidget;
    column->setFixedWidth(kContentWidth);
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    auto *preview = new Avatar(me, images, 80, false, column);
    preview->setObjectName(QStringLiteral("editor-avatar"));
    v->addWidget(preview, 0, Qt::AlignHCenter);
    auto *photo = new QPushButton(QStringLiteral("Изменить фото"), column);
    photo->setObjectName(QStringLiteral("editor-photo"));
    photo->setProperty("flat", true);
    photo->setCursor(Qt::PointingHandCursor);
    v->addWidget(photo, 0, Qt::AlignHCenter);

    v->addWidget(fieldLabel(QStringLiteral("Имя"), column));
    auto *name = new QLineEdit(text(me.raw().value(QStringLiteral("name"))), column);
    name->setObjectName(QStringLiteral("editor-name"));
    limitGraphemes(name, ProfileLimits::kName);
    v->addWidget(name);
    v->addWidget(fieldLabel(QStringLiteral("Статус"), column));
    auto *status = new QLineEdit(me.status(), column);
    status->setObjectName(QStringLiteral("editor-status"));
    limitGraphemes(status, ProfileLimits::kStatus);
    v->addWidget(status);
    v->addWidget(fieldLabel(QStringLiteral("О себе"), column));
    auto *bio = new QPlainTextEdit(me.bio(), column);
    bio->setObjectName(QStringLiteral("editor-bio"));
    const int line = bio->fontMetrics().lineSpacing();
    // With a line spacing of 18 the field is between 60 and 96 pixels high.
    bio->setMinimumHeight(2 * line + 24);
    bio->setMaximumHeight(4 * line + 24);
    limitGraphemes(bio, ProfileLimits::kBio);
    v->addWidget(bio);
    QLabel *error = plainLabel(QString(), column, QStringLiteral("error"));
    error->setObjectName(QStringLiteral("editor-error"));
    error->hide();
    v->addWidget(error);

    QScrollArea *scroll = panelScroll(column);
    // A first estimate that fit() replaces later: a height hint of 400 gives 440, while 450 gives
    // 490 and is cut to 470.
    scroll->setMinimumSize(kContentWidth + 4, std::min(kMaxScrollHeight, column->sizeHint().height() + 40));

    auto *dialog =
        new FormDialog(anchor, QStringLiteral("Редактировать профиль"), scroll, kContentWidth + 50);
    dialog->setObjectName(QStringLiteral("profile-editor"));
    state->dialog = dialog;
    state->name = name;
    state->status = status;
    state->bio = bio;
    state->error = error;
    state->scroll = scroll;
    state->changePhoto = photo;
    state->preview = preview;
    dialog->addButton(QStringLiteral("cancel"), QStringLiteral("Отмена"), false, [state] {
        if (state->dialog) state->dialog->finish();
    });
    // save() catches a failed request itself and shows it in the form, so detach() gets no error
    // handler here.
    dialog->addButton(QStringLiteral("save"), QStringLiteral("Сохранить"), true,
                      [state] { detach(save(state)); });
    QObject::connect(photo, &QPushButton::clicked, photo, [state] { changePhoto(state); });
    focusLater(name);
    // Measured again once shown: the styles make the fields taller than they are unstyled.
    QMetaObject::invokeMethod(dialog, [state] { state->fit(); }, Qt::QueuedConnection);
}

} // namespace pevra
