/*
 * Searches messages by text, or lists one chat's media by type, and shows the answers as cards
 * that are built only as the list scrolls towards them. Typing, Enter, a tab tap and the load-more
 * button all end in load, which works out the request path and starts runLoad; the answer goes
 * into results_, and render then brings the widgets in line with the state. generation_ ties an
 * answer to the load that asked for it, and shown() stops work in a dialog that is closing. cards_
 * stands for the front part of results_, so the two have to be emptied together. Opening a result
 * jumps to its message through the controller and then closes the dialog.
 */
#include "ui/search/message_search.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/pevra_controller.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/account/form_kit.h"
#include "ui/conversation/line_label.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/progress_line.h"
#include "ui/panels/panel_kit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace pevra {

namespace {

// Has to equal the initial value of tab_ in the class: the comparisons with it decide between text
// search and media listing.
const QString kMessagesTab = QStringLiteral("messages");

constexpr int kCardRadius = 14;
constexpr int kCardSpacing = 8;
constexpr int kSidePadding = 14;
constexpr int kBodyPixels = 14;

// Plain text wrapped over at most maxLines lines; the last one shown ends in an ellipsis when
// the text goes on. Painted, so nothing in it is read as markup.
class ClampedText : public QWidget {
public:
    // maxLines should be at least 1: lines() compares for equality, so with 0 the limit is never
    // reached and the whole text is laid out.
    ClampedText(QString text, int maxLines, QWidget *parent) : QWidget(parent), text_(std::move(text)), maxLines_(maxLines) {
        QFont f = font();
        f.setPixelSize(kBodyPixels);
        setFont(f);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setAccessibleName(text_);
    }
    [[nodiscard]] const QString &text() const { return text_; }

    bool hasHeightForWidth() const override { return true; }
    // Counts the same lines that paintEvent draws, so height and painting agree at a given width.
    // An empty text has no lines and takes no height.
    int heightForWidth(int width) const override { return int(lines(width).size()) * QFontMetrics(font()).lineSpacing(); }
    QSize sizeHint() const override { return {200, heightForWidth(200)}; }
    QSize minimumSizeHint() const override { return {0, QFontMetrics(font()).lineSpacing()}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setPen(PevraColors::of(this).text());
        const QFontMetrics fm(font());
        // drawText takes the baseline, not the top edge, so the first line starts one ascent down.
        int y = fm.ascent();
        for (const QString &line : lines(width())) {
            p.drawText(QPoint(0, y), line);
            y += fm.lineSpacing();
        }
    }

private:
    // The lines as shown at this width.
    [[nodiscard]] QStringList lines(int width) const {
        QStringList out;
        if (width <= 0 || text_.isEmpty()) return out;
        const QFontMetrics fm(font());
        // A line break of the text is a hard break of the layout, which takes only its own kind.
        QString shown = text_;
        // One character replaces one character, so the offsets that the layout reports stay valid
        // for shown.
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(shown, font());
        QTextOption option;
        // Breaks between words where it can and inside a word where it must, so a long link cannot
        // run past the width.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            // With a limit of 5 this holds once four lines are in out: the fifth takes everything
            // from its start to the end of the text, and the loop ends there. elidedText leaves
            // the rest as it is when it fits, so the ellipsis appears only when something was cut.
            if (out.size() + 1 == maxLines_) {
                // The last line holds the rest, cut to the width.
                QString rest = shown.mid(line.textStart()).trimmed();
                // The rest may span several lines of the text but is drawn as a single one, so its
                // breaks become spaces.
                rest.replace(QChar::LineSeparator, QLatin1Char(' '));
                out << fm.elidedText(rest, Qt::ElideRight, width);
                break;
            }
            // The text range of a laid-out line can include the separator that ended it, which
            // must not be painted.
            QString piece = shown.mid(line.textStart(), line.textLength());
            while (piece.endsWith(QChar::LineSeparator)) piece.chop(1);
            out << piece;
        }
        layout.endLayout();
        return out;
    }

    QString text_;
    int maxLines_;
};

