// chat_list_load: starts pevra-server on loopback over a throw-away folder, gives one user a
// direct chat with N unread messages (written straight into the database, as years of history
// would be) and another user C chats that each hold a message, then times GET /api/chats for
// both: alone, and again while other users send R messages per second. Bounded in time.
//
//   chat_list_load [--unread N] [--chats C] [--lists L] [--rate R]

#include "load_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using pevra::bench::headers;

namespace {
// The persistent connection keeps the TCP handshake out of every timing after the first request,
// and switching Nagle's algorithm off keeps small requests from being held back. The read timeout
// is 60 seconds, so a slow list is still measured rather than counted as failed.
httplib::Client connect(int port) {
    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    http.set_read_timeout(60);
    return http;
}

// Opens the chat as the owner of the cookie and returns its id. Any failure ends the tool, because
// every later step needs that id.
std::string startDirect(httplib::Client &http, const std::string &cookie, const std::string &peer) {
    auto r = http.Post("/api/chats", headers(cookie), json{{"peerId", peer}}.dump(), "application/json");
    if (!r || r->status != 200) {
        std::fprintf(stderr, "chat not started\n");
        std::exit(1);
    }
    return json::parse(r->body)["id"];
}

// Reports failure instead of ending the tool, so that the sender threads can count only accepted
// messages. Callers pass a different cid for every message, such as "p3" or "s2x17".
bool sendText(httplib::Client &http, const std::string &cookie, const std::string &chat, const std::string &cid) {
    const json body = {{"body", "сообщение " + cid}, {"clientId", cid}};
    auto r = http.Post("/api/chats/" + chat + "/messages", headers(cookie), body.dump(), "application/json");
    return r && r->status == 200;
}

// Rows written the way a long history would have left them: one transaction, the server's own
// triggers keeping whatever it keeps.
void insertHistory(const std::string &dbPath, const std::string &chat, const std::string &sender, int count) {
    // This is a second connection to a database that the running server also has open, so the busy
    // timeout below lets it wait up to 30 seconds for a lock instead of failing at once.
    sqlite3 *db = nullptr;
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) {
        std::fprintf(stderr, "database not opened\n");
        std::exit(1);
    }
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt *st = nullptr;
    // The recursive part counts from 1 to the first parameter, and each number becomes one row. A
    // count of 3 gives bodies ending in 1, 2 and 3, created at 1700000000001 to 1700000000003. It
    // yields one row even for a count of 1, which is the least that main passes.
    sqlite3_prepare_v2(db,
                       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
                       "INSERT INTO messages(chat_id, sender_id, kind, body, folded, created_at) "
                       "SELECT ?, ?, 'text', 'история ' || x, 'история ' || x, 1700000000000 + x FROM n",
                       -1, &st, nullptr);
    sqlite3_bind_int(st, 1, count);
    sqlite3_bind_text(st, 2, chat.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, sender.c_str(), -1, SQLITE_TRANSIENT);
    // Takes the write lock before the insert starts, so the rows and both updates after them are
    // committed together.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // One step runs the whole insert, since the statement returns no rows; success is SQLITE_DONE,
    // not SQLITE_OK. The result is kept and checked once the database is closed.
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    // Points the chat of the newest row at that row. The last_at value is later than any
    // created_at written above, which ends at 1700005000000 for the largest history.
    sqlite3_exec(db, "UPDATE chats SET last_message_id = (SELECT MAX(id) FROM messages), last_at = 1800000000000 "
                     "WHERE id IN (SELECT chat_id FROM messages ORDER BY id DESC LIMIT 1)",
                 nullptr, nullptr, nullptr);
    // The reader sees the chat once it has messages.
    sqlite3_exec(db, "UPDATE chat_members SET listed = 1", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "history not written\n");
        std::exit(1);
    }
}

// One latency per request, with the chat and unread totals that the first response reported.
struct Timing {
    std::vector<double> ms;
    size_t chats = 0;
    long long unread = 0;
    void print(const char *what) {
        // Percentiles are read by position, so the samples must be sorted first; this is why print
        // changes the object.
        std::sort(ms.begin(), ms.end());
        // The position is rounded down: with 200 samples p99 takes index 197 (0.99 * 199 = 197.01)
        // and p50 takes index 99.
        auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[static_cast<size_t>(p * (ms.size() - 1))]; };
        std::printf("%-44s %zu chats, unread %lld: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu lists)\n", what, chats,
                    unread, pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back(), ms.size());
    }
};

Timing timeLists(int port, const std::string &cookie, int lists) {
    httplib::Client http = connect(port);
    Timing t;
    for (int i = 0; i < lists; ++i) {
        const auto start = Clock::now();
        auto r = http.Get("/api/chats", headers(cookie));
        // Taken as soon as the whole response has arrived, before it is checked or parsed, so the
        // tool's own JSON work stays out of the figure.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!r || r->status != 200) {
            std::fprintf(stderr, "list failed\n");
            std::exit(1);
        }
        t.ms.push_back(ms);
        // Only the first response is parsed, which keeps the requests close together. Its totals
        // show in the printed line whether the list held the expected data. A chat without an
        // unread field adds 0.
        if (i == 0) {
            const json list = json::parse(r->body)["chats"];
            t.chats = list.size();
            for (const auto &c : list) {
                t.unread += c.value("unread", 0LL);
            }
        }
    }
    return t;
}
} // namespace

