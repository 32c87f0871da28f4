// The record reader's byte work: every opcode decoded with its argument, every length bounded by the
// bytes present, the scan's memo plan, and the arithmetic of NumPy's descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "velmora/storage/picklecore.hpp"

namespace core = velmora::picklecore;
namespace op = velmora::picklecore::op;

namespace {

// Takes ints rather than a string literal so that zero bytes and values above 0x7f can stand
// beside character literals. Each value is narrowed to one char, so 0xff becomes the single byte
// ff, and zeros count towards the length.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// The single instruction at the start of `data`, which must decode (its texts point into `data`).
core::Instruction first(const std::string& data) {
    core::Decoder d(data);
    core::Instruction ins;
    // EXPECT, not ASSERT: the ASSERT macros return void and cannot be used in a function that
    // returns a value. After a failure the caller therefore still receives `ins` and goes on.
    EXPECT_TRUE(d.next(ins)) << d.error().message;
    return ins;
}

// The error of the first instruction of `data`, which must not decode.
std::string failure(const std::string& data) {
    core::Decoder d(data);
    core::Instruction ins;
    EXPECT_FALSE(d.next(ins));
    return d.error().message;
}

}  // namespace

// Multi-byte operands are little-endian, so 34 12 after 'M' reads as 0x1234. 'K' takes its byte as
// unsigned (ff is 255), while 'J' and 0x84 sign-extend: fe ff ff ff is -2.
TEST(Decoder, IntegersOfEveryWidth) {
    struct Case {
        std::string data;
        std::int64_t value;
    } cases[] = {
        {bytes({'K', 0xff}), 255},
        {bytes({'M', 0x34, 0x12}), 0x1234},
        {bytes({'J', 0xff, 0xff, 0xff, 0xff}), -1},
        {bytes({'J', 0x00, 0x00, 0x00, 0x80}), -2147483648LL},
        {bytes({0x80, 5}), 5},
        {bytes({0x82, 7}), 7},
        {bytes({0x84, 0xfe, 0xff, 0xff, 0xff}), -2},
    };
    // The cast prints the opcode as a number instead of a raw character. Where char is signed,
    // opcodes from 0x80 up show as negative, 0x80 as -128.
    for (const auto& c : cases) EXPECT_EQ(first(c.data).number, c.value) << int(c.data[0]);
}

TEST(Decoder, MemoIndicesInTextAndBinary) {
    EXPECT_EQ(first("p12\n").index, 12u);
    EXPECT_EQ(first("g0\n").index, 0u);
    EXPECT_EQ(first(bytes({'q', 200})).index, 200u);
    // The same four bytes that give -1 after 'J' are unsigned here, so the index is 2**32 - 1.
    EXPECT_EQ(first(bytes({'j', 0xff, 0xff, 0xff, 0xff})).index, 0xffffffffu);
    EXPECT_EQ(failure("p-1\n"), "negative memo index");
    EXPECT_EQ(failure("gx\n"), "a memo index that is not a number");
    // Twenty nines exceed 2**64 - 1. The text must be refused, not wrapped to some other index.
    EXPECT_EQ(failure("g99999999999999999999\n"), "a memo index that is not a number");
}

TEST(Decoder, CountedDataIsTheBytesThatFollow) {
    // The trailing '.' lies outside the count of 3, so the text must stop at the count and not run
    // on to the end of the input.
    const std::string unicode = bytes({0x8c, 3, 'a', 'b', 'c', '.'});
    const std::string binbytes = std::string("B") + bytes({2, 0, 0, 0}) + "xy";
    const std::string bytearray = std::string(1, char(op::BYTEARRAY8)) + bytes({1, 0, 0, 0, 0, 0, 0, 0}) + "z";
    const std::string long1 = bytes({0x8a, 0});
    // `ins` outlives this statement and its text points into the input, so the input has to be a
    // named string. A temporary would leave the text dangling by the next line.
    auto ins = first(unicode);
    EXPECT_EQ(ins.code, op::SHORT_BINUNICODE);
    EXPECT_EQ(ins.text, "abc");
    EXPECT_EQ(first(binbytes).text, "xy");
    EXPECT_EQ(first(bytearray).text, "z");
    EXPECT_EQ(first(long1).text.size(), 0u);  // LONG1 of no bytes is 0
}

