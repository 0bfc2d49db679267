#pragma once
// The server's own sticker catalogue. The art generator paints one picture per item under
// <pack id>/<item key>.png; the server lists the packs and serves those pictures under /stickers/.

#include <array>
#include <string_view>

namespace pevra::server::stickers {

struct BuiltinItem {
    std::string_view key;
    std::string_view title;
};

struct BuiltinPack {
    std::string_view id;
    std::string_view title;
    std::string_view kind; // "sticker" or "emoji"
    std::string_view description;
    std::string_view keywords;
    std::array<BuiltinItem, 6> items;
};

inline constexpr std::array<BuiltinPack, 2> kBuiltinPacks = {{
    {"pevra-faces",
     "Смайлики",
     "sticker",
     "Весёлые лица на каждый день",
     "лицо смайлик радость грусть",
     {{{"joy", "Радость"}, {"laugh", "Смех"}, {"sad", "Грусть"}, {"wow", "Удивление"}, {"love", "Любовь"},
       {"sleep", "Сон"}}}},
    {"pevra-signs",
     "Знаки",
     "emoji",
     "Простые знаки для ответа одним касанием",
     "сердце звезда галочка солнце",
     {{{"heart", "Сердце"}, {"star", "Звезда"}, {"check", "Галочка"}, {"sun", "Солнце"}, {"drop", "Капля"},
       {"cross", "Крестик"}}}},
}};

} // namespace pevra::server::stickers
