#include "core/http_server.h"

#include "core/connection_table.h"
#include "core/crypto.h"
#include "core/event_hub.h"
#include "core/log.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace pevra::server {

namespace {
constexpr auto kHeadDeadline = std::chrono::seconds(10);
constexpr auto kBodyDeadline = std::chrono::seconds(60);
constexpr auto kWriteDeadline = std::chrono::seconds(30);
// A refused body is still read and dropped up to this much, so that the sender gets to read
// the answer instead of a reset connection; nothing of it is kept.
constexpr std::uint64_t kDrainLimit = 128ull << 20;
constexpr auto kDrainDeadline = std::chrono::seconds(15);
constexpr size_t kHeaderLimit = 16 * 1024;

struct Route {
    std::string method;
    std::regex pattern;
    std::string prefix; // what every path it matches starts with: most routes are passed by it alone
    RawHandler handler;
    RouteOptions options;
    std::unique_ptr<net::thread_pool> pool; // set when the route has workers of its own
    std::unique_ptr<struct Queueing> queueing; // with pool: how long its requests wait
};

// The pattern's leading literal text. A character that a quantifier follows may be left out, so
// it is not part of it; with an alternation anywhere, nothing is.
std::string literalPrefix(const std::string &pattern) {
    if (pattern.find('|') != std::string::npos) {
        return {};
    }
    std::string prefix;
    for (char ch : pattern) {
        if (std::string_view("?*+{").find(ch) != std::string_view::npos) {
            if (!prefix.empty()) {
                prefix.pop_back();
            }
            break;
        }
        if (std::string_view("\\^$.()[]}").find(ch) != std::string_view::npos) {
            break;
        }
        prefix.push_back(ch);
    }
    return prefix;
}

// How long a route's requests wait for its own workers. A burst that its workers take up within
// the limit passes whole; once the oldest request still waiting has waited past it, new ones are
// refused, so that what is accepted waits about the limit at most, however many keep coming.
struct Queueing {
    explicit Queueing(std::chrono::milliseconds limit) : limitNs(std::chrono::nanoseconds(limit).count()) {}
    static std::int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void queued(std::int64_t atNs) {
        std::lock_guard lock(mutex);
        waiting.push_back(atNs);
    }
    // When a request queued at `atNs` starts on one of the route's workers.
    void started(std::int64_t atNs) {
        std::lock_guard lock(mutex);
        // The pool starts them in order, so this is the first almost always.
        if (auto it = std::find(waiting.begin(), waiting.end(), atNs); it != waiting.end()) {
            waiting.erase(it);
        }
    }
    [[nodiscard]] bool standing() {
        std::lock_guard lock(mutex);
        return !waiting.empty() && nowNs() - waiting.front() > limitNs;
    }
    const std::int64_t limitNs;
    std::mutex mutex;
    std::deque<std::int64_t> waiting; // when each waiting request was queued, oldest first
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void parseTarget(std::string_view target, HttpRequest &req) {
    const auto q = target.find('?');
    req.path = decodeUrl(std::string(target.substr(0, q)), false);
    if (q == std::string_view::npos) {
        return;
    }
    std::string_view query = target.substr(q + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos) {
        query = query.substr(0, hash);
    }
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        if (!part.empty()) {
            const auto eq = part.find('=');
            req.params.emplace(decodeUrl(std::string(part.substr(0, eq)), true),
                               eq == std::string_view::npos ? std::string()
                                                            : decodeUrl(std::string(part.substr(eq + 1)), true));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query = query.substr(amp + 1);
    }
}

std::string chunk(std::string_view payload) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    std::string out(size);
    out.append(payload);
    out.append("\r\n");
    return out;
}

// Only a lone `chunked` is a transfer coding this server reads; anything else (another coding,
// a list, a look-alike) would make the body's end ambiguous and is refused.
template <typename Fields>
bool transferCodingReadable(const Fields &fields) {
    int chunked = 0;
    int others = 0;
    for (const auto &field : fields) {
        if (field.name() != http::field::transfer_encoding) {
            continue;
        }
        std::string_view list = field.value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (!item.empty()) {
                ++(beast::iequals(item, "chunked") ? chunked : others);
            }
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return chunked == 1 && others == 0;
}

// Every connection holds a descriptor; the database, its log, uploads being written and media
// being read need theirs too, so a share of the limit is kept back for them.
size_t connectionCap(const TransportConfig &config) {
    if (config.maxConnections > 0) {
        return static_cast<size_t>(config.maxConnections);
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return 1 << 20;
    }
    const auto limit = static_cast<size_t>(files.rlim_cur);
    const size_t reserve = std::min(limit / 2, 256 + limit / 16);
    return std::max<size_t>(limit - reserve, 16);
}

std::string addressOf(const tcp::socket &socket) {
    error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    auto address = ep.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

const std::string &keepaliveChunk() {
    static const std::string comment = chunk(":\n\n");
    return comment;
}

// What an event stream's writer and its peer watcher share, on the connection's thread.
struct StreamWake {
    explicit StreamWake(const net::any_io_executor &ex) : timer(ex), watcherDone(ex, net::steady_timer::time_point::max()) {}
    net::steady_timer timer;
    net::steady_timer watcherDone;
    std::chrono::steady_clock::duration keepalive{};
    std::chrono::steady_clock::time_point lastWrite{};
    bool keepaliveDue = false; // set by the I/O thread's keep-alive sweep
    // A plain connection's socket: while the writer waits with nothing of its own under way
    // (`parked`), the sweep writes the keep-alive itself instead of waking it for those bytes.
    // Closed only on this thread, so it is checked open just before.
    tcp::socket *socket = nullptr;
    bool parked = false;
    std::string pending; // what of such a keep-alive the socket did not take at once
    bool alive = true;
    bool watching = true;
    bool peerGone = false;
};

// Keep-alive comments for every stream of one I/O thread from one timer ticking each second. A
// stream waits in the slot of the second its keep-alive falls due, so a tick looks only at the
// streams due then, not at every stream: one that wrote meanwhile moves to its new second.
struct KeepaliveWheel {
    static constexpr size_t kSlots = 64; // seconds ahead; a longer keep-alive goes round again
    explicit KeepaliveWheel(net::io_context &context) : tick(context) {}
    // On the I/O thread, as everything here.
    void add(const std::shared_ptr<StreamWake> &wake) {
        place(wake, wake->lastWrite + wake->keepalive, std::chrono::steady_clock::now());
        ++count;
        if (!ticking) {
            ticking = true;
            arm();
        }
    }
    void place(std::weak_ptr<StreamWake> wake, std::chrono::steady_clock::time_point due,
               std::chrono::steady_clock::time_point now) {
        const auto ahead = std::chrono::ceil<std::chrono::seconds>(due - now).count();
        const auto slots = static_cast<size_t>(std::clamp<std::int64_t>(ahead, 1, kSlots - 1));
        wheel[(current + slots) % kSlots].push_back(std::move(wake));
    }
    void arm() {
        tick.expires_after(std::chrono::seconds(1));
        tick.async_wait([this](error_code ec) {
            if (ec) {
                ticking = false;
                return;
            }
            sweep();
        });
    }
    void sweep() {
        const auto now = std::chrono::steady_clock::now();
        current = (current + 1) % kSlots;
        std::vector<std::weak_ptr<StreamWake>> due;
        due.swap(wheel[current]);
        for (auto &weak : due) {
            const auto wake = weak.lock();
            if (!wake || !wake->alive) {
                --count;
                continue;
            }
            if (!wake->keepaliveDue && now - wake->lastWrite >= wake->keepalive) {
                if (wake->parked && wake->socket && writeDirectly(*wake)) {
                    wake->lastWrite = now;
                } else {
                    wake->keepaliveDue = true;
                    wake->timer.cancel();
                }
            }
            // One the writer is to serve counts from now: it writes the keep-alive soon.
            const auto next = (wake->keepaliveDue ? now : wake->lastWrite) + wake->keepalive;
            place(std::move(weak), next, now);
        }
        if (count == 0) {
            ticking = false;
            return;
        }
        arm();
    }
    // False when the socket took none of it (full, or failing): the writer then writes it.
    static bool writeDirectly(StreamWake &wake) {
        if (!wake.socket->is_open()) {
            return false;
        }
        const std::string &comment = keepaliveChunk();
        const ssize_t n =
            ::send(wake.socket->native_handle(), comment.data(), comment.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        if (static_cast<size_t>(n) < comment.size()) {
            wake.pending = comment.substr(static_cast<size_t>(n));
            wake.timer.cancel(); // the rest goes before any frame
        }
        return true;
    }
    net::steady_timer tick;
    std::array<std::vector<std::weak_ptr<StreamWake>>, kSlots> wheel;
    size_t current = 0;
    size_t count = 0;
    bool ticking = false;
};
} // namespace

std::string decodeUrl(const std::string &s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

struct HttpServer::Impl {
    explicit Impl(TransportConfig c)
        : config(std::move(c)), connections(connectionCap(config), config.connectionsPerAddress), workers(static_cast<size_t>(std::max(1, config.workerThreads))),
          acceptor(makeContexts(std::max(1, config.ioThreads))) {
        if (!config.tlsCert.empty()) {
            tls.emplace(net::ssl::context::tls_server);
            tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                             net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                             net::ssl::context::no_tlsv1_1);
            tls->use_certificate_chain_file(config.tlsCert);
            tls->use_private_key_file(config.tlsKey, net::ssl::context::pem);
        }
    }

    // What a connection's closer needs, touched only on the connection's own thread.
    struct SocketRef {
        tcp::socket *socket = nullptr;
        bool closed = false;
    };

    // Holds a connection's place in the table while its coroutine lives (also when the
    // server's shutdown destroys it suspended).
    struct Place {
        ConnectionTable &table;
        ConnectionTable::Ref conn;
        std::shared_ptr<SocketRef> socket;
        Place(ConnectionTable &table, ConnectionTable::Ref conn, std::shared_ptr<SocketRef> socket)
            : table(table), conn(std::move(conn)), socket(std::move(socket)) {}
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;
        ~Place() {
            socket->socket = nullptr;
            table.release(conn);
        }
    };

    const Route *find(const std::string &method, HttpRequest &req) const {
        for (const auto &r : routes) {
            if (r.method != method || req.path.compare(0, r.prefix.size(), r.prefix) != 0) {
                continue;
            }
            std::smatch m;
            if (std::regex_match(req.path, m, r.pattern)) {
                req.matches.clear();
                for (const auto &g : m) {
                    req.matches.push_back(g.str());
                }
                return &r;
            }
        }
        return nullptr;
    }

    // Runs `f` on a worker and resumes on the connection's strand when it is done.
    template <typename F>
    net::awaitable<void> onWorker(F &f, net::thread_pool *pool = nullptr, Queueing *queueing = nullptr) {
        auto ex = co_await net::this_coro::executor;
        auto done = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
        std::exception_ptr error;
        const std::int64_t queuedAt = queueing ? Queueing::nowNs() : 0;
        if (queueing) {
            queueing->queued(queuedAt);
        }
        net::post(pool ? *pool : workers, [&f, &error, done, ex, queueing, queuedAt] {
            if (queueing) {
                queueing->started(queuedAt);
            }
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
            net::post(ex, [done] { done->cancel(); });
        });
        error_code ec;
        auto wait = done->async_wait(net::redirect_error(net::use_awaitable, ec));
        co_await std::move(wait);
        if (error) {
            std::rethrow_exception(error);
        }
    }

    net::awaitable<void> acceptLoop();
    net::awaitable<void> serve(tcp::socket socket, ConnectionTable::Ref conn, std::shared_ptr<SocketRef> ref);
    template <typename Stream>
    net::awaitable<void> session(Stream &stream, const ConnectionTable::Ref &conn);
    template <typename Stream>
    net::awaitable<void> streamEvents(Stream &stream, HttpResponse &res);
    template <typename Stream>
    net::awaitable<bool> writeResponse(Stream &stream, HttpResponse &res, unsigned version, bool keepAlive,
                                       bool headOnly);
    template <typename Stream>
    net::awaitable<void> drain(Stream &stream, beast::flat_buffer &buffer, std::uint64_t declared);

    TransportConfig config;
    // Before the contexts: connections still suspended at shutdown leave it as they go.
    ConnectionTable connections;
    std::vector<Route> routes;
    std::optional<net::ssl::context> tls;
    net::thread_pool workers;
    // One context per I/O thread, each connection on one of them: no strands, and no lock or
    // timer queue shared by every connection.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
    // One per context, gone before the contexts are.
    std::vector<std::unique_ptr<KeepaliveWheel>> wheels;
    std::atomic<size_t> nextContext{0};
    net::io_context &makeContexts(int n) {
        for (int i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<net::io_context>(1));
            keepRunning.push_back(net::make_work_guard(*contexts.back()));
            wheels.push_back(std::make_unique<KeepaliveWheel>(*contexts.back()));
        }
        return *contexts.front();
    }
    KeepaliveWheel &wheelOf(const net::execution_context &context) {
        for (size_t i = 0; i < contexts.size(); ++i) {
            if (contexts[i].get() == &context) {
                return *wheels[i];
            }
        }
        return *wheels.front();
    }
    net::io_context &main() { return *contexts.front(); }
    tcp::acceptor acceptor;
    std::atomic<bool> stopped{false};
    int port = 0;
};

namespace {
template <typename Stream>
auto &lowest(Stream &stream) {
    return beast::get_lowest_layer(stream);
}

template <typename Stream>
net::awaitable<error_code> writeRaw(Stream &stream, const std::string &bytes) {
    error_code ec;
    lowest(stream).expires_after(kWriteDeadline);
    auto op = net::async_write(stream, net::buffer(bytes), net::redirect_error(net::use_awaitable, ec));
    co_await std::move(op);
    lowest(stream).expires_never();
    co_return ec;
}

template <typename Stream, typename Message>
net::awaitable<error_code> writeMessage(Stream &stream, Message &msg) {
    // Piece by piece, each with its own deadline, so a large file reaches a slow reader.
    http::response_serializer<typename Message::body_type> sr(msg);
    error_code ec;
    while (!sr.is_done()) {
        lowest(stream).expires_after(kWriteDeadline);
        auto op = http::async_write_some(stream, sr, net::redirect_error(net::use_awaitable, ec));
        co_await std::move(op);
        if (ec) {
            break;
        }
    }
    lowest(stream).expires_never();
    co_return ec;
}

// A stream's client sends nothing after its request, so anything the read side reports is its
// end: the peer closed or the connection broke. The writer learns of it at once instead of at
// its next write, which may be a keep-alive many seconds away.
template <typename Stream>
net::awaitable<void> watchPeer(Stream &stream, std::shared_ptr<StreamWake> wake) {
    std::array<char, 512> scratch{};
    for (;;) {
        error_code ec;
        auto op = stream.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
        co_await std::move(op);
        if (ec) {
            break;
        }
    }
    wake->watching = false;
    wake->watcherDone.cancel();
    if (wake->alive) {
        wake->peerGone = true;
        wake->timer.cancel();
        error_code ignored;
        lowest(stream).socket().close(ignored);
    }
}

HttpResponse errorResponse(int status, const std::string &message) {
    HttpResponse res;
    sendError(res, status, message);
    return res;
}
} // namespace

net::awaitable<void> HttpServer::Impl::acceptLoop() {
    for (;;) {
        error_code ec;
        auto &target = *contexts[nextContext++ % contexts.size()];
        auto op = acceptor.async_accept(target, net::redirect_error(net::use_awaitable, ec));
        tcp::socket socket = co_await std::move(op);
        if (ec) {
            if (stopped || !acceptor.is_open() || ec == net::error::operation_aborted) {
                co_return;
            }
            // Out of descriptors or similar: wait a moment instead of spinning.
            net::steady_timer pause(main(), std::chrono::milliseconds(50));
            auto wait = pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            co_await std::move(wait);
            continue;
        }
        auto ref = std::make_shared<SocketRef>();
        auto conn = connections.admit(addressOf(socket), [ref, ex = target.get_executor()] {
            net::post(ex, [ref] {
                ref->closed = true;
                if (ref->socket) {
                    error_code ignored;
                    ref->socket->close(ignored);
                }
            });
        });
        if (!conn) {
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        net::co_spawn(target, serve(std::move(socket), std::move(conn), std::move(ref)), net::detached);
    }
}

net::awaitable<void> HttpServer::Impl::serve(tcp::socket socket, ConnectionTable::Ref conn,
                                             std::shared_ptr<SocketRef> ref) {
    const Place place(connections, conn, ref);
    beast::tcp_stream plain(std::move(socket));
    try {
        if (tls) {
            beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), *tls);
            ref->socket = &lowest(stream).socket();
            error_code ec;
            lowest(stream).expires_after(kHeadDeadline);
            auto hs = stream.async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
            co_await std::move(hs);
            if (!ec && !ref->closed) {
                auto served = session(stream, conn);
                co_await std::move(served);
            }
            lowest(stream).close();
        } else {
            ref->socket = &plain.socket();
            if (!ref->closed) {
                auto served = session(plain, conn);
                co_await std::move(served);
            }
            plain.close();
        }
    } catch (const std::exception &e) {
        log::error(std::string("connection failed: ") + e.what());
    }
}

template <typename Stream>
net::awaitable<void> HttpServer::Impl::session(Stream &stream, const ConnectionTable::Ref &conn) {
    const std::string &address = conn->address;
    beast::flat_buffer buffer;
    for (;;) {
        connections.idle(conn);
        auto head = std::make_unique<http::request_parser<http::empty_body>>();
        head->header_limit(kHeaderLimit);
        head->body_limit(boost::none);
        error_code ec;
        lowest(stream).expires_after(kHeadDeadline);
        auto read = http::async_read_header(stream, buffer, *head, net::redirect_error(net::use_awaitable, ec));
        co_await std::move(read);
        if (ec) {
            // A request that is not HTTP gets an answer; a closed or silent connection does not.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                HttpResponse bad = errorResponse(400, "Ошибка запроса");
                auto write = writeResponse(stream, bad, 11, false, false);
                co_await std::move(write);
            }
            co_return;
        }
        connections.busy(conn);
        const auto &h = head->get();
        if (h.find(http::field::transfer_encoding) != h.end() && !transferCodingReadable(h)) {
            HttpResponse bad = errorResponse(400, "Ошибка запроса");
            auto write = writeResponse(stream, bad, 11, false, false);
            co_await std::move(write);
            co_return;
        }
        HttpRequest req;
        req.method = std::string(h.method_string());
        req.remote_addr = address;
        parseTarget(h.target(), req);
        for (const auto &field : h) {
            req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        }
        const bool headOnly = h.method() == http::verb::head;
        const unsigned version = h.version();
        const bool keepAlive = h.keep_alive();
        const auto declared = head->content_length();
        const bool hasBody = declared ? *declared > 0 : head->chunked();
        const bool expectsContinue = beast::iequals(h[http::field::expect], "100-continue");

        HttpResponse res;
        bool refused = false; // answered before the body was read
        const Route *route = find(headOnly ? std::string("GET") : req.method, req);
        if (!route) {
            sendError(res, 404, "Не найдено");
            refused = true;
        } else {
            const std::int64_t limit = route->options.bodyLimit ? route->options.bodyLimit(req) : kJsonLimit;
            if (route->options.precheck) {
                bool passed = true;
                auto check = [&] { passed = route->options.precheck(req, res); };
                auto checked = onWorker(check);
                co_await std::move(checked);
                refused = !passed;
            }
            if (!refused && declared && *declared > static_cast<std::uint64_t>(limit)) {
                sendError(res, 413, route->options.tooBig);
                refused = true;
            }
            if (!refused && hasBody) {
                if (expectsContinue) {
                    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto write = writeRaw(stream, cont);
                    if (co_await std::move(write)) {
                        co_return;
                    }
                }
                const auto deadline = kBodyDeadline + std::chrono::seconds(limit >> 20);
                if (route->options.toFile) {
                    http::request_parser<http::file_body> body(std::move(*head));
                    body.body_limit(static_cast<std::uint64_t>(limit));
                    std::filesystem::create_directories(config.tempDir);
                    req.bodyFile = config.tempDir / ("body-" + crypto::randomId(16));
                    body.get().body().open(req.bodyFile.c_str(), beast::file_mode::write, ec);
                    if (ec) {
                        log::error("cannot open an upload file: " + ec.message());
                        co_return;
                    }
                    lowest(stream).expires_after(deadline);
                    auto op = http::async_read(stream, buffer, body, net::redirect_error(net::use_awaitable, ec));
                    co_await std::move(op);
                    body.get().body().close();
                    if (ec) {
                        std::filesystem::remove(req.bodyFile, ec);
                        if (ec != http::error::body_limit) {
                            co_return;
                        }
                        res = errorResponse(413, route->options.tooBig);
                        refused = true;
                    }
                } else {
                    http::request_parser<http::string_body> body(std::move(*head));
                    body.body_limit(static_cast<std::uint64_t>(limit));
                    lowest(stream).expires_after(deadline);
                    auto op = http::async_read(stream, buffer, body, net::redirect_error(net::use_awaitable, ec));
                    co_await std::move(op);
                    if (ec) {
                        if (ec != http::error::body_limit) {
                            co_return;
                        }
                        res = errorResponse(413, route->options.tooBig);
                        refused = true;
                    } else {
                        req.body = std::move(body.get().body());
                    }
                }
                lowest(stream).expires_never();
            }
        }
        if (!refused && route->queueing && route->queueing->standing()) {
            // Overloaded: a quick answer instead of a place at the end of a long queue.
            res = errorResponse(503, route->options.busy);
        } else if (!refused) {
            auto run = [&] {
                try {
                    route->handler(req, res);
                } catch (const std::exception &e) {
                    log::error(std::string("request failed: ") + req.method + " " + req.path + ": " + e.what());
                    res = errorResponse(500, "Внутренняя ошибка сервера");
                }
            };
            auto ran = onWorker(run, route->pool.get(), route->queueing.get());
            co_await std::move(ran);
            if (res.authenticated) {
                connections.authenticated(conn);
            }
            if (!req.bodyFile.empty()) {
                std::filesystem::remove(req.bodyFile, ec);
            }
            if (res.events) {
                auto streamed = streamEvents(stream, res);
                co_await std::move(streamed);
                co_return;
            }
        }
        const bool close = !keepAlive || res.closes() || (refused && hasBody) || stopped;
        auto write = writeResponse(stream, res, version, !close, headOnly);
        if (!co_await std::move(write)) {
            co_return;
        }
        if (refused && hasBody) {
            auto drained = drain(stream, buffer, declared.value_or(kDrainLimit));
            co_await std::move(drained);
            co_return;
        }
        if (close) {
            co_return;
        }
    }
}

