#pragma once
// A small RAII layer over SQLite: one connection, prepared statements with bound values only.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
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

class Statement {
public:
    Statement(sqlite3 *db, std::string_view sql);
    // A cached statement handed out by the connection; it goes back to the cache when done.
    Statement(Db *owner, sqlite3 *db, sqlite3_stmt *stmt, std::string sql);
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

private:
    Db *owner_ = nullptr;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
    std::string sql_;
};

// Owns the connection. Every access goes through a Lock, so one thread at a time touches it.
class Db {
public:
    explicit Db(const std::string &path);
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

    std::recursive_mutex &mutex() { return mutex_; }

private:
    friend class Statement;
    void giveBack(std::string sql, sqlite3_stmt *stmt);

    sqlite3 *db_ = nullptr;
    std::recursive_mutex mutex_;
    // Prepared statements by their text: compiling SQL costs more than running most queries.
    std::mutex cacheMutex_;
    std::unordered_multimap<std::string, sqlite3_stmt *> cache_;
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
    std::unique_lock<std::recursive_mutex> lock_;
    bool done_ = false;
};

} // namespace pevra::server
