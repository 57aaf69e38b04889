// A frame queued for a closed connection never reaches the next connection
// that gets the same socket number.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/ConnectionTable.h"

using VESK::Server::ConnectionTable;
using VESK::Server::TransferServer;

namespace {

// Waits up to 100 ms; a zero result means the peer end stayed quiet for that whole time.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 100) > 0;
}

}  // namespace

TEST(ConnectionTableTest, FrameForClosedConnectionIsNotWrittenToItsSocketNumbersNextConnection) {
    ConnectionTable table;
    int first[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, first));
    TransferServer oldConn(first[0]);
    // Kept because the number outlives its connection: below it names a second socket, and only
    // the serial tells the two apart.
    const int number = first[0];
    const uint32_t oldSerial = table.add(&oldConn);
    table.close(&oldConn, oldSerial);
    ::close(first[1]);

    // The second pair must come after both ends of the first are closed, or its first socket would
    // get another number and the test would prove nothing.
    int second[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, second));
    ASSERT_EQ(number, second[0]) << "the kernel gives the lowest free number";
    TransferServer newConn(second[0]);
    const uint32_t newSerial = table.add(&newConn);
    EXPECT_NE(oldSerial, newSerial);

    const char body[] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ConnectionTable::kStale, table.sendFrame(number, oldSerial, body, sizeof(body)));
    EXPECT_FALSE(readable(second[1]));
    EXPECT_EQ(static_cast<int>(sizeof(body)), table.sendFrame(number, newSerial, body, sizeof(body)));
    EXPECT_TRUE(readable(second[1]));
    // Serial 0 is refused even though the number belongs to a live connection.
    EXPECT_EQ(ConnectionTable::kStale, table.sendFrame(number, 0, body, sizeof(body)));
    table.close(&newConn, newSerial);
    ::close(second[1]);
    EXPECT_EQ(0u, table.size());
}
