#pragma once
// Opens addresses in the user's programs (browser, mail).

#include <QUrl>

namespace pevra {

class UrlLauncher {
public:
    static constexpr const char *kServiceName = "pevra.url_launcher";
    virtual ~UrlLauncher() = default;
    // Only web, mail and phone addresses are opened; anything else (files, custom schemes)
    // is refused, since links come from other people.
    [[nodiscard]] virtual bool canLaunch(const QUrl &url) const = 0;
    // false when refused or when no program took the address.
    virtual bool launch(const QUrl &url) = 0;
};

} // namespace pevra
