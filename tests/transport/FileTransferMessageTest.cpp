// File-transfer notification records: layout, lengths and read-back of
// every kind, on the target's own pointer size.
#include "transport/base/FileTransferMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

using namespace zU::Common;
using VESK::Common::Content;

namespace {

// The whole structure is zeroed before the fields are set, because addressAt compares all of its
// bytes, padding included. Stack leftovers in sin_zero would make equal addresses differ.
sockaddr_in address(const char* ip, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Shares port 20013 with the sender's own address in the tests below and differs in IP, so a
// record with the two addresses swapped fails the comparison.
const sockaddr_in kPeer = address("10.231.7.9", 20013);

// Both readers take a byte offset and do no range check, so the caller must keep at + 4 or at + 8
// within the vector.
uint32_t u32At(const std::vector<char>& b, size_t at) { return FileTransferMessage::getU32(b.data() + at); }
uint64_t u64At(const std::vector<char>& b, size_t at) { return FileTransferMessage::getU64(b.data() + at); }

bool addressAt(const std::vector<char>& b, size_t at, const sockaddr_in& want) {
    return memcmp(b.data() + at, &want, sizeof want) == 0;
}

// Every field has a different value, and the two wide ones have a different value in each byte, so
// swapped fields or a wrong byte order show up in expectTrailerAt.
FileTransferTrailer sampleTrailer() {
    FileTransferTrailer t;
    t.requestID = 0x01020304;
    t.index = 2;
    t.count = 3;
    t.totalSize = 0x1122334455667788ULL;
    return t;
}

// The trailer is packed without padding: three 32-bit fields at 0, 4 and 8, then the 64-bit size
// at 12, which makes 20 bytes.
void expectTrailerAt(const std::vector<char>& b, size_t at) {
    EXPECT_EQ(u32At(b, at), 0x01020304u);
    EXPECT_EQ(u32At(b, at + 4), 2u);
    EXPECT_EQ(u32At(b, at + 8), 3u);
    EXPECT_EQ(u64At(b, at + 12), 0x1122334455667788ULL);
}

}  // namespace

TEST(FileTransferMessageTest, StartAndCompletionRecordsHaveTheirLayoutForBothSidesWithAndWithoutTrailer) {
    // The record carries the Content pointer itself, so its length depends on the target's pointer
    // size.
    const size_t p = sizeof(Content*);
    Content content("a.jpg", VESK::Common::ZU_FILETYPE, 10);
    const FileTransferTrailer trailer = sampleTrailer();
    const sockaddr_in own = FileTransferMessage::senderOwnAddress(20013);
    // Lengths are spelled out by hand to check contentRecordLength independently. The base is 4
    // for the type, p for the pointer and 16 for the peer address; the own address adds 16 and the
    // trailer 20, so the fullest record is 56 + p.
    struct Case {
        uint32_t type;
        bool sender;
        bool trailer;
        size_t length;
    } cases[] = {
        {FileTransferMessage::ZU_FTMSG_START, false, false, 20 + p},
        {FileTransferMessage::ZU_FTMSG_START, true, false, 36 + p},
        {FileTransferMessage::ZU_FTMSG_COMPLETE, false, true, 40 + p},
        {FileTransferMessage::ZU_FTMSG_START, true, true, 56 + p},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " sender " << c.sender << " trailer " << c.trailer);
        // The filler byte makes a write beyond the returned length visible. The buffer must stay
        // larger than the longest record, since b[len] is read afterwards.
        std::vector<char> b(FileTransferMessage::kMaxRecordSize, '\x5a');
        // A null own address selects the receiver's form and a null trailer leaves the trailer
        // out.
        size_t len = FileTransferMessage::writeContentRecord(b.data(), b.size(), c.type, &content,
                                                             c.sender ? &own : nullptr, kPeer,
                                                             c.trailer ? &trailer : nullptr);
        ASSERT_EQ(len, c.length);
        EXPECT_EQ(len, FileTransferMessage::contentRecordLength(c.sender, c.trailer));
        EXPECT_EQ(u32At(b, 0), c.type);
        EXPECT_EQ(FileTransferMessage::getContent(b.data() + 4), &content);
        size_t at = 4 + p;
        if (c.sender) {
            EXPECT_TRUE(addressAt(b, at, own));
            at += 16;
        }
        EXPECT_TRUE(addressAt(b, at, kPeer));
        if (c.trailer) expectTrailerAt(b, at + 16);
        EXPECT_EQ(b[len], '\x5a') << "nothing written past the record";

        FileTransferRecord r;
        // No flag tells read which form it gets: it has only the bytes and the length, and must
        // recover the side and the trailer from them.
        ASSERT_TRUE(FileTransferMessage::read(b.data(), len, &r));
        EXPECT_EQ(r.packetType, c.type);
        EXPECT_EQ(r.content, &content);
        EXPECT_EQ(r.fromSender, c.sender);
        EXPECT_EQ(r.peerAddress.sin_addr.s_addr, kPeer.sin_addr.s_addr);
        EXPECT_EQ(r.hasTrailer, c.trailer);
        if (c.trailer) {
            EXPECT_EQ(r.trailer.totalSize, trailer.totalSize);
        }
    }
#if defined(__arm__)
    // With 4-byte pointers the shortest form is 20 + 4 and the longest 56 + 4.
    EXPECT_EQ(FileTransferMessage::contentRecordLength(false, false), 24u);
    EXPECT_EQ(FileTransferMessage::contentRecordLength(true, true), 60u);
#endif
}

