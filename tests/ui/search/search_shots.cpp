// Screenshots of the search dialog for a look by eye (not a test): across all chats with results,
// one chat on each tab, and the empty states, light and dark. pevra_search_shots <dir>

#include "../shots_support.h"
#include "../ui_harness.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"
#include "ui/search/message_search.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace pevra;
using namespace pevra::test;

namespace {

// Builds one message object in the shape the fake server's replies carry. The sender id is copied
// from the author object, so the two cannot disagree. A call that leaves out meta still gets an
// empty object there, never a missing key.
QJsonObject message(qint64 id, const char *chatId, const QJsonObject &author, const QString &kind, const QString &body,
                    qint64 at, QJsonObject meta = {}) {
    return {{"id", id},     {"chat_id", chatId}, {"sender_id", author.value("id")}, {"kind", kind},
            {"body", body}, {"created_at", double(at)}, {"author", author},      {"meta", meta}};
}

// A stand-in for the media preview: a tinted box naming the medium.
QWidget *fakePreview(const Message &m, QWidget *parent) {
    // The label is created with the parent it is given, so Qt deletes it together with the card
    // and nothing here keeps the pointer.
    auto *l = new QLabel(parent);
    const QJsonObject meta = m.raw().value("meta").toObject();
    const QString name = meta.value("name").toString();
    // The name is optional: a document named "смета.xlsx" reads "document · смета.xlsx", while an
    // image without a name reads just "image".
    l->setText(m.kind() + (name.isEmpty() ? QString() : QStringLiteral(" · ") + name));
    // Plain text is forced because QLabel otherwise guesses the format, and a name containing tags
    // would be rendered as markup.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    // Voice and document boxes are at least 44 pixels high and other kinds at least 120, so
    // picture-like media take visibly more room in a card.
    l->setMinimumHeight(m.kind() == QLatin1String("voice") || m.kind() == QLatin1String("document") ? 44 : 120);
    l->setStyleSheet(QStringLiteral("background: rgba(124, 82, 202, 60); border-radius: 10px;"));
    return l;
}

// Waits 350 ms before grabbing, so pending layout, loading and repaint work can reach the picture.
// The file suffix selects the image format, so names passed here need to end in .png or another
// suffix Qt knows.
void shoot(QWidget &root, const QString &file) {
    spin(std::chrono::milliseconds(350));
    root.grab().save(file);
}

// Opens the dialog over root and returns the widget once it exists. Passing no chat searches
// across all chats. With preview false the hook stays unset, which lets a picture show the
// dialog's own text for media. The pointer belongs to the widget tree under root and must not be
// used after closeSearch.
MessageSearch *openSearch(QWidget &root, PevraController *controller, std::optional<Chat> chat, bool preview = true) {
    MessageSearchServices services;
    if (preview) services.preview = fakePreview;
    // The task is detached rather than awaited, because the pictures have to be taken while the
    // dialog is still open.
    detach(showMessageSearch(&root, controller, std::move(chat), services));
    MessageSearch *s = nullptr;
    // The lookup is repeated on each poll, and the assignment inside the condition leaves the
    // found widget in s when the wait ends.
    waitUntil([&] { return (s = root.findChild<MessageSearch *>()) != nullptr; });
    return s;
}

// Finishes the open layers and returns only when none is left under root. The next openSearch
// takes the first MessageSearch it finds there, so a dialog still waiting to be deleted could be
// returned instead of the new one.
void closeSearch(QWidget &root) {
    for (ModalLayer *layer : root.findChildren<ModalLayer *>()) layer->finish();
    waitUntil([&] {
        // Qt does not deliver deferred deletes through ordinary event processing outside a running
        // event loop, and this program never calls exec, so they are flushed explicitly on each
        // poll.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return root.findChildren<ModalLayer *>().isEmpty();
    });
}

} // namespace

