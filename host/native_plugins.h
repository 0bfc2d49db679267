#pragma once

namespace pevra {

class Engine;

// Registers the native plug-ins with the engine, in their fixed order.
void registerNativePlugins(Engine &engine);

} // namespace pevra
