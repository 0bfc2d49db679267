/*
 * Checks the helpers around media files: type by name, playing time as text, cleaned file names,
 * private temporary files and streamed saving. The first three are tables over plain values. The
 * file tests share a fixture that points TMPDIR at a directory of their own, so the user's real
 * one isn't touched, and they expect failures to arrive as ApiError.
 */
#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace pevra;
using namespace std::chrono_literals;

// The text after the last dot decides, ignoring case, so archive.tar.gz is looked up as gz and
// falls back to the general type.
TEST(MediaHelpers, MimeForTable) {
    const std::pair<const char *, const char *> cases[] = {
        {"photo.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"x.png", "image/png"}, {"x.webp", "image/webp"},
        {"x.gif", "image/gif"},      {"clip.mp4", "video/mp4"}, {"c.webm", "video/webm"}, {"v.m4a", "audio/mp4"},
        {"s.mp3", "audio/mpeg"},     {"r.WAV", "audio/wav"},   {"o.ogg", "audio/ogg"},
        {"clip.MOV", "application/octet-stream"}, {"archive.tar.gz", "application/octet-stream"},
        {"png", "image/png"},        // no dot: the whole name is the key
        {"README", "application/octet-stream"}, {"name.", "application/octet-stream"}, {"", "application/octet-stream"},
    };
    for (const auto &[name, type] : cases) EXPECT_EQ(mimeFor(QString::fromUtf8(name)), QString::fromUtf8(type)) << name;
}

// Parts of a second are cut off, negative times show as zero, and minutes don't roll over into
// hours: 4503 s is 75 * 60 + 3, hence 75:03.
TEST(MediaHelpers, AudioTimeTable) {
    const std::pair<std::chrono::milliseconds, const char *> cases[] = {
        {0ms, "0:00"}, {75s, "1:15"}, {605s, "10:05"}, {59900ms, "0:59"}, {3600s, "60:00"}, {4503s, "75:03"}, {-5s, "0:00"},
    };
    for (const auto &[time, text] : cases) EXPECT_EQ(audioTime(time), QString::fromUtf8(text)) << time.count();
}

// Forbidden and control characters are replaced one for one, so the length stays the same; the NUL
// must not end the name early. A name with nothing but dots and spaces becomes "file", while
// leading dots before real text are kept.
TEST(MediaHelpers, SaveNameCleaning) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("a/b:c?.txt"), QStringLiteral("a_b_c_.txt")},
        {QStringLiteral("\\*\"<>|"), QStringLiteral("______")},
        {QStringLiteral("bad\u0000name\n\t\u007f\u0085.pdf"), QStringLiteral("bad_name____.pdf")},
        {QString(), QStringLiteral("file")},
        {QStringLiteral(".."), QStringLiteral("file")},
        {QStringLiteral(" . . "), QStringLiteral("file")},
        {QStringLiteral("Отчёт 2026.docx"), QStringLiteral("Отчёт 2026.docx")},
        {QStringLiteral("..hidden"), QStringLiteral("..hidden")},
    };
    for (const auto &[raw, cleaned] : cases) EXPECT_EQ(saveFileName(raw), cleaned) << raw.toStdString();
}

class MediaTemp : public ::testing::Test {
protected:
    void SetUp() override {
        // Remembered because the environment belongs to the whole process and TearDown has to put
        // it back.
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
    }
    void TearDown() override { qputenv("TMPDIR", previous_); }
    test::TempDir tmp_;
    QByteArray previous_;
};

TEST_F(MediaTemp, DirectoryIsPrivateAndFilesExclusive) {
    const QString dir = mediaTempDir();
    EXPECT_TRUE(dir.startsWith(tmp_.path()));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &info), 0);
    // The mask removes the file-type bits that stat reports along with the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const QString path = newMediaTempPath(QStringLiteral("pevra-voice-"), QStringLiteral(".m4a"));
    EXPECT_EQ(QFileInfo(path).absolutePath(), dir);
    // Sixteen characters stand between prefix and suffix.
    EXPECT_EQ(QFileInfo(path).fileName().size(), QStringLiteral("pevra-voice-.m4a").size() + 16);
    // The previous call merely chose a name: had it created the file, this exclusive creation
    // would throw.
    createPrivateFile(path);
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Exclusive: a second creation of the same name (a planted file) is refused.
    EXPECT_THROW(createPrivateFile(path), ApiError);

    // A partial file beside the real one must disappear with it, which the empty listing below
    // confirms.
    QFile part(path + QStringLiteral(".part"));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.close();
    removeMediaFile(path);
    removeMediaFile(path); // already gone: no failure
    EXPECT_TRUE(QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(MediaTemp, SaveStreamsAndReportsFailure) {
    const QString from = tmp_.file(QStringLiteral("source"));
    // The odd 17 bytes force a short last block after the full ones, and the running pattern
    // exposes blocks that are lost or swapped at uneven offsets.
    QByteArray bytes(3 * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31);
    {
        QFile f(from);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString to = tmp_.file(QStringLiteral("saved.bin"));
    {
        // Saving over an existing file has to replace its contents completely.
        QFile old(to);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old contents");
    }
    saveStreamed(from, to);
    QFile saved(to);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes);

    // A place that cannot be written fails loudly and leaves nothing behind.
    const QString missingDir = tmp_.file(QStringLiteral("no/such/dir/x.bin"));
    EXPECT_THROW(saveStreamed(from, missingDir), ApiError);
    // The missing parent directories must not be created just to make the save succeed.
    EXPECT_FALSE(QFile::exists(missingDir));
    // A vanished source is a failure too, and the earlier saved file stays whole.
    EXPECT_THROW(saveStreamed(tmp_.file(QStringLiteral("gone")), to), ApiError);
    saved.seek(0);
    EXPECT_EQ(saved.readAll(), bytes);
}
