// The receiver resets a connection that has carried no message for 60 s,
// counting from its last message. One slow test (about two minutes).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/TcpNetSupport.h"

using vesk_test::TcpDevice;

TEST(TcpIdleReset, ConnectionIsResetSixtySecondsAfterItsLastMessage) {
    TcpDevice device(true);
    ASSERT_TRUE(device.listening);
    const std::vector<uint8_t> check = vesk_test::dataMessage("zUChk", 1, 1, 3, vesk_test::kTcpType, std::string(5, '\0'));
    int fd = vesk_test::connectTo("127.0.0.1", vesk_test::kTcpPort);
    ASSERT_GE(fd, 0);
    uint8_t answer[16];
    ASSERT_TRUE(vesk_test::sendAll(fd, check));
    ASSERT_EQ(16, vesk_test::recvExact(fd, answer, 16, 2000));

    // A message 50 s later still finds the connection open and restarts the
    // idle time.
    std::this_thread::sleep_for(std::chrono::seconds(50));
    ASSERT_TRUE(vesk_test::sendAll(fd, check));
    ASSERT_EQ(16, vesk_test::recvExact(fd, answer, 16, 2000));
    const auto lastMessage = std::chrono::steady_clock::now();

    // Then nothing: the receiver resets the connection (not an orderly end)
    // once more than 59 whole seconds have passed.
    EXPECT_EQ(ECONNRESET, vesk_test::waitForEnd(fd, 70000));
    const long long idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastMessage).count();
    EXPECT_GE(idle, 58000);
    EXPECT_LE(idle, 63000);
    close(fd);
}
