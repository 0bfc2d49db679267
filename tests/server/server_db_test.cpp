// The database layer: reads on threads that do not hold the writer run beside it on their own
// connections and see only committed states; a thread inside a write reads its own rows.

#include "core/db.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace pevra::server;
using namespace std::chrono_literals;

namespace {
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<Db>(dir.path().toStdString() + "/t.db");
        db->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
        db->run("INSERT INTO items(v) VALUES(?)", "first");
    }
    // Counts on a thread of its own, which holds nothing.
    std::int64_t countElsewhere() {
        return std::async(std::launch::async, [this] { return *db->scalar("SELECT COUNT(*) FROM items"); }).get();
    }
    pevra::test::TempDir dir;
    std::unique_ptr<Db> db;
};
} // namespace

TEST_F(DbTest, ReadsRunBesideAnOpenWriteAndSeeOnlyWhatWasCommitted) {
    Transaction tx(*db);
    db->run("INSERT INTO items(v) VALUES(?)", "uncommitted");
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 2) << "the writing thread reads its own row";
    // Another thread neither waits for the writer nor sees half of its transaction.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(countElsewhere(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the read waited for the writer";
    tx.commit();
    EXPECT_EQ(countElsewhere(), 2) << "a read after the commit sees it";
}

TEST_F(DbTest, ASnapshotKeepsOneStateWhileWritesCommitAndAWriteOutsideATransactionTakesTheWriter) {
    std::promise<void> snapshotTaken;
    std::promise<void> written;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::int64_t> counts;
        {
            ReadSnapshot snapshot(*db);
            counts.push_back(*db->scalar("SELECT COUNT(*) FROM items"));
            snapshotTaken.set_value();
            written.get_future().wait();
            counts.push_back(*db->scalar("SELECT COUNT(*) FROM items"));
        }
        counts.push_back(*db->scalar("SELECT COUNT(*) FROM items"));
        return counts;
    });
    snapshotTaken.get_future().wait();
    // No lock held: the statement finds the writer itself.
    std::thread([&] { db->run("INSERT INTO items(v) VALUES(?)", "second"); }).join();
    EXPECT_EQ(countElsewhere(), 2);
    written.set_value();
    EXPECT_EQ(reader.get(), (std::vector<std::int64_t>{1, 1, 2}));
}

TEST_F(DbTest, ALaterDatabaseGetsItsOwnReadConnection) {
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 1);
    db.reset();
    // A new database, possibly at the same address: this thread must not reuse the old reader.
    db = std::make_unique<Db>(dir.path().toStdString() + "/other.db");
    db->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 0);
    db->run("INSERT INTO items(v) VALUES(?)", "x");
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(DbTest, ASnapshotEndedWhileAnOuterReadWasStillOpenDoesNotStayOpen) {
    {
        auto outer = db->prepare("SELECT v FROM items");
        ASSERT_TRUE(outer.step());
        ReadSnapshot snapshot(*db);
        EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 1);
    }
    std::thread([&] { db->run("INSERT INTO items(v) VALUES(?)", "second"); }).join();
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 2) << "this thread still reads the old snapshot";
}

TEST_F(DbTest, GroupedWritesCommitBeforeTheyReturnAndAFailedOneTakesOnlyItselfBack) {
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    std::atomic<int> unseen{0};
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                const std::string v = std::to_string(t) + ":" + std::to_string(k);
                const bool fails = k % 10 == 3;
                try {
                    db->write([&] {
                        db->run("INSERT INTO items(v) VALUES(?)", v);
                        if (fails) {
                            throw std::runtime_error("refused");
                        }
                    });
                } catch (const std::runtime_error &) {
                    ++refused;
                    continue;
                }
                // Returned means committed: this thread's own read connection sees the row.
                if (!db->scalar("SELECT 1 FROM items WHERE v = ?", v)) {
                    ++unseen;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(unseen, 0);
    EXPECT_EQ(refused, kThreads * kEach / 10);
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 1 + kThreads * kEach * 9 / 10);
    EXPECT_FALSE(db->scalar("SELECT 1 FROM items WHERE v LIKE '%:3' OR v LIKE '%:13' OR v LIKE '%:23' OR v LIKE '%:33'"))
        << "a refused write left its row";
}

