/*
 * Runs saveMedia on a scripted download, path chooser, notice and error report, which write down
 * what they were given. A test sets the outcome through chosen_, bytes_ and refuse_, awaits the
 * save and then reads those records. TMPDIR points to the fixture's own directory meanwhile, and
 * every outcome is followed by a look for files left in mediaTempDir(). The cases of the second
 * test share one fixture, so records of one are still there in the next.
 */
#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "test_support.h"
#include "ui/media/save_media.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace pevra;

namespace {

class Save : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
        services_.download = [this](QString mediaId, QString file) -> QCoro::Task<void> {
            downloaded_ = mediaId;
            // Refuses before any file exists, as a server's error reply would; the id is recorded
            // either way.
            if (refuse_) throw ApiError(404, QStringLiteral("Файл недоступен"));
            createPrivateFile(file);
            QFile f(file);
            f.open(QIODevice::WriteOnly);
            f.write(bytes_);
            co_return;
        };
        services_.choosePath = [this](QString suggested) -> QCoro::Task<std::optional<QString>> {
            suggested_ = suggested;
            std::optional<QString> answer = chosen_; // returned by value: QCoro moves from what it is given
            co_return answer;
        };
        services_.notify = [this](QString text) { notices_ << text; };
        services_.report = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const ApiError &error) {
                reports_ << error.message();
            }
        };
    }
    void TearDown() override { qputenv("TMPDIR", previous_); }
    [[nodiscard]] QStringList tempFiles() const {
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    test::TempDir tmp_;
    QByteArray previous_;
    SaveMediaServices services_;
    // 200,003 bytes with a tail unlike the rest, so a copy that loses its last part does not
    // compare equal.
    QByteArray bytes_ = QByteArray(200000, 'x') + "end";
    std::optional<QString> chosen_;
    QString downloaded_, suggested_;
    QStringList notices_, reports_;
    bool refuse_ = false;
};

} // namespace

TEST_F(Save, SavesTheBytesUnderTheCleanedSuggestion) {
    chosen_ = tmp_.file(QStringLiteral("kept.txt"));
    test::await(saveMedia(services_, QStringLiteral("m7"), QStringLiteral("a/b:c?.txt")));
    EXPECT_EQ(downloaded_, QStringLiteral("m7"));
    EXPECT_EQ(suggested_, QStringLiteral("a_b_c_.txt"));
    QFile saved(*chosen_);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes_);
    EXPECT_EQ(notices_, QStringList{"Файл сохранён"});
    EXPECT_TRUE(reports_.isEmpty());
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(Save, EveryOtherPathReportsOrStaysSilentAndLeavesNoTemporaryFile) {
    // Cancelled: nothing shown.
    chosen_.reset();
    // The empty name checks the fallback: the chooser is offered "file".
    test::await(saveMedia(services_, QStringLiteral("m"), QString()));
    EXPECT_EQ(suggested_, QStringLiteral("file"));
    EXPECT_TRUE(notices_.isEmpty());
    EXPECT_TRUE(reports_.isEmpty());
    EXPECT_TRUE(tempFiles().isEmpty());

    // A place that cannot be written: the failure, never "Файл сохранён".
    chosen_ = tmp_.file(QStringLiteral("missing/dir/x.bin"));
    // The parent directories do not exist, so opening the target fails whatever rights the test
    // runs with.
    test::await(saveMedia(services_, QStringLiteral("m"), QStringLiteral("x.bin")));
    EXPECT_TRUE(notices_.isEmpty());
    EXPECT_EQ(reports_, QStringList{"Не удалось сохранить файл"});
    EXPECT_TRUE(tempFiles().isEmpty());

    // Refused download: its text.
    refuse_ = true;
    // The report of the case before would otherwise still be in the list, which is compared as a
    // whole.
    reports_.clear();
    test::await(saveMedia(services_, QStringLiteral("m"), QStringLiteral("x.bin")));
    EXPECT_EQ(reports_, QStringList{"Файл недоступен"});
    EXPECT_TRUE(tempFiles().isEmpty());
}
