#pragma once
// Shared by the controller's own source files only.

#include "core/api/api_error.h"

#include <QDateTime>
#include <QString>

#include <exception>

namespace pevra::controller_detail {

inline const QString kNoProfile = QStringLiteral("Сервер не вернул профиль");
inline const QString kActionFailed = QStringLiteral("Не удалось выполнить действие. Повторите попытку.");
inline const QString kSessionEnded = QStringLiteral("Сеанс завершён. Войдите снова.");

// The status of an ApiError, or -1 for any other failure.
inline int apiStatus(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &error) {
        return error.status();
    } catch (...) {
        return -1;
    }
}

// A request that did not get through (status 0 from the transport).
inline bool transportFailure(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &error) {
        return error.transport();
    } catch (...) {
        return false;
    }
}

// The banner text of a failure.
inline QString failureText(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &error) {
        return error.message();
    } catch (...) {
        return kActionFailed;
    }
}

inline qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace pevra::controller_detail
