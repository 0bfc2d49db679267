// pevra-server: the messenger server the client talks to.

#include "app/pevra_server.h"
#include "core/crypto.h"
#include "core/log.h"

#include <pevra_config.h>

#include <QCoreApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <cerrno>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <thread>

using namespace pevra::server;

namespace {
int gSignalPipe[2] = {-1, -1};

// Any thread may take the signal; the handler only wakes the thread that stops the server.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = write(gSignalPipe[1], &byte, 1);
}

void usage() {
    std::cout << "pevra-server [--listen HOST:PORT] [--data DIR] [--tls-cert FILE --tls-key FILE]\n"
                 "             [--demo] [--demo-password TEXT] [--keepalive SECONDS] [--quiet]\n"
                 "             [--releases DIR] [--stickers DIR] [--stun URL] [--turn URL --turn-secret-file FILE]\n"
                 "             [--call-ring-ms MS] [--call-silence-ms MS]\n"
                 "             [--io-threads N] [--workers N] [--max-connections N] [--max-connections-per-address N]\n"
                 "             [--max-streams-per-account N]\n";
}

std::filesystem::path defaultDataDir() {
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return std::filesystem::path(xdg) / "pevra-server";
    }
    if (const char *home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share" / "pevra-server";
    }
    return "pevra-server-data";
}

bool parseListen(const std::string &value, Config &config) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    try {
        const int port = std::stoi(value.substr(colon + 1));
        if (port < 0 || port > 65535 || host.empty()) {
            return false;
        }
        config.host = host;
        config.port = port;
    } catch (...) {
        return false;
    }
    return true;
}

// One I/O thread for each core this process may run on, from four to eight. With two, under
// load the event and request I/O queued behind the send route's busy threads, out of sight of
// its shedding, and every other request waited there too; even on two cores four do better.
int defaultIoThreads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
    return std::clamp(usable, 4, 8);
}
} // namespace

int main(int argc, char **argv) {
    // Qt's image code keeps global state that must belong to an application object on the main
    // thread; without one its teardown at exit is unsafe once worker threads have used it.
    QCoreApplication app(argc, argv);
    Config config;
    config.port = PEVRA_SERVER_PORT;
    config.dataDir = defaultDataDir();
    config.ioThreads = defaultIoThreads();
    bool demoPasswordGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (arg == "--listen") {
                if (!parseListen(next(), config)) {
                    std::cerr << "bad --listen value\n";
                    return 2;
                }
            } else if (arg == "--data") {
                config.dataDir = next();
            } else if (arg == "--tls-cert") {
                config.tlsCert = next();
            } else if (arg == "--tls-key") {
                config.tlsKey = next();
            } else if (arg == "--demo") {
                config.demo = true;
            } else if (arg == "--demo-password") {
                config.demoPassword = next();
                demoPasswordGiven = true;
            } else if (arg == "--keepalive") {
                config.keepaliveSeconds = std::stoi(next());
            } else if (arg == "--quiet") {
                config.quiet = true;
            } else if (arg == "--password-cost") {
                // For tests and load runs only: a cheaper password hash.
                config.passwordCost = std::stoi(next());
            } else if (arg == "--attempt-limit") {
                config.attemptLimit = std::stoi(next());
            } else if (arg == "--call-ring-ms") {
                config.callRingMs = std::stoll(next());
            } else if (arg == "--call-silence-ms") {
                config.callSilenceMs = std::stoll(next());
            } else if (arg == "--io-threads") {
                config.ioThreads = std::stoi(next());
            } else if (arg == "--workers") {
                config.workerThreads = std::stoi(next());
            } else if (arg == "--max-connections-per-address") {
                config.connectionsPerAddress = std::stoi(next());
            } else if (arg == "--max-connections") {
                config.maxConnections = std::stoi(next());
            } else if (arg == "--max-streams-per-account") {
                config.streamsPerAccount = std::stoi(next());
            } else if (arg == "--stun") {
                config.stunUrl = next();
            } else if (arg == "--turn") {
                config.turnUrl = next();
            } else if (arg == "--turn-secret-file") {
                config.turnSecretFile = next();
            } else if (arg == "--releases") {
                config.releasesDir = next();
            } else if (arg == "--stickers") {
                config.stickersDir = next();
            } else if (arg == "--help" || arg == "-h") {
                usage();
                return 0;
            } else {
                std::cerr << "unknown option " << arg << "\n";
                usage();
                return 2;
            }
        } catch (const std::exception &) {
            std::cerr << "bad value for " << arg << "\n";
            return 2;
        }
    }
    if (config.callRingMs < 100 || config.callSilenceMs < 100 || config.turnUrl.empty() != config.turnSecretFile.empty()) {
        std::cerr << "bad call option value\n";
        return 2;
    }
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        std::cerr << "--tls-cert and --tls-key go together\n";
        return 2;
    }
    if (config.keepaliveSeconds < 1 || config.passwordCost < 10 || config.passwordCost > 20 || config.ioThreads < 1 ||
        config.ioThreads > 64 || config.workerThreads < 1 || config.workerThreads > 512 ||
        config.connectionsPerAddress < 1 || config.maxConnections < 0 || config.streamsPerAccount < 1) {
        std::cerr << "bad option value\n";
        return 2;
    }
    if (demoPasswordGiven && config.demoPassword.size() < 10) {
        std::cerr << "--demo-password needs at least 10 characters\n";
        return 2;
    }

    if (pipe(gSignalPipe) != 0) {
        std::cerr << "pipe failed\n";
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Request bodies of up to a megabyte come from anyone: a fixed threshold keeps such buffers
    // mapped on their own and returned when freed, instead of the allocator raising it after the
    // first one and keeping every later one in its heaps.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Every open stream holds a descriptor: take as many as the system allows.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    try {
        PevraServer server(config);
        if (config.demo) {
            const std::string password = demoPasswordGiven ? config.demoPassword : crypto::randomToken(12);
            const auto existing = server.seedDemo(password, demoPasswordGiven);
            // Only a password that works is printed: accounts from an earlier start keep theirs.
            if (demoPasswordGiven) {
                std::cout << "demo accounts anna, boris, vera" << std::endl;
            } else if (existing.empty()) {
                std::cout << "demo accounts anna, boris, vera; password: " << password << std::endl;
            } else {
                std::string names;
                for (const auto &login : existing) {
                    names += (names.empty() ? "" : ", ") + login;
                }
                if (existing.size() < 3) {
                    std::cout << "new demo accounts besides " << names << "; password: " << password << std::endl;
                }
                std::cout << "demo accounts " << names
                          << " already exist and keep the password printed when they were made; to set a new one, "
                             "start with --demo --demo-password TEXT"
                          << std::endl;
            }
        }
        if (!server.bind()) {
            std::cerr << "cannot listen on " << config.host << ":" << config.port << "\n";
            return 1;
        }
        std::cout << "listening on " << config.host << ":" << server.port() << std::endl;
        std::thread waiter([&server] {
            char byte = 0;
            while (read(gSignalPipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            server.stop();
        });
        server.run();
        // The listener has ended (by a signal or a failure); make sure the waiter can return.
        onSignal(0);
        waiter.join();
        log::info("stopped");
    } catch (const std::exception &e) {
        std::cerr << "pevra-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
