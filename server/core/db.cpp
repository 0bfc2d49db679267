#include "core/db.h"

#include "core/page_cache.h"
#include "core/wal_writes.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace pevra::server {

namespace {
std::int64_t sinceNs(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void fail(sqlite3 *db, const char *what) {
    throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}
} // namespace

Statement::Statement(sqlite3 *db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        fail(db, "prepare");
    }
}

Statement::Statement(Connection *owner, sqlite3_stmt *stmt, std::string sql)
    : owner_(owner), db_(owner->db), stmt_(stmt), sql_(std::move(sql)) {}

Statement::~Statement() {
    if (!stmt_) {
        return;
    }
    if (owner_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        owner_->giveBack(std::move(sql_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement::Statement(Statement &&other) noexcept
    : owner_(other.owner_), db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)),
      writer_(std::move(other.writer_)) {
    other.stmt_ = nullptr;
}

Statement &Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
        fail(db_, "bind");
    }
    return *this;
}

Statement &Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
        fail(db_, "bind");
    }
    return *this;
}

Statement &Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        fail(db_, "bind");
    }
    return *this;
}

Statement &Statement::bind(int index, Null) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
        fail(db_, "bind");
    }
    return *this;
}

Statement &Statement::bind(int index, const std::optional<std::string> &value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, Null{});
}

Statement &Statement::bind(int index, const DbValue &value) {
    return std::visit([&](const auto &v) -> Statement & { return bind(index, v); }, value);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    fail(db_, "step");
}

void Statement::run() {
    while (step()) {
    }
}

bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const {
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    if (!p) {
        return {};
    }
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::view(int col) const {
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    if (!p) {
        return {};
    }
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Statement::optText(int col) const {
    if (isNull(col)) {
        return std::nullopt;
    }
    return text(col);
}

void WriterMutex::lock() {
    mutex_.lock();
    if (depth_++ == 0) {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

bool WriterMutex::try_lock() {
    if (!mutex_.try_lock()) {
        return false;
    }
    if (depth_++ == 0) {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    return true;
}

void WriterMutex::unlock() {
    if (--depth_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    mutex_.unlock();
}

void Connection::giveBack(std::string sql, sqlite3_stmt *stmt) {
    std::lock_guard lock(cacheMutex);
    if (cache.size() < 512) {
        cache.emplace(std::move(sql), stmt);
    } else {
        sqlite3_finalize(stmt);
    }
}

Connection::~Connection() {
    for (auto &[_, stmt] : cache) {
        sqlite3_finalize(stmt);
    }
    if (db) {
        sqlite3_close_v2(db);
    }
}

namespace {
std::atomic<std::uint64_t> nextSerial{1};
// This thread's read connection for each open database, by the database's serial (an address
// could be reused by a later database).
thread_local std::unordered_map<std::uint64_t, Connection *> threadReaders;

sqlite3 *open(const std::string &path, int flags, const char *vfs = nullptr) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, vfs) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "open failed";
        sqlite3_close(db);
        throw DbError("open: " + msg);
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

void execOn(sqlite3 *db, const std::string &sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "exec failed";
        sqlite3_free(err);
        throw DbError("exec: " + msg);
    }
}
} // namespace

std::uint64_t ChangeLog::now() const {
    std::lock_guard lock(mutex_);
    return seq_;
}

void ChangeLog::mark(char kind, std::string_view id) {
    // Only the writer's triggers mark, inside its write: the writer's lock guards pending_, and
    // the readers asking inspect() meanwhile do not hold up every trigger.
    pending_.emplace_back(kind, std::string(id));
}

void ChangeLog::stampPending() {
    if (pending_.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    ++seq_;
    for (auto &[kind, id] : pending_) {
        last_[slot(kind)].insert_or_assign(std::move(id), seq_);
    }
    pending_.clear();
}

void ChangeLog::markEverything() {
    std::lock_guard lock(mutex_);
    ++seq_;
    floor_ = seq_;
    for (auto &m : last_) {
        m.clear();
    }
}

void ChangeLog::forgetUpTo(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    seq = std::min(seq, seq_);
    floor_ = std::max(floor_, seq);
    for (auto &m : last_) {
        std::erase_if(m, [seq](const auto &kv) { return kv.second <= seq; });
    }
}

size_t ChangeLog::size() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto &m : last_) {
        n += m.size();
    }
    return n;
}

namespace {
// What is left after the passes beside the writer, the writer copies itself: the log can only
// start again from its beginning at a write that finds every frame copied. Each pass copies what
// arrived during the one before, so the rest shrinks with every pass until a pass is as short as
// its syncs; the writer's copy is then a few milliseconds' worth of frames.
constexpr int kFinishFrames = 32;
// Writes as fast as a pass may never let the rest get that short: after this many passes the
// writer copies whatever is left (at 5,000 sends a second the rest stops shrinking at about 80
// frames after five or six passes).
constexpr int kNarrowingPasses = 16;
// The writer's copy misses the restart when a reader still holds an older end of the log. Its
// next commits try again at once, each copying only what came since, instead of after another
// round of passes while the log grows; a reader that stays longer gets the passes again.
constexpr int kFinishRetries = 4;

void changedFunction(sqlite3_context *ctx, int, sqlite3_value **argv) {
    auto *log = static_cast<ChangeLog *>(sqlite3_user_data(ctx));
    const auto *kind = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const auto *id = reinterpret_cast<const char *>(sqlite3_value_text(argv[1]));
    if (kind && *kind && id) { // registered with two arguments
        log->mark(*kind, std::string_view(id, static_cast<size_t>(sqlite3_value_bytes(argv[1]))));
    }
    sqlite3_result_null(ctx);
}
} // namespace

// Copies the log into the database on a connection and thread of its own, so that the page
// writes and the two syncs of a checkpoint, most of a commit's time when the writer did them, no
// longer hold every send. The writer still copies the short rest itself: frames keep arriving
// while a pass runs, and only a write that finds the whole log copied starts it again from its
// beginning instead of letting it grow.
class Db::Checkpointer {
public:
    Checkpointer(const std::string &path, LogSizes sizes, WriterStats &stats)
        : sizes_(sizes), stats_(stats), db_(open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)) {
        execOn(db_, "PRAGMA synchronous=NORMAL"); // the writer's: a checkpoint syncs as it says
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &dbFile_);
        thread_ = std::thread([this] { run(); });
    }
    ~Checkpointer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
        sqlite3_close_v2(db_);
    }
    Checkpointer(const Checkpointer &) = delete;
    Checkpointer &operator=(const Checkpointer &) = delete;

    // After each of the writer's commits, with the writer held: `frames` is the log's length.
    // True when the writer should checkpoint now.
    bool shouldFinish(int frames) {
        std::lock_guard lock(mutex_);
        if (frames < lastFrames_) {
            copied_ = 0; // the log started again from its beginning
            narrowing_ = 0;
            retries_ = 0;
        }
        lastFrames_ = frames;
        if (frames < sizes_.pass) {
            return false;
        }
        if (running_) {
            return frames >= sizes_.most;
        }
        const int left = frames - copied_;
        if (frames >= sizes_.restart) {
            if (retries_ > 0) {
                --retries_;
                return true;
            }
            // At the log's most, no further pass: one beside the writer's copy makes it fail.
            if (left <= kFinishFrames || narrowing_ >= kNarrowingPasses || frames >= sizes_.most) {
                narrowing_ = 0;
                retries_ = kFinishRetries;
                return true;
            }
            ++narrowing_;
        } else if (left < sizes_.pass) {
            return false;
        }
        running_ = true;
        cv_.notify_one();
        return false;
    }
    // A checkpoint's outcome, the writer's own or a pass's: `copied` frames of the log are in the
    // database.
    void copied(int copied) {
        std::lock_guard lock(mutex_);
        copied_ = copied;
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "db-checkpoint");
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return stop_ || running_; });
            if (stop_) {
                return;
            }
            lock.unlock();
            int log = 0;
            int ckpt = 0;
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &ckpt);
            // SQLite syncs the pages a pass copied only when the log did not grow while it ran,
            // which under load it always does: the checkpoint that ends the log, the writer's,
            // then synced every page of the cycle while each send waited, 5 to 40 ms. Synced
            // here, the writer's sync is down to its own few pages; a sync with nothing to write
            // costs next to nothing.
            if (rc == SQLITE_OK && ckpt > 0 && dbFile_ && dbFile_->pMethods) {
                dbFile_->pMethods->xSync(dbFile_, SQLITE_SYNC_NORMAL);
            }
            stats_.passNs += sinceNs(t0);
            lock.lock();
            // A busy checkpoint (the writer's own) leaves the count as it was.
            if (rc == SQLITE_OK) {
                copied_ = ckpt;
            }
            running_ = false;
        }
    }

    const LogSizes sizes_;
    WriterStats &stats_;
    sqlite3 *db_ = nullptr;
    sqlite3_file *dbFile_ = nullptr; // the database file under db_, synced after each pass that copied
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool running_ = false;
    int copied_ = 0;
    int lastFrames_ = 0;
    int narrowing_ = 0; // passes since the log reached sizes_.restart
    int retries_ = 0;   // immediate tries left after the writer's copy missed the restart
    std::thread thread_;
};

