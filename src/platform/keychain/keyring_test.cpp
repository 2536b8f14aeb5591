#include "platform/keychain/keyring.h"

#include <gtest/gtest.h>
#include <keyutils.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace tulvane::platform::keyring {
namespace {

// Each test in an anonymous session keyring of its own: it sees no key of
// another test, and its keys go with it.
class KeyringTest : public ::testing::Test {
  protected:
    // Joining with a null name makes a new keyring and puts it in place of the process's session
    // keyring. A skip raised here also keeps the test's body from running.
    void SetUp() override {
        if (::keyctl_join_session_keyring(nullptr) < 0) {
            GTEST_SKIP() << "the kernel refuses keyrings here";
        }
    }

    // Gives the kernel's own description of the key, or "none" when the search fails for whatever
    // reason, an expired key included.
    static std::string describe(const std::string& description) {
        const long key = ::keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", description.c_str(), 0);
        if (key < 0) return "none";
        char* text = nullptr;
        if (::keyctl_describe_alloc(static_cast<key_serial_t>(key), &text) < 0) return "error";
        std::string result(text);
        std::free(text);
        return result;
    }
};

TEST_F(KeyringTest, KeptPayloadIsReadBackWholeAndOnlyWhole) {
    const std::array<unsigned char, 4> payload{1, 2, 3, 4};
    // Starts at -1 so that the 0 expected below must have been written by keep.
    int error = -1;
    ASSERT_EQ(keep("tulvane:test", payload, 60, error), Kept::kept);
    EXPECT_EQ(error, 0);
    std::array<unsigned char, 4> read{};
    ASSERT_TRUE(load("tulvane:test", read));
    EXPECT_EQ(read, payload);

    // A payload of another size is not this key's: nothing of it is given out.
    std::array<unsigned char, 3> shorter{9, 9, 9};
    // The nines put in beforehand show that load itself clears the buffer on a mismatch.
    EXPECT_FALSE(load("tulvane:test", shorter));
    EXPECT_EQ(shorter, (std::array<unsigned char, 3>{}));
    std::array<unsigned char, 5> longer{};
    EXPECT_FALSE(load("tulvane:test", longer));
    EXPECT_FALSE(load("tulvane:other", read));
}

TEST_F(KeyringTest, TheSealIsGivenTheSerialOfTheKeyItFills) {
    std::int32_t sealed_for = 0;
    int error = -1;
    const auto seal = [&](std::int32_t serial, std::span<unsigned char> out) {
        sealed_for = serial;
        std::fill(out.begin(), out.end(), 7);
        return true;
    };
    ASSERT_EQ(keep("tulvane:test", 4, seal, 60, error), Kept::kept);
    std::array<unsigned char, 4> read{};
    std::int32_t serial = 0;
    ASSERT_TRUE(load("tulvane:test", read, serial));
    EXPECT_EQ(read, (std::array<unsigned char, 4>{7, 7, 7, 7}));
    EXPECT_EQ(serial, sealed_for);
    EXPECT_EQ(serial, ::keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", "tulvane:test", 0));

    // A payload that could not be made keeps nothing, and leaves the key before.
    EXPECT_EQ(keep(
                  "tulvane:test", 4, [](std::int32_t, std::span<unsigned char>) { return false; },
                  60, error),
              Kept::failed);
    EXPECT_TRUE(load("tulvane:test", read, serial));
    EXPECT_EQ(serial, sealed_for);

    std::string name;
    // Starts as the opposite of the expected answer, so an output left unwritten fails the test.
    bool user_session = true;
    ASSERT_TRUE(session_keyring_name(name, user_session, error));
    EXPECT_EQ(name, "_ses");
    EXPECT_FALSE(user_session);
}

TEST_F(KeyringTest, KeysAreForPossessorsOnlyAlsoAfterAnUpdate) {
    const std::array<unsigned char, 1> payload{1};
    int error = 0;
    // A key made by someone else's rules, then updated by keep.
    const key_serial_t made = ::add_key("user", "tulvane:test", "x", 1, KEY_SPEC_SESSION_KEYRING);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::keyctl_setperm(made, KEY_POS_ALL | KEY_USR_ALL | KEY_OTH_ALL), 0);
    ASSERT_EQ(keep("tulvane:test", payload, 60, error), Kept::kept);
    // type;uid;gid;perm;description
    const std::string text = describe("tulvane:test");
    // The inner rfind finds the semicolon before the description and the outer one that before the
    // permissions, so "user;1000;1000;2f000000;tulvane:test" leaves ";2f000000;tulvane:test". 2f
    // is every possessor right but link (10); the zeros leave user, group and others nothing.
    EXPECT_EQ(text.substr(text.rfind(';', text.rfind(';') - 1)), ";2f000000;tulvane:test");
}

TEST_F(KeyringTest, TimeoutZeroRemovesAndRemoveAllTakesOnlyThePrefix) {
    const std::array<unsigned char, 1> payload{1};
    int error = 0;
    EXPECT_EQ(keep("tulvane:zero", payload, 0, error), Kept::failed);  // would never expire
    for (const char* description : {"tulvane:a", "tulvane:b", "tulvane:c"}) {
        ASSERT_EQ(keep(description, payload, 60, error), Kept::kept);
    }
    ASSERT_GE(::add_key("user", "other:a", "x", 1, KEY_SPEC_SESSION_KEYRING), 0);

    EXPECT_TRUE(set_timeout("tulvane:a", 0));
    EXPECT_EQ(describe("tulvane:a"), "none");
    EXPECT_FALSE(set_timeout("tulvane:a", 10));
    EXPECT_TRUE(remove("tulvane:b"));
    EXPECT_FALSE(remove("tulvane:b"));
    ASSERT_TRUE(set_timeout("tulvane:c", 10));
    // Only c is left to count: a and b are already gone, and a key left behind by the refused zero
    // timeout would make it 2.
    EXPECT_EQ(remove_all("tulvane:"), 1);
    EXPECT_EQ(describe("tulvane:c"), "none");
    EXPECT_NE(describe("other:a"), "none");
}

}  // namespace
}  // namespace tulvane::platform::keyring
