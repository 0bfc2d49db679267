#include "core/api/api_error.h"

namespace pevra {

ApiError::ApiError(int status, QString message)
    : status_(status), message_(std::move(message)), utf8_(message_.toStdString()) {}

} // namespace pevra
