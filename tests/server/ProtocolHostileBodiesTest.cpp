// Malformed bodies for every message with a variable part, and short bodies
// for the fixed ones. Each body sits in a heap buffer of exactly its size, so
// a read past its end is an AddressSanitizer error. A refused body must leave
// the object exactly as it was, its earlier payload or list included, and
// say why in the debug line of a short body.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "common/CapturedLog.h"
#include "server/ProtocolTestSupport.h"

using namespace VESK;
using vesk_test::Body;
using vesk_test::decode;
using vesk_test::encode;
using vesk_test::Layout;

namespace {

using MessagePtr = std::unique_ptr<ReqResBase>;

// One message class with a count in its body.
struct VariableClass {
    const char* className;  // as its log lines name it
    // Makes a fresh object holding its constructor defaults, so no case sees what another has
    // decoded.
    std::function<MessagePtr()> make;
    // Size of the body with a count of 0. It includes fields placed behind the items, such as the
    // result at the end of GetLocalNetworkDeviceRes.
    unsigned int fixed;
    // Bytes per item: 1 where the variable part is plain data, more where it is an array of
    // records.
    unsigned int width;
    // Position of the 32-bit count from the start of the body.
    size_t countOffset;
};

// The log name need not equal the class name: SendUDPHugeDataReq reports itself as
// SendHugeUDPDataReq, and the tests compare with the reported one.
const VariableClass kVariableClasses[] = {
    {"SendFileReq", [] { return MessagePtr(new SendFileReq()); }, 324, 260, 4},
    {"BroadcastReq", [] { return MessagePtr(new BroadcastReq()); }, 313, 1, 309},
    {"SendDataReq", [] { return MessagePtr(new SendDataReq()); }, 317, 1, 313},
    {"SendUDPDataReq", [] { return MessagePtr(new SendUDPDataReq()); }, 313, 1, 309},
    {"SendHugeUDPDataReq", [] { return MessagePtr(new SendUDPHugeDataReq()); }, 312, 1, 308},
    {"AsynSendDataReq", [] { return MessagePtr(new AsynSendDataReq()); }, 314, 1, 310},
    {"ReceiveDataRes", [] { return MessagePtr(new ReceiveDataRes()); }, 320, 1, 316},
    {"SearchAppRes", [] { return MessagePtr(new SearchAppRes()); }, 12, 304, 4},
    {"GetLocalNetworkDeviceRes", [] { return MessagePtr(new GetLocalNetworkDeviceRes()); }, 76, 50, 68},
};

// A valid body of the class with count items (item bytes 0x6B), action id 0x7F.
Body validBody(const VariableClass& c, int32_t count) {
    Layout l(c.fixed + c.width * static_cast<unsigned int>(count));
    l.i32(0, 0x7F).i32(c.countOffset, count);
    // Only plain data is filled. Records hold texts, and a text without a NUL loses its last
    // character when read, so a filled record would not encode back to the same bytes.
    if (c.width == 1) l.fill(c.fixed, static_cast<size_t>(count), 0x6B);
    return l.bytes();
}

// The smallest count n (width > 1) whose item bytes width x n wrap around 2^32
// to fewer than width bytes: a 32-bit check "fixed + n x width > size" lets it
// through.
int32_t wrappingCount(unsigned int width) {
    // This is 2^32 divided by the width, rounded up. For a width of 260 it gives 16519105, and
    // 16519105 x 260 = 4294967300, which is 4 more than 2^32 and so becomes 4 in 32 bits.
    return static_cast<int32_t>(((uint64_t{1} << 32) + width - 1) / width);
}

struct Hostile {
    // Names the case in the trace of a failure.
    std::string what;
    int32_t count;
    size_t bodySize;  // the size the body really has
};

// The ways a count can lie about a body of this class.
std::vector<Hostile> hostileBodies(const VariableClass& c) {
    std::vector<Hostile> h = {
        {"ShorterThanItsFixedPart", 0, c.fixed - 1},
        {"CountOneMoreThanTheBodyHolds", 3, c.fixed + 3 * c.width - 1},
        {"CountWithNoItemsBehindIt", 1, c.fixed},
        {"CountIntMax", INT32_MAX, c.fixed + 8},
        {"NegativeCount", -1, c.fixed},
        {"CountIntMin", INT32_MIN, c.fixed},
        // as u32 this count plus the fixed part is exactly 2^32, i.e. 0
        {"CountThatMakesTheSizeZero", static_cast<int32_t>(0u - c.fixed), c.fixed + 4},
    };
    // With one byte per item the product is the count itself, which cannot exceed 32 bits, so
    // these two cases exist for records only.
    if (c.width > 1) {
        // items times width wrap around 2^32 to a few bytes that the body holds
        const int32_t wrap = wrappingCount(c.width);
        // The bytes left after the wrap, 4 for a width of 260. The body gets exactly that many
        // behind its fixed part, so a size computed in 32 bits would match it perfectly.
        const size_t slack = static_cast<size_t>((uint64_t{c.width} * static_cast<uint64_t>(wrap)) & 0xFFFFFFFFu);
        h.push_back({"CountWrappingThirtyTwoBits", wrap, c.fixed + slack});
        // items times width alone pass INT_MAX while the body is tiny
        h.push_back({"CountOverflowingSignedSize", static_cast<int32_t>(INT32_MAX / c.width + 1), c.fixed + 4});
    }
    return h;
}

// Lets the test framework show the class name for a parameter instead of its raw bytes.
void PrintTo(const VariableClass& c, std::ostream* os) { *os << c.className; }

class HostileCountTest : public ::testing::TestWithParam<VariableClass> {};

TEST_P(HostileCountTest, LyingCountIsRefusedAndKeepsTheEarlierBody) {
    const VariableClass& c = GetParam();
    for (const Hostile& h : hostileBodies(c)) {
        SCOPED_TRACE(h.what);
        MessagePtr m = c.make();
        // The object first takes a valid body with two items, so there is an earlier payload or
        // list to lose.
        decode(*m, validBody(c, 2));
        const Body before = encode(*m);
        // Makes sure that the valid body was really taken; otherwise the comparison below would
        // only compare defaults.
        ASSERT_EQ(c.fixed + 2 * c.width, before.size());

        Layout body(h.bodySize);
        // Differs from the 0x7F of the earlier body, so even a decode that stops after the first
        // field would show.
        body.i32(0, 0x55);
        // The shortest body may end inside the count: BroadcastReq has 312 bytes there, while its
        // count takes bytes 309 to 312. The count is then left out.
        if (h.bodySize >= c.countOffset + 4) body.i32(c.countOffset, h.count);
        // The rest is filled with a value that the earlier body does not use, so that any byte
        // copied from the refused one changes the encoding.
        body.fill(c.countOffset + 4 <= h.bodySize ? c.countOffset + 4 : h.bodySize,
                  h.bodySize - (c.countOffset + 4 <= h.bodySize ? c.countOffset + 4 : h.bodySize), 0x41);

        vesk_test::CapturedLog log;
        decode(*m, body);
        EXPECT_EQ(before, encode(*m));
        // The text stops before the number, because the reported size differs from case to case.
        EXPECT_TRUE(log.contains(std::string(c.className) + " : nBufferSize < this->GetSize()["));
    }
}

TEST_P(HostileCountTest, CountThatFitsExactlyIsAccepted) {
    const VariableClass& c = GetParam();
    // The body is exactly as long as its count requires, so a check that is too strict by one byte
    // fails here. Zero covers the message without any items.
    for (int32_t n : {0, 1, 3}) {
        MessagePtr m = c.make();
        const Body body = validBody(c, n);
        decode(*m, body);
        EXPECT_EQ(body, encode(*m)) << "n=" << n;
    }
}

TEST_P(HostileCountTest, BytesBeyondWhatTheCountAnnouncesAreIgnored) {
    const VariableClass& c = GetParam();
    MessagePtr m = c.make();
    Body body = validBody(c, 1);
    const Body want = body;
    // The 25 extra bytes must neither be refused nor show up when the message is encoded again.
    body.resize(body.size() + 25, 0x99);
    decode(*m, body);
    EXPECT_EQ(want, encode(*m));
}

TEST_P(HostileCountTest, NullBufferIsRefused) {
    const VariableClass& c = GetParam();
    MessagePtr m = c.make();
    decode(*m, validBody(c, 2));
    const Body before = encode(*m);
    vesk_test::CapturedLog log;
    // Called directly because decode() passes a real body. The claimed size of 1000 is large
    // enough for each of these bodies with no items, so the null check has to do the refusing.
    m->FromBuffer(nullptr, 1000);
    EXPECT_EQ(before, encode(*m));
    EXPECT_TRUE(log.contains(std::string(c.className) + " -> FromBuffer(): NULL == buf !"));
}

INSTANTIATE_TEST_SUITE_P(VariableMessages, HostileCountTest, ::testing::ValuesIn(kVariableClasses),
                         [](const ::testing::TestParamInfo<VariableClass>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, which the class names satisfy.
                             return std::string(info.param.className);
                         });

// ---- short bodies of the fixed messages

struct FixedClass {
    const char* className;
    std::function<MessagePtr()> make;
    // Size of the complete body; it is also the number that the refusal has to report.
    unsigned int size;
};

const FixedClass kFixedClasses[] = {
    {"RegisterReq", [] { return MessagePtr(new RegisterReq()); }, 270},
    {"UnregisterReq", [] { return MessagePtr(new UnregisterReq()); }, 8},
    {"FileTransferCtrlReq", [] { return MessagePtr(new FileTransferCtrlReq()); }, 8},
    {"SetReceiveOptionReq", [] { return MessagePtr(new SetReceiveOptionReq()); }, 271},
    {"GetLocalNetworkDeviceReq", [] { return MessagePtr(new GetLocalNetworkDeviceReq()); }, 4},
    {"SearchAppReq", [] { return MessagePtr(new SearchAppReq()); }, 4},
    {"RefreshAppReq", [] { return MessagePtr(new RefreshAppReq()); }, 5},
    {"SendDataRes", [] { return MessagePtr(new SendDataRes()); }, 8},
    {"RegisterRes", [] { return MessagePtr(new RegisterRes()); }, 12},
    {"FileTransferCtrlRes", [] { return MessagePtr(new FileTransferCtrlRes()); }, 12},
    {"SendFileRes", [] { return MessagePtr(new SendFileRes()); }, 12},
    {"SendFileStatusRes", [] { return MessagePtr(new SendFileStatusRes()); }, 628},
    {"ReceiveFileRes", [] { return MessagePtr(new ReceiveFileRes()); }, 628},
    {"InterAppChangeRes", [] { return MessagePtr(new InterAppChangeRes()); }, 316},
    {"SendUDPDataStatusRes", [] { return MessagePtr(new SendUDPDataStatusRes()); }, 40},
    {"SendTCPDataStatusRes", [] { return MessagePtr(new SendTCPDataStatusRes()); }, 40},
};

void PrintTo(const FixedClass& c, std::ostream* os) { *os << c.className; }

class ShortFixedBodyTest : public ::testing::TestWithParam<FixedClass> {};

TEST_P(ShortFixedBodyTest, BodyOneByteShortKeepsTheConstructorDefaults) {
    const FixedClass& c = GetParam();
    MessagePtr m = c.make();
    // The encoding of an untouched object serves as the reference, so the defaults need not be
    // listed for each class.
    const Body defaults = encode(*m);
    // Nothing at all, a body that ends inside its first field, and one that lacks only its last
    // byte.
    for (size_t size : {size_t{0}, size_t{1}, size_t{c.size - 1}}) {
        vesk_test::CapturedLog log;
        // The filler would be visible in any field that was read before the size was checked.
        decode(*m, Layout(size).fill(0, size, 0x31));
        EXPECT_EQ(defaults, encode(*m)) << "size=" << size;
        EXPECT_TRUE(log.contains(std::string(c.className) + " : nBufferSize < this->GetSize()[" +
                                 std::to_string(c.size) + "]!"))
            << "size=" << size;
    }
}

INSTANTIATE_TEST_SUITE_P(FixedMessages, ShortFixedBodyTest, ::testing::ValuesIn(kFixedClasses),
                         [](const ::testing::TestParamInfo<FixedClass>& info) {
                             return std::string(info.param.className);
                         });

// ---- single cases from the protocol's own examples

TEST(ProtocolHostileBodiesTest, SendDataBodyOf320AnnouncingTenBytesIsRefusedButThreeAreRead) {
    vesk_test::CapturedLog log;
    SendDataReq m;
    // The fixed part takes 317 bytes, so ten more need 327 and only 320 are there.
    decode(m, Layout(320).i32(0, 18).i32(313, 10).fill(317, 3, 'z'));
    EXPECT_EQ(nullptr, m.pData);
    // The timeout of 40 and the confirm flag of 1 are constructor defaults, untouched by the
    // refused body.
    EXPECT_EQ(40, m.nTimeout);
    EXPECT_EQ(1, m.fConfirm);
    EXPECT_TRUE(log.contains("SendDataReq : nBufferSize < this->GetSize()[327]!"));

    // With a count of 3 the size is 317 + 3 = 320, an exact fit, and the same object accepts it
    // after the refusal.
    decode(m, Layout(320).i32(0, 18).i32(309, 900).i32(313, 3).fill(317, 3, 'z'));
    ASSERT_EQ(3, m.nDataLen);
    // The length is passed explicitly, so the comparison does not rely on a NUL behind the
    // payload.
    EXPECT_EQ(std::string("zzz"), std::string(m.pData, 3));
    EXPECT_EQ(900, m.nTimeout);
}

TEST(ProtocolHostileBodiesTest, ReceiveDataBodyOf324AnnouncingFiveBytesIsRefused) {
    vesk_test::CapturedLog log;
    ReceiveDataRes m;
    // The size needed is 320 + 5 = 325, one byte more than the body has.
    decode(m, Layout(324).i32(0, 20).i32(316, 5));
    EXPECT_EQ(0, m.nDataLen);
    EXPECT_EQ(nullptr, m.pData);
    EXPECT_TRUE(log.contains("ReceiveDataRes : nBufferSize < this->GetSize()[325]!"));
}

TEST(ProtocolHostileBodiesTest, RegisterBodyOf269KeepsTypeZeroAndBothFlagsOff) {
    RegisterReq m;
    // Only the last flag, at offset 269, is missing. The type, the name and the first flag are
    // complete in the body and still must not be taken over.
    decode(m, Layout(269).i32(0, 1).i32(4, 5).text(8, "demo").u8(268, 1));
    EXPECT_EQ(0, m.nInteractionType);
    EXPECT_STREQ("", m.szName);
    EXPECT_EQ(0, m.fDeviceChangeCallBack);
    EXPECT_EQ(0, m.fAppChangeCallBack);

    decode(m, Layout(270).i32(0, 1).i32(4, 5).text(8, "demo").u8(268, 1).u8(269, 1));
    EXPECT_EQ(5, m.nInteractionType);
    EXPECT_STREQ("demo", m.szName);
    EXPECT_EQ(1, m.fDeviceChangeCallBack);
    EXPECT_EQ(1, m.fAppChangeCallBack);
}

// ---- texts without a NUL

TEST(ProtocolHostileBodiesTest, TextsWithoutNulAreReadAsTheirFirstWidthLessOneCharacters) {
    {
        RegisterReq m;
        // The name fills offsets 8 to 267 without a NUL. The last of its 260 bytes is given up for
        // the terminator, and the flag at 268 must not be drawn into the text.
        decode(m, Layout(270).i32(0, 1).fill(8, 260, 'A').u8(268, 1));
        EXPECT_EQ(std::string(259, 'A'), m.szName);
        EXPECT_EQ(1, m.fDeviceChangeCallBack) << "the flag behind the name is its own field";
    }
    {
        SetReceiveOptionReq m;
        // The number at offset 267 is not aligned to 4 bytes, so it has to be read bytewise or by
        // copying.
        decode(m, Layout(271).i32(0, 15).fill(4, 260, 'd').i32(267, 10));
        EXPECT_EQ(std::string(259, 'd'), m.szDirectory);
        EXPECT_EQ(10, m.nFileInfoFreq);
    }
    {
        SendDataReq m;
        // The embedded app starts at offset 4, so its fields follow from there: name of 260 bytes,
        // id at 264, address of 16 at 272, MAC of 18 at 288 and the local flag at 306.
        decode(m, Layout(317).i32(0, 18).fill(4, 260, 'n').i32(264, 3).fill(272, 16, '7').fill(288, 18, 'c').u8(306, 1));
        EXPECT_EQ(std::string(259, 'n'), m.interApp.szName);
        EXPECT_EQ(3, m.interApp.nAppID);
        EXPECT_EQ(std::string(15, '7'), m.interApp.szIP);
        EXPECT_EQ(std::string(17, 'c'), m.interApp.szMac);
        EXPECT_EQ(1, m.interApp.fLocalDevice);
    }
    {
        GetLocalNetworkDeviceRes m;
        // One entry of 50 bytes starts at 72 and is made of two addresses of 16 and a MAC of 18.
        // The result stands behind the entries, so its offset moves with the count: 72 + 50 = 122.
        decode(m, Layout(126).i32(0, 17).fill(4, 64, 'h').i32(68, 1).fill(72, 50, 'e').i32(122, 1));
        EXPECT_EQ(std::string(63, 'h'), m.szDeviceName);
        ASSERT_EQ(1, m.nCount);
        EXPECT_EQ(std::string(15, 'e'), m.pEntries[0].szIP);
        EXPECT_EQ(std::string(15, 'e'), m.pEntries[0].szBroadcast);
        EXPECT_EQ(std::string(17, 'e'), m.pEntries[0].szMac);
        EXPECT_EQ(1, m.nResult);
    }
    {
        SendTCPDataStatusRes m;
        // The address takes offsets 12 to 27 and the event type follows directly at 28, so an
        // unbounded read of the text would run into it.
        decode(m, Layout(40).i32(0, 54).fill(12, 16, '3').u32(28, 0x30001000u));
        EXPECT_EQ(std::string(15, '3'), m.szPeerIP);
        EXPECT_EQ(0x30001000u, m.nEventType);
    }
    {
        SendFileStatusRes m;
        decode(m, Layout(628).i32(0, 14).fill(48, 260, 'f'));
        EXPECT_EQ(std::string(259, 'f'), m.szFileName);
    }
}

TEST(ProtocolHostileBodiesTest, TextIsUsedOnlyUpToItsFirstNul) {
    RegisterReq m;
    // The text ends at offset 10, and the filler behind it starts at 11, still inside the name
    // field.
    decode(m, Layout(270).i32(0, 1).text(8, "ab").fill(11, 20, 'q'));
    EXPECT_STREQ("ab", m.szName);
    const Body out = encode(m);
    // The range runs from 11 up to the end of the name field at 267, which is 257 bytes, and all
    // of them must be zero.
    EXPECT_EQ(Body(257, 0), Body(out.begin() + 11, out.begin() + 268)) << "nothing behind the NUL is sent on";
}

}  // namespace