TEST(Decoder, NoLengthReachesPastTheInput) {
    EXPECT_EQ(failure(bytes({0x8c, 5, 'a'})), "the opcode 0x8c announces 5 bytes where 1 are left");
    // A count of 2**64 - 1 would wrap if it were added to a position, so it has to be compared
    // with the bytes left.
    EXPECT_EQ(failure(std::string(1, char(op::BINBYTES8)) + std::string(8, '\xff')),
              "the opcode 0x8e announces 18446744073709551615 bytes where 0 are left");
    EXPECT_EQ(failure(std::string("X") + bytes({0xff, 0xff, 0xff, 0x7f})),
              "the opcode 0x58 announces 2147483647 bytes where 0 are left");
    // The four length bytes are little-endian and signed for this opcode, so a last byte of 0x80
    // sets the sign bit.
    EXPECT_EQ(failure(std::string("T") + bytes({0, 0, 0, 0x80})), "negative byte count");
    EXPECT_EQ(failure(std::string(1, char(op::LONG4)) + bytes({0, 0, 0, 0xff})), "negative byte count");
    EXPECT_EQ(failure(bytes({'J', 1, 2})), "the pickle is truncated inside the opcode 0x4a");
    EXPECT_EQ(failure("Iabc"), "the pickle is truncated inside the opcode 0x49");
    // This opcode needs two newline-ended texts. The first is complete, but the second runs out
    // before its newline.
    EXPECT_EQ(failure("cmodule\nname"), "the pickle is truncated inside the opcode 0x63");
    EXPECT_EQ(failure(""), "the pickle ends before its STOP opcode");
}

