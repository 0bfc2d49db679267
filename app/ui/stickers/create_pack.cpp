/*
 * Collects image files for a sticker or emoji pack, uploads them one after another and posts the
 * pack that refers to them. The free functions check and normalise input without touching the
 * form. CreatePackForm keeps its state in a few members, and rebuild() carries that state over to
 * the widgets after each change. publish() sets busy_, which blocks changes to the file list until
 * the attempt ends. Finished uploads are remembered by path, so a new attempt after a failure
 * sends only what is still missing.
 */
#include "ui/stickers/create_pack.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/emoji/web_emoji_catalog.h"
#include "core/stickers/pevra_stickers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/stickers/sticker_widgets.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QImageReader>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace pevra {

using L = CreatePackLimits;

namespace {
constexpr int kColumns = 4;
constexpr int kCell = 110;

// A chosen file's thumbnail, decoded at cell size.
class FileThumb : public QWidget {
public:
    // Decodes once, on construction, into a box of twice the cell size, which keeps the picture
    // sharp on dense screens without holding the full image. A 1000x500 file is read as 220x110.
    FileThumb(const QString &path, QWidget *parent) : QWidget(parent) {
        setFixedSize(kCell, kCell);
        QImageReader reader(path);
        // The size comes from the image header. If the format does not reveal it, no scaled size
        // is set and the image is read at its own size; an unreadable file leaves image_ null.
        const QSize size = reader.size();
        if (size.isValid())
            reader.setScaledSize(size.scaled(QSize(kCell * 2, kCell * 2), Qt::KeepAspectRatio));
        image_ = reader.read();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const PevraColors c = PevraColors::of(this);
        p.setPen(Qt::NoPen);
        p.setBrush(c.inputFill());
        p.drawRoundedRect(QRectF(rect()), 12, 12);
        // A file that could not be decoded still gets a cell with a placeholder icon, so it can be
        // seen and removed.
        if (image_.isNull()) {
            GIcon::paint(p, QRectF(kCell / 2.0 - 14, kCell / 2.0 - 14, 28, 28), QStringLiteral("image"), c.muted(), 1.8);
            return;
        }
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Fits the picture into the cell less a margin of 6 on each side and centres it. A 220x110
        // image is drawn as 98x49 at x = 6, y = 30.5.
        const QSizeF shown = QSizeF(image_.size()).scaled(QSizeF(kCell - 12, kCell - 12), Qt::KeepAspectRatio);
        p.drawImage(QRectF((kCell - shown.width()) / 2, (kCell - shown.height()) / 2, shown.width(), shown.height()),
                    image_);
    }

private:
    QImage image_;
};
} // namespace

// Works on a copy and throws on the first violation, so the caller's list changes either
// completely or not at all. sizeOf is passed in, which keeps file access out of this function; it
// may throw too.
QStringList addPackFiles(const QStringList &current, const QStringList &chosen,
                         const std::function<qint64(const QString &)> &sizeOf) {
    QStringList out = current;
    for (const QString &entry : chosen) {
        // Accepts plain paths as well as file URLs and reduces both to a local path, so the same
        // file given in either form is recognised as a duplicate. Entries that are not local are
        // skipped without an error.
        const QUrl url = QUrl::fromUserInput(entry, QString(), QUrl::AssumeLocalFile);
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        // Compares with the growing result, so repeats within the new selection are dropped as
        // well. A duplicate is skipped before its size is asked for.
        if (out.contains(path))
            continue;
        // A file of exactly the limit still passes.
        if (sizeOf(path) > L::kMaxFileBytes)
            throw ApiError(0, QStringLiteral("Каждый стикер должен быть до 5 МБ"));
        out.append(path);
    }
    // Counted after duplicates are dropped: with a limit of 40, a list of 39 plus two files, one
    // of them already present, gives 40 and passes.
    if (out.size() > L::kMaxFiles)
        throw ApiError(0, QStringLiteral("В наборе может быть до 40 стикеров"));
    return out;
}

// Counts and cuts by grapheme cluster, not by QChar. An emoji built from several code points
// counts as one and is never split in the middle.
QString limitPackTitle(const QString &title) {
    const QStringList clusters = WebEmojiCatalog::graphemes(title);
    if (clusters.size() <= L::kMaxTitle)
        return title;
    return clusters.mid(0, L::kMaxTitle).join(QString());
}