template <typename Stream>
net::awaitable<bool> HttpServer::Impl::writeResponse(Stream &stream, HttpResponse &res, unsigned version,
                                                     bool keepAlive, bool headOnly) {
    const auto status = static_cast<http::status>(res.status > 0 ? res.status : 200);
    if (!res.file.empty()) {
        http::response<http::file_body> out{status, version};
        error_code ec;
        out.body().open(res.file.c_str(), beast::file_mode::scan, ec);
        if (ec) {
            HttpResponse missing = errorResponse(404, "Файл недоступен");
            auto write = writeResponse(stream, missing, version, keepAlive, headOnly);
            co_return co_await std::move(write);
        }
        for (const auto &[k, v] : res.headers) {
            out.insert(k, v);
        }
        out.keep_alive(keepAlive);
        out.prepare_payload();
        if (headOnly) {
            http::response<http::empty_body> empty{status, version};
            empty.base() = out.base();
            auto write = writeMessage(stream, empty);
            const auto failed = co_await std::move(write);
            co_return !failed;
        }
        auto write = writeMessage(stream, out);
        const auto failed = co_await std::move(write);
        co_return !failed;
    }
    http::response<http::string_body> out{status, version};
    for (const auto &[k, v] : res.headers) {
        out.insert(k, v);
    }
    out.body() = std::move(res.body);
    out.keep_alive(keepAlive);
    out.prepare_payload();
    if (headOnly) {
        out.body().clear();
    }
    auto write = writeMessage(stream, out);
    const auto failed = co_await std::move(write);
    co_return !failed;
}

