#pragma once
// The plug-in registrar: the host registers native plug-ins by name, in a fixed order; each
// publishes the services it implements under well-known names, which the app looks up.
// Services are found by name, not by type, so nothing depends on type identity across the
// module boundary.

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace pevra {

class EngineView;
class Messenger;

class PluginRegistrar {
public:
    PluginRegistrar(QString name, Messenger &messenger, EngineView *view)
        : name_(std::move(name)), messenger_(messenger), view_(view) {}
    [[nodiscard]] const QString &name() const { return name_; }
    [[nodiscard]] Messenger &messenger() const { return messenger_; }
    // The engine's view; its window() is the host's top-level window once it is placed there.
    [[nodiscard]] EngineView *view() const { return view_; }

    void publish(const QString &service, void *implementation) { published_.push_back({service, implementation}); }

private:
    friend class PluginRegistry;
    QString name_;
    Messenger &messenger_;
    EngineView *view_;
    std::vector<std::pair<QString, void *>> published_;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual void registerWith(PluginRegistrar &registrar) = 0;
};

class PluginRegistry {
public:
    PluginRegistry(Messenger &messenger, EngineView *view) : messenger_(messenger), view_(view) {}
    ~PluginRegistry();
    PluginRegistry(const PluginRegistry &) = delete;
    PluginRegistry &operator=(const PluginRegistry &) = delete;

    // A second plug-in with a name already registered is refused (returns false).
    bool registerPlugin(const QString &registrarName, std::unique_ptr<Plugin> plugin);
    [[nodiscard]] QStringList registrarNames() const;
    // nullptr when no plug-in published the service.
    [[nodiscard]] void *service(const QString &name) const;

private:
    struct Entry {
        QString name;
        std::unique_ptr<Plugin> plugin;
        std::vector<std::pair<QString, void *>> services;
    };
    Messenger &messenger_;
    EngineView *view_;
    std::vector<Entry> plugins_;
};

} // namespace pevra
