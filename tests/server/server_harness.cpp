/*
 * Starts the server program as a child process, learns its port from what it prints, and talks to
 * that port through an HTTP client with a session cookie, a background reader of server-sent
 * events, or plain sockets. The ServerProcess constructor returns only once the port is known, so
 * port() can go straight to the other types. Client turns its answers into a Reply in finish(),
 * which also updates the stored cookie; EventStream and jsonPost share no state with Client and
 * must be given that cookie. EventStream fills a queue on its own thread under a mutex, and
 * callers take events out through waitFor().
 */
#include "server_harness.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PEVRA_SERVER_BIN
#error "PEVRA_SERVER_BIN must name the server program"
#endif

namespace pevra::server::test {

ServerProcess::ServerProcess(std::string dataDir, std::vector<std::string> extra, int openFiles)
    : dataDir_(std::move(dataDir)) {
    // The server may close an upload early (too big); that must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Port 0 lets the system pick a free port, so test processes can run side by side; the real
    // number is only known from the server's output, which the loop below reads.
    std::vector<std::string> args = {PEVRA_SERVER_BIN, "--listen",        "127.0.0.1:0", "--data", dataDir_,
                                     "--quiet",        "--password-cost", "10",          "--keepalive", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A non-empty value puts gdb in front of the whole command line. pid_ is then gdb's process,
    // and stop() reports gdb's exit status.
    if (const char *wrap = std::getenv("PEVRA_SERVER_DEBUG"); wrap && *wrap) {
        args.insert(args.begin(), {"/usr/bin/gdb", "-batch", "-ex", "run", "-ex", "bt", "--args"});
    }
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The server never outlives the test that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Set between fork and execv: the limit survives execv, while the test process keeps its
        // own.
        if (openFiles > 0) {
            const rlimit files{static_cast<rlim_t>(openFiles), static_cast<rlim_t>(openFiles)};
            setrlimit(RLIMIT_NOFILE, &files);
        }
        // Only standard output goes into the pipe. Standard error stays the test's own, so it
        // never appears in output_.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // The pointers lead into the strings of args, which must stay unchanged until execv; the
        // list has to end with a null pointer.
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output that
        // the child copied from the test process.
        _exit(127);
    }
    // While the parent kept this write end open, read() would never report the end of output after
    // the server died.
    close(out[1]);
    // Read until the server names its port.
    std::string line;
    char ch = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && read(out[0], &ch, 1) == 1) {
        output_.push_back(ch);
        if (ch == '\n') {
            const auto pos = line.find("listening on ");
            if (pos != std::string::npos) {
                port_ = std::stoi(line.substr(line.rfind(':') + 1));
                break;
            }
            line.clear();
        } else {
            line.push_back(ch);
        }
    }
    close(out[0]);
    if (port_ == 0) {
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be ended and reaped here.
        stop();
        throw std::runtime_error("server did not start: " + output_);
    }
}

ServerProcess::~ServerProcess() { stop(); }

// Waits without a time limit for the child to end. Returns -1 if it was killed by a signal or if
// there is no child; clearing pid_ makes a second call, such as the destructor's, do nothing
// instead of signalling a process id that may be in use again.
int ServerProcess::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the first match, ignoring case. A missing header and an empty one both give an empty
// string.
std::string Reply::header(const std::string &name) const {
    for (const auto &[k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) {
            return v;
        }
    }
    return {};
}

Client::Client(int port) : port_(port), http_("127.0.0.1", port) {
    http_.set_read_timeout(30);
    http_.set_write_timeout(5);
    // A connection per request, so that stopping the server never waits for idle connections.
    http_.set_keep_alive(false);
    http_.set_tcp_nodelay(true);
}

// The session cookie is added only once one is held, so the same call works before and after
// signing in.
httplib::Headers Client::headers(bool withSession) const {
    httplib::Headers h = {{"X-Pevra-Client", "web"}, {"Accept", "application/json"},
                          {"User-Agent", "PEVRA-Native/0.3.1 (windows)"}};
    if (withSession && !cookie_.empty()) {
        h.emplace("Cookie", "pevra_session=" + cookie_);
    }
    return h;
}

// Every request method ends here. A transport failure such as a refused connection or a timeout
// gives status 0 with an empty text and a null body, not an exception.
Reply Client::finish(const httplib::Result &res) {
    Reply r;
    if (!res) {
        r.status = 0;
        return r;
    }
    r.status = res->status;
    r.raw = res->body;
    r.headers = res->headers;
    // Parsing without exceptions: an answer that is not JSON becomes a discarded value, for which
    // Reply::error() returns an empty string.
    r.body = json::parse(res->body, nullptr, false);
    // Keep the jar like the client: cookies only from 2xx answers.
    if (r.status >= 200 && r.status < 300) {
        for (const auto &[k, v] : res->headers) {
            if (strcasecmp(k.c_str(), "Set-Cookie") != 0 || v.rfind("pevra_session=", 0) != 0) {
                continue;
            }
            // The prefix is 14 characters long: "pevra_session=abc; Path=/" has its semicolon at
            // 17, so 3 characters, "abc", are taken. Without a semicolon the rest of the value is
            // taken.
            const std::string value = v.substr(14, v.find(';') - 14);
            cookie_ = (v.find("Max-Age=0") != std::string::npos) ? "" : value;
        }
    }
    return r;
}

