// The record reader's byte work, free of the interpreter: the pickle opcodes of protocols 0 to 5
// decoded one instruction at a time, every length and count bounded by the bytes actually present;
// the scan that checks a whole pickle before anything is built and finds the memo entries that are
// ever read back; and the arithmetic of NumPy's descriptions (element counts, byte lengths, type
// codes, datetime units) in plain numbers. velmora.storage._plaindata builds Python objects from
// what this decodes.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// Reads instructions from a pickle held in memory.
class Decoder {
public:
    explicit Decoder(std::string_view data) : data_(data) {}

    std::size_t position() const { return pos_; }

    // Decodes the instruction at the read position into `ins` and moves past it; answers what is
    // wrong instead when the input there is not a whole, well-formed instruction.
    std::optional<Error> next(Instruction& ins) {
        ins = Instruction{};
        ins.offset = pos_;
        if (pos_ >= data_.size()) return Error{pos_, "the pickle ends before its STOP opcode"};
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
                return std::nullopt;
            case op::FLOAT: case op::INT: case op::LONG: case op::PERSID: case op::UNICODE:
                return line(ins, ins.text);
            case op::STRING: {
                if (auto e = line(ins, raw)) return e;
                // The argument is a quoted Python 2 string literal; the escapes are decoded later.
                if (raw.size() < 2 || raw.front() != raw.back() || (raw.front() != '\'' && raw.front() != '"'))
                    return Error{ins.offset, "the STRING opcode argument must be quoted"};
                ins.text = raw.substr(1, raw.size() - 2);
                return std::nullopt;
            }
            case op::GLOBAL: case op::INST:
                if (auto e = line(ins, ins.text)) return e;
                return line(ins, ins.name);
            case op::GET: case op::PUT: {
                if (auto e = line(ins, raw)) return e;
                auto v = decimal_index(raw);
                if (!v) return Error{ins.offset, "the memo index of " + name_of(code) + " is not a number"};
                if (*v < 0) return Error{ins.offset, "negative memo index"};
                ins.index = static_cast<std::uint64_t>(*v);
                return std::nullopt;
            }
            case op::BININT: return fixed(ins, 4, true);
            case op::BININT1: return fixed(ins, 1, false);
            case op::BININT2: return fixed(ins, 2, false);
            case op::PROTO: return fixed(ins, 1, false);
            case op::EXT1: return fixed(ins, 1, false);
            case op::EXT2: return fixed(ins, 2, false);
            case op::EXT4: return fixed(ins, 4, true);
            case op::BINGET: case op::BINPUT:
                if (auto e = fixed(ins, 1, false)) return e;
                ins.index = static_cast<std::uint64_t>(ins.number);
                return std::nullopt;
            case op::LONG_BINGET: case op::LONG_BINPUT:
                if (auto e = fixed(ins, 4, false)) return e;
                ins.index = static_cast<std::uint64_t>(ins.number);
                return std::nullopt;
            case op::BINFLOAT:
                if (!take(8, raw)) return truncated(ins);
                ins.real = big_endian_double(raw.data());
                return std::nullopt;
            case op::SHORT_BINSTRING: case op::SHORT_BINBYTES: case op::SHORT_BINUNICODE:
                return counted(ins, 1);
            case op::LONG1: return counted(ins, 1);
            case op::BINSTRING: case op::BINBYTES: case op::BINUNICODE: case op::LONG4:
                return counted(ins, 4);
            case op::BINUNICODE8: case op::BINBYTES8: case op::BYTEARRAY8:
                return counted(ins, 8);
            case op::FRAME: {
                if (auto e = fixed(ins, 8, false)) return e;
                const std::uint64_t length = static_cast<std::uint64_t>(ins.number);
                if (length > data_.size() - pos_)
                    return Error{ins.offset, "a frame of " + std::to_string(length) + " bytes where " +
                                                 std::to_string(data_.size() - pos_) + " are left"};
                return std::nullopt;
            }
            default:
                return Error{ins.offset, "unknown opcode " + hex_byte(code)};
        }
    }

    // The pickle module's name of an opcode ("BINUNICODE"), for messages.
    static std::string name_of(std::uint8_t code) {
        switch (code) {
            case op::GET: return "GET";
            case op::PUT: return "PUT";
            default: return hex_byte(code);
        }
    }

private:
    bool take(std::size_t n, std::string_view& out) {
        if (n > data_.size() - pos_) return false;
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }

    Error truncated(const Instruction& ins) const {
        return Error{ins.offset, "the pickle is truncated inside the opcode " + hex_byte(ins.code)};
    }

    // A newline-terminated argument.
    std::optional<Error> line(const Instruction& ins, std::string_view& out) {
        const std::size_t end = data_.find('\n', pos_);
        if (end == std::string_view::npos) return truncated(ins);
        out = data_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return std::nullopt;
    }

    // A little-endian integer of `n` bytes, signed when `is_signed` (n = 4 only).
    std::optional<Error> fixed(Instruction& ins, std::size_t n, bool is_signed) {
        std::string_view raw;
        if (!take(n, raw)) return truncated(ins);
        std::uint64_t v = little_endian(raw.data(), n);
        if (is_signed && n == 4) ins.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        else if (n == 8 && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            ins.number = std::numeric_limits<std::int64_t>::max();  // longer than any input: refused by its user
        else ins.number = static_cast<std::int64_t>(v);
        return std::nullopt;
    }

    // A length of `n` bytes, then that many bytes of data, all of which must be present.
    std::optional<Error> counted(Instruction& ins, std::size_t n) {
        std::string_view raw;
        if (!take(n, raw)) return truncated(ins);
        std::uint64_t length = little_endian(raw.data(), n);
        if (n == 4 && (ins.code == op::BINSTRING || ins.code == op::LONG4) && (length >> 31))
            return Error{ins.offset, "negative byte count"};
        if (length > data_.size() - pos_)
            return Error{ins.offset, "the opcode " + hex_byte(ins.code) + " announces " + std::to_string(length) +
                                         " bytes where " + std::to_string(data_.size() - pos_) + " are left"};
        take(static_cast<std::size_t>(length), ins.text);
        return std::nullopt;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// The memo indices MEMOIZE assigns: the count of distinct indices stored so far, as the
// interpreter's unpickler counts them.
class MemoCounter {
public:
    std::uint64_t next_index() const { return stored_.size(); }
    void stored(std::uint64_t index) { stored_.insert(index); }

private:
    std::unordered_set<std::uint64_t> stored_;
};

// What a scan of a whole pickle finds: the memo indices that are read back (the others need not be
// kept), the offset just past its STOP opcode, and its protocol.
struct Plan {
    std::unordered_set<std::uint64_t> read;
    std::size_t end = 0;
    int protocol = 0;
};

// Decodes a whole pickle up to its STOP opcode without building anything: every instruction must be
// well-formed and present, the protocol one this reader knows. Fills `plan`.
inline std::optional<Error> scan(std::string_view data, Plan& plan) {
    Decoder decoder(data);
    Instruction ins;
    for (;;) {
        if (auto e = decoder.next(ins)) return e;
        switch (ins.code) {
            case op::PROTO:
                if (ins.number > kHighestProtocol)
                    return Error{ins.offset, "unsupported pickle protocol: " + std::to_string(ins.number)};
                plan.protocol = static_cast<int>(ins.number);
                break;
            case op::GET: case op::BINGET: case op::LONG_BINGET:
                plan.read.insert(ins.index);
                break;
            case op::STOP:
                plan.end = decoder.position();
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
