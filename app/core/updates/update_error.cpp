/*
 * Builds the updater's exceptions; UpdateError fills message_ first and utf8_ from it, giving
 * what() a buffer that lasts.
 */
#include "core/updates/update_error.h"

#include "core/updates/update_texts.h"

namespace pevra {

UpdateError::UpdateError(QString message)
    : message_(std::move(message)), utf8_(message_.toStdString()) {}

UpdateCancelled::UpdateCancelled() : UpdateError(QString::fromUtf8(update_text::kCancelled)) {}

UpdateFileError::UpdateFileError(const QString &what) : std::runtime_error(what.toStdString()) {}

} // namespace pevra