// One result on the input fill: the author and the time, the preview, the way to the message.
class ResultCard : public QWidget {
public:
    // Takes over preview, which becomes a child of the card and is deleted with it. The message is
    // read only during construction; what the button needs later has to be inside onOpen.
    ResultCard(const Message &message, QWidget *preview, std::function<void()> onOpen, QWidget *parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("search-result"));
        setProperty("messageId", message.id());
        auto *v = new QVBoxLayout(this);
        v->setContentsMargins(14, 10, 10, 6);
        v->setSpacing(6);
        auto *top = new QHBoxLayout;
        top->setSpacing(10);
        auto *author = new LineLabel(message.author().name(), 14, true, this);
        author->setObjectName(QStringLiteral("search-author"));
        top->addWidget(author, 1);
        auto *when = new LineLabel(dateLabel(message.time()) + u' ' + clock(message.time()), 12, false, this);
        when->setObjectName(QStringLiteral("search-time"));
        when->setColor(PevraColors::of(parent).muted());
        when->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        top->addWidget(when);
        v->addLayout(top);
        preview->setParent(this);
        v->addWidget(preview);
        auto *go = new QPushButton(QStringLiteral("Перейти к сообщению"), this);
        go->setObjectName(QStringLiteral("search-open"));
        go->setProperty("flat", true);
        go->setCursor(Qt::PointingHandCursor);
        go->setIcon(QIcon(QPixmap::fromImage(
            GIcon::image(QStringLiteral("reply"), 18, PevraColors::of(parent).accent(), 1.8, devicePixelRatioF()))));
        go->setIconSize(QSize(18, 18));
        connect(go, &QPushButton::clicked, this, [onOpen = std::move(onOpen)] { onOpen(); });
        v->addWidget(go, 0, Qt::AlignRight);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
        p.fillPath(path, PevraColors::of(this).inputFill());
    }
};

// Code points, as the server counts the query.
int codePoints(const QString &text) { return int(text.toUcs4().size()); }

} // namespace

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// The order is that of the buttons, and the keys other than "messages" go to the server as the
// type parameter.
const QList<SearchTab> &searchTabs() {
    static const QList<SearchTab> tabs{{kMessagesTab, QStringLiteral("Сообщения")},
                                       {QStringLiteral("media"), QStringLiteral("Фото и видео")},
                                       {QStringLiteral("files"), QStringLiteral("Файлы")},
                                       {QStringLiteral("links"), QStringLiteral("Ссылки")},
                                       {QStringLiteral("voice"), QStringLiteral("Голосовые")}};
    return tabs;
}

// The prompt to type appears only on the messages tab with nothing at all in the field. The text
// is compared untrimmed, so a field holding only spaces gets the other wording.
QString searchEmptyText(const QString &tab, const QString &fieldText) {
    if (tab == kMessagesTab && fieldText.isEmpty()) return QStringLiteral("Введите слово или фразу");
    return QStringLiteral("Ничего не найдено");
}

// Text search shows the body for every kind. On the other tabs a kind outside this list also falls
// back to its body.
bool showsMediaPreview(const QString &tab, const QString &kind) {
    static const QStringList media{QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("album"),
                                   QStringLiteral("document"), QStringLiteral("voice")};
    return tab != kMessagesTab && media.contains(kind);
}

// Text search works with or without a chat; the media listing has the chat in its path and so
// needs one. For chat 7 on the voice tab with before 50 the result is
// /api/chats/7/media?type=voice&before=50.
QString searchRequestPath(const QString &tab, const QString &query, const std::optional<Chat> &chat,
                          std::optional<qint64> before) {
    QStringList params;
    QString path;
    if (tab == kMessagesTab) {
        path = QStringLiteral("/api/search/messages");
        params << QStringLiteral("q=") + queryValue(query);
        if (chat) params << QStringLiteral("chat=") + queryValue(chat->id());
    } else {
        path = QStringLiteral("/api/chats/") + pathSegment(chat ? chat->id() : QString()) + QStringLiteral("/media");
        params << QStringLiteral("type=") + queryValue(tab);
    }
    // Left out for a first page, which then starts from the server's own beginning.
    if (before) params << QStringLiteral("before=") + QString::number(*before);
    return path + u'?' + params.join(u'&');
}

