#pragma once
// One instance per user: a lock file and a local socket in the user's runtime directory, both
// named from the instance name. A second start asks the first to show its window.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include <memory>

namespace pevra {

inline constexpr const char *kInstanceName = "Local\\Pevra.Native.Messenger.v1";

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        Primary,   // holds the lock
        Secondary, // another instance holds it and was asked to show its window
        Alone,     // the lock could not be taken for another reason: go on unguarded
    };

    explicit SingleInstance(QString name = QString::fromLatin1(kInstanceName), QObject *parent = nullptr);
    ~SingleInstance() override;

    // Works without a Q(Core)Application.
    Role start();
    // The primary starts answering show requests (needs the event loop).
    bool listen();

    // "Local\Name" -> "Name": the part that names files in the runtime directory.
    [[nodiscard]] static QString baseName(const QString &name);
    [[nodiscard]] QString socketPath() const;
    [[nodiscard]] QString lockPath() const;

signals:
    void showRequested();

private:
    QString name_;
    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace pevra
