/*
 * Checks how the session and the account state lay their values out in one key-value store, with
 * an in-memory store in place of the system's. The session uses a single fixed key, while account
 * state puts a fixed prefix before the caller's name. A missing value reads as nullopt, and
 * removing one is no error. Failures of the store pass through both to the awaiting caller.
 */
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

TEST(SecureSession, KeepsOneKey) {
    MemoryProtectedStore store;
    SecureSession session(store);
    EXPECT_EQ(await(session.read()), std::nullopt);
    await(session.write("{\"origin\":\"x\"}"));
    EXPECT_EQ(store.values.keys(), QStringList({"pevra.native.session.v2"}));
    EXPECT_EQ(await(session.read()), QString("{\"origin\":\"x\"}"));
    await(session.clear());
    // Clearing a second time finds no key and must still succeed, so callers need not check first.
    await(session.clear());
    EXPECT_TRUE(store.values.isEmpty());
    EXPECT_EQ(await(session.read()), std::nullopt);
}

TEST(SecureAccountState, PrefixesNamesUnchanged) {
    MemoryProtectedStore store;
    SecureAccountState state(store);
    EXPECT_EQ(SecureAccountState::_key("b1"), "pevra.native.state.v1.b1");
    // The name is appended as it is, leading dot included, which gives two dots in a row. Tidying
    // it up would make b1 and .b1 share one entry.
    EXPECT_EQ(SecureAccountState::_key(".b1"), "pevra.native.state.v1..b1");
    await(state.write("b1", "one"));
    await(state.write(".b1", "two"));
    await(state.write("b1.emoji", ""));
    EXPECT_EQ(await(state.read("b1")), QString("one"));
    EXPECT_EQ(await(state.read(".b1")), QString("two"));
    EXPECT_EQ(await(state.read("b1.emoji")), QString(""));
    EXPECT_EQ(await(state.read("never")), std::nullopt);
    await(state.remove("never"));
    await(state.remove("b1"));
    EXPECT_EQ(await(state.read("b1")), std::nullopt);
    // Removing b1 must leave the similar name .b1 alone.
    EXPECT_EQ(await(state.read(".b1")), QString("two"));
}

TEST(SecureStores, PassStoreFailuresOn) {
    MemoryProtectedStore store;
    SecureSession session(store);
    SecureAccountState state(store);
    // The switches are set after both objects are built, so the exceptions below come from the
    // calls themselves.
    store.failReads = store.failWrites = store.failRemoves = true;
    EXPECT_THROW(await(session.read()), std::runtime_error);
    EXPECT_THROW(await(session.write("x")), std::runtime_error);
    EXPECT_THROW(await(session.clear()), std::runtime_error);
    EXPECT_THROW(await(state.read("a")), std::runtime_error);
    EXPECT_THROW(await(state.write("a", "x")), std::runtime_error);
    EXPECT_THROW(await(state.remove("a")), std::runtime_error);
}

} // namespace
} // namespace pevra::test