// Nothing is requested here: the dialog opens with the prompt of an empty list and waits for
// input. The tab row exists only with a chat, so without one the user cannot leave the messages
// tab, the only one that works across chats. The constructor's arguments chat and services are
// moved from, so the body uses the members.
MessageSearch::MessageSearch(PevraController *controller, std::optional<Chat> chat, MessageSearchServices services,
                             std::function<void()> onClose, QWidget *parent)
    : QWidget(parent), controller_(controller), chat_(std::move(chat)), services_(std::move(services)),
      onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("message-search"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(kSidePadding, 0, 4, 0);
    auto *title = new LineLabel(chat_ ? chat_->peer().name() : QStringLiteral("Поиск сообщений"), 18, true, this);
    title->setObjectName(QStringLiteral("search-title"));
    header->addWidget(title, 1);
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] {
        if (onClose_) onClose_();
    }, false, 36, std::nullopt, this);
    close->setObjectName(QStringLiteral("search-close"));
    header->addWidget(close);
    v->addLayout(header);

    if (chat_) buildTabs(v);

    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("search-query"));
    field_->setPlaceholderText(QStringLiteral("Поиск по переписке"));
    field_->addAction(QIcon(QPixmap::fromImage(
                          GIcon::image(QStringLiteral("search"), 18, PevraColors::of(this).muted(), 1.8, 2.0))),
                      QLineEdit::LeadingPosition);
    limitGraphemes(field_, kQueryMax);
    auto *fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(kSidePadding, 0, kSidePadding, 0);
    fieldRow->addWidget(field_);
    v->addLayout(fieldRow);

    progress_ = new ProgressLine(this);
    progress_->setObjectName(QStringLiteral("search-progress"));
    v->addWidget(progress_);
    errorLine_ = plainLabel(QString(), this, QStringLiteral("error"));
    errorLine_->setObjectName(QStringLiteral("search-error"));
    errorLine_->setContentsMargins(kSidePadding, 0, kSidePadding, 0);
    v->addWidget(errorLine_);

    stack_ = new QStackedWidget(this);
    list_ = panelScroll(nullptr, stack_);
    list_->setObjectName(QStringLiteral("search-results"));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A taller viewport shows more of the list without any scrolling, so eventFilter watches its
    // resizes to build the missing cards.
    list_->viewport()->installEventFilter(this);
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, &MessageSearch::buildCards);
    stack_->addWidget(list_);
    empty_ = plainLabel(QString(), stack_, QStringLiteral("muted"));
    empty_->setObjectName(QStringLiteral("search-empty"));
    empty_->setAlignment(Qt::AlignCenter);
    stack_->addWidget(empty_);
    v->addWidget(stack_, 1);
    // Creates the column and the load-more button, which buildCards uses without a null check, so
    // it has to come before the first render.
    clearCards();

    debounce_.setSingleShot(true);
    // Each change of the text restarts the timer, so letters typed less than 300 ms apart lead to
    // one load after the last of them.
    debounce_.setInterval(kDebounceMs);
    connect(&debounce_, &QTimer::timeout, this, [this] { load(false); });
    connect(field_, &QLineEdit::textChanged, this, [this] {
        debounce_.start();
        // Updates the empty-list text at once, without waiting for the debounce.
        render();
    });
    // Enter loads at once; a pending debounce still runs.
    connect(field_, &QLineEdit::returnPressed, this, [this] { load(false); });
    render();
}

MessageSearch::~MessageSearch() {
    // Answers still on the way change nothing.
    ++generation_;
    debounce_.stop();
}

QSize MessageSearch::sizeHint() const {
    // The panel's margins come on top; together they make the dialog's full height.
    return {kMaxWidth, kMaxHeight - 28};
}

