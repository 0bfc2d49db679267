#pragma once
// One exchange with a server of this process over loopback: the bytes go out, our side is
// ended, and everything the server answers is read until it closes.

#include "fuzz_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

namespace pevra::fuzz {

// Longer than any deadline of the transport, so only a connection that is never let go trips it.
inline constexpr int kReplySeconds = 30;

struct Exchange {
    std::string reply;
    bool reset = false; // the server dropped the connection with our bytes unread: the tail may be lost
};

// `enough` may end the reading early (an event stream never ends by itself).
inline Exchange exchange(int port, std::string_view bytes,
                         const std::function<bool(const std::string &)> &enough = {}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    require(fd >= 0, "no socket");
    timeval wait{kReplySeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0,
            "the server refused a connection");
    Exchange out;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break; // answered and closed early: what it said is still to be read
        sent += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    char buffer[16384];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            out.reply.append(buffer, size_t(n));
            if (enough && enough(out.reply)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        require(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)),
                "the server held a connection its client had finished");
        out.reset = n < 0;
        break;
    }
    close(fd);
    return out;
}

} // namespace pevra::fuzz