// The writer's log appends reach the file at each commit. A process that dies at any moment
// leaves every committed write readable and nothing of the rest: large commits (past what waits
// in memory), commits right after a checkpoint restarted the log, rolled-back writes, and a last
// transaction that never committed.
TEST_F(DbTest, CommittedWritesSurviveTheProcessDyingAndTheRestLeavesNoTrace) {
    db.reset();
    const std::string path = dir.path().toStdString() + "/t.db";
    const std::string big(3000, 'x');
    for (int round = 0; round < 3; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Db d(path);
            for (int k = 0; k < 40; ++k) {
                Transaction tx(d);
                // Every 10th commit holds about 12 MiB: written out in parts before its end.
                const int rows = k % 10 == 9 ? 4000 : 3;
                for (int i = 0; i < rows; ++i) {
                    d.run("INSERT INTO items(v) VALUES(?)", "r" + std::to_string(round) + ":" + big);
                }
                tx.commit();
                if (k % 7 == 0) {
                    Transaction undone(d);
                    d.run("INSERT INTO items(v) VALUES('undone')");
                } // rolled back
            }
            Transaction open(d);
            for (int i = 0; i < 2000; ++i) {
                d.run("INSERT INTO items(v) VALUES('never committed')");
            }
            _exit(0); // dies inside the transaction, without closing anything
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        Db d(path);
        EXPECT_EQ(d.scalarText("PRAGMA integrity_check").value_or(""), "ok") << "round " << round;
        const std::string mine = "r" + std::to_string(round) + ":" + big;
        EXPECT_EQ(*d.scalar("SELECT COUNT(*) FROM items WHERE v = ?", mine), 36 * 3 + 4 * 4000)
            << "round " << round;
        EXPECT_EQ(*d.scalar("SELECT COUNT(*) FROM items WHERE v IN ('undone', 'never committed')"), 0);
    }
}

TEST_F(DbTest, UnderSteadyWritesAndReadsTheLogStartsAgainInsteadOfGrowing) {
    // About 40,000 pages written in commits of about 100, with short reads running all along: the
    // checkpoints beside the writer must still let the log start again once it holds 4,000.
    // In memory-backed storage where there is one, and long enough for several passes: what is
    // measured is whether the checkpoints let the log start again, not how fast this machine's
    // disk syncs (slow syncs let the writer outrun every pass of a short run).
    const QTemporaryDir shm(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/pevra-db-XXXXXX")
                                                      : dir.file(QStringLiteral("shm-XXXXXX")));
    ASSERT_TRUE(shm.isValid());
    const std::string path = shm.path().toStdString() + "/t.db";
    db.reset();
    db = std::make_unique<Db>(path, LogSizes{1000, 4000, 10000});
    db->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    db->run("INSERT INTO items(v) VALUES(?)", "first");
    const std::string page(4000, 'p');
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            db->scalar("SELECT length(v) FROM items WHERE id = (SELECT MAX(id) FROM items)");
        }
    });
    const int commits = 400;
    const int rows = 100;
    for (int c = 0; c < commits; ++c) {
        db->write([&] {
            for (int i = 0; i < rows; ++i) {
                db->run("INSERT INTO items(v) VALUES(?)", page);
            }
        });
    }
    stop = true;
    reader.join();
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM items"), 1 + commits * rows);

    const auto walBytes = std::filesystem::file_size(path + "-wal");
    const std::uintmax_t written = std::uintmax_t(commits) * rows * (4096 + 24);
    EXPECT_LT(walBytes, written * 3 / 4) << "the log file held nearly everything ever written";
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    int logFrames = -1;
    int copied = -1;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_LT(logFrames, commits * rows) << "the log never started again";
    EXPECT_EQ(db->scalarText("PRAGMA integrity_check").value_or(""), "ok");
    db.reset(); // before its folder goes
}

// The pages a rolled-back growth of the file left in the writer's cache go with it, also after
// index pages were balanced (which parks a page far past the end for an instant): the next
// growth reads none of them back, and every row stays findable through the index.
TEST_F(DbTest, PagesOfARolledBackGrowthAreNotReadBackAfterIndexBalancing) {
    db->exec("CREATE TABLE keyed (id INTEGER PRIMARY KEY, k TEXT NOT NULL, pad TEXT NOT NULL)");
    db->exec("CREATE INDEX keyed_k ON keyed(k)");
    const std::string pad(300, 'p');
    // Keys out of order split and balance the index on most inserts.
    const auto key = [](int round, int i) {
        return std::to_string((i * 7919) % 1000) + "-" + std::to_string(round);
    };
    const auto fill = [&](int round, int count) {
        for (int i = 0; i < count; ++i) {
            db->run("INSERT INTO keyed(k, pad) VALUES(?, ?)", key(round, i), pad);
        }
    };
    db->write([&] { fill(0, 1000); });
    for (int round = 1; round <= 3; ++round) {
        {
            Transaction tx(*db);
            fill(100 + round, 2000); // grows the file, then is dropped
        }
        db->write([&] { fill(round, 500); });
    }
    EXPECT_EQ(db->scalarText("PRAGMA integrity_check").value_or(""), "ok");
    EXPECT_EQ(*db->scalar("SELECT COUNT(*) FROM keyed"), 1000 + 3 * 500);
    EXPECT_FALSE(db->scalar("SELECT 1 FROM keyed WHERE k LIKE '%-10_'")) << "a rolled-back row came back";
    for (int round = 0; round <= 3; ++round) {
        EXPECT_EQ(*db->scalar("SELECT 1 FROM keyed INDEXED BY keyed_k WHERE k = ?", key(round, 123)), 1)
            << round;
    }
    db.reset();
}