void MessageSearch::buildTabs(QVBoxLayout *layout) {
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("search-tabs"));
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(kSidePadding - 6, 0, kSidePadding, 0);
    h->setSpacing(2);
    for (const SearchTab &tab : searchTabs()) {
        auto *b = new QPushButton(tab.label, row);
        b->setObjectName(QStringLiteral("search-tab"));
        b->setProperty("tab", tab.key);
        b->setProperty("flat", true);
        b->setCursor(Qt::PointingHandCursor);
        // Room for the bold face, so the row does not shift as the current tab changes.
        QFont bold = b->font();
        bold.setBold(true);
        b->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(tab.label) + 20);
        connect(b, &QPushButton::clicked, this, [this, key = tab.key] { setTab(key); });
        tabButtons_ << b;
        h->addWidget(b);
    }
    h->addStretch(1);
    auto *scroll = new QScrollArea(this);
    stylePanelScroll(scroll);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(row);
    // Taken after the buttons are in the row, since their size gives the height. Without a fixed
    // height the scroll area would compete with the results for vertical space.
    scroll->setFixedHeight(row->sizeHint().height() + 4);
    layout->addWidget(scroll);
}

// The nearest modal layer among the ancestors decides: once it is closing, the dialog counts as
// gone even though the widget still exists. Without such a layer the dialog counts as shown until
// a result has been opened.
bool MessageSearch::shown() const {
    if (closed_) return false;
    for (const QWidget *w = this; w; w = w->parentWidget()) {
        if (const auto *layer = qobject_cast<const ModalLayer *>(w)) return !layer->closing();
    }
    return true;
}

// Stops a pending debounce, since the load below already covers the text typed so far. The text
// stays in the field, so coming back to the messages tab searches for it again, and tapping the
// current tab reloads it.
void MessageSearch::setTab(const QString &key) {
    if (!shown()) return;
    debounce_.stop();
    tab_ = key;
    load(false);
}

// With append the next page is added below the results shown; otherwise the list starts afresh.
void MessageSearch::load(bool append) {
    if (!shown()) return;
    // Raised before the query is checked, so clearing the field also discards an answer still on
    // its way.
    const int generation = ++generation_;
    const QString query = field_->text().trimmed();
    // The field is limited in graphemes, and one grapheme can hold several code points, such as a
    // letter with combining marks. 100 graphemes can therefore exceed 100 code points, and the
    // length is checked again here. Media tabs ignore the query.
    if (tab_ == kMessagesTab && (query.isEmpty() || codePoints(query) > kQueryMax)) {
        results_.clear();
        hasMore_ = false;
        loading_ = false;
        error_ = query.isEmpty() ? std::nullopt
                                 : std::optional<QString>(QStringLiteral("Запрос должен быть до 100 символов"));
        clearCards();
        render();
        return;
    }
    // While this is set, render keeps the list page up even with no results, so "nothing found"
    // does not flash before the answer.
    loading_ = true;
    error_.reset();
    if (!append) {
        results_.clear();
        clearCards();
    }
    std::optional<qint64> before;
    // If the last result shown has id 120, the next page is asked for with before=120. An empty
    // list has no such id and asks for the first page.
    if (append && !results_.isEmpty()) before = results_.last().id();
    // Fixed before the task starts, so a later change of tab or text cannot alter the request of
    // this generation.
    const QString path = searchRequestPath(tab_, query, chat_, before);
    render();
    detach(runLoad(generation, path));
}

// Arguments are taken by value because the coroutine outlives the call that starts it. After a
// co_await the widget may be deleted, so members are off limits until self has been checked.
QCoro::Task<void> MessageSearch::runLoad(int generation, QString path) {
    const QPointer<MessageSearch> self(this);
    std::exception_ptr failure;
    QJsonObject answer;
    try {
        if (services_.request) {
            auto request = services_.request(path);
            answer = co_await std::move(request);
        } else {
            if (!controller_) throw ApiError(0, QStringLiteral("Не удалось выполнить действие. Повторите попытку."));
            auto request = controller_->api()->request(path);
            answer = co_await std::move(request);
        }
    } catch (...) {
        // Only stored here, so that a failure passes the same check as an answer: an outdated load
        // shows no error either.
        failure = std::current_exception();
    }
    // self comes first because the other two conditions read members. The generation differs when
    // a newer load has started, and that load now owns loading_ and the results.
    if (!self || !shown() || generation != generation_) co_return;
    // A failure leaves results_ and hasMore_ alone, so after a failed next page the earlier ones
    // stay and the button can ask again.
    if (failure) {
        error_ = failureMessage(failure);
    } else {
        // A new search emptied the results when it started, and only this load has changed them.
        for (const QJsonObject &o : objects(answer.value(QStringLiteral("messages")))) results_ << Message(o);
        hasMore_ = flag(answer.value(QStringLiteral("hasMore")));
    }
    loading_ = false;
    render();
}

