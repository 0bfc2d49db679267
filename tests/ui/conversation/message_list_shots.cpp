// Saves screenshots of the message list (offscreen) for a look by eye:
//   message_list_shots <dir>
#include "../shots_support.h"
#include "core/emoji/web_emoji_catalog.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/kit/wallpaper.h"

#include "message_samples.h"
#include "test_support.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>

using namespace pevra;
using namespace pevra::test;

namespace {

// Builds one conversation that shows many bubble kinds at once. For a group it adds author names
// and lets a second person send some of the messages. Times are relative to the present, so the
// date labels change with the day of the run.
MessageList thread(bool group) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The three blocks start here, one sample day later and twenty minutes ago, which gives the
    // list several date separators.
    const qint64 t0 = now - 2 * kSampleDay - 3 * 3600 * 1000;
    QList<Message> out;
    qint64 id = 100;
    // Appends a message. The extra fields are taken by value because the author is inserted into
    // them for other people's messages in a group.
    auto add = [&](const QString &sender, const QString &body, qint64 t, QJsonObject extra = {},
                   const QString &kind = QStringLiteral("text"), Delivery delivery = Delivery::Sent) {
        if (group && sender != QLatin1String("me")) {
            const QString name = sender == QLatin1String("peer") ? QStringLiteral("Борис Петров")
                                                                 : QStringLiteral("Вера Соколова");
            extra.insert("author", QJsonObject{{"id", sender}, {"name", name}});
        }
        // The counter is raised before use, so the first message is 101. Failed and pending
        // messages get 0 and take no number, as the server has not confirmed them.
        const qint64 msgId = delivery == Delivery::Sent ? ++id : 0;
        out.append(sampleMessage({msgId, sender, body, t, kind, extra}, delivery));
    };
    // In a direct chat this is the same peer, so neighbouring bubbles share a sender; in a group
    // the sender changes between them.
    const QString other = group ? QStringLiteral("vera") : QStringLiteral("peer");
    add("peer", "Привет! Ты уже посмотрел макеты новой ленты?", t0);
    add("me",
        "Да, утром. В целом нравится, но есть пара вопросов по отступам "
        "🙂",
        t0 + 60'000);
    add("peer", "Давай обсудим. Что именно смущает?", t0 + 120'000);
    add("me",
        "Между пузырями одного автора слишком большой зазор, а время и галочки налезают на текст, "
        "когда последняя строка длинная. И ещё хочется, чтобы даты были заметнее 📅",
        t0 + 180'000, {{"edited_at", double(t0 + 200'000)}});
    add(other, "👍", t0 + 240'000);
    add("peer", "", t0 + 300'000, {{"meta", QJsonObject{{"caption", "Вот так выглядит новая шапка"}}}},
        "image");
    const qint64 t1 = t0 + kSampleDay;
    // The quoted id is the picture just above: six messages have been added so far, 101 to 106.
    // Inserting one earlier shifts these numbers and the read marks in main().
    add("me", "Отлично получилось!", t1,
        {{"reply", sampleReply(106, "Борис Петров", "Вот так выглядит новая шапка")}}, "text");
    add("peer", "🔥🔥🔥", t1 + 60'000);
    add(other, "Пересылаю заметки со встречи, там всё по срокам.", t1 + 90'000,
        {{"forwarded", QJsonObject{{"name", "Дарья Кузнецова"}}}});
    add("peer", "", t1 + 100'000, {}, "voice");
    add("peer",
        "Ссылка: "
        "https://example.org/releases/2026/december/notes-and-screenshots-for-the-new-feed-layout.html\n\nИ "
        "ещё одна строка после пустой.",
        t1 + 110'000);
    add("me", "", t1 + 115'000, {}, "sticker");
    add("me", "<b>x</b><img src=file:///etc/passwd> — так выглядит текст с разметкой", t1 + 120'000);
    add("peer", "Смешно 😂 Разметка не сработала, как и должно быть.", t1 + 180'000,
        {{"reactions", sampleReactions({{"😂", 3}, {"❤️", 1}})}});
    const qint64 t2 = now - 20 * 60'000;
    add("system", "Борис Петров закрепил сообщение", t2, {}, "system");
    add("peer", "Созвонимся в 15:00? Нужно успеть до релиза.", t2 + 60'000,
        {{"reactions", sampleReactions({{"👍", 2}})}});
    add("me", "Да, давай", t2 + 120'000,
        {{"reply", sampleReply(114, QString(), "Созвонимся в 15:00? Нужно успеть до релиза.")}});
    // The two unsent messages come last, so the error and the spinner are both visible at the
    // bottom of the first shot.
    add("me", "Ссылку на встречу пришлю чуть позже", t2 + 180'000, {}, "text", Delivery::Failed);
    add("me", "Отправляю…", t2 + 240'000, {}, "text", Delivery::Pending);
    return MessageList(out);
}

} // namespace

int main(int argc, char **argv) {
    // Must be set before QApplication is constructed, because that is when Qt chooses its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = pevra::test::prepareShots(argc, argv);

    // Lives outside the loops because every list is given a pointer to it.
    EmojiPreferences prefs;
    // Two themes, two widths and two chat types give eight pictures; the wide direct chat adds one
    // of its top for each theme, ten in all.
    for (const bool light : {true, false}) {
        for (const int width : {1280, 700}) {
            for (const bool group : {false, true}) {
                QWidget root;
                applyTheme(&root, pevraTheme(light));
                root.resize(width, 900);
                // Created before the list, so the list is stacked above it. Both are children of
                // the root and go with it at the end of each round.
                auto *wallpaper = new ChatWallpaper(&root);
                wallpaper->setGeometry(root.rect());
                auto *list = new MessageListView(&root);
                list->setGeometry(root.rect());
                // The marks are ids. Own messages 102 and 104 come out as read, 107 and 112 as
                // delivered, and 113 as merely sent, so one picture holds all three states.
                QJsonObject chat{{"id", "chat"},
                                 {"peer", QJsonObject{{"id", "peer"}, {"name", "Борис Петров"}}},
                                 {"peer_read", 104},
                                 {"peer_delivered", 112}};
                if (group) chat.insert("group", QJsonObject{{"id", "g"}, {"count", 5}});
                // Width 700 gives the compact layout and 1280 the wide one. The context is set
                // before the messages so that they are laid out with it.
                list->setContext({QStringLiteral("me"), Chat(chat), width < 761, qint64(114), &prefs});
                list->setInsets(20, 20);
                // The two flags say that older messages exist and are not being loaded, which puts
                // a button rather than a spinner at the top.
                list->setMessages(thread(group), true, false);
                root.show();
                // Lets the event loop finish showing and laying out before the picture is taken.
                spin(std::chrono::milliseconds(100));
                const QString name = QStringLiteral("list-%1-%2%3.png")
                                         .arg(light ? "light" : "dark")
                                         .arg(width)
                                         .arg(group ? "-group" : "");
                root.grab().save(out.filePath(name));
                if (!group && width == 1280) {
                    // Positions count from the bottom, so the full extent leads to the oldest
                    // messages.
                    list->jumpTo(list->extent());
                    spin(std::chrono::milliseconds(50));
                    root.grab().save(
                        out.filePath(QStringLiteral("list-%1-top.png").arg(light ? "light" : "dark")));
                }
            }
        }
    }
    return 0;
}