TEST(Decoder, FramesAreBoundedByTheInput) {
    const std::string frame = std::string(1, char(op::FRAME)) + bytes({3, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(first(frame + "N..").number, 3);
    EXPECT_EQ(failure(frame + "N."), "a frame of 3 bytes where 2 are left");
    // The eight ff bytes stand for 2**64 - 1, yet the message gives 2**63 - 1: a frame length is
    // capped at the largest signed 64-bit value before it is reported.
    EXPECT_EQ(failure(std::string(1, char(op::FRAME)) + std::string(8, '\xff')),
              "a frame of 9223372036854775807 bytes where 0 are left");
}

TEST(Decoder, TextOpcodes) {
    const std::string global = "cnumpy\ndtype\n", single = "S'a\\x00'\n", doubled = "S\"q\"\n", long_ = "L123L\n",
                      float_ = "F1.5\n";
    auto ins = first(global);
    EXPECT_EQ(ins.text, "numpy");
    EXPECT_EQ(ins.name, "dtype");
    // The quotes are stripped but the escape stays undecoded: the text is the four characters
    // after 'a' as written, a backslash, x, 0 and 0.
    EXPECT_EQ(first(single).text, "a\\x00");
    EXPECT_EQ(first(doubled).text, "q");
    EXPECT_EQ(failure("Sabc\n"), "the STRING opcode argument must be quoted");
    // One quote cannot serve as both the opening and the closing one.
    EXPECT_EQ(failure("S'\n"), "the STRING opcode argument must be quoted");
    EXPECT_EQ(first(long_).text, "123L");
    EXPECT_EQ(first(float_).text, "1.5");
}

TEST(Decoder, BinaryFloatsAreBigEndian) {
    EXPECT_EQ(first(bytes({'G', 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})).real, 1.5);
    // NaN compares unequal even to itself, so equality cannot be used here.
    EXPECT_TRUE(std::isnan(first(bytes({'G', 0x7f, 0xf8, 0, 0, 0, 0, 0, 1})).real));
}

TEST(Decoder, UnknownOpcodesAreRefused) {
    for (int code : {0x00, 0x99, 0xff, int('A'), int('z')}) {
        EXPECT_EQ(failure(std::string(1, char(code))), "unknown opcode " + core::hex_byte(std::uint8_t(code)));
    }
}

TEST(SmallLong, TwosComplementInSixtyFourBits) {
    EXPECT_EQ(core::small_long(""), 0);
    EXPECT_EQ(core::small_long(bytes({0xff})), -1);
    EXPECT_EQ(core::small_long(bytes({0x7f})), 127);
    // Little-endian 00 80 is 0x8000, and the top bit of the last byte is the sign: 32768 - 65536 =
    // -32768.
    EXPECT_EQ(core::small_long(bytes({0x00, 0x80})), -32768);
    EXPECT_EQ(core::small_long(std::string(7, '\xff') + bytes({0x7f})), INT64_MAX);
    // Nine zero bytes would still mean 0, so the refusal depends on the byte count, not on the
    // value.
    EXPECT_FALSE(core::small_long(std::string(9, '\0')).has_value());
}

TEST(Scan, FindsTheMemoReadBackAndTheEnd) {
    // PROTO 4, 'a' MEMOIZE (as 0), 'b' MEMOIZE (as 1), BINGET 1, TUPLE2 of the last two, STOP, junk
    const std::string data = bytes({0x80, 4, 0x8c, 1, 'a', 0x94, 0x8c, 1, 'b', 0x94, 'h', 1, 0x86, '.', 'x'});
    // Each stored value costs at least one byte, so a bound above the input's length keeps these
    // MEMOIZE indices below it.
    core::Plan plan(data.size() + 1);
    ASSERT_FALSE(core::scan(data, plan).has_value());
    EXPECT_EQ(plan.protocol, 4);
    // The end is the offset just past STOP: '.' is at 13 of 15 bytes, so the end is 14 and the
    // junk byte is left out.
    EXPECT_EQ(plan.end, data.size() - 1);
    // Ranks run over the indices read back only. Index 1 is the sole one, so it gets rank 0, and
    // index 0, stored but not fetched, has none.
    EXPECT_EQ(plan.read.rank(1), 0u);
    EXPECT_FALSE(plan.read.rank(0).has_value());
}

TEST(Scan, RanksTheIndicesReadBackAndThoseStoredPastTheBound) {
    // PUTs of 7 and of 2**32 + 5, read back in another order and twice; a PUT below the bound
    const std::string data = std::string("Np4294967301\np7\nq\x03g7\ng4294967301\ng7\n.");
    core::Plan plan(100);
    ASSERT_FALSE(core::scan(data, plan).has_value());
    EXPECT_EQ(plan.read.size(), 2u);
    EXPECT_EQ(plan.read.rank(7), 0u);
    EXPECT_EQ(plan.read.rank(4294967301u), 1u);
    // With a bound of 100, only 2**32 + 5 goes to the sparse set; 7 and 3 stay below the bound.
    EXPECT_EQ(plan.sparse_puts.size(), 1u);
    EXPECT_EQ(plan.sparse_puts.rank(4294967301u), 0u);
    EXPECT_FALSE(plan.sparse_puts.rank(7).has_value());
}

TEST(Scan, RefusesAnUnknownProtocolAndAMissingStop) {
    core::Plan plan;
    auto e = core::scan(bytes({0x80, 6, '.'}), plan);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, "unsupported pickle protocol: 6");
    e = core::scan("N", plan);
    ASSERT_TRUE(e.has_value());
    // The offset equals the input's length, the place where the next opcode was expected.
    EXPECT_EQ(e->offset, 1u);
    EXPECT_EQ(e->message, "the pickle ends before its STOP opcode");
}

TEST(Ranks, AnswerEachNumberByItsPlaceAmongTheDistinctOnes) {
    core::Ranks r;
    for (std::uint64_t v : {40u, 3u, 40u, 1u << 31, 7u}) r.add(v);
    // Numbers are added first, then sealed, then ranked. The repeated 40 counts once, leaving 3,
    // 7, 40 and 2**31 in ascending order.
    r.seal();
    EXPECT_EQ(r.size(), 4u);
    EXPECT_EQ(r.rank(3), 0u);
    EXPECT_EQ(r.rank(7), 1u);
    EXPECT_EQ(r.rank(40), 2u);
    EXPECT_EQ(r.rank(1u << 31), 3u);
    EXPECT_FALSE(r.rank(4).has_value() || r.rank(0).has_value() || r.rank(UINT64_MAX).has_value());
}

TEST(MemoCounter, MemoizeTakesTheCountOfDistinctIndicesDenseAndSparse) {
    core::Plan plan(10);
    plan.sparse_puts.add(1u << 31);  // as the scan finds a PUT beyond the bound
    plan.sparse_puts.seal();
    core::MemoCounter m(plan);
    EXPECT_EQ(m.next_index(), 0u);
    m.stored(0);
    m.stored(5);  // a PUT of its own
    // Indices 0 and 5 make two distinct ones, so the next is 2: the count decides, not the highest
    // index plus one, which would be 6.
    EXPECT_EQ(m.next_index(), 2u);
    m.stored(5);
    EXPECT_EQ(m.next_index(), 2u);
    m.stored(1u << 31);
    // Storing a sparse index again must not raise the count, just as with the dense 5 above.
    m.stored(1u << 31);
    EXPECT_EQ(m.next_index(), 3u);
}

// The exponent is the one written, not adjusted for the decimal point: "1.10" has 3 digits and
// exponent 0. Digits of a NaN payload count too. Exponents are clamped to 1000000 either way, so a
// huge one neither overflows nor is refused.
TEST(NumberTexts, DecimalTextsAsDecimalWritesThem) {
    struct Case {
        const char* text;
        std::size_t digits;
        std::int64_t exponent;
    } read[] = {
        {"1.10", 3, 0}, {"-0", 1, 0}, {"0E-7", 1, -7}, {"+1.23e+45", 3, 45}, {".5", 1, 0}, {"5.", 1, 0},
        {"Infinity", 0, 0}, {"-inf", 0, 0}, {"NaN", 0, 0}, {"-sNaN123", 3, 0},
        {"1e999999", 1, 999999}, {"1e1000000", 1, 1000000}, {"1e99999999999999999999", 1, 1000000},
        {"1e-99999999999999999999", 1, -1000000},
    };
    for (const auto& c : read) {
        const auto found = core::decimal_text(c.text);
        ASSERT_TRUE(found.has_value()) << c.text;
        EXPECT_EQ(found->digits, c.digits) << c.text;
        EXPECT_EQ(found->exponent, c.exponent) << c.text;
    }
    for (const char* text : {"", "-", ".", "1e", "1e+", "e5", "1.2.3", " 1", "1_000", "0x10", "Infinityx", "NaNx",
                             "1e5.0", "\xd9\xa1"})
        EXPECT_FALSE(core::decimal_text(text).has_value()) << text;
}

TEST(NumberTexts, FractionTextsAsFractionWritesThem) {
    const auto third = core::fraction_text("-1/3");
    ASSERT_TRUE(third.has_value());
    // Both fields are digit counts, not values, and the sign is not counted. A denominator count
    // of 0 means that no denominator was written.
    EXPECT_EQ(third->numerator, 1u);
    EXPECT_EQ(third->denominator, 1u);
    const auto whole = core::fraction_text("12345");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->numerator, 5u);
    EXPECT_EQ(whole->denominator, 0u);
    EXPECT_EQ(core::fraction_text("+7/" + std::string(5000, '9'))->denominator, 5000u);
    for (const char* text : {"", "/3", "1/", "1e16000000", "1.5", " 1/2", "1/2 ", "1//2", "1/-2", "0x1/2"})
        EXPECT_FALSE(core::fraction_text(text).has_value()) << text;
}

