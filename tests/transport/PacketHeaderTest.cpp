// The 11-byte message header, byte for byte, and allocPacket.
#include "transport/base/PacketHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/CapturedLog.h"

using namespace zU::Common;

namespace {

// The cast to uint8_t makes bytes from 0x80 up compare as 128 to 255 whether or not plain char is
// signed. The caller vouches for len; nothing here checks it.
std::vector<uint8_t> bytes(const char* buf, int len) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(buf),
                                reinterpret_cast<const uint8_t*>(buf) + len);
}

// The type defaults to 0, so a test that passes another type to the header function shows that the
// type bytes come from that argument and not from the APPInfo.
APPInfo app(uint8_t local, uint8_t remote, uint8_t version, int type = 0) {
    APPInfo a;
    a.localAppID = local;
    a.remoteAppID = remote;
    a.version = version;
    a.interactionType = type;
    return a;
}

}  // namespace

TEST(PacketHeaderTest, MakeWritesTagLengthAppIdsVersionThreeAndType) {
    char buf[11];
    const APPInfo a = app(2, 5, 1);
    // Byte 7 packs both ids, remote in the high half and local in the low: 5 and 2 give 0x52. The
    // version byte comes out as 3 although the argument is 7 and the APPInfo holds 1.
    ASSERT_EQ(11, makezUPacketHeader(buf, "zUUni", 0x0102, 7, 0x0304, &a));
    const std::vector<uint8_t> want = {'z', 'U', 'U', 'n', 'i', 0x01, 0x02, 0x52, 0x03, 0x03, 0x04};
    EXPECT_EQ(want, bytes(buf, 11));
}

TEST(PacketHeaderTest, MakeWithoutAppInfoWritesVersionAsSixteenBitsAndKeepsLowTypeBits) {
    char buf[11];
    // With no APPInfo, bytes 7 and 8 carry the version, high byte first, where the ids and the
    // one-byte version would otherwise stand. Length 300 is 0x012C, and type 0x12345 is cut to
    // 0x2345.
    ASSERT_EQ(11, makezUPacketHeader(buf, "zUBrd", 300, 0x0203, 0x12345, nullptr));
    const std::vector<uint8_t> want = {'z', 'U', 'B', 'r', 'd', 0x01, 0x2C, 0x02, 0x03, 0x23, 0x45};
    EXPECT_EQ(want, bytes(buf, 11));
}

TEST(PacketHeaderTest, MakeWithLengthZeroLeavesTheLengthBytes) {
    char buf[11];
    // The fill pattern shows which bytes stay unwritten: after a length of 0, bytes 5 and 6 still
    // hold whatever the buffer held before.
    memset(buf, 0xAB, sizeof buf);
    const APPInfo a = app(1, 2, 3);
    makezUPacketHeader(buf, "zUCon", 0, 3, 4, &a);
    EXPECT_EQ(0xAB, static_cast<uint8_t>(buf[5]));
    EXPECT_EQ(0xAB, static_cast<uint8_t>(buf[6]));
    EXPECT_EQ(0, makezUPacketHeader(nullptr, "zUCon", 1, 3, 4, &a));
}

