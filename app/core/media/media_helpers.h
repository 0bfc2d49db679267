#pragma once
// Small media helpers shared by the conversation, the call history and profile editing:
// media types by file name, the m:ss clock, the save-dialog name, and the private
// temporary files the media screens download into.

#include <QString>

#include <chrono>

namespace pevra {

// The type of a file by its extension (case-insensitive); "application/octet-stream" otherwise.
[[nodiscard]] QString mimeFor(const QString &name);

// "m:ss": whole minutes not wrapped at 60, seconds with a leading zero (75 s → "1:15").
[[nodiscard]] QString audioTime(std::chrono::milliseconds duration);

// The name a save dialog may suggest for a name that came from the sender: path and shell
// characters, NUL and control characters become "_", and a name that is empty or only dots
// and spaces becomes "file". Only ever a suggestion: never join it to a path.
[[nodiscard]] QString saveFileName(const QString &senderName);

// The per-user 0700 directory that holds the media screens' temporary files (under the
// system's temporary directory, so TMPDIR moves it). Throws ApiError when it cannot be made safe.
[[nodiscard]] QString mediaTempDir();

// A fresh path "<mediaTempDir>/<prefix><newClientId><suffix>"; nothing is created.
[[nodiscard]] QString newMediaTempPath(const QString &prefix, const QString &suffix = {});

// Creates the path exclusively with mode 0600 (for writers that only truncate an existing
// file). Throws ApiError when it exists already or cannot be made.
void createPrivateFile(const QString &path);

// Deletes the file and a ".part" left beside it; a file already gone is no failure.
void removeMediaFile(const QString &path);

// Streams a finished temporary file to the chosen place without holding it in memory, through
// a temporary beside the destination that replaces it only when complete. Throws ApiError
// with the failure's text; the destination is untouched then.
void saveStreamed(const QString &from, const QString &to);

} // namespace pevra
