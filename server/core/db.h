#pragma once
// A small RAII layer over SQLite: one writer connection, a read-only connection per thread beside
// it (WAL lets them read a committed snapshot while the writer writes), and prepared statements
// with bound values only.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace pevra::server {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Null {};
using DbValue = std::variant<Null, std::int64_t, double, std::string>;

class Db;

// One SQLite connection and its prepared statements, by their text: compiling SQL costs more
// than running most queries.
struct Connection {
    sqlite3 *db = nullptr;
    int snapshots = 0; // open ReadSnapshot scopes on this (reader) connection
    std::mutex cacheMutex;
    std::unordered_multimap<std::string, sqlite3_stmt *> cache;

    void giveBack(std::string sql, sqlite3_stmt *stmt);
    ~Connection();
};

// The writer's lock, recursive as before, that also tells whether this thread holds it: a
// thread inside a write must read through the writer to see its own uncommitted rows.
class WriterMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    [[nodiscard]] bool heldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

class Statement {
public:
    Statement(sqlite3 *db, std::string_view sql);
    // A cached statement handed out by a connection; it goes back to the cache when done.
    Statement(Connection *owner, sqlite3_stmt *stmt, std::string sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement(Statement &&other) noexcept;

    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement &bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement &bind(int index, double value);
    Statement &bind(int index, std::string_view value);
    Statement &bind(int index, const std::string &value) { return bind(index, std::string_view(value)); }
    Statement &bind(int index, const char *value) { return bind(index, std::string_view(value)); }
    Statement &bind(int index, Null);
    Statement &bind(int index, const std::optional<std::string> &value);
    Statement &bind(int index, const DbValue &value);

    template <typename... Args>
    Statement &bindAll(const Args &...args) {
        int i = 1;
        (bind(i++, args), ...);
        return *this;
    }

    // Advances to the next row; false when done.
    bool step();
    // Runs to completion (for statements without rows).
    void run();

    [[nodiscard]] bool isNull(int col) const;
    [[nodiscard]] std::int64_t integer(int col) const;
    [[nodiscard]] double real(int col) const;
    [[nodiscard]] std::string text(int col) const;
    [[nodiscard]] std::optional<std::string> optText(int col) const;
    // The column's text without a copy; valid until the next step.
    [[nodiscard]] std::string_view view(int col) const;

private:
    friend class Db;
    Connection *owner_ = nullptr;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
    std::string sql_;
    // A write made outside a transaction holds the writer until the statement is done.
    std::unique_lock<WriterMutex> writer_;
};

// What the writer changed, for answers kept in memory. Triggers on the writer call the SQL
// function changed(kind, id) while a write runs; the marks are stamped with a new sequence number
// only once that write's commit is done, so a reader whose snapshot began before the commit can
// never keep what it read under a newer number. Kinds are single letters chosen by the callers.
class ChangeLog {
public:
    // The last stamped number: take it before a snapshot begins, keep what the snapshot read
    // under it, and it is still good while nothing it read from is marked after it.
    [[nodiscard]] std::uint64_t now() const;
    // Whether any of these was marked after `seq`, under one lock: f receives a function
    // (kind, id) -> the number of that key's last change. A key whose marks were forgotten
    // answers the number they were forgotten up to, so older reads count as changed.
    template <typename F> auto inspect(F &&f) const {
        std::lock_guard lock(mutex_);
        return f([this](char kind, std::string_view id) -> std::uint64_t {
            const auto &m = last_[slot(kind)];
            auto it = m.find(id);
            return it == m.end() ? floor_ : it->second;
        });
    }
    // Drops the marks at or before `seq` (at most now()), to bound the log.
    void forgetUpTo(std::uint64_t seq);
    [[nodiscard]] size_t size() const;

    void mark(char kind, std::string_view id);
    void stampPending();
    // Something unknown changed (another connection committed): everything counts as changed.
    void markEverything();

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>>;
    static constexpr int kKinds = 4;
    static int slot(char kind) { return static_cast<unsigned char>(kind) % kKinds; }

    mutable std::mutex mutex_;
    std::uint64_t seq_ = 1;
    std::uint64_t floor_ = 0;
    std::vector<std::pair<char, std::string>> pending_; // the writer's, under its lock
    Map last_[kKinds];
};

// When the write-ahead log is copied into the database, in frames (a page each). Checkpoints run
// beside the writer, and the log starts again from its beginning only at a write that finds all of
// it copied: a longer log costs readers nothing (they search only the frames not yet copied) and
// spares the writer most of the syncs that end it; larger passes sync less often.
struct LogSizes {
    int pass = 4000;     // a pass starts once this much of the log is not yet copied (about 16 MB)
    int restart = 16000; // the log is ended once this long (about 64 MB)
    int most = 40000;    // past this (about 160 MB) the writer checkpoints whatever else runs
};

// Owns the connections. Writes go through the writer under mutex() (a Transaction holds it);
// a thread that does not hold it reads through its own read-only connection, so reads never
// wait for writes or for each other.
class Db {
public:
    explicit Db(const std::string &path, LogSizes logSizes = {});
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    [[nodiscard]] std::int64_t lastInsertId() const;
    [[nodiscard]] int changes() const;