// Runs the same sequence of pictures once per theme. A fresh fake server and signed-in controller
// are set up first, then the dialog is opened, driven through its public methods and closed three
// times: across all chats, in one chat with previews, and in one chat without them. Every file
// name ends in the theme, so the second pass does not overwrite the first.
int main(int argc, char **argv) {
    // Qt picks its platform plugin while QApplication is being constructed, so this must come
    // first. The offscreen plugin lets the program run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = prepareShots(argc, argv);
    // Message times are offsets from the moment of the run, so their ages stay the same from run
    // to run: the second result below, for instance, is always 26 hours old.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 day = 24LL * 3600 * 1000;
    const QJsonObject boris = person("2", "Борис Петров", 1);
    const QJsonObject vera = person("3", "Вера Кузнецова", 2);
    const QJsonObject anna = person("1", "Анна Смирнова", 3);

    // Ids and times both fall from first to last, so the list is newest first. The entries differ
    // on purpose: a short text, one too long for its card, and one with literal tags and an emoji.
    const QJsonArray found{
        message(31, "10", boris, "text", "Давай обсудим макеты завтра утром, до созвона с командой", now - 3'600'000),
        message(28, "11", vera, "text",
                "Я посмотрела макеты. Длинный текст результата должен переноситься по словам и обрываться "
                "многоточием на пятой строке, чтобы карточка не становилась слишком высокой. Здесь ещё немного "
                "слов, чтобы точно получилось больше пяти строк текста в узкой карточке результата поиска. И ещё "
                "одна фраза про макеты, и ещё одна, и ещё одна, чтобы текст точно не поместился.",
                now - day - 7'200'000),
        message(17, "10", anna, "text", "Макеты в общей папке <b>не</b> трогай 🙂", now - 5 * day),
    };
    // The keys are the values the dialog sends as the type parameter, because the media route
    // below looks its answer up by that string. A type without an entry gets an empty list.
    QHash<QString, QJsonArray> tabs;
    tabs["media"] = QJsonArray{message(40, "10", boris, "image", "Закат над морем", now - 2 * day),
                               message(39, "10", anna, "video", QString(), now - 3 * day)};
    tabs["files"] = QJsonArray{
        message(38, "10", boris, "document", QString(), now - 4 * day, {{"name", "отчёт-2026.pdf"}, {"size", 482133}}),
        message(35, "10", anna, "document", "Смета", now - 6 * day, {{"name", "смета.xlsx"}, {"size", 20480}})};
    tabs["links"] = QJsonArray{message(37, "10", boris, "text", "Смотри https://example.org/design — новые макеты", now - day),
                               message(20, "10", anna, "text", "https://example.org/docs/api", now - 9 * day)};
    tabs["voice"] = QJsonArray{message(36, "10", boris, "voice", QString(), now - 2 * day, {{"duration", 14}})};

    for (bool light : {true, false}) {
        const QString look = QString::fromLatin1(light ? "light" : "dark");
        // The harness is declared before root, so root and its widgets are destroyed first at the
        // end of the pass, while the controller they were given still exists.
        UiHarness h;
        h.chats = QJsonArray{chat("10", boris), chat("11", vera)};
        // Replies with the same three messages whatever the query or chat, so this route serves
        // both the search across all chats and the messages tab of one chat. The array is captured
        // by value, which gives the handler its own copy.
        h.server->route("GET", "/api/search/messages", [found](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"messages", found}, {"hasMore", true}});
        });
        h.server->route("GET", "/api/chats/10/media", [tabs](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            // Cuts the type out of the raw target: "/api/chats/10/media?type=files&before=7" first
            // becomes "files&before=7" and then "files".
            const QString type = QString::fromUtf8(req.target).section(QStringLiteral("type="), 1).section(u'&', 0, 0);
            ex->respondJson(200, {{"messages", tabs.value(type)}, {"hasMore", false}});
        });
        h.signIn();
        waitUntil([&] { return h.controller->chats().size() == 2; });

        QWidget root;
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(light));
        root.resize(1100, 860);
        root.show();

        // Across all chats: the empty start, then results.
        MessageSearch *s = openSearch(root, h.controller.get(), std::nullopt);
        shoot(root, out.filePath(QStringLiteral("all-empty-%1.png").arg(look)));
        s->queryField()->setText(QStringLiteral("макеты"));
        // Both conditions matter: loading() alone could already be false before the search for the
        // new text has begun, and the picture would then show the empty state.
        waitUntil([&] { return !s->results().isEmpty() && !s->loading(); });
        shoot(root, out.filePath(QStringLiteral("all-results-%1.png").arg(look)));
        // A small window: the dialog keeps a margin and the list scrolls.
        root.resize(480, 560);
        shoot(root, out.filePath(QStringLiteral("all-results-small-%1.png").arg(look)));
        // The full size is restored here because root is reused for all later pictures of this
        // theme.
        root.resize(1100, 860);
        closeSearch(root);

        // One chat, each tab.
        const Chat one(h.chats.at(0).toObject());
        s = openSearch(root, h.controller.get(), one);
        s->queryField()->setText(QStringLiteral("макеты"));
        waitUntil([&] { return !s->results().isEmpty() && !s->loading(); });
        shoot(root, out.filePath(QStringLiteral("chat-messages-%1.png").arg(look)));
        for (const char *tab : {"media", "files", "links", "voice"}) {
            s->setTab(QString::fromLatin1(tab));
            waitUntil([&] { return !s->loading(); });
            shoot(root, out.filePath(QStringLiteral("chat-%1-%2.png").arg(QString::fromLatin1(tab), look)));
        }
        closeSearch(root);
        // Without a preview hook a medium's card says what it is.
        s = openSearch(root, h.controller.get(), one, false);
        // The files tab is chosen because its messages carry names and sizes, which gives the text
        // cards something to show.
        s->setTab(QStringLiteral("files"));
        waitUntil([&] { return !s->loading(); });
        shoot(root, out.filePath(QStringLiteral("chat-files-text-%1.png").arg(look)));
        // Nothing found on a tab, and a blank query.
        h.server->route("GET", "/api/chats/10/media", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            // This handler ignores the type, so whichever tab is loaded through it comes back
            // empty.
            ex->respondJson(200, {{"messages", QJsonArray{}}, {"hasMore", false}});
        });
        // Voice is a tab this dialog has not opened yet, whereas files has already shown its
        // results.
        s->setTab(QStringLiteral("voice"));
        // Only loading() is checked, since a wait for results would never end when the reply is
        // empty.
        waitUntil([&] { return !s->loading(); });
        shoot(root, out.filePath(QStringLiteral("chat-nothing-%1.png").arg(look)));
        s->setTab(QStringLiteral("messages"));
        s->queryField()->setText(QStringLiteral("   "));
        // Blanks are not expected to bring any results to wait for, so the pause is a fixed time.
        spin(std::chrono::milliseconds(400));
        shoot(root, out.filePath(QStringLiteral("chat-blank-%1.png").arg(look)));
        // A query the server would refuse: the error line.
        QString thumbs;
        // One thumb with its skin tone is two code points, or four UTF-16 units, so a hundred of
        // them make 200 code points and 400 units: few visible signs but a long query.
        for (int i = 0; i < 100; ++i) thumbs += QStringLiteral("👍🏽");
        s->queryField()->setText(thumbs);
        spin(std::chrono::milliseconds(400));
        shoot(root, out.filePath(QStringLiteral("chat-error-%1.png").arg(look)));
        closeSearch(root);
    }
    return 0;
}
