#pragma once
// Editing the own name, status, about text and picture.

#include <QJsonObject>
#include <QString>

#include <functional>

class QWidget;

namespace pevra {

class AvatarImages;
class PevraController;

struct ProfileLimits {
    static constexpr int kName = 60;
    static constexpr int kStatus = 100;
    static constexpr int kBio = 500;
    static constexpr qint64 kPhotoBytes = 5 * 1024 * 1024;
};

// Refuses a picture above 5 MiB with ApiError 0 "Фото должно быть меньше 5 МБ".
void checkPhotoSize(qint64 bytes);

// The body of the save: the name trimmed, status and bio as typed, no avatar as null.
[[nodiscard]] QJsonObject profileChanges(const QString &name, const QString &status, const QString &bio,
                                         const QString &avatarId);

// The media type of a picture file by its extension.
[[nodiscard]] QString pictureType(const QString &path);

// Opens the editor over anchor; does nothing while signed out. chooseFile stands in for the
// file-open dialog (tests); it answers with an empty path when cancelled.
void editProfile(QWidget *anchor, PevraController *controller, AvatarImages *images,
                 std::function<void(std::function<void(QString)>)> chooseFile = {});

} // namespace pevra