template <typename Stream>
net::awaitable<void> HttpServer::Impl::streamEvents(Stream &stream, HttpResponse &res) {
    auto sub = res.events;
    auto ex = co_await net::this_coro::executor;
    auto wake = std::make_shared<StreamWake>(ex);
    // However this ends, also when the server's shutdown destroys it suspended, the subscriber
    // (which may outlive the executor) lets go of the timer.
    struct Unhook {
        std::shared_ptr<StreamWake> wake;
        std::shared_ptr<EventSubscriber> sub;
        ~Unhook() {
            wake->alive = false;
            sub->setWaker(nullptr);
        }
    } unhook{wake, sub};
    // A pending read keeps the deadline it started with (later ones apply to writes only), so
    // the watcher starts with none: the head's deadline must not end the stream.
    lowest(stream).expires_never();
    net::co_spawn(ex, watchPeer(stream, wake), net::detached);
    // Wakes the writer; a stream that fell too far behind is cut even in the middle of a write.
    Stream *target = &stream;
    sub->setWaker([wake, ex, target, sub = std::weak_ptr<EventSubscriber>(sub)] {
        net::post(ex, [wake, target, sub] {
            if (!wake->alive) {
                return;
            }
            wake->timer.cancel();
            if (auto s = sub.lock(); s && s->overflowed()) {
                error_code ignored;
                lowest(*target).socket().close(ignored);
            }
        });
    });

    std::string head = "HTTP/1.1 " + std::to_string(res.status > 0 ? res.status : 200) + " OK\r\n";
    for (const auto &[k, v] : res.headers) {
        head += k + ": " + v + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    auto opening = writeRaw(stream, head);
    bool ok = !co_await std::move(opening);
    wake->keepalive = res.keepalive;
    wake->lastWrite = std::chrono::steady_clock::now();
    wheelOf(net::query(ex, net::execution::context)).add(wake);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        wake->socket = &stream.socket();
    }
    while (ok && !wake->peerGone) {
        if (!wake->pending.empty()) {
            const std::string tail = std::move(wake->pending);
            wake->pending.clear();
            auto write = writeRaw(stream, tail);
            ok = !co_await std::move(write);
            continue;
        }
        bool closed = false;
        bool overflowed = false;
        auto frames = sub->drain(closed, overflowed);
        if (overflowed) {
            break;
        }
        if (!frames.empty()) {
            std::string payload;
            for (const auto &f : frames) {
                payload += f.text;
            }
            const std::string bytes = chunk(payload);
            auto write = writeRaw(stream, bytes);
            ok = !co_await std::move(write) && !wake->peerGone;
            wake->lastWrite = std::chrono::steady_clock::now();
            if (ok && res.onFrameWritten) {
                for (const auto &f : frames) {
                    res.onFrameWritten(f);
                }
            }
            continue;
        }
        if (closed) {
            const std::string last = "0\r\n\r\n";
            auto write = writeRaw(stream, last);
            co_await std::move(write);
            break;
        }
        if (wake->keepaliveDue) {
            wake->keepaliveDue = false;
            auto write = writeRaw(stream, keepaliveChunk());
            ok = !co_await std::move(write);
            wake->lastWrite = std::chrono::steady_clock::now();
            continue;
        }
        // Until an event, the keep-alive sweep or the peer's end wakes it.
        error_code ec;
        wake->timer.expires_at(net::steady_timer::time_point::max());
        auto wait = wake->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        wake->parked = true;
        co_await std::move(wait);
        wake->parked = false;
    }
    // The stream is over: its subscription ends now, and the watcher lets go of the
    // connection before the connection goes.
    wake->alive = false;
    if (res.onStreamEnd) {
        auto end = res.onStreamEnd;
        net::post(workers, [end] { end(); });
        res.onStreamEnd = nullptr;
    }
    if (wake->watching) {
        error_code ec;
        lowest(stream).socket().cancel(ec);
        auto wait = wake->watcherDone.async_wait(net::redirect_error(net::use_awaitable, ec));
        co_await std::move(wait);
    }
}

