#pragma once
// The message and media search dialog: messages found by text across all chats or in one chat,
// and, in one chat, its photos and videos, files, links and voice messages. Pages come from the
// server; typing is debounced, and only the newest load's answer changes what is shown.

#include "core/model/chat.h"
#include "core/model/message.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace pevra {

class ModalLayer;
class PevraController;

struct SearchTab {
    QString key;
    QString label;
};

// The tabs of one chat, in their order; "messages" comes first.
[[nodiscard]] const QList<SearchTab> &searchTabs();

// The centred text of an empty list for the query field's text as typed.
[[nodiscard]] QString searchEmptyText(const QString &tab, const QString &fieldText);

// Whether a result shows its media preview (else its body as text).
[[nodiscard]] bool showsMediaPreview(const QString &tab, const QString &kind);

// The request of one load: the path, "?" and the parameters, every value percent-encoded.
// before: the id of the last result shown when the next page is asked for.
[[nodiscard]] QString searchRequestPath(const QString &tab, const QString &query, const std::optional<Chat> &chat,
                                        std::optional<qint64> before);

// What the dialog takes from outside; an empty member falls back as said.
struct MessageSearchServices {
    // The media part of a result; empty: the body stands in as text.
    std::function<QWidget *(const Message &, QWidget *parent)> preview;
    // A GET of an "/api/" path; empty: the controller's server client. The dialog may go while the
    // task runs, and this function with it: the task must not live in the function's captures.
    std::function<QCoro::Task<QJsonObject>(QString path)> request;
};

class MessageSearch : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 620;
    static constexpr int kMaxHeight = 800;
    static constexpr int kDebounceMs = 300;
    static constexpr int kQueryMax = 100;
    static constexpr int kBodyLines = 5;

    // onClose closes the layer holding the dialog.
    MessageSearch(PevraController *controller, std::optional<Chat> chat, MessageSearchServices services,
                  std::function<void()> onClose, QWidget *parent = nullptr);
    ~MessageSearch() override;

    [[nodiscard]] const std::optional<Chat> &chat() const { return chat_; }
    [[nodiscard]] const QString &tab() const { return tab_; }
    [[nodiscard]] const QList<Message> &results() const { return results_; }
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] bool hasMore() const { return hasMore_; }
    [[nodiscard]] const std::optional<QString> &error() const { return error_; }
    [[nodiscard]] int generation() const { return generation_; }
    [[nodiscard]] QLineEdit *queryField() const { return field_; }
    // Result cards built so far: they are made as the list scrolls towards them.
    [[nodiscard]] int builtCards() const { return int(cards_.size()); }

    // A tap on a tab.
    void setTab(const QString &key);
    void load(bool append = false);
    // Goes to the result's message and closes the dialog; a failure stays on the error line.
    void open(const Message &message);

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<void> runLoad(int generation, QString path);
    QCoro::Task<void> runOpen(Message message);
    [[nodiscard]] bool shown() const;
    void buildTabs(QVBoxLayout *layout);
    void clearCards();
    void buildCards();
    void render();

    QPointer<PevraController> controller_;
    std::optional<Chat> chat_;
    MessageSearchServices services_;
    std::function<void()> onClose_;
    bool closed_ = false;

    QString tab_ = QStringLiteral("messages");
    QTimer debounce_;
    QList<Message> results_;
    bool loading_ = false;
    bool hasMore_ = false;
    std::optional<QString> error_;
    int generation_ = 0;

    QList<QPushButton *> tabButtons_;
    QLineEdit *field_ = nullptr;
    QWidget *progress_ = nullptr;
    QLabel *errorLine_ = nullptr;
    QStackedWidget *stack_ = nullptr;
    QScrollArea *list_ = nullptr;
    QWidget *column_ = nullptr;
    QVBoxLayout *columnLayout_ = nullptr;
    QPushButton *more_ = nullptr;
    QLabel *empty_ = nullptr;
    QList<QWidget *> cards_;
    int builtHeight_ = 0;
};

// Opens the dialog over anchor's window (chat: one chat; none: all chats) and completes once it
// has closed.
QCoro::Task<void> showMessageSearch(QWidget *anchor, PevraController *controller,
                                    std::optional<Chat> chat = std::nullopt, MessageSearchServices services = {});

} // namespace pevra