// Judges by the last suffix alone, ignoring case: "cat.PNG" gives image/png. The contents are not
// inspected, and other or missing suffixes fall back to the generic type.
QString packFileType(const QString &path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (ext == QLatin1String("webp"))
        return QStringLiteral("image/webp");
    if (ext == QLatin1String("gif"))
        return QStringLiteral("image/gif");
    return QStringLiteral("application/octet-stream");
}

CreatePackForm::CreatePackForm(PevraController *controller, std::function<void()> onDone,
                               std::function<void(bool)> onBusy, QWidget *parent)
    : QWidget(parent), controller_(controller), onDone_(std::move(onDone)), onBusy_(std::move(onBusy)) {
    // Either callback may be empty, so each is tested before it is called. The widgets are created
    // in display order, and rebuild() comes last because it touches nearly all of them.
    setObjectName(QStringLiteral("create-pack"));
    const PevraColors c = PevraColors::of(parent ? parent : this);
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(18, 18, 18, 18);
    v->setSpacing(12);
    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(QStringLiteral("Создать набор"), 20, true, c.text(), this));
    header->addStretch(1);
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] {
        if (onDone_)
            onDone_();
    });
    close->setParent(this);
    close->setObjectName(QStringLiteral("create-close"));
    header->addWidget(close);
    closeButton_ = close;
    v->addLayout(header);

    auto *titleRow = new QVBoxLayout;
    titleRow->setSpacing(4);
    titleRow->addWidget(plainLabel(QStringLiteral("Название набора"), 12, false, c.muted(), this));
    title_ = new QLineEdit(this);
    title_->setObjectName(QStringLiteral("create-title"));
    title_->setPlaceholderText(QStringLiteral("Название набора"));
    titleRow->addWidget(title_);
    counter_ = plainLabel(QStringLiteral("0/50"), 12, false, c.muted(), this);
    counter_->setAlignment(Qt::AlignRight);
    titleRow->addWidget(counter_);
    v->addLayout(titleRow);
    connect(title_, &QLineEdit::textChanged, this, [this](const QString &text) {
        const QString limited = limitPackTitle(text);
        if (limited != text) {
            // Replacing the text would emit textChanged again and re-enter this handler, so the
            // signal is blocked for the replacement.
            const QSignalBlocker block(title_);
            title_->setText(limited);
        }
        // Counts the text now in the field, since the text argument may still be the overlong one.
        // With a limit of 50, pasting 53 characters shows 50/50.
        counter_->setText(QStringLiteral("%1/%2").arg(WebEmojiCatalog::graphemes(title_->text()).size()).arg(L::kMaxTitle));
    });

    kind_ = new QComboBox(this);
    kind_->setObjectName(QStringLiteral("create-kind"));
    // The second argument is the item data, which kind() returns and publish() sends. The visible
    // labels can change without affecting the request.
    kind_->addItem(QStringLiteral("Стикеры"), QStringLiteral("sticker"));
    kind_->addItem(QStringLiteral("Свои эмодзи"), QStringLiteral("emoji"));
    v->addWidget(kind_);

    choose_ = new QPushButton(QStringLiteral("Выбрать PNG, WebP или GIF"), this);
    choose_->setObjectName(QStringLiteral("create-choose"));
    choose_->setIcon(QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("image"), 18, c.accent(), 1.8, 2.0))));
    choose_->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 12px; padding: 9px 14px;"
                                          " color: %2; background: transparent; font-weight: 600; }"
                                          "QPushButton:disabled { color: %3; }")
                               .arg(c.line().name(QColor::HexArgb), c.accent().name(), c.muted().name()));
    choose_->setCursor(Qt::PointingHandCursor);
    connect(choose_, &QPushButton::clicked, this, &CreatePackForm::pick);
    v->addWidget(choose_);

    grid_ = new QWidget(this);
    grid_->setObjectName(QStringLiteral("create-files"));
    gridLayout_ = new QGridLayout(grid_);
    gridLayout_->setContentsMargins(0, 0, 0, 0);
    gridLayout_->setSpacing(8);
    v->addWidget(grid_);

    errorLabel_ = plainLabel(QString(), 13, false, QColor(0xD9475A), this);
    errorLabel_->setObjectName(QStringLiteral("create-error"));
    errorLabel_->setWordWrap(true);
    v->addWidget(errorLabel_);
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("create-progress"));
    // progress_ is a fraction from 0 to 1, while the bar takes integers. A range of 1000 gives
    // steps fine enough for smooth movement: 0.25 becomes 250.
    progressBar_->setRange(0, 1000);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(6);
    v->addWidget(progressBar_);
    publish_ = filledButton(QStringLiteral("Создать набор"), this);
    publish_->setObjectName(QStringLiteral("create-publish"));
    connect(publish_, &QPushButton::clicked, this, &CreatePackForm::publish);
    v->addWidget(publish_);
    v->addStretch(1);
    rebuild();
}