TEST(PacketHeaderTest, ParseReadsIdsVersionAndTypeWithAndWithoutAppInfo) {
    const uint8_t raw[11] = {'z', 'U', 'S', 'i', 'n', 0x00, 0x10, 0x52, 0x03, 0x00, 0x07};
    const char* buf = reinterpret_cast<const char*>(raw);
    char tag[5];
    unsigned short len = 0, version = 0;
    ZUInteractionType type = -1;
    APPInfo a;
    ASSERT_EQ(11, parsezUPacketHeader(buf, tag, &len, &version, &type, &a));
    // The tag comes back as five characters in a five-byte array, with no room for a terminator,
    // so it is compared with memcmp.
    EXPECT_EQ(0, memcmp(tag, "zUSin", 5));
    EXPECT_EQ(16, len);
    EXPECT_EQ(3, version);
    EXPECT_EQ(7, type);
    EXPECT_EQ(2, a.localAppID);
    EXPECT_EQ(5, a.remoteAppID);
    EXPECT_EQ(3, a.version);
    EXPECT_EQ(7, a.interactionType);

    // The same bytes read differently without an APPInfo: 0x52 and 0x03 become the single version
    // 0x5203. Each output pointer may be null on its own.
    ASSERT_EQ(11, parsezUPacketHeader(buf, nullptr, nullptr, &version, nullptr, nullptr));
    EXPECT_EQ(0x5203, version);
    EXPECT_EQ(11, parsezUPacketHeader(buf, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, parsezUPacketHeader(nullptr, tag, &len, &version, &type, &a));
}

TEST(PacketHeaderTest, ParseReadsHighBytesAsUnsigned) {
    // Bytes above 0x7F would be sign-extended if read as signed char; 0xFF 0xFE has to give 65534,
    // not -2. 0xF1 splits into remote 15 and local 1.
    const uint8_t raw[11] = {'z', 'U', 'B', 'r', 'd', 0xFF, 0xFF, 0xF1, 0x80, 0xFF, 0xFE};
    unsigned short len = 0;
    ZUInteractionType type = 0;
    APPInfo a;
    parsezUPacketHeader(reinterpret_cast<const char*>(raw), nullptr, &len, nullptr, &type, &a);
    EXPECT_EQ(65535, len);
    EXPECT_EQ(65534, type);
    EXPECT_EQ(1, a.localAppID);
    EXPECT_EQ(15, a.remoteAppID);
    EXPECT_EQ(0x80, a.version);
}

TEST(PacketHeaderTest, ParseOfAShortBufferTouchesNothing) {
    // One byte short of a header. The 99s and the zero ids are markers: had byte 7 (0x21) been
    // parsed, localAppID would be 1.
    const char raw[10] = {'z', 'U', 'B', 'r', 'd', 0, 1, 0x21, 3, 0};
    unsigned short len = 99;
    ZUInteractionType type = 99;
    APPInfo a = app(0, 0, 3);
    EXPECT_EQ(0, parsezUPacketHeader(raw, 10, nullptr, &len, nullptr, &type, &a));
    EXPECT_EQ(99, len);
    EXPECT_EQ(99, type);
    EXPECT_EQ(0, a.localAppID);
    char full[11] = {'z', 'U', 'B', 'r', 'd', 0, 1, 0x21, 3, 0, 9};
    EXPECT_EQ(11, parsezUPacketHeader(full, 11, nullptr, &len, nullptr, &type, &a));
    EXPECT_EQ(9, type);
}

TEST(PacketHeaderTest, AllocPacketWritesTheAppInfosOwnVersionAndThePayload) {
    const APPInfo a = app(2, 5, 1);
    char* out = nullptr;
    int outLen = 0;
    // Unlike makezUPacketHeader, the version byte here is the APPInfo's own 1. The length field
    // counts the payload alone, 3, while outLen includes the header, 14. The caller frees the
    // packet with delete[].
    ASSERT_EQ(1, allocPacket(0x0104, &a, "zUUni", 5, "abc", 3, &out, &outLen));
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(14, outLen);
    const std::vector<uint8_t> want = {'z', 'U', 'U', 'n', 'i', 0x00, 0x03, 0x52, 0x01, 0x01, 0x04,
                                       'a', 'b', 'c'};
    EXPECT_EQ(want, bytes(out, outLen));
    delete[] out;

    // An empty payload gets explicit zero length bytes, which a bare makezUPacketHeader call with
    // length 0 would leave unset.
    ASSERT_EQ(1, allocPacket(9, nullptr, "zUBrd", 5, nullptr, 0, &out, &outLen));
    const std::vector<uint8_t> bare = {'z', 'U', 'B', 'r', 'd', 0x00, 0x00, 0x00, 0x03, 0x00, 0x09};
    EXPECT_EQ(bare, bytes(out, outLen));
    delete[] out;
}

TEST(PacketHeaderTest, AllocPacketRefusesAPayloadTheLengthFieldCannotCarry) {
    vesk_test::CapturedLog log;
    std::vector<char> data(65536, 'x');
    // Starts as a non-null address that is never read through, so the null checks below prove that
    // a refusal clears the pointer.
    char* out = reinterpret_cast<char*>(&data);
    int outLen = -7;
    // 65536 needs 17 bits and would wrap to 0 in the two-byte length field; 65535 is the largest
    // payload accepted.
    EXPECT_EQ(0, allocPacket(1, nullptr, "zUHpt", 5, data.data(), 65536, &out, &outLen));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, allocPacket(1, nullptr, "zUHpt", 5, data.data(), -1, &out, &outLen));
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(log.contains("does not fit one message"));

    ASSERT_EQ(1, allocPacket(1, nullptr, "zUHpt", 5, data.data(), 65535, &out, &outLen));
    EXPECT_EQ(65535 + 11, outLen);
    unsigned short len = 0;
    parsezUPacketHeader(out, nullptr, &len, nullptr, nullptr, nullptr);
    EXPECT_EQ(65535, len);
    delete[] out;
}

TEST(PacketHeaderTest, SixtyFourBitSwapReversesTheBytes) {
    EXPECT_EQ(0x0807060504030201ULL, htonll(0x0102030405060708ULL));
    EXPECT_EQ(0x0102030405060708ULL, ntohll(0x0807060504030201ULL));
    // The top byte must land in the lowest place with no sign bits smeared above it.
    EXPECT_EQ(0x00000000000000FFULL, ntohll(0xFF00000000000000ULL));
}

TEST(PacketHeaderTest, TagsAreFiveCharacters) {
    for (const char* tag : {ZU_TAG_BROADCAST, ZU_TAG_SEARCH, ZU_TAG_HUGE, ZU_TAG_ECHO, ZU_TAG_HUGE_ACK,
                            ZU_TAG_CONTENT, ZU_TAG_CONTENT_ACK, ZU_TAG_CONTENT_NAK, ZU_TAG_UNICAST,
                            ZU_TAG_CHECK, ZU_TAG_BCAST_CONTENT, ZU_TAG_BCAST_CONTENT_ACK,
                            ZU_TAG_BCAST_CONTENT_NAK}) {
        // The tag fills bytes 0 to 4 and the length starts at byte 5, so a tag of another size
        // would not fit the layout.
        EXPECT_EQ(5u, strlen(tag)) << tag;
    }
    char buf[11];
    // Both tags begin with "zUC", so telling them apart depends on the last two characters.
    makezUPacketHeader(buf, ZU_TAG_CONTENT_ACK, 1, 3, 0, nullptr);
    EXPECT_TRUE(hasPacketTag(buf, "zUCak"));
    EXPECT_FALSE(hasPacketTag(buf, "zUCon"));
}
