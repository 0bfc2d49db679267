// A measured start-up: pevra_native under the offscreen platform, with a saved session, against a
// pevra-server on the client's own loopback port holding an account with 500 chats. One warm-up
// launch, then five measured ones; each ends at its chat list drawn. Times count from the fork
// of the launch to the marks the client writes when PEVRA_STARTUP_PROBE is set. The last line:
//   first paint N ms, chat list N ms
// (medians). Run it where nothing else listens on that port (scripts/run's server uses it).
//   bench_startup            offscreen
//   xvfb-run -a bench_startup xcb

#include "load_support.h"

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "pevra_config.h"
#include "secret_service_store.h"
#include "secure_storage.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <map>
#include <vector>

using namespace pevra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChats = 500;
constexpr int kRuns = 5;
const char *const kPassword = "load-password-1";

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_startup: %s\n", what.c_str());
    std::exit(1);
}

// The owner of the chats, each with one message so that every row has a preview.
void seed(int port) {
    httplib::Client http("127.0.0.1", port);
    const bench::Account owner = bench::registerUser(http, "owner");
    for (int i = 0; i < kChats; ++i) {
        const bench::Account peer = bench::registerUser(http, "peer" + std::to_string(i));
        auto chat = http.Post("/api/chats", bench::headers(owner.cookie), nlohmann::json{{"peerId", peer.id}}.dump(),
                              "application/json");
        if (!chat || chat->status != 200)
            die("a chat was refused");
        const std::string id = nlohmann::json::parse(chat->body)["id"];
        const nlohmann::json message = {{"body", "Привет! Сообщение номер " + std::to_string(i)},
                                        {"clientId", "startupbench" + std::to_string(10000 + i)}};
        auto sent = http.Post("/api/chats/" + id + "/messages", bench::headers(owner.cookie), message.dump(),
                              "application/json");
        if (!sent || sent->status != 200)
            die("a message was refused");
    }
}

// Signs the owner in as the client does, so the session and the account record are saved in the
// file store that the launches read.
void saveSession() {
    const std::unique_ptr<ProtectedStore> store = makeProtectedStore();
    SecureSession session(*store);
    SecureAccountState accounts(*store);
    PevraApi api(&session);
    PevraController controller(&api, &accounts);
    bool ok = false;
    auto run = [](PevraController *c, bool *result) -> QCoro::Task<void> {
        try {
            *result = co_await c->login(QStringLiteral("owner"), QString::fromLatin1(kPassword), QString(), true);
            co_await c->flushLocalState();
        } catch (...) {
            *result = false;
        }
    };
    QCoro::waitFor(run(&controller, &ok));
    controller.dispose();
    if (!ok)
        die("signing in to save the session failed");
}

// One launch: mark -> milliseconds from the fork. Ends the client at its chat list.
std::map<std::string, double> launch() {
    int err[2];
    if (pipe(err) != 0)
        die("pipe");
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(PEVRA_NATIVE_BIN, PEVRA_NATIVE_BIN, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::map<std::string, double> marks;
    std::string line;
    pollfd fd{err[0], POLLIN, 0};
    while (!marks.count("chat-list")) {
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (elapsed > 30000)
            break;
        if (poll(&fd, 1, 200) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                continue;
            }
            if (line.rfind("pevra-startup ", 0) == 0)
                marks.emplace(line.substr(14), at);
            line.clear();
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(err[0]);
    if (!marks.count("chat-list"))
        die("the client did not draw its chat list within 30 s");
    return marks;
}

// On a session bus without a Secret Service, a gnome-keyring-daemon of this run serves one, so
// the launches read their session over D-Bus as on a desktop. Null when none could start (the
// launches then use the file store).
std::unique_ptr<QProcess> startKeyring(const QString &home) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || SecretServiceStore::reachable())
        return nullptr;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (program.isEmpty())
        return nullptr;
    auto daemon = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    daemon->setProcessEnvironment(env);
    daemon->start(program, {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!daemon->waitForStarted(5000))
        return nullptr;
    daemon->write("pevra-startup-keyring");
    daemon->waitForBytesWritten(3000); // no event loop runs here to write it
    daemon->closeWriteChannel();
    for (int i = 0; i < 100 && !SecretServiceStore::reachable(); ++i)
        QThread::msleep(100);
    if (!SecretServiceStore::reachable()) {
        std::fprintf(stderr, "bench_startup: gnome-keyring-daemon offered no Secret Service: %s\n",
                     daemon->readAllStandardError().constData());
        daemon->kill();
        daemon->waitForFinished(3000);
        return nullptr;
    }
    QThread::msleep(500); // the login keyring appears shortly after the service
    return daemon;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    // Everything the client keeps goes to a folder of this run.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/pevra-startup-XXXXXX"));
    if (!home.isValid())
        die("no temporary folder");
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString dir = home.filePath(QString::fromLatin1(name));
        QDir().mkpath(dir);
        chmod(dir.toLocal8Bit().constData(), 0700);
        qputenv(name, dir.toLocal8Bit());
    }
    // "bench_startup xcb" under xvfb-run draws on a virtual X server instead.
    const QByteArray platform = argc > 1 ? QByteArray(argv[1]) : QByteArrayLiteral("offscreen");
    if (platform != "offscreen" && qEnvironmentVariableIsEmpty("DISPLAY"))
        die("the " + platform.toStdString() + " platform needs a display (run under xvfb-run -a)");
    qputenv("QT_QPA_PLATFORM", platform);
    qputenv("PEVRA_STARTUP_PROBE", "1");
    QCoreApplication app(argc, argv);

    bench::Server server = bench::startServer("pevra-startup", "127.0.0.1:" + std::to_string(PEVRA_SERVER_PORT));
    seed(server.port);
    const std::unique_ptr<QProcess> keyring = startKeyring(home.path());
    std::printf("protected store: %s\n", SecretServiceStore::reachable() ? "Secret Service over D-Bus" : "files");
    saveSession();

    (void)launch(); // warms the disk cache
    std::map<std::string, std::vector<double>> all;
    for (int i = 0; i < kRuns; ++i) {
        const auto marks = launch();
        std::printf("run %d:", i + 1);
        for (const auto &[mark, ms] : marks) {
            std::printf(" %s %.0f", mark.c_str(), ms);
            all[mark].push_back(ms);
        }
        std::printf("\n");
    }
    kill(server.pid, SIGTERM);
    int status = 0;
    waitpid(server.pid, &status, 0);
    std::filesystem::remove_all(server.dir);
    if (keyring) {
        keyring->terminate();
        keyring->waitForFinished(3000);
    }

    std::printf("medians (ms from the fork):");
    for (const auto &[mark, values] : all)
        std::printf(" %s %.0f", mark.c_str(), median(values));
    std::printf("\n");
    const auto paint = all.find("first-paint");
    std::printf("first paint %.0f ms, chat list %.0f ms\n", paint == all.end() ? -1.0 : median(paint->second),
                median(all["chat-list"]));
    return 0;
}
