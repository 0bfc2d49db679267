#pragma once
// The chat-list column: header with stories, search, filter tabs, the chat rows (one painted,
// virtualised view), the connection line and, without a rail, the bottom navigation bar.

#include "core/controller/pevra_controller.h"
#include "core/model/chat.h"
#include "core/model/person.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include <QAbstractScrollArea>
#include <QStaticText>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QToolButton;
class QPushButton;
class QTimer;
class QVariantAnimation;

namespace pevra {

class EmojiPreferences;

// Screens the sidebar opens; each is optional.
struct SidebarHooks {
    std::function<void(QString initialQuery)> showPeople;
    std::function<void()> showMessageSearch;
    std::function<void(QString ownerId)> openStories;
    std::function<void()> composeStory;
};

struct NavCell {
    QString key;
    QString icon;
    QString label;
};

namespace sidebar {
inline const QList<QPair<QString, QString>> kFilters = {
    {QStringLiteral("all"), QStringLiteral("Все")},         {QStringLiteral("unread"), QStringLiteral("Непрочитанные")},
    {QStringLiteral("personal"), QStringLiteral("Личные")}, {QStringLiteral("groups"), QStringLiteral("Группы")},
    {QStringLiteral("archive"), QStringLiteral("Архив")}};
inline const QList<NavCell> kBottomBar = {
    {QStringLiteral("contacts"), QStringLiteral("contacts"), QStringLiteral("Контакты")},
    {QStringLiteral("calls"), QStringLiteral("phone"), QStringLiteral("Звонки")},
    {QStringLiteral("chats"), QStringLiteral("chat"), QStringLiteral("Чаты")},
    {QStringLiteral("wallet"), QStringLiteral("wallet"), QStringLiteral("Кошелёк")},
    {QStringLiteral("settings"), QStringLiteral("settings"), QStringLiteral("Настройки")}};

[[nodiscard]] QString connectionText(ConnectionState state);
[[nodiscard]] QList<Chat> filterChats(const QList<Chat> &chats, const QString &filter, const QString &search);
[[nodiscard]] QList<Person> storyOwners(const QList<QJsonObject> &stories);
// The settings a chat-menu choice ("pin", "archive", "mute") sends.
[[nodiscard]] QJsonObject menuSettings(const Chat &chat, const QString &choice, qint64 nowMs);
} // namespace sidebar

// Sizes of the chat rows.
struct ChatRowMetrics {
    static constexpr int kHeight = 72;
    static constexpr int kAvatar = 52;
    static constexpr int kPadding = 12;
    static constexpr int kGap = 12;
    static constexpr int kBadge = 20;
};

// The least room between two bottom-bar labels.
inline constexpr int kBarLabelGap = 6;

// The painted list: a header widget that scrolls with it, then one row per chat. Only the
// rows in view are laid out (once per width and content) and painted.
class ChatListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit ChatListView(QWidget *parent = nullptr);

    void setHeader(QWidget *header);
    // Shown below the header instead of rows (empty state or spinner); null for none.
    void setPlaceholder(QWidget *placeholder);
    void setChats(QList<Chat> chats, QString selectedId, qint64 nowMs);
    void setServices(AvatarImages *images, EmojiPreferences *prefs);
    [[nodiscard]] const QList<Chat> &chats() const { return chats_; }
    [[nodiscard]] int rowAt(QPoint viewportPos) const;
    [[nodiscard]] QRect rowRect(int row) const;
    [[nodiscard]] int headerHeight() const;
    // Rows laid out so far (their layouts are cached).
    [[nodiscard]] int laidOutRows() const { return int(layouts_.size()); }
    // The row under the pointer (drawn with the hover tint), or -1.
    [[nodiscard]] int hoveredRow() const { return hoveredRow_; }
    void relayoutChrome();

signals:
    void activated(int row);
    void menuRequested(int row);
    void pulled();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    bool viewportEvent(QEvent *) override;

private:
    struct RowLayout {
        Chat chat;
        int width = -1;
        QString name;
        QString time;
        qreal timeWidth = 0;
        QString badge;
        qreal badgeWidth = 0;
        bool light = true;
        // Drawn once per content, width and look; a frame only copies them.
        QStaticText nameText, timeText, badgeText;
        QImage preview;
        QRectF avatar, lock, nameRect, timeRect, previewRect, pinRect, badgeRect;
    };
    const RowLayout &layoutFor(int row);
    void updateRange();
    void setHoveredRow(int row);

    QPointer<QWidget> header_;
    QPointer<QWidget> placeholder_;
    QList<Chat> chats_;
    QString selectedId_;
    qint64 now_ = 0;
    QHash<QString, RowLayout> layouts_;
    QPointer<AvatarImages> images_;
    QPointer<EmojiPreferences> prefs_;
    QFont nameFont_, smallFont_, previewFont_, badgeFont_;
    static constexpr int kLongPressMs = 500;
    int pressedRow_ = -1;
    int hoveredRow_ = -1;
    QTimer *hold_ = nullptr;
    QSize chrome_; // the header's size at the last relayout
    qreal pull_ = 0;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    Sidebar(PevraController *controller, std::function<void(QString)> navigate, bool compact,
            SidebarHooks hooks = {}, EmojiPreferences *prefs = nullptr, AvatarImages *images = nullptr,
            QWidget *parent = nullptr);

    void setCompact(bool compact);
    [[nodiscard]] bool compact() const { return compact_; }
    // The clock the chat menu reads (ms since the epoch); tests inject one.
    void setClock(std::function<qint64()> now) { now_ = std::move(now); }
    [[nodiscard]] QString filter() const { return filter_; }
    void setFilter(const QString &key);
    [[nodiscard]] bool storiesOpen() const { return storiesOpen_; }
    void setStoriesOpen(bool open);
    [[nodiscard]] ChatListView *list() const { return list_; }
    [[nodiscard]] QList<Chat> shownChats() const;

    // The chat menu for one chat, as a bottom sheet inside the window.
    void openChatMenu(const Chat &chat);
    // Pull to refresh: open stories, then refresh chats and stories together.
    QCoro::Task<void> pullToRefresh();

public slots:
    void rebuild();

private:
    void buildHeader();
    void rebuildStories();
    void choose(const Chat &chat, const QString &choice);
    void fitBottomBar();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:

    QPointer<PevraController> controller_;
    std::function<void(QString)> navigate_;
    bool compact_;
    SidebarHooks hooks_;
    QPointer<EmojiPreferences> prefs_;
    QPointer<AvatarImages> images_;
    std::function<qint64()> now_;
    QString filter_ = QStringLiteral("all");
    bool storiesOpen_ = false;
    bool refreshing_ = false;
    bool storyPicturesPending_ = false; // the strip waits for a photo

    ChatListView *list_ = nullptr;
    QWidget *header_ = nullptr;
    QWidget *storyRing_ = nullptr;
    QWidget *storyStrip_ = nullptr;
    QVariantAnimation *stripAnimation_ = nullptr;
    QLineEdit *search_ = nullptr;
    QList<QPushButton *> tabs_;
    QWidget *empty_ = nullptr;
    QLabel *emptyText_ = nullptr;
    QPushButton *emptyButton_ = nullptr;
    QWidget *spinner_ = nullptr;
    QWidget *connectionDot_ = nullptr;
    QLabel *connectionText_ = nullptr;
    Glass *bottomBar_ = nullptr;
    QList<QToolButton *> barCells_;
};

} // namespace pevra
