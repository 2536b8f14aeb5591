#include "store/keychain_status.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tulvane {
namespace {

TEST(KeychainStatus, MessageBufferIsFilledAndTerminated) {
    char buffer[message_buffer_size];
    std::memset(buffer, 'x', sizeof buffer);
    status_message_text(platform::status::item_not_found, buffer);
    EXPECT_STREQ(buffer, "The specified item could not be found in the keychain.");

    std::memset(buffer, 'x', sizeof buffer);
    status_message_text(12345, buffer);
    EXPECT_STREQ(buffer, "unknown");
    // The rest of the buffer is the constant's zero bytes, not what was there.
    EXPECT_EQ(buffer[message_buffer_size - 1], '\0');
}

TEST(KeychainStatusDeathTest, RefusalIsNoPermissionAndOthersUnavailable) {
    EXPECT_EXIT(
        fail_status(operation::read, platform::status::user_canceled), testing::ExitedWithCode(77),
        "^tulvane_error=operation_read status=-128 message=User canceled the operation.\n$");
    EXPECT_EXIT(fail_status(operation::create_access, platform::status::internal_component),
                testing::ExitedWithCode(69),
                "^tulvane_error=operation_create_access status=-2070 "
                "message=An internal component failed.\n$");
    EXPECT_EXIT(fail_status(operation::write, -1), testing::ExitedWithCode(69),
                "^tulvane_error=operation_write status=-1 message=unknown\n$");
}

}  // namespace
}  // namespace tulvane
