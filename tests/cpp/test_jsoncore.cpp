// The JSON configuration files' byte work: numbers and strings as the interpreter's JSON writer writes
// them, and the reader's tokens.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "velmora/tessel_tools/core/jsoncore.hpp"

namespace jc = velmora::jsoncore;

namespace {

// Each call starts from a fresh Text, so the result is the text of this one value and nothing
// carries over between table rows or loop rounds.
std::string repr(double v) {
    jc::Text out;
    jc::append_float_repr(out, v);
    return out.str();
}

// Unit sets how wide one input element is: char32_t rows pass whole code points, unsigned char
// rows pass single bytes. The list is copied into a vector because append_ascii_string takes a
// pointer and a count.
template <class Unit>
std::string literal(std::initializer_list<Unit> units) {
    std::vector<Unit> v(units);
    jc::Text out;
    jc::append_ascii_string(out, v.data(), v.size());
    return out.str();
}

}  // namespace

// The rows sit on both sides of the switch to exponent form: 9999999999999998.0 stays positional
// while 1e16 becomes "1e+16", and 0.0001 stays while 0.00001 becomes "1e-05". Whole numbers keep
// ".0" in positional form only, and exponents have a sign and at least two digits. The literal
// 9007199254740993.0 is 2^53 + 1, which no double holds, so it is already ...992 before repr sees
// it.
TEST(FloatRepr, LayoutOfTheInterpretersRepr) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9007199254740993.0, "9007199254740992.0"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1e-05"},
        {2e-8, "2e-08"},
        {6.5e9, "6500000000.0"},
        {123456789.123, "123456789.123"},
        {1e100, "1e+100"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0e20, "6.6666666666666666e-21"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.value), c.text) << c.text;
}

TEST(AsciiString, EscapesEverythingOutsidePrintableAscii) {
    EXPECT_EQ(literal<char32_t>({}), "\"\"");
    EXPECT_EQ(literal<char32_t>({'a', '/', '~', ' '}), "\"a/~ \"");
    EXPECT_EQ(literal<char32_t>({'"', '\\', '\b', '\f', '\n', '\r', '\t'}), R"("\"\\\b\f\n\r\t")");
    // DEL (0x7f) is escaped although it is ASCII; controls without a short form get four
    // lower-case hex digits.
    EXPECT_EQ(literal<char32_t>({0x00, 0x1f, 0x7f}), R"("\u0000\u001f\u007f")");
    EXPECT_EQ(literal<char32_t>({0xe9, 0x4e2d, 0xffff}), R"("\u00e9\u4e2d\uffff")");
    // Above 0xffff a code point becomes a surrogate pair: 0x1f600 - 0x10000 = 0xf600, whose upper
    // bits 0x3d give d83d and whose low ten bits 0x200 give de00.
    EXPECT_EQ(literal<char32_t>({0x1f600, 'x', 0x10ffff}), R"("\ud83d\ude00x\udbff\udfff")");
    EXPECT_EQ(literal<char32_t>({0xd800, 0xdfff}), R"("\ud800\udfff")");  // lone surrogates as they are
    EXPECT_EQ(literal<unsigned char>({'a', 0xff, 'b'}), R"("a\u00ffb")");
}

