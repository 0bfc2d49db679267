// The update feed over HTTPS with a certificate made for the test: the manifest and installer
// are served byte for byte from the releases folder, with no encoding, and nothing outside it.

#include "server_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace pevra::server::test;

namespace {
// Creates the parent folders first, because an ofstream does not make them and a write into a
// missing folder fails without an exception. Binary mode keeps line-end bytes untouched on
// platforms that translate them. The stream is a temporary, so the file is closed and complete
// when the function returns.
void writeFile(const std::filesystem::path &p, const std::string &bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
} // namespace

class ReleasesTest : public ServerTest {
protected:
    void SetUp() override {
        root_ = dir_.path().toStdString() + "/fixture";
        std::filesystem::create_directories(root_);
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                root_ + "/key.pem -out " + root_ + "/cert.pem 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        manifest_ = R"({"algorithm":"ECDSA-P256-SHA256","keyId":"pevra-native-update-2026-01","payload":"e30=","signature":"AAAA"})";
        installer_.resize(300000);
        // 7919 is odd, so each run of 256 bytes holds every value once, zeros and line ends
        // included: index 1 gives 239, index 2 gives 222.
        for (size_t i = 0; i < installer_.size(); ++i) {
            installer_[i] = static_cast<char>((i * 7919) & 0xff);
        }
        writeFile(root_ + "/releases/stable.json", manifest_);
        writeFile(root_ + "/releases/0.4.2-12/PEVRA-0.4.2-12-Windows-Setup.exe", installer_);
        writeFile(root_ + "/secret.txt", "outside");
        // Comes last because the arguments name the certificate, key and releases folder made
        // above.
        start({"--tls-cert", root_ + "/cert.pem", "--tls-key", root_ + "/key.pem", "--releases", root_ + "/releases"});
    }

    // The certificate is self-signed and so serves as its own authority, which lets verification
    // stay on. The result is empty when no response arrives, so callers test it before reading the
    // status.
    httplib::Result fetch(const std::string &path) {
        httplib::SSLClient c("127.0.0.1", port());
        c.set_ca_cert_path((root_ + "/cert.pem").c_str());
        c.enable_server_certificate_verification(true);
        return c.Get(path, {{"User-Agent", "PEVRA-Native/0.4.1 updater"}, {"Accept-Encoding", "identity"},
                            {"Cache-Control", "no-cache"}});
    }

    std::string root_;
    std::string manifest_;
    std::string installer_;
};

TEST_F(ReleasesTest, FeedAndInstallerAreServedAsPublished) {
    auto feed = fetch("/releases/native/stable.json");
    ASSERT_TRUE(feed) << "TLS handshake with the test certificate";
    EXPECT_EQ(feed->status, 200);
    EXPECT_EQ(feed->body, manifest_);
    EXPECT_FALSE(feed->has_header("Content-Encoding"));

    auto exe = fetch("/releases/native/0.4.2-12/PEVRA-0.4.2-12-Windows-Setup.exe");
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->status, 200);
    EXPECT_EQ(exe->get_header_value("Content-Length"), std::to_string(installer_.size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes.
    EXPECT_TRUE(exe->body == installer_);

    // The second path would resolve to the existing manifest, so its 404 means that dot segments
    // are refused and not resolved.
    for (const char *path : {"/releases/native/0.4.2-12/PEVRA-missing.exe", "/releases/native/0.4.2-12/../stable.json",
                             "/releases/native/..%2F..%2Fsecret.txt", "/releases/native/1.0.0-1/PEVRA-..exe"}) {
        auto r = fetch(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_NE(r->body, "outside") << path;
    }
}

TEST_F(ReleasesTest, NothingPublishedAnswers404) {
    // The server is already running here, so the 404 also requires that it does not go on serving
    // a copy read at startup.
    std::filesystem::remove(root_ + "/releases/stable.json");
    auto feed = fetch("/releases/native/stable.json");
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->status, 404);
}