template <typename Stream>
net::awaitable<void> HttpServer::Impl::drain(Stream &stream, beast::flat_buffer &buffer, std::uint64_t declared) {
    std::uint64_t left = std::min(declared, kDrainLimit);
    const auto have = std::min<std::uint64_t>(buffer.size(), left);
    buffer.consume(static_cast<size_t>(have));
    left -= have;
    std::vector<char> scratch(64 * 1024);
    lowest(stream).expires_after(kDrainDeadline);
    while (left > 0) {
        error_code ec;
        auto op = stream.async_read_some(net::buffer(scratch.data(), std::min<std::uint64_t>(left, scratch.size())),
                                         net::redirect_error(net::use_awaitable, ec));
        const size_t n = co_await std::move(op);
        if (ec) {
            break;
        }
        left -= n;
    }
}

HttpServer::HttpServer(TransportConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

HttpServer::~HttpServer() {
    stop();
    // Handlers still running refer to their connections; they finish before those go.
    impl_->workers.join();
    for (auto &r : impl_->routes) {
        if (r.pool) {
            r.pool->join();
        }
    }
}

void HttpServer::route(const std::string &method, const std::string &pattern, RawHandler handler,
                       RouteOptions options) {
    std::unique_ptr<net::thread_pool> pool;
    std::unique_ptr<Queueing> queueing;
    if (options.ownWorkers > 0) {
        pool = std::make_unique<net::thread_pool>(static_cast<size_t>(options.ownWorkers));
        if (options.shedAfter.count() > 0) {
            queueing = std::make_unique<Queueing>(options.shedAfter);
        }
    }
    impl_->routes.push_back({method, std::regex(pattern), literalPrefix(pattern), std::move(handler),
                             std::move(options), std::move(pool), std::move(queueing)});
}

bool HttpServer::bind() {
    error_code ec;
    auto address = net::ip::make_address(impl_->config.host, ec);
    if (ec) {
        tcp::resolver resolver(impl_->main());
        auto found = resolver.resolve(impl_->config.host, "", ec);
        if (ec || found.empty()) {
            return false;
        }
        address = found.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->config.port));
    auto &acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return false;
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        acceptor.close(ec);
        return false;
    }
    // Many streams reconnecting at once need a deep backlog.
    acceptor.listen(4096, ec);
    if (ec) {
        acceptor.close(ec);
        return false;
    }
    impl_->port = acceptor.local_endpoint().port();
    return true;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::run() {
    if (impl_->stopped) {
        return;
    }
    net::co_spawn(impl_->main(), impl_->acceptLoop(), net::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl_->contexts.size(); ++i) {
        threads.emplace_back([this, i] { impl_->contexts[i]->run(); });
    }
    impl_->main().run();
    for (auto &t : threads) {
        t.join();
    }
}

void HttpServer::stop() {
    if (impl_->stopped.exchange(true)) {
        return;
    }
    net::post(impl_->main(), [impl = impl_.get()] {
        error_code ec;
        impl->acceptor.close(ec);
    });
    for (auto &c : impl_->contexts) {
        c->stop();
    }
}

} // namespace pevra::server
