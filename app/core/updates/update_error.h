#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace pevra {

// The updater's failure value: a Russian message shown to the user unchanged.
class UpdateError : public std::exception {
public:
    explicit UpdateError(QString message);

    [[nodiscard]] const QString &message() const noexcept { return message_; }
    [[nodiscard]] QString toString() const { return message_; }
    [[nodiscard]] const char *what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

// A download stopped by its cancellation.
class UpdateCancelled : public UpdateError {
public:
    UpdateCancelled();
};

// A local file-system failure (open, write, flush, rename) while handling an update file.
// Not an UpdateError: the engine turns it into the disk text where a download writes.
class UpdateFileError : public std::runtime_error {
public:
    explicit UpdateFileError(const QString &what);
};

} // namespace pevra
