/*
 * Keeps plug-ins in registration order and searches their services in that order, so the first to
 * publish a name wins. Services become visible once registerWith() has returned and the entry is
 * stored.
 */
#include "engine/plugin_registry.h"

namespace pevra {

// Removes from the back explicitly, because a vector does not promise the order in which it
// destroys its elements.
PluginRegistry::~PluginRegistry() {
    // Later plug-ins may use earlier ones (the window manager uses screen information).
    while (!plugins_.empty()) plugins_.pop_back();
}

bool PluginRegistry::registerPlugin(const QString &registrarName, std::unique_ptr<Plugin> plugin) {
    if (!plugin) return false;
    for (const auto &entry : plugins_)
        if (entry.name == registrarName) return false;
    PluginRegistrar registrar(registrarName, messenger_, view_);
    plugin->registerWith(registrar);
    plugins_.push_back({registrarName, std::move(plugin), std::move(registrar.published_)});
    return true;
}

QStringList PluginRegistry::registrarNames() const {
    QStringList names;
    for (const auto &entry : plugins_) names << entry.name;
    return names;
}

void *PluginRegistry::service(const QString &name) const {
    for (const auto &entry : plugins_)
        for (const auto &[service, implementation] : entry.services)
            if (service == name) return implementation;
    return nullptr;
}

} // namespace pevra
