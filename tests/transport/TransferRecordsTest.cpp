// data_transfer_event copies and the record handed to message callbacks.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "transport/base/CallBacks.h"
#include "transport/base/ReceivedDataRecord.h"

using namespace zU::Common;
using VESK::Common::APPInfo;

// An event keeps its own copy of the APPInfo it is given, and copying or assigning an event copies
// that again. Sharing the pointer would leave two events freeing one object.
TEST(DataTransferEventTest, EveryCopyOwnsItsOwnAppInfo) {
    APPInfo app;
    app.localAppID = 3;
    app.interactionType = 12;
    data_transfer_event event(17, "10.0.0.2", ZU_DATATRANSFER_TIMEOUT, &app);
    ASSERT_NE(nullptr, event.appInfo);
    EXPECT_NE(&app, event.appInfo);

    data_transfer_event copy(event);
    ASSERT_NE(nullptr, copy.appInfo);
    EXPECT_NE(event.appInfo, copy.appInfo);
    EXPECT_EQ(3, copy.appInfo->localAppID);
    EXPECT_EQ(12, copy.appInfo->interactionType);
    EXPECT_EQ(17, copy.id);
    EXPECT_EQ("10.0.0.2", copy.ip);
    // Pins the numeric value of the time-out constant as well as its passage through the copy.
    EXPECT_EQ(0x30010000u, copy.nEventType);

    data_transfer_event assigned;
    EXPECT_EQ(nullptr, assigned.appInfo);
    assigned = event;
    ASSERT_NE(nullptr, assigned.appInfo);
    EXPECT_NE(event.appInfo, assigned.appInfo);
    // Self-assignment must not release the APPInfo before copying from it.
    assigned = assigned;
    EXPECT_EQ(3, assigned.appInfo->localAppID);
    // Assigning an event without an APPInfo must also drop the one held before.
    assigned = data_transfer_event(-1, "", ZU_DATATRANSFER_ERROR, nullptr);
    EXPECT_EQ(nullptr, assigned.appInfo);
    EXPECT_EQ(-1, assigned.id);
}

// A record is the 4-byte kind, the payload and the 16-byte address without padding, so "hello"
// takes 4 + 5 + 16 = 25 bytes.
TEST(ReceivedDataRecordTest, CarriesKindPayloadAndSenderAddress) {
    sockaddr_in from;
    // The address is compared as raw bytes further down, so its padding needs a defined value too.
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_port = htons(20013);
    from.sin_addr.s_addr = inet_addr("10.231.7.2");
    int len = 0;
    char* record = ReceivedDataRecord::make(ZU_PACKET_UNICAST, "hello", 5, from, &len);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(25, len);
    uint32_t kind = 0;
    memcpy(&kind, record, 4);
    EXPECT_EQ(0x1000u, kind);
    EXPECT_EQ(0, memcmp(record + 4, "hello", 5));
    // The address starts at offset 9, which isn't aligned for a sockaddr_in, so it is compared as
    // bytes and not through a cast pointer.
    EXPECT_EQ(0, memcmp(record + 9, &from, 16));

    const char* payload = nullptr;
    int n = -1;
    sockaddr_in back;
    ASSERT_TRUE(ReceivedDataRecord::read(record, len, &kind, &payload, &n, &back));
    EXPECT_EQ(ZU_PACKET_UNICAST, kind);
    EXPECT_EQ(5, n);
    // read() copies no payload: the pointer leads into the record and is valid only until the
    // record is deleted.
    EXPECT_EQ(record + 4, payload);
    EXPECT_EQ(from.sin_addr.s_addr, back.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, back.sin_port);
    delete[] record;

    // The shortest record is 4 + 0 + 16 = 20 bytes, and one byte less is refused. Callers may pass
    // null for the payload and address results they don't need.
    char empty[20];
    EXPECT_EQ(20, ReceivedDataRecord::write(empty, ZU_PACKET_BCAST, nullptr, 0, from));
    EXPECT_TRUE(ReceivedDataRecord::read(empty, 20, &kind, nullptr, &n, nullptr));
    EXPECT_EQ(0, n);
    EXPECT_FALSE(ReceivedDataRecord::read(empty, 19, &kind, nullptr, &n, nullptr));
    // A negative length gives no record at all, whereas 0 is valid.
    EXPECT_EQ(nullptr, ReceivedDataRecord::make(ZU_PACKET_BCAST, nullptr, -1, from, &len));
}
