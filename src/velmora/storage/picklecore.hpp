// The record reader's byte work, free of the interpreter: the pickle opcodes of protocols 0 to 5
// decoded one instruction at a time, every length and count bounded by the bytes actually present;
// the scan that checks a whole pickle before anything is built and finds the memo entries that are
// ever read back; and the arithmetic of NumPy's descriptions (element counts, byte lengths, type
// codes, datetime units) in plain numbers. velmora.storage._plaindata builds Python objects from
// what this decodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::picklecore {

// The opcodes, as the pickle module names them.
namespace op {
constexpr std::uint8_t MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I',
                       BININT = 'J', BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P',
                       BINPERSID = 'Q', REDUCE = 'R', STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U',
                       UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a', BUILD = 'b', GLOBAL = 'c', DICT = 'd',
                       EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h', INST = 'i', LONG_BINGET = 'j',
                       LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r',
                       SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G';
constexpr std::uint8_t PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85,
                       TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b;
constexpr std::uint8_t BINBYTES = 'B', SHORT_BINBYTES = 'C';
constexpr std::uint8_t SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f,
                       ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94,
                       FRAME = 0x95;
constexpr std::uint8_t BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98;
}  // namespace op

constexpr int kHighestProtocol = 5;

// One decoded instruction. `text` is the argument's bytes as they stand in the input: the data of
// the byte and text opcodes, the line of a text opcode (without its newline), the quoted content
// of STRING (quotes removed, escapes kept), the little-endian bytes of LONG1/LONG4, the module of
// GLOBAL/INST (`name` holds the name). `number` holds the integers: BININT*, PROTO, EXT* codes,
// FRAME lengths. `index` is the memo index of GET/PUT and their binary forms.
struct Instruction {
    std::uint8_t code = 0;
    std::size_t offset = 0;
    std::int64_t number = 0;
    std::uint64_t index = 0;
    double real = 0;
    std::string_view text, name;
};

// A malformed pickle: what is wrong, and the offset of the opcode where it was found.
struct Error {
    std::size_t offset;
    std::string message;
};