TEST(FileTransferMessageTest, ProgressRecordsHaveTheirLayoutForBothSidesWithAndWithoutTrailer) {
    const FileTransferTrailer trailer = sampleTrailer();
    const sockaddr_in own = FileTransferMessage::senderOwnAddress(20013);
    const std::string name = "/sdcard/Download/b.bin";  // 22 bytes
    const size_t n = name.size();
    struct Case {
        bool sender;
        bool trailer;
        // The fixed part is 37 bytes: type 4, name length 1, two sizes of 8 each and the peer
        // address 16. For the 22-byte name the four lengths are 59, 75, 79 and 95.
        size_t length;
    } cases[] = {{false, false, n + 37}, {true, false, n + 53}, {false, true, n + 57}, {true, true, n + 73}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sender " << c.sender << " trailer " << c.trailer);
        std::vector<char> b(FileTransferMessage::kMaxRecordSize, '\x5a');
        size_t len = FileTransferMessage::writeProgressRecord(b.data(), b.size(), 0x4006, name, 8181, 99999,
                                                              c.sender ? &own : nullptr, kPeer,
                                                              c.trailer ? &trailer : nullptr);
        ASSERT_EQ(len, c.length);
        EXPECT_EQ(u32At(b, 0), 0x4006u);
        EXPECT_EQ(static_cast<uint8_t>(b[4]), n);
        EXPECT_EQ(std::string(b.data() + 5, n), name);
        // Everything after the name moves with its length: with n = 22 the current size is at 27,
        // the total at 35 and the first address at 43.
        EXPECT_EQ(u64At(b, 5 + n), 8181u);
        EXPECT_EQ(u64At(b, 13 + n), 99999u);
        size_t at = 21 + n;
        if (c.sender) {
            EXPECT_TRUE(addressAt(b, at, own));
            at += 16;
        }
        EXPECT_TRUE(addressAt(b, at, kPeer));
        if (c.trailer) expectTrailerAt(b, at + 16);

        FileTransferRecord r;
        ASSERT_TRUE(FileTransferMessage::read(b.data(), len, &r));
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.currentSize, 8181u);
        EXPECT_EQ(r.totalSize, 99999u);
        EXPECT_EQ(r.fromSender, c.sender);
        EXPECT_EQ(r.hasTrailer, c.trailer);
        // A progress record carries no Content, so there is nothing for its reader to free.
        EXPECT_EQ(r.content, nullptr);
    }
}

