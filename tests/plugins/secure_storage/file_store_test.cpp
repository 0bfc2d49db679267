/*
 * Pins down how FileProtectedStore keeps values on disk: round trips, permissions, the mapping
 * from keys to file names, and its refusal to work through symbolic links. Each test places the
 * store below a fresh TempDir, so it can also look at what lies beside the store's directory.
 * Operations are awaited one by one, and refusals are expected as std::runtime_error from the
 * await. The last test covers makeProtectedStore, which has to settle on this store when there is
 * no session bus.
 */
#include "file_protected_store.h"
#include "secure_storage.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace pevra::test {
namespace {

// lstat does not follow links, so a link would report its own mode instead of its target's. The
// mask keeps the nine permission bits and drops the file type, which makes a plain 0600
// comparable.
mode_t modeOf(const QString &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 0777;
}

TEST(FileProtectedStore, StoresReadsAndRemovesValues) {
    TempDir dir;
    // Neither level of this path exists yet. Reading must give nullopt rather than an error, and
    // the first write has to create both levels.
    FileProtectedStore store(dir.file("nested/protected"));
    EXPECT_EQ(await(store.read("pevra.native.session.v2")), std::nullopt);
    await(store.write("pevra.native.session.v2", "{\"origin\":\"Привет\"}"));
    await(store.write("empty", ""));
    EXPECT_EQ(await(store.read("pevra.native.session.v2")), QString("{\"origin\":\"Привет\"}"));
    // An empty value is still a value: it must come back as an empty string, not as the nullopt
    // that means the key is absent.
    EXPECT_EQ(await(store.read("empty")), QString(""));
    await(store.write("pevra.native.session.v2", "second"));
    EXPECT_EQ(await(store.read("pevra.native.session.v2")), QString("second"));
    await(store.remove("pevra.native.session.v2"));
    // Removing a key that was never written is not an error.
    await(store.remove("never-written"));
    EXPECT_EQ(await(store.read("pevra.native.session.v2")), std::nullopt);

    // A second instance over the same directory sees the same values.
    FileProtectedStore again(dir.file("nested/protected"));
    EXPECT_EQ(await(again.read("empty")), QString(""));
}

TEST(FileProtectedStore, KeepsTheDirectoryAndFilesPrivate) {
    TempDir dir;
    const QString root = dir.file("p");
    FileProtectedStore store(root);
    await(store.write("k", "secret"));
    EXPECT_EQ(modeOf(root), 0700u);
    // Hidden files are listed too, so a leftover temporary file with a leading dot would raise the
    // count above one.
    const QStringList files = QDir(root).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(files.size(), 1) << "no temporary file is left behind";
    EXPECT_EQ(modeOf(root + "/" + files[0]), 0600u);

    // Loosened permissions are tightened again on the next use.
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    await(store.write("k", "again"));
    EXPECT_EQ(modeOf(root), 0700u);
    // The old name still fits because a key maps to the same file on every write.
    EXPECT_EQ(modeOf(root + "/" + files[0]), 0600u);
}

TEST(FileProtectedStore, NoKeyCanLeaveTheDirectory) {
    TempDir dir;
    FileProtectedStore store(dir.file("p"));
    // Besides path tricks, the list holds keys that are easy to merge. The two long ones share
    // their first 600 characters, so cutting them to a file name's length would make them collide,
    // and the last two differ by a single dot.
    const QStringList keys{"../escape",
                           "/etc/passwd",
                           "a/b",
                           ".",
                           "..",
                           "",
                           "ключ с пробелом",
                           QString(600, QLatin1Char('x')),
                           QString(600, QLatin1Char('x')) + "y",
                           "pevra.native.state.v1.b",
                           "pevra.native.state.v1..b"};
    for (const QString &key : keys)
        await(store.write(key, key));
    // Reading starts only after all the writes: if two keys shared a file, the earlier one would
    // now return the later one's value.
    for (const QString &key : keys)
        EXPECT_EQ(await(store.read(key)), key) << key.toStdString();
    const QStringList files =
        QDir(dir.file("p")).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(files.size(), keys.size()) << "every key has a file of its own";
    for (const QString &name : files) {
        // The pattern has no dot and no slash, which rules out "..", hidden names and
        // subdirectories. The 210 limit stays below the 255 bytes that common file systems allow
        // for a name.
        EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{1,210}$").match(name).hasMatch())
            << name.toStdString();
    }
    // A key such as "../escape" used as a path would have left a second entry here, beside "p".
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"p"}));
}

TEST(FileProtectedStore, RefusesADirectoryThatIsALink) {
    TempDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.file("elsewhere")));
    ASSERT_TRUE(QFile::link(dir.file("elsewhere"), dir.file("p")));
    FileProtectedStore store(dir.file("p"));
    EXPECT_THROW(await(store.write("k", "v")), std::runtime_error);
    EXPECT_THROW(await(store.read("k")), std::runtime_error);
    // Refusing is not enough on its own: the failed write must not have created anything in the
    // link's target.
    EXPECT_TRUE(QDir(dir.file("elsewhere")).isEmpty());
}

TEST(FileProtectedStore, RefusesAValueFileThatIsALink) {
    TempDir dir;
    FileProtectedStore store(dir.file("p"));
    await(store.write("k", "v"));
    // Asks the store for the name so that the link sits exactly where read will look.
    const QString path = dir.file("p") + "/" + FileProtectedStore::fileNameFor("k");
    // QFile::link does not overwrite, so the real value file has to go first.
    ASSERT_TRUE(QFile::remove(path));
    {
        // The inner scope closes the file, which flushes "planted" to disk before the link is
        // read.
        QFile outside(dir.file("outside"));
        ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
        outside.write("planted");
    }
    ASSERT_TRUE(QFile::link(dir.file("outside"), path));
    EXPECT_THROW(await(store.read("k")), std::runtime_error);
    // A write replaces the link itself and leaves its target alone.
    await(store.write("k", "fresh"));
    EXPECT_EQ(await(store.read("k")), QString("fresh"));
    QFile outside(dir.file("outside"));
    ASSERT_TRUE(outside.open(QIODevice::ReadOnly));
    // A write that followed the link would have left "fresh" here.
    EXPECT_EQ(outside.readAll(), "planted");
}

TEST(FileProtectedStore, ReportsAFailedWrite) {
    TempDir dir;
    ASSERT_TRUE(QFile(dir.file("p")).open(QIODevice::WriteOnly)); // a file where the directory should be
    FileProtectedStore store(dir.file("p"));
    EXPECT_THROW(await(store.write("k", "v")), std::runtime_error);
}

TEST(MakeProtectedStore, FallsBackToTheFileStoreWithoutASecretService) {
    // With a session bus present a secret service might be chosen, and the cast to the file store
    // below would then give null.
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus is present";
    TempDir dir;
    auto store = makeProtectedStore(dir.file("p"));
    // Used at once, before the worker has answered: the operations wait for the choice.
    await(store->write("k", "v"));
    EXPECT_EQ(await(store->read("k")), QString("v"));
    auto *file = dynamic_cast<FileProtectedStore *>(await(store->backend()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->directory(), dir.file("p"));
}

} // namespace
} // namespace pevra::test
