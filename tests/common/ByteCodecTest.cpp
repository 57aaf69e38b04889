// The bounded byte writer and reader: explicit byte orders, and a hard end
// that no operation crosses, after which the object stays failed.
#include "common/ByteCodec.h"

#include <gtest/gtest.h>

#include <vector>

using VESK::ByteReader;
using VESK::ByteWriter;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteCodecTest, WriterPutsEachWidthInItsByteOrder) {
    // Exactly the sum of the widths written below: 1 + 2 + 2 + 4 + 4 + 4 + 8 + 8 = 33, so the last
    // write ends on the buffer's last byte.
    uint8_t buf[33];
    ByteWriter w(buf, sizeof buf);
    w.putU8(0x01);
    // Little-endian 0x0302 is stored as 02 03 and big-endian 0x0405 as 04 05, so a swapped order
    // shows up as a break in the rising bytes.
    w.putU16Le(0x0302);
    w.putU16Be(0x0405);
    w.putU32Le(0x09080706);
    w.putU32Be(0x0A0B0C0D);
    // In two's complement -2 is 0xFFFFFFFE, stored as FE FF FF FF.
    w.putI32Le(-2);
    w.putU64Le(0x1615141312111009ull);
    w.putU64Be(0x2021222324252627ull);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(33u, w.size());
    const Bytes want = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                        0x0C, 0x0D, 0xFE, 0xFF, 0xFF, 0xFF, 0x09, 0x10, 0x11, 0x12, 0x13,
                        0x14, 0x15, 0x16, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    EXPECT_EQ(want, Bytes(buf, buf + 33));

    // Fields carry no tags, so they must be read back in the order and widths in which they were
    // written.
    ByteReader r(buf, sizeof buf);
    uint8_t u8 = 0;
    uint16_t a = 0, b = 0;
    uint32_t c = 0, d = 0;
    int32_t e = 0;
    uint64_t f = 0, g = 0;
    r.getU8(u8);
    r.getU16Le(a);
    r.getU16Be(b);
    r.getU32Le(c);
    r.getU32Be(d);
    r.getI32Le(e);
    r.getU64Le(f);
    r.getU64Be(g);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(0x01, u8);
    EXPECT_EQ(0x0302, a);
    EXPECT_EQ(0x0405, b);
    EXPECT_EQ(0x09080706u, c);
    EXPECT_EQ(0x0A0B0C0Du, d);
    EXPECT_EQ(-2, e);
    EXPECT_EQ(0x1615141312111009ull, f);
    EXPECT_EQ(0x2021222324252627ull, g);
    EXPECT_EQ(0u, r.remaining());
}

TEST(ByteCodecTest, WriterRefusesWhatDoesNotFitWithoutTouchingAByteAndStaysFailed) {
    uint8_t buf[8];
    // The fill pattern makes any byte written by a refused call visible.
    memset(buf, 0xAA, sizeof buf);
    // The limit is 6 although the buffer has 8. After the first four bytes two are left: too few
    // for the second value, enough for the single byte tried last.
    ByteWriter w(buf, 6);
    EXPECT_TRUE(w.putU32Le(0x04030201));
    EXPECT_FALSE(w.putU32Le(0x08070605));
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.putU8(0x55)) << "a failed writer writes nothing more, even what would fit";
    EXPECT_EQ(4u, w.size());
    EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 0x04, 0xAA, 0xAA, 0xAA, 0xAA}), Bytes(buf, buf + 8));

    ByteWriter none(nullptr, 100);
    EXPECT_FALSE(none.putU8(1)) << "no buffer holds nothing";
}

TEST(ByteCodecTest, ReaderRefusesWhatIsNotThereAndStaysFailed) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ByteReader r(data, 5);
    uint32_t v = 0;
    EXPECT_TRUE(r.getU32Le(v));
    // Starts non-zero so that the 0 after the refusal is known to come from the reader. One byte
    // is left and two are asked for.
    uint16_t w = 0xFFFF;
    EXPECT_FALSE(r.getU16Le(w));
    EXPECT_EQ(0, w) << "a refused read yields 0";
    uint8_t b = 0xFF;
    EXPECT_FALSE(r.getU8(b)) << "a failed reader reads nothing more, even what is there";
    EXPECT_EQ(0, b);
    EXPECT_FALSE(r.ok());
    // The fifth byte was never delivered, yet a failed reader reports nothing left.
    EXPECT_EQ(0u, r.remaining());

    ByteReader empty(nullptr, 100);
    EXPECT_FALSE(empty.skip(1)) << "no data holds nothing";
}

TEST(ByteCodecTest, TextFieldsAlwaysEndInNulWithinTheirWidth) {
    uint8_t buf[8];
    ByteWriter w(buf, sizeof buf);
    // Width 5 keeps four characters and the NUL. The null text that follows fills its three bytes
    // with zeros.
    w.putText("abcdefgh", 5);
    w.putText(nullptr, 3);
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'd', 0, 0, 0, 0}), Bytes(buf, buf + 8));

    // Two fields of 5 and 3 bytes: the first has no NUL, the second has a stray byte behind its
    // NUL.
    const uint8_t wire[8] = {'w', 'x', 'y', 'z', 'q', 'a', 0, 'b'};
    ByteReader r(wire, sizeof wire);
    char cut[5];
    char stop[3];
    r.getText(cut);
    EXPECT_STREQ("wxyz", cut) << "no NUL: the first width - 1 characters";
    EXPECT_EQ(5u, r.position()) << "the whole width is consumed";
    r.getText(stop);
    EXPECT_STREQ("a", stop) << "up to the first NUL";
    EXPECT_EQ((Bytes{'a', 0, 0}), Bytes(stop, stop + 3)) << "nothing behind the NUL is kept";
    char tooLong[4];
    // All 8 bytes are consumed, so the read is refused, but the target still becomes an empty
    // string.
    EXPECT_FALSE(r.getText(tooLong));
    EXPECT_STREQ("", tooLong);

    char field[4];
    VESK::copyText(field, std::string("123456"));
    EXPECT_STREQ("123", field);
    // The field still holds 123 here, so the zeros show that a null text clears the whole width.
    VESK::copyText(field, static_cast<const char*>(nullptr));
    EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(field, field + 4));
}

}  // namespace