TEST(NumberTexts, DigitsAreCounted) {
    EXPECT_EQ(core::decimal_digits("-12345L"), 5u);
    EXPECT_EQ(core::decimal_digits(""), 0u);
    EXPECT_EQ(core::decimal_digits(std::string(5000, '7')), 5000u);
}

TEST(Numbers, ElementCountsAndProductsStayBounded) {
    // An empty shape has one element, the empty product.
    EXPECT_EQ(core::element_count({}, 100), 1u);
    EXPECT_EQ(core::element_count({2, 3, 4}, 100), 24u);
    // A zero dimension makes the count 0 even though the other two would overflow when multiplied.
    EXPECT_EQ(core::element_count({0, INT64_MAX, INT64_MAX}, 100), 0u);
    EXPECT_FALSE(core::element_count({-1}, 100).has_value());
    EXPECT_FALSE(core::element_count({11, 10}, 100).has_value());
    EXPECT_FALSE(core::element_count({1 << 30, 1 << 30, 1 << 30}, UINT64_MAX / 2).has_value());
    EXPECT_EQ(core::bounded_product(8, 0, 1), 0u);
    // The true product wraps to 2**64 - 2, which is within the limit, so overflow must be caught
    // before the result is compared.
    EXPECT_FALSE(core::bounded_product(UINT64_MAX, 2, UINT64_MAX).has_value());
}