Reply Client::get(const std::string &path) { return finish(http_.Get(path, headers(true))); }

Reply Client::post(const std::string &path, const json &body) {
    return finish(http_.Post(path, headers(true), body.dump(), "application/json; charset=utf-8"));
}

Reply Client::patch(const std::string &path, const json &body) {
    return finish(http_.Patch(path, headers(true), body.dump(), "application/json; charset=utf-8"));
}

// A null body, the default, sends a DELETE with no body at all; an empty object would be sent as
// "{}".
Reply Client::del(const std::string &path, const json &body) {
    if (body.is_null()) {
        return finish(http_.Delete(path, headers(true)));
    }
    return finish(http_.Delete(path, headers(true), body.dump(), "application/json; charset=utf-8"));
}

// The body is the bare file, without multipart framing. Kind and name travel in the query, encoded
// so that a slash, an ampersand or a non-ASCII letter in a name arrives intact.
Reply Client::upload(const std::string &kind, const std::string &name, const std::string &mime,
                     const std::string &bytes) {
    const std::string path = "/api/uploads?kind=" + httplib::detail::encode_query_param(kind) +
                             "&name=" + httplib::detail::encode_query_param(name);
    return finish(http_.Post(path, headers(true), bytes, mime.c_str()));
}

// Sends the caller's headers instead of the usual set from headers(), so a test can leave out the
// client header or, with withSession false, the cookie.
Reply Client::raw(const std::string &method, const std::string &path, const std::string &body,
                  const httplib::Headers &extra, bool withSession) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = extra;
    if (withSession && !cookie_.empty()) {
        req.headers.emplace("Cookie", "pevra_session=" + cookie_);
    }
    req.body = body;
    if (!body.empty()) {
        req.headers.emplace("Content-Type", "application/json; charset=utf-8");
    }
    return finish(http_.send(req));
}

// The session cookie of the answer is already stored by finish() when this returns. Throws on a
// status other than 200, so a broken setup does not surface later as an unrelated failure.
json Client::signUp(const std::string &login, const std::string &name, const std::string &password) {
    Reply r = post("/api/register", {{"username", login}, {"password", password}, {"name", name}});
    if (r.status != 200) {
        throw std::runtime_error("register failed: " + r.raw);
    }
    return r.body["user"];
}

json Client::signIn(const std::string &login, const std::string &password) {
    Reply r = post("/api/login", {{"username", login}, {"password", password}});
    if (r.status != 200) {
        throw std::runtime_error("login failed: " + r.raw);
    }
    return r.body["user"];
}

EventStream::EventStream(int port, std::string cookie) : http_("127.0.0.1", port), cookie_(std::move(cookie)) {
    http_.set_read_timeout(60);
    // Started in the body, not in the initializer list: the thread uses the mutex, the queue and
    // other members declared after thread_, which must exist first.
    thread_ = std::thread([this] {
        httplib::Headers h = {{"Accept", "text/event-stream"}, {"X-Pevra-Client", "web"}};
        if (!cookie_.empty()) {
            h.emplace("Cookie", "pevra_session=" + cookie_);
        }
        auto res = http_.Get(
            "/api/events", h,
            [this](const httplib::Response &r) {
                // Runs when the headers arrive, before any event. Get() itself returns only when
                // the stream ends, too late for a test that asks for the status.
                std::lock_guard lock(mutex_);
                status_ = r.status;
                contentType_ = r.get_header_value("Content-Type");
                return true;
            },
            [this](const char *data, size_t len) {
                // feed() locks the same non-recursive mutex, so it has to finish before the lock
                // below is taken. Returning false makes the library drop the request.
                feed(data, len);
                std::lock_guard lock(mutex_);
                return !stop_;
            });
        std::lock_guard lock(mutex_);
        if (res && status_ == 0) {
            status_ = res->status;
        }
        // Wakes waiters at once, since no further event can come and they would otherwise sleep
        // until their deadline.
        ended_ = true;
        cv_.notify_all();
    });
}

EventStream::~EventStream() { close(); }