int main(int argc, char **argv) {
    int unread = 1000000;
    int chats = 500;
    int lists = 200;
    int rate = 1000;
    // Arguments are read in pairs of name and value; a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::stoi(argv[i + 1]);
        if (a == "--unread") {
            unread = std::clamp(v, 1, 5000000);
        } else if (a == "--chats") {
            chats = std::clamp(v, 1, 10000);
        } else if (a == "--lists") {
            lists = std::clamp(v, 10, 10000);
        } else if (a == "--rate") {
            rate = std::clamp(v, 0, 20000);
        }
    }
    // Every connection of this tool comes from the same loopback address, so the limit per address
    // is raised far above what the senders and lists open.
    pevra::bench::Server server = pevra::bench::startServer("pevra-chat-list", "127.0.0.1:0",
                                                            {"--max-connections-per-address", "100000"});
    httplib::Client http = connect(server.port);
    const auto reader = pevra::bench::registerUser(http, "reader");
    const auto writer = pevra::bench::registerUser(http, "writer");
    const auto many = pevra::bench::registerUser(http, "many");
    const std::string direct = startDirect(http, writer.cookie, reader.id);
    const auto fillStart = Clock::now();
    // Must run before the chats of "many" are made, because insertHistory marks every row of
    // chat_members as listed. The writer is the sender, so the messages are unread for the reader.
    insertHistory((server.dir / "pevra.db").string(), direct, writer.id, unread);
    std::printf("history of %d messages written in %.1f s\n", unread,
                std::chrono::duration<double>(Clock::now() - fillStart).count());
    // The user with many chats: each peer starts a direct chat and writes once.
    for (int c = 0; c < chats; ++c) {
        const auto peer = pevra::bench::registerUser(http, "peer" + std::to_string(c));
        const std::string chat = startDirect(http, peer.cookie, many.id);
        sendText(http, peer.cookie, chat, "p" + std::to_string(c));
    }
    // Two short rounds whose timings are dropped, so that the cost of the first requests does not
    // land in the measured ones.
    timeLists(server.port, reader.cookie, 5);
    timeLists(server.port, many.cookie, 5);
    timeLists(server.port, reader.cookie, lists).print("one chat, alone:");
    timeLists(server.port, many.cookie, lists).print("many chats, alone:");

    // Pairs of other users sending beside the lists, each sender on its own connection.
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    // A rate of 0 starts no senders and skips the second half, which also keeps the division by
    // rate below from being reached.
    const int senderCount = rate > 0 ? 16 : 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int s = 0; s < senderCount; ++s) {
        const auto a = pevra::bench::registerUser(http, "sa" + std::to_string(s));
        const auto b = pevra::bench::registerUser(http, "sb" + std::to_string(s));
        // The list is complete before the first thread starts, and the threads only read it, so it
        // needs no lock.
        pairs.emplace_back(a.cookie, startDirect(http, a.cookie, b.id));
    }
    const auto sendStart = Clock::now();
    for (int s = 0; s < senderCount; ++s) {
        // The index is copied because the loop goes on changing it; everything else is used by
        // reference and outlives the threads, which are joined below.
        senders.emplace_back([&, s] {
            httplib::Client h = connect(server.port);
            // Seconds between two messages of one sender: at 1000 per second, 16 / 1000 = 0.016,
            // so 16 senders together reach the full rate.
            const double interval = static_cast<double>(senderCount) / rate;
            for (long k = 0; !stop; ++k) {
                // Message k is due at a fixed moment counted from the common start, not from the
                // previous send. A sender that falls behind does not sleep until it has caught up,
                // so slow answers do not lower the requested rate.
                std::this_thread::sleep_until(sendStart + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(k * interval)));
                if (sendText(h, pairs[s].first, pairs[s].second, "s" + std::to_string(s) + "x" + std::to_string(k))) {
                    ++sent;
                }
            }
        });
    }
    if (senderCount > 0) {
        // Gives the senders time to connect and get going before the lists are timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        char label[64];
        std::snprintf(label, sizeof label, "one chat, beside %d sends/s:", rate);
        timeLists(server.port, reader.cookie, lists).print(label);
        std::snprintf(label, sizeof label, "many chats, beside %d sends/s:", rate);
        timeLists(server.port, many.cookie, lists).print(label);
        // A sender checks the flag only between messages, so join can wait for one more sleep and
        // send.
        stop = true;
        for (auto &t : senders) {
            t.join();
        }
        // The rate actually reached. It falls below the requested one when the server cannot keep
        // up, and the timings above then belong to this lower load.
        std::printf("sends meanwhile: %.0f sends/s\n",
                    sent / std::chrono::duration<double>(Clock::now() - sendStart).count());
    }
    kill(server.pid, SIGTERM);
    int status = 0;
    // The folder is removed only after the server has exited, since until then it may still be
    // writing there.
    waitpid(server.pid, &status, 0);
    std::filesystem::remove_all(server.dir);
    return 0;
}
