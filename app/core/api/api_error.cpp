/*
 * Keeps a UTF-8 copy of the message in the object, so the pointer from what() lives as long.
 */
#include "core/api/api_error.h"

namespace pevra {

ApiError::ApiError(int status, QString message)
    : status_(status), message_(std::move(message)), utf8_(message_.toStdString()) {}

ApiError::ApiError(int status, QString message, bool transport) : ApiError(status, std::move(message)) {
    transport_ = transport;
}

} // namespace pevra
