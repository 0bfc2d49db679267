#pragma once
// One-line logging to stderr. Callers never pass secrets (passwords, codes, tokens, cookies, bodies).

#include <string>

namespace pevra::server::log {

void setQuiet(bool quiet);
void info(const std::string &line);
void error(const std::string &line);

} // namespace pevra::server::log
