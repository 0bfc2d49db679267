#pragma once
// Named channels between host and app inside one process. A message and its reply are byte
// copies; both are delivered on a later turn of the UI thread's event loop, never inside send().

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace pevra {

class Messenger : public QObject {
    Q_OBJECT
public:
    using ReplyCallback = std::function<void(const QByteArray &reply)>;

    // The handler's way to answer: call it once. An answer never given (the handle dropped
    // unanswered) reaches the sender as an empty reply.
    class Responder {
    public:
        Responder(QPointer<Messenger> messenger, ReplyCallback onReply);
        ~Responder();
        Responder(const Responder &) = delete;
        Responder &operator=(const Responder &) = delete;
        void send(const QByteArray &reply);

    private:
        QPointer<Messenger> messenger_;
        ReplyCallback onReply_;
        bool sent_ = false;
    };
    using Handler = std::function<void(const QByteArray &message, std::shared_ptr<Responder> responder)>;

    explicit Messenger(QObject *parent = nullptr);

    // An empty handler removes the channel's handler.
    void setHandler(const QString &channel, Handler handler);
    [[nodiscard]] bool hasHandler(const QString &channel) const;

    // Without a handler on the channel the reply is empty.
    void send(const QString &channel, const QByteArray &message, ReplyCallback onReply = {});

private:
    void deliverReply(ReplyCallback onReply, QByteArray reply);

    QHash<QString, Handler> handlers_;
};

} // namespace pevra