// Called by SQLite after every commit of the writer in WAL mode.
int Db::committed(void *self, sqlite3 *db, const char *name, int frames) {
    auto *d = static_cast<Db *>(self);
    d->changes_.stampPending();
    if (d->checkpointer_ && d->checkpointer_->shouldFinish(frames)) {
        int log = 0;
        int ckpt = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &ckpt) == SQLITE_OK) {
            d->checkpointer_->copied(ckpt);
        }
        d->stats_.checkpointNs += sinceNs(t0);
    }
    return SQLITE_OK;
}

Db::Db(const std::string &path, LogSizes logSizes) : path_(path), serial_(nextSerial++) {
    // SQLite counts every allocation under one process-wide mutex unless told not to; with many
    // threads reading at once that mutex is where they queue.
    static std::once_flag configured;
    std::call_once(configured, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        usePageCacheLayer();
    });
    writer_.db =
        open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, coalescedWalVfs());
    {
        Statement mode(writer_.db, "PRAGMA journal_mode=WAL");
        tracked_ = mode.step() && mode.text(0) == "wal";
    }
    if (tracked_) {
        sqlite3_create_function(writer_.db, "changed", 2, SQLITE_UTF8, &changes_, changedFunction, nullptr,
                                nullptr);
        sqlite3_wal_hook(writer_.db, committed, this);
        if (sqlite3_prepare_v2(writer_.db, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK) {
            fail(writer_.db, "prepare");
        }
        noticeOtherWriters();
    }
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
    // The writer keeps the pages it touches (its cache is not reset by its own commits), and
    // statement journals stay in memory.
    exec("PRAGMA cache_size=-65536");
    exec("PRAGMA temp_store=MEMORY");
    if (tracked_) {
        checkpointer_ = std::make_unique<Checkpointer>(path, logSizes, stats_);
    }
    writerThread_ = std::thread([this] { writerLoop(); });
}