// The lock is released before stopping and joining, because the reader thread needs it to finish.
// May be called again, as the destructor does after an explicit close.
void EventStream::close() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    http_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Chunks may end anywhere, so the unfinished last line stays in buffer_ for the next call. A blank
// line completes an event; data that is not a JSON object is dropped, and an event without a name
// is called "message".
void EventStream::feed(const char *data, size_t len) {
    std::lock_guard lock(mutex_);
    buffer_.append(data, len);
    size_t pos = 0;
    while ((pos = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            if (hasData_) {
                json parsed = json::parse(data_, nullptr, false);
                if (parsed.is_object()) {
                    events_.push_back({name_.empty() ? "message" : name_, parsed});
                    cv_.notify_all();
                }
            }
            name_.clear();
            data_.clear();
            hasData_ = false;
        } else if (line[0] == ':') {
            ++comments_;
        } else if (line.rfind("event:", 0) == 0) {
            name_ = line.substr(6);
            while (!name_.empty() && name_.front() == ' ') {
                name_.erase(0, 1);
            }
        } else if (line.rfind("data:", 0) == 0) {
            std::string d = line.substr(5);
            if (!d.empty() && d.front() == ' ') {
                d.erase(0, 1);
            }
            // Several data lines form one text joined by newlines: "data: {"a":" and "data: 1}"
            // give an object with a equal to 1.
            data_ += (hasData_ ? "\n" : "") + d;
            hasData_ = true;
        }
    }
}

// Takes the event out of the queue, so a second call waits for another one.
bool EventStream::ready(std::chrono::milliseconds limit) { return waitFor("ready", {}, limit).has_value(); }

// Searches the queue first, then sleeps until something arrives, and removes what it returns. The
// predicate runs with the mutex held, so it must not call back into this stream.
std::optional<Event> EventStream::waitFor(const std::string &name, const std::function<bool(const json &)> &pred,
                                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Fixed once before the loop, so unrelated events and spurious wakeups do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->name == name && (!pred || pred(it->data))) {
                Event e = *it;
                events_.erase(it);
                return e;
            }
        }
        // One last search follows a timeout, because an event may have been queued just as the
        // wait ran out.
        if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (it->name == name && (!pred || pred(it->data))) {
                    Event e = *it;
                    events_.erase(it);
                    return e;
                }
            }
            return std::nullopt;
        }
    }
}

// Removes the event it finds. Expecting false costs the full limit unless the stream has ended.
bool EventStream::sees(const std::string &name, const std::function<bool(const json &)> &pred,
                       std::chrono::milliseconds limit) {
    return waitFor(name, pred, limit).has_value();
}

bool EventStream::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::string EventStream::contentType() const {
    std::lock_guard lock(mutex_);
    return contentType_;
}

size_t EventStream::comments() const {
    std::lock_guard lock(mutex_);
    return comments_;
}

std::string newClientId() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    std::string out;
    for (unsigned char b : bytes) {
        // 256 is a multiple of 64, so each character is equally likely. Byte 200 gives index 8,
        // the letter I.
        out.push_back(alphabet[b & 63]);
    }
    return out;
}

// Does not throw: a failed socket, bind or connect leaves fd_ at -1, which connected() and send()
// report.
RawConnection::RawConnection(int port, const std::string &fromAddress, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
        return;
    }
    if (receiveBuffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // The port stays 0, so binding fixes only the source address and the system picks the port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
// into a false result.
bool RawConnection::send(const std::string &bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// Returns everything read, including bytes that came after the marker; they are not kept for the
// next call.
std::string RawConnection::readUntil(const std::string &marker, std::chrono::milliseconds limit, bool *closed) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    if (closed) {
        *closed = false;
    }
    while (fd_ >= 0 && (marker.empty() || out.find(marker) == std::string::npos)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // Must come before the timeout is set, because a zero SO_RCVTIMEO means waiting forever.
        if (left.count() <= 0) {
            break;
        }
        timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        // Zero is an orderly close; a remaining error, such as a reset, counts as closed too.
        if (n <= 0) {
            if (closed) {
                *closed = true;
            }
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads until the server closes, so the request should ask for that, as jsonPost does; otherwise
// this takes the full 10 seconds. Status stays 0 without an answer, and headers are not filled in.
Reply rawRequest(int port, const std::string &fromAddress, const std::string &request) {
    Reply out;
    RawConnection conn(port, fromAddress);
    if (!conn.send(request)) {
        return out;
    }
    const std::string raw = conn.readUntil("", std::chrono::seconds(10));
    if (raw.rfind("HTTP/1.1 ", 0) == 0) {
        out.status = std::stoi(raw.substr(9, 3));
    }
    if (const auto head = raw.find("\r\n\r\n"); head != std::string::npos) {
        out.raw = raw.substr(head + 4);
        out.body = json::parse(out.raw, nullptr, false);
    }
    return out;
}

// Content-Length counts bytes, which is what size() gives for UTF-8 text.
std::string jsonPost(const std::string &path, const json &body, const std::string &cookie) {
    const std::string payload = body.dump();
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pevra-Client: test\r\n" +
           (cookie.empty() ? std::string() : "Cookie: pevra_session=" + cookie + "\r\n") +
           "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

} // namespace pevra::server::test
