#pragma once
// The host side of "pevra/window": the app switches the title bar between dark and light.

#include "engine/method_channel.h"

#include <functional>

namespace pevra {

inline constexpr const char *kWindowChannel = "pevra/window";

class WindowChannel {
public:
    // setDark applies the colour; a failure there still answers success (nothing else to try).
    WindowChannel(Messenger &messenger, std::function<void(bool dark)> setDark);
    ~WindowChannel();
    WindowChannel(const WindowChannel &) = delete;
    WindowChannel &operator=(const WindowChannel &) = delete;

    // Answers one call: "setDarkTitlebar" with a boolean, else the errors of the table.
    static MethodReply handle(const MethodCall &call, const std::function<void(bool)> &setDark);

private:
    MethodChannel channel_;
};

} // namespace pevra
