#pragma once
// What every screenshot program does once its application exists: the output folder (first
// argument, else the current one) and the emoji catalog, loaded before anything is drawn.

#include "core/emoji/web_emoji_catalog.h"
#include "test_support.h"

#include <QCoro/QCoroTask>
#include <QDir>

namespace pevra::test {

inline QDir prepareShots(int argc, char **argv) {
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    QDir().mkpath(out.path());
    bool loaded = false;
    auto load = [](bool *flag) -> QCoro::Task<void> {
        try {
            co_await WebEmojiCatalog::load();
        } catch (...) {
        }
        *flag = true;
    };
    auto task = load(&loaded);
    waitUntil([&] { return loaded; });
    return out;
}

} // namespace pevra::test