Db::~Db() {
    {
        std::lock_guard queue(queueMutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    writerThread_.join();
    checkpointer_.reset();
    if (std::getenv("PEVRA_WRITER_STATS")) {
        const double s = 1e-9;
        const auto writes = stats_.writes.load();
        const auto batches = std::max<std::int64_t>(1, stats_.batches.load());
        const double checkpoint = stats_.checkpointNs * s;
        std::fprintf(stderr,
                     "writer: %lld writes in %lld commits (%.1f a commit); work %.2f s, commit %.2f s, "
                     "checkpoint %.2f s; passes beside it %.2f s\n",
                     static_cast<long long>(writes), static_cast<long long>(batches),
                     static_cast<double>(writes) / static_cast<double>(batches), stats_.workNs * s,
                     stats_.commitNs * s - checkpoint, checkpoint, stats_.passNs * s);
    }
    sqlite3_finalize(dataVersion_);
}

void Db::noticeOtherWriters() { probeOtherWriters(true); }

bool Db::probeOtherWriters(bool wait) {
    if (!dataVersion_) {
        return true;
    }
    std::unique_lock lock(probeMutex_, std::defer_lock);
    if (wait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return false;
    }
    // The writer may be inside another thread's transaction: the connection's own lock keeps the
    // step and reset together, and the pragma changes nothing there.
    sqlite3_mutex *m = sqlite3_db_mutex(writer_.db);
    if (wait) {
        sqlite3_mutex_enter(m);
    } else if (sqlite3_mutex_try(m) != SQLITE_OK) {
        return false; // the writer is busy, for as long as a commit and its checkpoint may take
    }
    std::int64_t v = lastDataVersion_;
    if (sqlite3_step(dataVersion_) == SQLITE_ROW) {
        v = sqlite3_column_int64(dataVersion_, 0);
    }
    sqlite3_reset(dataVersion_);
    sqlite3_mutex_leave(m);
    if (v != lastDataVersion_) {
        lastDataVersion_ = v;
        changes_.markEverything();
    }
    return true;
}

void Db::noticeOtherWritersEvery(std::chrono::nanoseconds every) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = lastNoticeNs_.load(std::memory_order_relaxed);
    if (now - last < every.count() || !lastNoticeNs_.compare_exchange_strong(last, now)) {
        return; // asked lately, or another thread is asking now
    }
    // Not behind the writer: a request must not wait out its commit to ask. The next one asks
    // again when the writer was busy.
    if (!probeOtherWriters(false)) {
        lastNoticeNs_.store(last, std::memory_order_relaxed);
    }
}

std::optional<std::uint64_t> Db::keepableSince() {
    if (!tracked_ || !readsFresh()) {
        return std::nullopt;
    }
    noticeOtherWritersEvery(std::chrono::milliseconds(1));
    return changes_.now();
}

void Db::exec(std::string_view sql) {
    // Only for fixed statements written in this program; values always go through bind().
    std::unique_lock lock(mutex_);
    execOn(writer_.db, std::string(sql));
}

Connection &Db::reader() {
    auto it = threadReaders.find(serial_);
    if (it != threadReaders.end()) {
        return *it->second;
    }
    auto c = std::make_unique<Connection>();
    // Only this thread uses it; query_only refuses any write that would slip through.
    c->db = open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    execOn(c->db, "PRAGMA query_only=1");
    Connection *raw = c.get();
    {
        std::lock_guard lock(readersMutex_);
        readers_.push_back(std::move(c));
    }
    threadReaders.emplace(serial_, raw);
    return *raw;
}

std::optional<Statement> Db::prepareOn(Connection &c, std::string key, bool readOnlyOnly) {
    sqlite3_stmt *stmt = nullptr;
    {
        std::lock_guard lock(c.cacheMutex);
        auto it = c.cache.find(key);
        if (it != c.cache.end()) {
            stmt = it->second;
            c.cache.erase(it);
        }
    }
    if (!stmt && sqlite3_prepare_v2(c.db, key.data(), static_cast<int>(key.size()), &stmt, nullptr) != SQLITE_OK) {
        fail(c.db, "prepare");
    }
    if (readOnlyOnly && !sqlite3_stmt_readonly(stmt)) {
        c.giveBack(std::move(key), stmt);
        return std::nullopt;
    }
    return Statement(&c, stmt, std::move(key));
}

Statement Db::prepare(std::string_view sql) {
    if (!mutex_.heldHere()) {
        if (auto st = prepareOn(reader(), std::string(sql), true)) {
            return std::move(*st);
        }
        // A write outside a transaction: it runs on the writer and holds it while it lasts.
        std::unique_lock lock(mutex_);
        Statement st = std::move(*prepareOn(writer_, std::string(sql), false));
        st.writer_ = std::move(lock);
        return st;
    }
    return std::move(*prepareOn(writer_, std::string(sql), false));
}

std::int64_t Db::lastInsertId() const { return sqlite3_last_insert_rowid(writer_.db); }
int Db::changes() const { return sqlite3_changes(writer_.db); }

void Db::write(const std::function<void()> &work) {
    if (mutex_.heldHere()) {
        work(); // already inside a write: part of it
        return;
    }
    WriteJob job;
    job.work = &work;
    {
        std::unique_lock queue(queueMutex_);
        queue_.push_back(&job);
        queued_.notify_one();
        job.wake.wait(queue, [&] { return job.done; });
    }
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

void Db::writerLoop() {
    pthread_setname_np(pthread_self(), "db-writer");
    std::unique_lock queue(queueMutex_);
    for (;;) {
        queued_.wait(queue, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        std::vector<WriteJob *> batch;
        batch.swap(queue_);
        queue.unlock();
        {
            std::unique_lock writer(mutex_);
            runBatch(batch);
        }
        queue.lock();
        // Under the lock: a job lives on its caller's stack, which may leave as soon as it sees done.
        for (WriteJob *j : batch) {
            j->done = true;
            j->wake.notify_one();
        }
    }
}

void Db::runCached(Connection &c, const char *sql) {
    // Compiled once per connection: these run several times for every write and read.
    prepareOn(c, sql, false)->run();
}

void Db::runBatch(const std::vector<WriteJob *> &batch) {
    std::vector<WriteJob *> kept; // applied in the open transaction, not yet committed
    const auto failKept = [&](std::exception_ptr error) {
        for (WriteJob *j : kept) {
            j->error = error;
        }
        kept.clear();
    };
    bool open = false;
    for (WriteJob *j : batch) {
        try {
            if (!open) {
                runCached(writer_, "BEGIN IMMEDIATE");
                open = true;
            }
            runCached(writer_, "SAVEPOINT one_write");
        } catch (...) {
            j->error = std::current_exception();
            continue;
        }
        try {
            const auto t0 = std::chrono::steady_clock::now();
            (*j->work)();
            runCached(writer_, "RELEASE one_write");
            stats_.workNs += sinceNs(t0);
            ++stats_.writes;
            kept.push_back(j);
        } catch (...) {
            j->error = std::current_exception();
            if (sqlite3_get_autocommit(writer_.db)) {
                // SQLite rolled the whole transaction back (a full disk, say): the writes
                // before this one are gone too.
                failKept(j->error);
                open = false;
            } else {
                sqlite3_exec(writer_.db, "ROLLBACK TO one_write; RELEASE one_write", nullptr, nullptr, nullptr);
            }
        }
    }
    if (!open) {
        return;
    }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        runCached(writer_, "COMMIT");
        stats_.commitNs += sinceNs(t0);
        ++stats_.batches;
    } catch (...) {
        sqlite3_exec(writer_.db, "ROLLBACK", nullptr, nullptr, nullptr);
        failKept(std::current_exception());
    }
}

bool Db::readsFresh() {
    return !mutex_.heldHere() && reader().snapshots == 0;
}

ReadSnapshot::ReadSnapshot(Db &db) {
    if (db.mutex_.heldHere()) {
        return;
    }
    reader_ = &db.reader();
    if (reader_->snapshots++ == 0) {
        Db::runCached(*reader_, "BEGIN");
    }
}

ReadSnapshot::~ReadSnapshot() {
    if (reader_ && --reader_->snapshots == 0) {
        // The compiled one, as for BEGIN: compiling it anew each time cost nearly a hundredth of a send.
        try {
            Db::runCached(*reader_, "COMMIT");
        } catch (...) {
            sqlite3_exec(reader_->db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
}

Transaction::Transaction(Db &db) : db_(db), lock_(db.mutex()) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

} // namespace pevra::server