inline std::string hex_byte(std::uint8_t b) {
    const char* digits = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// Little-endian unsigned integer of `n` bytes (n <= 8).
inline std::uint64_t little_endian(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The IEEE double of 8 big-endian bytes.
inline double big_endian_double(const char* p) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(p[i]);
    double d;
    static_assert(sizeof d == sizeof bits, "IEEE doubles");
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The value of LONG1/LONG4's little-endian two's-complement bytes when it fits in 64 bits.
inline std::optional<std::int64_t> small_long(std::string_view bytes) {
    if (bytes.size() > 8) return std::nullopt;
    if (bytes.empty()) return 0;
    std::uint64_t v = little_endian(bytes.data(), bytes.size());
    const std::size_t bits = bytes.size() * 8;
    if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~std::uint64_t{0} << bits;  // sign-extend
    return static_cast<std::int64_t>(v);
}

// A decimal memo index as GET and PUT write it (an optional sign, then digits).
inline std::optional<std::int64_t> decimal_index(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

// ---------------------------------------------------------------------------------------------
// Numbers written as text. Converting one takes time quadratic in its digits, and a power of ten
// of its exponent: the reader bounds both before the interpreter converts a text.

// The most digits a number's text may have: the interpreter's own default limit for int(text).
constexpr std::size_t kLongestNumberText = 4300;
// The largest exponent, in absolute value, a decimal number's text may have: the range of the
// decimal module's default context.
constexpr std::int64_t kLargestExponent = 999999;

// The count of ASCII decimal digits in a text.
inline std::size_t decimal_digits(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

namespace detail {

// The count of ASCII digits at `i`, which moves past them.
inline std::size_t digits_at(std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
}

inline void skip_sign(std::string_view text, std::size_t& i) {
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i]) != lower[i]) return false;
    return true;
}

}  // namespace detail

// A number's text as decimal.Decimal writes it: an optional sign, then ASCII digits with at most one
// point and an optional exponent ("e" or "E", an optional sign, digits), or "Infinity" ("Inf"), "NaN"
// or "sNaN" with optional payload digits, in any case. Answers its count of digits and its exponent
// (saturated past kLargestExponent), or nothing for any other text.
struct DecimalText {
    std::size_t digits = 0;
    std::int64_t exponent = 0;
};

inline std::optional<DecimalText> decimal_text(std::string_view text) {
    std::size_t i = 0;
    detail::skip_sign(text, i);
    const std::string_view rest = text.substr(i);
    if (detail::equal_ignoring_case(rest, "inf") || detail::equal_ignoring_case(rest, "infinity")) return DecimalText{};
    for (std::string_view nan : {"nan", "snan"}) {
        if (rest.size() >= nan.size() && detail::equal_ignoring_case(rest.substr(0, nan.size()), nan)) {
            std::size_t j = i + nan.size();
            const std::size_t payload = detail::digits_at(text, j);
            if (j != text.size()) return std::nullopt;
            return DecimalText{payload, 0};
        }
    }
    DecimalText found;
    found.digits = detail::digits_at(text, i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        found.digits += detail::digits_at(text, i);
    }
    if (found.digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative = i < text.size() && text[i] == '-';
        detail::skip_sign(text, i);
        const std::size_t start = i;
        if (detail::digits_at(text, i) == 0) return std::nullopt;
        for (std::size_t k = start; k < i; ++k) {
            found.exponent = found.exponent * 10 + (text[k] - '0');
            if (found.exponent > kLargestExponent) {
                found.exponent = kLargestExponent + 1;
                break;
            }
        }
        if (negative) found.exponent = -found.exponent;
    }
    if (i != text.size()) return std::nullopt;
    return found;
}

// A fraction's text as fractions.Fraction writes it: an optional sign, ASCII digits, and optionally
// "/" and the digits of its denominator. Answers the count of digits of each term (a denominator of
// no digits when there is none), or nothing for any other text.
struct FractionText {
    std::size_t numerator = 0, denominator = 0;
};

inline std::optional<FractionText> fraction_text(std::string_view text) {
    std::size_t i = 0;
    detail::skip_sign(text, i);
    FractionText found;
    found.numerator = detail::digits_at(text, i);
    if (found.numerator == 0) return std::nullopt;
    if (i < text.size() && text[i] == '/') {
        ++i;
        found.denominator = detail::digits_at(text, i);
        if (found.denominator == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    return found;
}

// Reads instructions from a pickle held in memory.
class Decoder {
public:
    explicit Decoder(std::string_view data) : data_(data) {}

    std::size_t position() const { return pos_; }

    // Decodes the instruction at the read position into `ins` and moves past it. Answers false when
    // the input there is not a whole, well-formed instruction; error() then says what is wrong.
    bool next(Instruction& ins) {
        // Each opcode sets the fields it has; the others keep whatever they held.
        ins.offset = pos_;
        if (pos_ >= data_.size()) return fail(ins, "the pickle ends before its STOP opcode");
        const std::uint8_t code = static_cast<std::uint8_t>(data_[pos_++]);
        ins.code = code;
        std::string_view raw;
        switch (code) {
            case op::MARK: case op::STOP: case op::POP: case op::POP_MARK: case op::DUP: case op::NONE:
            case op::BINPERSID: case op::REDUCE: case op::APPEND: case op::BUILD: case op::DICT:
            case op::EMPTY_DICT: case op::APPENDS: case op::LIST: case op::EMPTY_LIST: case op::OBJ:
            case op::SETITEM: case op::TUPLE: case op::EMPTY_TUPLE: case op::SETITEMS: case op::NEWOBJ:
            case op::TUPLE1: case op::TUPLE2: case op::TUPLE3: case op::NEWTRUE: case op::NEWFALSE:
            case op::EMPTY_SET: case op::ADDITEMS: case op::FROZENSET: case op::NEWOBJ_EX:
            case op::STACK_GLOBAL: case op::MEMOIZE: case op::NEXT_BUFFER: case op::READONLY_BUFFER:
                return true;
            case op::FLOAT: case op::INT: case op::LONG: case op::PERSID: case op::UNICODE:
                return line(ins, ins.text);
            case op::STRING:
                if (!line(ins, raw)) return false;
                // The argument is a quoted Python 2 string literal; the escapes are decoded later.
                if (raw.size() < 2 || raw.front() != raw.back() || (raw.front() != '\'' && raw.front() != '"'))
                    return fail(ins, "the STRING opcode argument must be quoted");
                ins.text = raw.substr(1, raw.size() - 2);
                return true;
            case op::GLOBAL: case op::INST:
                return line(ins, ins.text) && line(ins, ins.name);
            case op::GET: case op::PUT: {
                if (!line(ins, raw)) return false;
                auto v = decimal_index(raw);
                if (!v) return fail(ins, "a memo index that is not a number");
                if (*v < 0) return fail(ins, "negative memo index");
                ins.index = static_cast<std::uint64_t>(*v);
                return true;
            }
            case op::BININT: return fixed(ins, 4, true);
            case op::BININT1: case op::PROTO: case op::EXT1: return fixed(ins, 1, false);
            case op::BININT2: case op::EXT2: return fixed(ins, 2, false);
            case op::EXT4: return fixed(ins, 4, true);
            case op::BINGET: case op::BINPUT:
                if (!fixed(ins, 1, false)) return false;
                ins.index = static_cast<std::uint64_t>(ins.number);
                return true;
            case op::LONG_BINGET: case op::LONG_BINPUT:
                if (!fixed(ins, 4, false)) return false;
                ins.index = static_cast<std::uint64_t>(ins.number);
                return true;
            case op::BINFLOAT:
                if (!take(8, raw)) return truncated(ins);
                ins.real = big_endian_double(raw.data());
                return true;
            case op::SHORT_BINSTRING: case op::SHORT_BINBYTES: case op::SHORT_BINUNICODE: case op::LONG1:
                return counted(ins, 1);
            case op::BINSTRING: case op::BINBYTES: case op::BINUNICODE: case op::LONG4:
                return counted(ins, 4);
            case op::BINUNICODE8: case op::BINBYTES8: case op::BYTEARRAY8:
                return counted(ins, 8);
            case op::FRAME: {
                if (!fixed(ins, 8, false)) return false;
                const std::uint64_t length = static_cast<std::uint64_t>(ins.number);
                if (length > data_.size() - pos_)
                    return fail(ins, "a frame of " + std::to_string(length) + " bytes where " +
                                         std::to_string(data_.size() - pos_) + " are left");
                return true;
            }
            default:
                return fail(ins, "unknown opcode " + hex_byte(code));
        }
    }

    // What the last failed next() found wrong.
    const Error& error() const { return error_; }

private:
    bool fail(const Instruction& ins, std::string message) {
        error_ = Error{ins.offset, std::move(message)};
        return false;
    }

    bool take(std::size_t n, std::string_view& out) {
        if (n > data_.size() - pos_) return false;
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }

    bool truncated(const Instruction& ins) {
        return fail(ins, "the pickle is truncated inside the opcode " + hex_byte(ins.code));
    }

    // A newline-terminated argument.
    bool line(const Instruction& ins, std::string_view& out) {
        const std::size_t end = data_.find('\n', pos_);
        if (end == std::string_view::npos) return truncated(ins);
        out = data_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }

    // A little-endian integer of `n` bytes, signed when `is_signed` (n = 4 only).
    bool fixed(Instruction& ins, std::size_t n, bool is_signed) {
        if (n > data_.size() - pos_) return truncated(ins);
        std::uint64_t v = little_endian(data_.data() + pos_, n);
        pos_ += n;
        if (is_signed && n == 4) ins.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        else if (n == 8 && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            ins.number = std::numeric_limits<std::int64_t>::max();  // longer than any input: refused by its user
        else ins.number = static_cast<std::int64_t>(v);
        return true;
    }

    // A length of `n` bytes, then that many bytes of data, all of which must be present.
    bool counted(Instruction& ins, std::size_t n) {
        if (n > data_.size() - pos_) return truncated(ins);
        const std::uint64_t length = little_endian(data_.data() + pos_, n);
        pos_ += n;
        if (n == 4 && (ins.code == op::BINSTRING || ins.code == op::LONG4) && (length >> 31))
            return fail(ins, "negative byte count");
        if (length > data_.size() - pos_)
            return fail(ins, "the opcode " + hex_byte(ins.code) + " announces " + std::to_string(length) +
                                 " bytes where " + std::to_string(data_.size() - pos_) + " are left");
        ins.text = data_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return true;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
    Error error_{0, {}};
};

// Numbers known before they are looked up, kept sorted: each is answered by its rank, found by binary
// search, so that a look-up costs the same whatever the numbers are (a hash set keyed by the numbers
// themselves can be given numbers that all land in one bucket).
class Ranks {
public:
    void add(std::uint64_t value) { values_.push_back(value); }
    // Sorts the numbers and drops repeats; nothing is added afterwards.
    void seal() {
        std::sort(values_.begin(), values_.end());
        values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    }
    std::optional<std::size_t> rank(std::uint64_t value) const {
        auto it = std::lower_bound(values_.begin(), values_.end(), value);
        if (it == values_.end() || *it != value) return std::nullopt;
        return static_cast<std::size_t>(it - values_.begin());
    }
    std::size_t size() const { return values_.size(); }

private:
    std::vector<std::uint64_t> values_;
};

// What a scan of a whole pickle finds: the memo indices that are read back (a value stored under any
// other index need not be kept), the indices PUT names at or past `dense_bound`, the offset just past
// its STOP opcode, and its protocol.
struct Plan {
    explicit Plan(std::uint64_t dense_bound = 0) : dense_bound(dense_bound) {}
    std::uint64_t dense_bound;
    Ranks read;
    Ranks sparse_puts;
    std::size_t end = 0;
    int protocol = 0;
};

// The memo indices MEMOIZE assigns: the count of distinct indices stored so far, as the interpreter's
// unpickler counts them. An index below the plan's dense bound is marked in a bitmap (MEMOIZE's own
// are: the count stays below the number of opcodes, and the bound is the pickle's size), any other by
// its rank among the PUT indices the scan found.
class MemoCounter {
public:
    MemoCounter() = default;
    explicit MemoCounter(const Plan& plan)
        : plan_(&plan), sparse_(plan.sparse_puts.size(), false) {}
    std::uint64_t next_index() const { return count_; }
    void stored(std::uint64_t index) {
        if (index < plan_->dense_bound) {
            const std::size_t word = static_cast<std::size_t>(index >> 6);
            if (word >= dense_.size()) dense_.resize(word + 1 + dense_.size() / 2, 0);
            const std::uint64_t mask = std::uint64_t{1} << (index & 63);
            if (dense_[word] & mask) return;
            dense_[word] |= mask;
        } else if (auto r = plan_->sparse_puts.rank(index)) {
            if (sparse_[*r]) return;
            sparse_[*r] = true;
        }  // else: not a PUT of the scanned pickle, which the run reads again; never met
        ++count_;
    }

private:
    const Plan* plan_ = nullptr;
    std::vector<std::uint64_t> dense_;
    std::vector<bool> sparse_;
    std::uint64_t count_ = 0;
};

// Decodes a whole pickle up to its STOP opcode without building anything: every instruction must be
// well-formed and present, the protocol one this reader knows. Fills `plan`, in time linear-logarithmic
// in the pickle's size whatever its memo indices are.
inline std::optional<Error> scan(std::string_view data, Plan& plan) {
    Decoder decoder(data);
    Instruction ins;
    for (;;) {
        if (!decoder.next(ins)) return decoder.error();
        switch (ins.code) {
            case op::PROTO:
                if (ins.number > kHighestProtocol)
                    return Error{ins.offset, "unsupported pickle protocol: " + std::to_string(ins.number)};
                plan.protocol = static_cast<int>(ins.number);
                break;
            case op::GET: case op::BINGET: case op::LONG_BINGET:
                plan.read.add(ins.index);
                break;
            case op::PUT: case op::BINPUT: case op::LONG_BINPUT:
                if (ins.index >= plan.dense_bound) plan.sparse_puts.add(ins.index);
                break;
            case op::STOP:
                plan.end = decoder.position();
                plan.read.seal();
                plan.sparse_puts.seal();
                return std::nullopt;
            default:
                break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// NumPy's descriptions in plain numbers.

// The number of elements of a shape: every extent non-negative, the product at most `limit`.
inline std::optional<std::uint64_t> element_count(const std::vector<std::int64_t>& shape, std::uint64_t limit) {
    std::uint64_t n = 1;
    bool empty = false;
    for (std::int64_t d : shape) {
        if (d < 0) return std::nullopt;
        if (d == 0) empty = true;
    }
    if (empty) return 0;
    for (std::int64_t d : shape) {
        const auto u = static_cast<std::uint64_t>(d);
        if (n > limit / u) return std::nullopt;
        n *= u;
    }
    return n;
}

// `a * b` when it stays at most `limit`.
inline std::optional<std::uint64_t> bounded_product(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    if (a == 0 || b == 0) return 0;
    if (a > limit / b) return std::nullopt;
    return a * b;
}

// The type code NumPy's pickle names a dtype by ("f8", "U3", "V20", "M8"): its kind and the size
// the code gives (bytes, characters for "U"); sizes checked against the kind.
struct TypeCode {
    char kind;
    std::uint64_t size;
};

inline std::optional<TypeCode> parse_type_code(std::string_view code, std::uint64_t longdouble_size) {
    if (code.size() < 2 || code.size() > 21) return std::nullopt;
    const char kind = code[0];
    std::uint64_t size = 0;
    for (std::size_t i = 1; i < code.size(); ++i) {
        if (code[i] < '0' || code[i] > '9') return std::nullopt;
        if (size > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(code[i] - '0');
    }
    if (code.size() > 2 && code[1] == '0') return std::nullopt;  // no leading zeros
    auto one_of = [&](std::initializer_list<std::uint64_t> sizes) {
        for (auto s : sizes)
            if (s == size) return true;
        return false;
    };
    switch (kind) {
        case 'b': if (!one_of({1})) return std::nullopt; break;
        case 'i': case 'u': if (!one_of({1, 2, 4, 8})) return std::nullopt; break;
        case 'f': if (!one_of({2, 4, 8, longdouble_size})) return std::nullopt; break;
        case 'c': if (!one_of({8, 16, 2 * longdouble_size})) return std::nullopt; break;
        case 'O': case 'M': case 'm': if (!one_of({8})) return std::nullopt; break;
        case 'S': case 'U': case 'V': break;
        default: return std::nullopt;
    }
    return TypeCode{kind, size};
}

// The byte size of an element of a type code.
inline std::optional<std::uint64_t> element_size(const TypeCode& code) {
    if (code.kind != 'U') return code.size;
    if (code.size > std::numeric_limits<std::uint64_t>::max() / 4) return std::nullopt;
    return code.size * 4;
}

// Whether a datetime unit is one NumPy knows.
inline bool is_datetime_unit(std::string_view unit) {
    for (const char* u : {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"})
        if (unit == u) return true;
    return false;
}

// The byte-order character NumPy's pickle gives a dtype of `kind` and byte size `size`, checked:
// answers the order to build the dtype with ('<', '>' or '|'), or nothing when the pair is wrong.
inline std::optional<char> byte_order(char order, char kind, std::uint64_t size, bool little_endian_host) {
    const char native = little_endian_host ? '<' : '>';
    const bool has_order = kind == 'U' || kind == 'M' || kind == 'm' || ((kind == 'i' || kind == 'u' ||
                                                                          kind == 'f' || kind == 'c') && size > 1);
    if (order == '=') order = has_order ? native : '|';
    if (has_order) {
        if (order != '<' && order != '>') return std::nullopt;
        return order;
    }
    if (order != '|' && order != '<' && order != '>') return std::nullopt;
    return '|';
}

}  // namespace velmora::picklecore