// A token is the longest prefix that is a number: "1.e5" ends after "1" because a fraction needs a
// digit, and "01" ends after "0". Eighteen digits are still an Integer, while the nineteen of
// 1000000000000000000 make a BigInteger.
TEST(Number, TokenAndValueAsTheReaderReadsThem) {
    using K = jc::Number;
    struct Case {
        const char* text;
        int length;  // -1: no number
        K::Kind kind;
        // Compared for Integer and Real rows only; elsewhere the 0 is a filler.
        double value;
    } cases[] = {
        {"0", 1, K::Integer, 0},
        {"-0", 2, K::Integer, 0},
        {"12,", 2, K::Integer, 12},
        {"01", 1, K::Integer, 0},
        {"-", -1, K::Integer, 0},
        {"-a", -1, K::Integer, 0},
        {"x", -1, K::Integer, 0},
        {".5", -1, K::Integer, 0},
        {"1.", 1, K::Integer, 1},
        {"1.e5", 1, K::Integer, 1},
        {"1e", 1, K::Integer, 1},
        {"1e-", 1, K::Integer, 1},
        {"-999999999999999999", 19, K::Integer, -999999999999999999.0},
        {"1000000000000000000", 19, K::BigInteger, 0},
        {"1.5", 3, K::Real, 1.5},
        {"1e5", 3, K::Real, 1e5},
        {"1E+5]", 4, K::Real, 1e5},
        {"-0.0e-0", 7, K::Real, -0.0},
        {"2e-08", 5, K::Real, 2e-8},
        {"6500000000.0", 12, K::Real, 6.5e9},
        {"0.05263157894736842", 19, K::Real, 0.05263157894736842},
        {"0.10300000000000001", 19, K::Real, 0.10300000000000001},
        {"1.7976931348623157e+308", 23, K::Real, 1.7976931348623157e+308},
        {"5e-324", 6, K::Real, 5e-324},
        {"123456789012345678901234567890.5", 32, K::Real, 123456789012345678901234567890.5},
        {"1e400", 5, K::Convert, 0},  // out of range: the interpreter reads it as infinity
    };
    for (const auto& c : cases) {
        const char* end = c.text + std::strlen(c.text);
        jc::Number n = jc::read_number(c.text, end);
        // A null end is how read_number reports that no number starts here; the other fields are
        // then not looked at.
        if (c.length < 0) {
            EXPECT_EQ(n.end, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(n.end, nullptr) << c.text;
        EXPECT_EQ(n.end - c.text, c.length) << c.text;
        EXPECT_EQ(n.kind, c.kind) << c.text;
        if (c.kind == K::Integer) {
            // Both sides are doubles here, so -999999999999999999 is compared as the rounded
            // -1e18.
            EXPECT_EQ(static_cast<double>(n.integer), c.value) << c.text;
        }
        if (c.kind == K::Real) {
            // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
            EXPECT_EQ(std::memcmp(&n.real, &c.value, sizeof(double)), 0) << c.text;
        }
    }
}

// Random bit patterns reach all exponents, subnormals included, and the fixed seed repeats the
// same values on every run. The writer is first checked through strtod alone, so a failure there
// is not mistaken for one in read_number.
TEST(Number, EveryShortestTextReadsBackToItsDouble) {
    std::mt19937_64 rng(777);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        std::string text = repr(v);
        // Without a point or an exponent the reader would take the text for an Integer and lose
        // the kind.
        ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
        double back = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
        jc::Number n = jc::read_number(text.data(), text.data() + text.size());
        ASSERT_EQ(n.end, text.data() + text.size()) << text;
        // Convert leaves the value to the caller, so there is no real to compare; the token's end
        // has been checked by now.
        if (n.kind == jc::Number::Convert) continue;
        ASSERT_EQ(n.kind, jc::Number::Real) << text;
        ASSERT_EQ(std::memcmp(&n.real, &v, sizeof v), 0) << text;
    }
}

TEST(Utf8, StrictDecoding) {
    struct Case {
        const char* bytes;
        // Because empty stands for refusal, a row cannot expect success with no output.
        std::vector<std::uint32_t> units;  // empty: refused
    } cases[] = {
        {"a\xc3\xa9", {'a', 0xe9}},
        {"\xe4\xb8\xad", {0x4e2d}},
        {"\xf0\x9f\x98\x80", {0x1f600}},
        {"\xf4\x8f\xbf\xbf", {0x10ffff}},
        {"\xc0\x80", {}},          // overlong
        {"\xe0\x80\x80", {}},      // overlong
        {"\xed\xa0\x80", {}},      // surrogate
        {"\xf4\x90\x80\x80", {}},  // beyond U+10FFFF
        {"\xc3", {}},              // truncated
        {"\x80", {}},              // stray continuation
        {"\xff", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> out;
        // The length comes from strlen, so a row cannot contain a zero byte.
        bool ok = jc::decode_utf8(reinterpret_cast<const unsigned char*>(c.bytes), std::strlen(c.bytes), out);
        EXPECT_EQ(ok, !c.units.empty()) << c.bytes;
        if (ok) {
            EXPECT_EQ(out, c.units);
        }
    }
}

TEST(String, BodiesAsTheReaderReadsThem) {
    struct Case {
        const char* text;  // after the opening quote
        bool ok;
        // True when the body has neither escapes nor non-ASCII bytes; the two bytes of 0xe9 are
        // enough to make it false.
        bool plain;
        std::vector<std::uint32_t> units;
    } cases[] = {
        {R"(abc" ,)", true, true, {}},
        {R"(" )", true, true, {}},
        {R"(a\"b")", true, false, {'a', '"', 'b'}},
        {R"(\/\b\f\n\r\t\\")", true, false, {'/', '\b', '\f', '\n', '\r', '\t', '\\'}},
        {R"(\u00E9\u4e2d")", true, false, {0xe9, 0x4e2d}},
        {R"(\ud83d\ude00")", true, false, {0x1f600}},
        {R"(\ud83dx")", true, false, {0xd83d, 'x'}},
        {R"(\ud83d\u0041")", true, false, {0xd83d, 'A'}},
        {R"(\ude00")", true, false, {0xde00}},
        {"\xc3\xa9\"", true, false, {0xe9}},
        {R"(\ud83d\uzz00")", false, false, {}},
        {R"(\x")", false, false, {}},
        {R"(\u12")", false, false, {}},
        {"a\tb\"", false, false, {}},
        {"\xed\xa0\x80\"", false, false, {}},
        {"abc", false, false, {}},
    };
    for (const auto& c : cases) {
        const char* end = c.text + std::strlen(c.text);
        jc::StringBody body;
        std::vector<std::uint32_t> units;
        bool ok = jc::scan_string(c.text, end, body, units);
        // Stops the test on a mismatch, so body is not read after an unexpected refusal.
        ASSERT_EQ(ok, c.ok) << c.text;
        if (!ok) continue;
        EXPECT_EQ(body.plain, c.plain) << c.text;
        // The end lies one past the closing quote, not on it.
        EXPECT_EQ(body.end[-1], '"') << c.text;
        // Plain rows list no units, so what the scan leaves in the vector for them is not checked.
        if (!c.plain) {
            EXPECT_EQ(units, c.units) << c.text;
        }
    }
}