TEST(Numbers, TypeCodesOfEveryKind) {
    struct Case {
        const char* code;
        char kind;
        std::uint64_t size;  // 0: refused
    } cases[] = {
        {"b1", 'b', 1},   {"i8", 'i', 8},   {"u2", 'u', 2},   {"f16", 'f', 16}, {"c32", 'c', 32}, {"O8", 'O', 8},
        {"M8", 'M', 8},   {"U3", 'U', 3},   {"S0", 'S', 0},   {"V20", 'V', 20}, {"i3", 0, 0},     {"f12", 0, 0},
        {"b2", 0, 0},     {"O4", 0, 0},     {"x8", 0, 0},     {"V", 0, 0},      {"V01", 0, 0},    {"i8 ", 0, 0},
        {"S99999999999999999999", 0, 0},
    };
    for (const auto& c : cases) {
        auto got = core::parse_type_code(c.code, 16);
        // A kind of 0 marks a refused row. The size cannot, since "S0" is accepted with size 0.
        if (!c.kind) {
            EXPECT_FALSE(got.has_value()) << c.code;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.code;
        EXPECT_EQ(got->kind, c.kind) << c.code;
        EXPECT_EQ(got->size, c.size) << c.code;
    }
    // Each 'U' character takes four bytes, so 3 characters give 12. The count below would overflow
    // when multiplied by 4.
    EXPECT_EQ(core::element_size({'U', 3}), 12u);
    EXPECT_FALSE(core::element_size({'U', UINT64_MAX / 2}).has_value());
}

TEST(Numbers, ByteOrdersFitTheirKind) {
    EXPECT_EQ(core::byte_order('<', 'f', 8, true), '<');
    EXPECT_EQ(core::byte_order('>', 'U', 4, true), '>');
    // '=' means the machine's own order, which the last argument gives as little-endian here.
    EXPECT_EQ(core::byte_order('=', 'i', 4, true), '<');
    EXPECT_EQ(core::byte_order('|', 'S', 3, true), '|');
    // A single byte has no order, so '<' becomes '|'. The reverse is refused: an eight-byte float
    // must state its order.
    EXPECT_EQ(core::byte_order('<', 'u', 1, true), '|');
    EXPECT_FALSE(core::byte_order('|', 'f', 8, true).has_value());
    EXPECT_FALSE(core::byte_order('!', 'V', 8, true).has_value());
}

TEST(Numbers, DatetimeUnits) {
    for (const char* u : {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"})
        EXPECT_TRUE(core::is_datetime_unit(u)) << u;
    // Units are case-sensitive, so "d" fails where "D" passes, and a multiplier as in "10s" is not
    // part of a unit.
    for (const char* u : {"", "B", "d", "mss", "10s"}) EXPECT_FALSE(core::is_datetime_unit(u)) << u;
}
