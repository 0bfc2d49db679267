#include "core/db.h"

namespace pevra::server {

namespace {
[[noreturn]] void fail(sqlite3 *db, const char *what) {
    throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}
} // namespace

Statement::Statement(sqlite3 *db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        fail(db, "prepare");
    }
}

Statement::Statement(Db *owner, sqlite3 *db, sqlite3_stmt *stmt, std::string sql)
    : owner_(owner), db_(db), stmt_(stmt), sql_(std::move(sql)) {}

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
    : owner_(other.owner_), db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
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

std::optional<std::string> Statement::optText(int col) const {
    if (isNull(col)) {
        return std::nullopt;
    }
    return text(col);
}

Db::Db(const std::string &path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "open failed";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("open: " + msg);
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
}

Db::~Db() {
    for (auto &[_, stmt] : cache_) {
        sqlite3_finalize(stmt);
    }
    if (db_) {
        sqlite3_close_v2(db_);
    }
}

void Db::exec(std::string_view sql) {
    // Only for fixed statements written in this program; values always go through bind().
    std::string s(sql);
    char *err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "exec failed";
        sqlite3_free(err);
        throw DbError("exec: " + msg);
    }
}

Statement Db::prepare(std::string_view sql) {
    std::string key(sql);
    {
        std::lock_guard lock(cacheMutex_);
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            sqlite3_stmt *stmt = it->second;
            cache_.erase(it);
            return Statement(this, db_, stmt, std::move(key));
        }
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, key.data(), static_cast<int>(key.size()), &stmt, nullptr) != SQLITE_OK) {
        fail(db_, "prepare");
    }
    return Statement(this, db_, stmt, std::move(key));
}

void Db::giveBack(std::string sql, sqlite3_stmt *stmt) {
    std::lock_guard lock(cacheMutex_);
    if (cache_.size() < 512) {
        cache_.emplace(std::move(sql), stmt);
    } else {
        sqlite3_finalize(stmt);
    }
}
std::int64_t Db::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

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
