#pragma once
// A fresh server per test over its own temporary data directory.

#include "server_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace pevra::server::test {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // Every test ends with an orderly stop: a crash or a hang on the way out is a failure.
    void TearDown() override {
        if (server_ && server_->running()) {
            EXPECT_EQ(server_->stop(), 0) << "the server did not stop cleanly";
        }
    }

    void start(std::vector<std::string> extra = {}, int openFiles = 0) {
        server_.reset();
        server_ = std::make_unique<ServerProcess>(dir_.path().toStdString(), std::move(extra), openFiles);
    }
    void restart(std::vector<std::string> extra = {}, int openFiles = 0) {
        server_->stop();
        start(std::move(extra), openFiles);
    }
    [[nodiscard]] int port() const { return server_->port(); }
    [[nodiscard]] Client client() const { return Client(port()); }
    std::unique_ptr<EventStream> stream(const Client &c) const {
        auto s = std::make_unique<EventStream>(port(), c.cookie());
        EXPECT_TRUE(s->ready()) << "no ready event";
        return s;
    }
    // A signed-up user with their own session.
    struct User {
        Client client;
        json user;
        [[nodiscard]] std::string id() const { return user["id"].get<std::string>(); }
    };
    User makeUser(const std::string &login, const std::string &name = "") {
        Client c = client();
        json u = c.signUp(login, name.empty() ? login : name);
        return {std::move(c), u};
    }
    // Another session of an existing user.
    Client session(const std::string &login) {
        Client c = client();
        c.signIn(login);
        return c;
    }

    pevra::test::TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
};

inline bool waitUntilEnded(const EventStream &s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!s.ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s.ended();
}

} // namespace pevra::server::test