    template <typename... Args>
    void run(std::string_view sql, const Args &...args) {
        prepare(sql).bindAll(args...).run();
    }
    template <typename... Args>
    std::optional<std::int64_t> scalar(std::string_view sql, const Args &...args) {
        auto st = prepare(sql);
        st.bindAll(args...);
        if (!st.step() || st.isNull(0)) {
            return std::nullopt;
        }
        return st.integer(0);
    }
    template <typename... Args>
    std::optional<std::string> scalarText(std::string_view sql, const Args &...args) {
        auto st = prepare(sql);
        st.bindAll(args...);
        if (!st.step() || st.isNull(0)) {
            return std::nullopt;
        }
        return st.text(0);
    }

    WriterMutex &mutex() { return mutex_; }

    // Runs `work` on the writer's thread as one write inside a transaction shared with the writes
    // queued meanwhile, so that a burst costs one commit. Returns only once that commit is done;
    // when `work` throws, its own changes are undone, the others' are kept, and the error is
    // thrown here. Inside a write (a Transaction, or `work` itself) it runs at once instead.
    void write(const std::function<void()> &work);

    // The writer's changes as marked by triggers; tracked only in WAL mode, where every commit
    // reaches the commit hook that stamps them.
    ChangeLog &changeLog() { return changes_; }
    [[nodiscard]] bool changesTracked() const { return tracked_; }
    // Another program may write the file too (a maintenance tool, a test): its commits reach no
    // trigger here, so before keeping anything this asks SQLite whether one happened, and marks
    // everything changed when it did.
    void noticeOtherWriters();
    // For a read whose answer is to be kept: the change-log number to keep it under, taken before
    // the read begins, once another program's commits are noticed (about a millisecond late at
    // most); none where answers may not be kept (changes untracked, or inside a write or an open
    // ReadSnapshot whose reads may be older).
    [[nodiscard]] std::optional<std::uint64_t> keepableSince();
    // Whether this thread's next read starts a new snapshot: not inside a write or an open
    // ReadSnapshot, whose reads may be older than the changes stamped since.
    [[nodiscard]] bool readsFresh();

    // Where the writer's time goes, for load measurements; printed at the end when the
    // environment sets PEVRA_WRITER_STATS.
    struct WriterStats {
        std::atomic<std::int64_t> writes{0}, batches{0}, workNs{0}, commitNs{0}, checkpointNs{0}, passNs{0};
    };

private:
    struct WriteJob {
        const std::function<void()> *work = nullptr;
        std::exception_ptr error;
        bool done = false;
        std::condition_variable wake; // woken alone, once its write is committed or failed
    };
    void writerLoop();
    void runBatch(const std::vector<WriteJob *> &batch);
    class Checkpointer;
    static int committed(void *self, sqlite3 *db, const char *name, int frames);

    friend class ReadSnapshot;
    Connection &reader();
    static std::optional<Statement> prepareOn(Connection &c, std::string key, bool readOnlyOnly);
    static void runCached(Connection &c, const char *sql);

    std::string path_;
    const std::uint64_t serial_;
    Connection writer_;
    WriterMutex mutex_;
    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Connection>> readers_;
    // Writes waiting for the next group commit. One thread runs them all: handing the writer from
    // one request's thread to the next cost a wake-up between batches, and the batch ran on
    // whichever core that thread had, away from the pages the last one touched.
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::vector<WriteJob *> queue_;
    bool stopping_ = false;
    std::thread writerThread_;
    ChangeLog changes_;
    bool tracked_ = false;
    std::mutex probeMutex_;
    sqlite3_stmt *dataVersion_ = nullptr; // on the writer: changes only with others' commits
    std::int64_t lastDataVersion_ = 0;
    std::atomic<std::int64_t> lastNoticeNs_{0};
    // noticeOtherWriters(); without `wait`, false instead of waiting for the writer.
    bool probeOtherWriters(bool wait);
    // The same at most once in `every`, for answers that may lag another program's commit by
    // about that much, and without waiting for the writer's connection: each ask that waited
    // slowed the writer, or held a request behind a commit.
    void noticeOtherWritersEvery(std::chrono::nanoseconds every);
    std::unique_ptr<Checkpointer> checkpointer_;
    WriterStats stats_;
};

// Several reads that see one committed state. Without it every statement starts its own read,
// and a commit in between makes the reader drop its page cache again. Inside a write (the
// thread holds the writer) it does nothing: those reads already go through the writer. Only for
// scopes that do not write: a write inside would not be seen by the reads after it.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Db &db);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    Connection *reader_ = nullptr;
};

// Holds the connection's lock and one IMMEDIATE transaction; rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Db &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Db &db_;
    std::unique_lock<WriterMutex> lock_;
    bool done_ = false;
};

} // namespace pevra::server