QString CreatePackForm::kind() const { return kind_->currentData().toString(); }

void CreatePackForm::setKind(const QString &kind) {
    // An unknown kind leaves the current selection as it is.
    const int index = kind_->findData(kind);
    if (index >= 0)
        kind_->setCurrentIndex(index);
}

// An empty optional hides the error line; a value shows it. The change becomes visible through
// rebuild().
void CreatePackForm::setError(std::optional<QString> error) {
    error_ = std::move(error);
    rebuild();
}

void CreatePackForm::pick() {
    auto *dialog = new QFileDialog(this, QStringLiteral("Выбрать PNG, WebP или GIF"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setDirectory(QDir::homePath());
    dialog->setNameFilter(QStringLiteral("Изображения (*.png *.webp *.gif)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once and the selection arrives later through the signal. The dialog
    // deletes itself on closing.
    QPointer<CreatePackForm> self(this);
    connect(dialog, &QFileDialog::filesSelected, this, [self](const QStringList &files) {
        if (self)
            self->addFiles(files);
    });
    dialog->open();
}

void CreatePackForm::addFiles(const QStringList &chosen) {
    // The file list must stay fixed while publish() walks it by index, so changes are refused
    // during that time. The disabled buttons do the same for the user, but this also covers direct
    // calls.
    if (busy_)
        return;
    try {
        // The assignment happens only if addPackFiles returns. A missing file, an oversized one or
        // too many files throw, and files_ keeps its former contents while the error is shown.
        files_ = addPackFiles(files_, chosen, [](const QString &path) {
            const QFileInfo info(path);
            if (!info.exists())
                throw ApiError(0, QStringLiteral("Не удалось прочитать файл"));
            return info.size();
        });
        rebuild();
    } catch (...) {
        setError(failureText(std::current_exception()));
    }
}

void CreatePackForm::removeFile(const QString &path) {
    if (busy_)
        return;
    // Only the list entry goes. A finished upload stays in uploads_, so adding the same path again
    // does not send it a second time.
    files_.removeAll(path);
    rebuild();
}

void CreatePackForm::publish() {
    if (busy_)
        return;
    // Checks the trimmed title, the same form that is sent later, so a title of spaces alone is
    // refused.
    if (title_->text().trimmed().isEmpty() || files_.isEmpty()) {
        setError(QStringLiteral("Введите название и выберите изображения"));
        return;
    }
    PevraController *controller = controller_;
    if (!controller || !controller->api())
        return;
    // The account at the start is recorded, so the task can notice if somebody else is signed in
    // by the time an upload has finished.
    const std::optional<QString> account = controller->me() ? std::optional<QString>(controller->me()->id()) : std::nullopt;
    // Set before the task starts, because the task reads files_ by index and relies on addFiles
    // and removeFile refusing changes from here on.
    busy_ = true;
    error_.reset();
    progress_ = 0;
    rebuild();
    if (onBusy_)
        onBusy_(true);

    // Arguments, not captures: the task outlives this call.
    auto run = [](QPointer<CreatePackForm> self, QPointer<PevraController> controller,
                  std::optional<QString> account) -> QCoro::Task<void> {
        const auto currentAccount = [controller]() -> std::optional<QString> {
            if (!controller || !controller->me())
                return std::nullopt;
            return controller->me()->id();
        };
        std::exception_ptr failure;
        try {
            const qsizetype n = self->files_.size();
            for (qsizetype i = 0; i < n; ++i) {
                // The form or the controller can vanish during the previous round's upload, so
                // both are tested before they are used again.
                if (!self || !controller)
                    co_return;
                const QString path = self->files_.value(i);
                // Present when an earlier attempt already sent this file. It is then skipped, and
                // only the account check below runs for it.
                if (!self->uploads_.contains(path)) {
                    // Combines the finished files with the fraction f of the current one: halfway
                    // through the second of four gives (1 + 0.5) / 4 = 0.375. The callback tests
                    // self because it can be called after the form is gone.
                    const auto progress = [self, i, n](double f) {
                        if (self) {
                            self->progress_ = (double(i) + f) / double(n);
                            self->rebuild();
                        }
                    };
                    const QJsonObject response = co_await controller->api()->upload(
                        path, QStringLiteral("sticker"), packFileType(path), progress);
                    if (!self)
                        co_return;
                    // Stored right after each upload and not at the end, so a failure at the third
                    // file keeps the first two for the next attempt.
                    self->uploads_.insert(path, response);
                }
                // Runs after each file, so the uploads of one account do not end up in a pack
                // created under another. Being signed out counts as a change too, as no account
                // differs from the recorded one.
                if (currentAccount() != account)
                    throw ApiError(401, QStringLiteral("Аккаунт изменился"));
            }
            if (!self || !controller)
                co_return;
            QJsonArray items;
            // Goes through files_ and not uploads_, so the pack keeps the order in which the files
            // were chosen and leaves out uploads whose files were removed.
            for (const QString &path : std::as_const(self->files_)) {
                QJsonObject item;
                item.insert(QStringLiteral("mediaId"), self->uploads_.value(path).value(QStringLiteral("id")));
                item.insert(QStringLiteral("title"), QFileInfo(path).fileName());
                items.append(item);
            }
            QJsonObject body;
            body.insert(QStringLiteral("title"), self->title_->text().trimmed());
            body.insert(QStringLiteral("kind"), self->kind());
            body.insert(QStringLiteral("items"), items);
            const QJsonValue payload(body);
            co_await controller->api()->request(QStringLiteral("/api/stickers"), payload, QStringLiteral("POST"));
            // Runs after the pack was accepted, so the refreshed sticker data can include it. An
            // exception here takes the same error path as a failed upload.
            if (PevraStickers *stickers = stickersOf(controller))
                co_await stickers->refresh();
            // Called while busy_ is still set. The callback may destroy the form, which is why
            // self is tested again below before any member is touched.
            if (self && self->onDone_)
                self->onDone_();
        } catch (...) {
            // The exception is only stored here, so success and failure share the clean-up below,
            // which releases the form and tells onBusy_.
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure)
            self->error_ = failureText(failure);
        self->busy_ = false;
        self->rebuild();
        if (self->onBusy_)
            self->onBusy_(false);
    };
    detach(run(QPointer<CreatePackForm>(this), QPointer<PevraController>(controller), account));
}

// Derives the widgets from busy_, error_, progress_ and files_, so it can be called after any
// change. It runs on each upload progress report as well and has to stay cheap when the files are
// unchanged.
void CreatePackForm::rebuild() {
    closeButton_->setEnabled(!busy_);
    title_->setEnabled(!busy_);
    kind_->setEnabled(!busy_);
    choose_->setEnabled(!busy_);
    publish_->setEnabled(!busy_);
    publish_->setText(busy_ ? QStringLiteral("Создаём…") : QStringLiteral("Создать набор"));
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    progressBar_->setVisible(busy_);
    progressBar_->setValue(int(progress_ * 1000));

    // The chosen files, rebuilt only when the list changed.
    QStringList shown;
    for (int i = 0; i < gridLayout_->count(); ++i)
        shown.append(gridLayout_->itemAt(i)->widget()->property("path").toString());
    // The paths kept on the cells are compared with files_, order included. If they match, the
    // cells stay and no image is decoded again.
    if (shown != files_) {
        // takeAt only detaches the item from the layout; the widget and the layout item both have
        // to be deleted here. Deleting the cell also removes its thumbnail and button.
        while (QLayoutItem *item = gridLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (int i = 0; i < files_.size(); ++i) {
            auto *cell = new QWidget(grid_);
            cell->setProperty("path", files_[i]);
            cell->setFixedSize(kCell, kCell);
            new FileThumb(files_[i], cell);
            // The path is captured by value, so the button keeps pointing at its file whatever
            // happens to positions in the list.
            auto *remove = new GButton(QStringLiteral("close"), QStringLiteral("Убрать"),
                                       [this, path = files_[i]] { removeFile(path); }, false, 28);
            remove->setParent(cell);
            remove->setObjectName(QStringLiteral("create-remove"));
            remove->move(kCell - 30, 2);
            // Fills row by row: with four columns, index 5 lands in row 1, column 1.
            gridLayout_->addWidget(cell, i / kColumns, i % kColumns);
        }
    }
    // Done on every call, not only for new cells, because busy_ can change while the files stay
    // the same.
    for (auto *remove : grid_->findChildren<GButton *>())
        remove->setEnabled(!busy_);
}

} // namespace pevra