void MessageSearch::open(const Message &message) {
    if (!shown()) return;
    detach(runOpen(message));
}

// message is a copy, since a new search may empty results_ while this runs. controller is held in
// a local guard because it is needed after a suspension, when this widget and its members may be
// gone.
QCoro::Task<void> MessageSearch::runOpen(Message message) {
    const QPointer<MessageSearch> self(this);
    const QPointer<PevraController> controller = controller_;
    std::exception_ptr failure;
    try {
        if (!controller) co_return;
        std::optional<Chat> chat = chatById(controller, message.chatId());
        if (!chat) {
            // An unknown chat may only be missing from the loaded list, so the list is refreshed
            // once before the chat is reported as unavailable.
            co_await controller->refreshChats();
            if (!controller) co_return;
            chat = chatById(controller, message.chatId());
        }
        if (!chat) throw ApiError(404, QStringLiteral("Переписка больше недоступна"));
        co_await controller->jumpToMessage(*chat, message.id());
    } catch (...) {
        failure = std::current_exception();
    }
    // Also ends a second open that finishes after the first has closed the dialog, so onClose_ is
    // not called twice.
    if (!self || !shown()) co_return;
    if (failure) {
        error_ = failureMessage(failure);
        render();
        co_return;
    }
    // Set before onClose_ runs: from here shown() is false, which turns away further taps and
    // loads, and the new generation discards an answer still due. Nothing of this object is used
    // after the callback.
    closed_ = true;
    ++generation_;
    debounce_.stop();
    if (onClose_) onClose_();
}

// Replaces the whole column instead of removing cards one by one. column_, columnLayout_ and more_
// point to new objects afterwards, so none of them may be kept across a call. results_ is not
// touched; a caller starting a new list empties it as well.
void MessageSearch::clearCards() {
    cards_.clear();
    builtHeight_ = 0;
    column_ = new QWidget;
    column_->setObjectName(QStringLiteral("search-column"));
    columnLayout_ = new QVBoxLayout(column_);
    columnLayout_->setContentsMargins(kSidePadding, 4, kSidePadding, 10);
    columnLayout_->setSpacing(kCardSpacing);
    more_ = new QPushButton(QStringLiteral("Загрузить ещё"), column_);
    more_->setObjectName(QStringLiteral("search-more"));
    more_->setProperty("flat", true);
    more_->setCursor(Qt::PointingHandCursor);
    connect(more_, &QPushButton::clicked, this, [this] { load(true); });
    columnLayout_->addWidget(more_, 0, Qt::AlignHCenter);
    // Takes up the spare height at the bottom, so a few cards stay at the top instead of spreading
    // out.
    columnLayout_->addStretch(1);
    replaceContent(list_, column_);
    list_->setWidgetResizable(true);
}