TEST(FileTransferMessageTest, SenderOwnAddressIsAnyAddressWithThePortInNetworkOrder) {
    sockaddr_in a = FileTransferMessage::senderOwnAddress(20013);
    // Raw bytes are checked so that the host's byte order cannot hide a mistake: 20013 is 78 * 256
    // + 45, so byte 2 is 78 and byte 3 is 45. Bytes 4 to 15 cover the zero IP address and the
    // padding.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&a);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(raw[2], 20013 >> 8);
    EXPECT_EQ(raw[3], 20013 & 0xFF);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;
}

TEST(FileTransferMessageTest, NameLongerThan255BytesKeepsTheLowEightBitsOfItsLength) {
    std::string name(300, 'x');
    std::vector<char> b(FileTransferMessage::kMaxRecordSize);
    // The length field is one byte, and 300 & 0xFF is 44. The returned length is 44 + 37 = 81, so
    // it follows the reduced name length and not the 300 characters given.
    size_t len = FileTransferMessage::writeProgressRecord(b.data(), b.size(), 0x4000, name, 1, 2, nullptr, kPeer,
                                                          nullptr);
    EXPECT_EQ(len, 44u + 37u);
    EXPECT_EQ(static_cast<uint8_t>(b[4]), 44);
}

TEST(FileTransferMessageTest, TooSmallBufferWritesNothingAndMalformedRecordsAreRefused) {
    Content content("c", VESK::Common::ZU_FILETYPE, 1);
    std::vector<char> b(FileTransferMessage::kMaxRecordSize, '\x5a');
    // One byte less than needed must give 0 and leave the buffer untouched, not a cut-off record.
    size_t need = FileTransferMessage::contentRecordLength(false, false);
    EXPECT_EQ(FileTransferMessage::writeContentRecord(b.data(), need - 1, FileTransferMessage::ZU_FTMSG_START,
                                                      &content, nullptr, kPeer, nullptr),
              0u);
    EXPECT_EQ(b[0], '\x5a');
    // The three-byte name needs 40 bytes and the buffer offers 39.
    EXPECT_EQ(FileTransferMessage::writeProgressRecord(b.data(), 37 + 2, 0x4000, "abc", 1, 2, nullptr, kPeer, nullptr),
              0u);

    size_t len = FileTransferMessage::writeContentRecord(b.data(), b.size(), FileTransferMessage::ZU_FTMSG_START,
                                                         &content, nullptr, kPeer, nullptr);
    FileTransferRecord r;
    // Even a refused read hands back the Content pointer when the record is long enough to hold
    // it, so a receiver that drops the record can still release the object.
    EXPECT_FALSE(FileTransferMessage::read(b.data(), len - 1, &r));
    EXPECT_EQ(r.content, &content) << "the content can still be freed";
    // Five extra bytes fit no form, as the optional parts add 16, 20 or 36. Three bytes cannot
    // even hold the type.
    EXPECT_FALSE(FileTransferMessage::read(b.data(), len + 5, &r));
    EXPECT_FALSE(FileTransferMessage::read(b.data(), 3, &r));

    len = FileTransferMessage::writeProgressRecord(b.data(), b.size(), 0x4000, "abc", 1, 2, nullptr, kPeer, nullptr);
    EXPECT_FALSE(FileTransferMessage::read(b.data(), len - 1, &r));
    // A 200-byte name would need 237 bytes, but the record has 40, so read must check the stored
    // length before it takes the name.
    b[4] = static_cast<char>(200);  // name length beyond the record
    EXPECT_FALSE(FileTransferMessage::read(b.data(), len, &r));

    FileTransferMessage::putU32(b.data(), 0x1234);
    EXPECT_FALSE(FileTransferMessage::read(b.data(), len, &r));
}