// Makes the cards of the results that the list is about to show: one screen beyond the
// visible part.
void MessageSearch::buildCards() {
    // The width left for a card between the side margins: a viewport of 620 gives 620 - 28 = 592.
    // At least 1, since the viewport can be narrower than the margins before it is laid out.
    const int width = std::max(1, list_->viewport()->width() - 2 * kSidePadding);
    // Scrolled to 500 with a viewport 600 high, cards are built down to 500 + 2 * 600 = 1700. The
    // floor of 200 gives a list that has no real height yet at least 400 to fill.
    const int wanted = list_->verticalScrollBar()->value() + 2 * std::max(list_->viewport()->height(), 200);
    // The number of cards built is also the index of the next result, so calling this again
    // continues where it stopped and does nothing when enough is there.
    while (cards_.size() < results_.size() && builtHeight_ < wanted) {
        const Message &message = results_.at(cards_.size());
        QWidget *preview = nullptr;
        // The preview function may return null, and the text below then stands in. The widget is
        // made without a parent because ResultCard adopts it.
        if (showsMediaPreview(tab_, message.kind()) && services_.preview) preview = services_.preview(message, nullptr);
        if (!preview) {
            // Without its own preview a medium's card says what it is.
            const bool media = showsMediaPreview(tab_, message.kind());
            const QString body = media && message.body().isEmpty() ? messagePreview(message.kind(), QString())
                                                                   : message.body();
            preview = new ClampedText(body, kBodyLines, nullptr);
            preview->setObjectName(QStringLiteral("search-body"));
        }
        // The click handler holds its own copy of the message and a guarded pointer, so it depends
        // neither on results_ staying unchanged nor on the dialog still being there.
        const QPointer<MessageSearch> self(this);
        auto *card = new ResultCard(message, preview, [self, message] {
            if (self) self->open(message);
        }, column_);
        // The button and the stretch come after the cards, so the index equal to the number of
        // cards is the place just above the button.
        columnLayout_->insertWidget(int(cards_.size()), card);
        card->show();
        cards_ << card;
        // Adds the card's height at the current width plus the gap: a card 90 high counts as 98. A
        // card holding wrapped text depends on the width, hence heightForWidth where it is
        // supported.
        builtHeight_ += (card->hasHeightForWidth() ? card->heightForWidth(width) : card->sizeHint().height()) +
                        kCardSpacing;
    }
    const bool all = cards_.size() == results_.size();
    // Shown only under the last result, once every loaded one has its card; until then scrolling
    // brings up more cards without a request.
    more_->setVisible(hasMore_ && all && !results_.isEmpty());
    // A focused button that goes disabled hands the focus on to the next card, and the list
    // scrolls up to it; the list itself keeps the focus so the reader stays where they were.
    if (loading_ && more_->hasFocus()) list_->setFocus(Qt::OtherFocusReason);
    // A second tap during a load would ask for the same page again and discard the answer on its
    // way.
    more_->setEnabled(!loading_);
}

// Derives all visible state from the members, so whatever changes them calls this afterwards. It
// can run at any time, because it starts no load itself.
void MessageSearch::render() {
    for (QPushButton *b : std::as_const(tabButtons_)) {
        QFont f = b->font();
        f.setBold(b->property("tab").toString() == tab_);
        b->setFont(f);
    }
    // Hiding keeps the text, which only the messages tab uses.
    field_->setVisible(tab_ == kMessagesTab);
    progress_->setVisible(loading_);
    errorLine_->setText(error_.value_or(QString()));
    errorLine_->setVisible(error_.has_value());
    const bool list = !results_.isEmpty() || loading_;
    if (!list) empty_->setText(searchEmptyText(tab_, field_->text()));
    // The cast gives both branches a common type, as a scroll area and a label do not convert to
    // each other.
    stack_->setCurrentWidget(list ? static_cast<QWidget *>(list_) : empty_);
    buildCards();
}

bool MessageSearch::eventFilter(QObject *watched, QEvent *event) {
    if (watched == list_->viewport() && event->type() == QEvent::Resize) buildCards();
    // The event is passed on, so the viewport still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// Without an anchor it completes at once and opens nothing. The close callback guards the layer
// with a QPointer, because it is kept inside the dialog and could be called when the layer is
// gone. The search widget is added before settle() so that the layer is arranged with its content
// in place.
QCoro::Task<void> showMessageSearch(QWidget *anchor, PevraController *controller, std::optional<Chat> chat,
                                    MessageSearchServices services) {
    if (!anchor) co_return;
    auto *layer = new FormLayer(anchor, ModalLayer::Placement::centre, MessageSearch::kMaxWidth, true);
    layer->setObjectName(QStringLiteral("message-search-layer"));
    const QPointer<FormLayer> guard(layer);
    auto *search = new MessageSearch(controller, std::move(chat), std::move(services), [guard] {
        if (guard) guard->finish();
    }, layer->panel());
    layer->panelLayout()->addWidget(search);
    layer->settle();
    focusLater(search->queryField());
    // Suspends the caller's task until the layer has closed; no widget is touched after that.
    co_await layer->closed();
}

} // namespace pevra
