// The byte work of the JSON configuration files, on plain C++ data: numbers and strings written
// exactly as the interpreter's JSON writer writes them with its default settings (ASCII output),
// and the tokens of JSON text read as its reader reads them.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::jsoncore {

// ---------------------------------------------------------------------------------------------
// Writing

// A growing byte buffer with unchecked writes into room made beforehand.
class Text {
public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { std::free(begin_); }

    const char* data() const { return begin_; }
    std::size_t size() const { return static_cast<std::size_t>(cur_ - begin_); }
    std::string str() const { return std::string(begin_, size()); }

    // Room for n more bytes; the pointer to write them at (advance with `commit`).
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    void commit(char* to) { cur_ = to; }

    void append(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        cur_ += n;
    }
    void append(std::size_t n, char c) {
        std::memset(room(n), c, n);
        cur_ += n;
    }
    Text& operator+=(char c) {
        *room(1) = c;
        ++cur_;
        return *this;
    }
    Text& operator+=(std::string_view s) {
        append(s.data(), s.size());
        return *this;
    }

private:
    void grow(std::size_t n) {
        const std::size_t used = size();
        std::size_t capacity = static_cast<std::size_t>(end_ - begin_) * 2;
        if (capacity < used + n) capacity = used + n;
        if (capacity < 4096) capacity = 4096;
        char* fresh = static_cast<char*>(std::realloc(begin_, capacity));
        if (!fresh) throw std::bad_alloc();
        begin_ = fresh;
        cur_ = fresh + used;
        end_ = fresh + capacity;
    }

    char* begin_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
};

// Appends the shortest text that reads back as `v`, laid out as the interpreter's repr() of a
// float: fixed notation while the decimal point falls within 16 digits of the first one (with
// ".0" on integral values), exponent notation otherwise ("1e+16", "1.5e-05"). `v` is finite.
inline void append_float_repr(Text& out, double v) {
    char buf[40];
    auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = done.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int count = 0;
    digits[count++] = *p++;
    if (*p == '.') {
        for (++p; *p != 'e'; ++p) digits[count++] = *p;
    }
    ++p;  // 'e'
    int exponent = 0;
    std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
    const int point = exponent + 1;  // digits d1 d2 ... stand for 0.d1d2... * 10^point
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(count - 1));
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        char e[8];
        auto written = std::to_chars(e, e + sizeof e, magnitude);
        out.append(e, static_cast<std::size_t>(written.ptr - e));
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else if (point >= count) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, static_cast<std::size_t>(count - point));
    }
}

inline void append_int(Text& out, long long v) {
    char buf[24];
    auto done = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(done.ptr - buf));
}

namespace detail {
constexpr char hex[] = "0123456789abcdef";

inline void append_u_escape(Text& out, std::uint32_t c) {
    out += "\\u";
    out += hex[(c >> 12) & 0xf];
    out += hex[(c >> 8) & 0xf];
    out += hex[(c >> 4) & 0xf];
    out += hex[c & 0xf];
}
}  // namespace detail

// Appends the string literal of the code points data[0..n) with every character outside printable
// ASCII escaped: the short escapes for quote, backslash, \b \f \n \r \t, \u00XX for the other control
// characters and for DEL and above, and a surrogate pair of escapes beyond the basic plane.
template <class Unit>
void append_ascii_string(Text& out, const Unit* data, std::size_t n) {
    auto copy = [&](std::size_t from, std::size_t to) {  // characters that stand as they are
        if constexpr (sizeof(Unit) == 1) {
            out.append(reinterpret_cast<const char*>(data + from), to - from);
        } else {
            char* at = out.room(to - from);
            for (std::size_t j = from; j < to; ++j) *at++ = static_cast<char>(data[j]);
            out.commit(at);
        }
    };
    out += '"';
    std::size_t run = 0;  // start of the pending run of characters copied as they are
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = data[i];
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') continue;
        copy(run, i);
        run = i + 1;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x10000) {
                    const std::uint32_t v = c - 0x10000;
                    detail::append_u_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
                    detail::append_u_escape(out, 0xdc00 | (v & 0x3ff));
                } else {
                    detail::append_u_escape(out, c);
                }
        }
    }
    copy(run, n);
    out += '"';
}

// ---------------------------------------------------------------------------------------------
// Reading

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number token as the reader matches it at `p`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?,
// where a fraction or exponent without digits is not part of the token, read in the same pass.
// `end` is null when no number starts at `p`. Integers of up to 18 digits come as `integer`;
// fractions whose decimal digits and power of ten are exact doubles as `real`, from one exact
// multiplication or division (correctly rounded by the FPU); other tokens as `Convert`, for the
// caller to convert the text [p, end).
struct Number {
    enum Kind { Integer, Real, BigInteger, Convert };
    const char* end = nullptr;
    Kind kind = Integer;
    long long integer = 0;
    double real = 0;
};

inline Number read_number(const char* p, const char* limit) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    Number n;
    const char* q = p;
    const bool negative = q < limit && *q == '-';
    if (negative) ++q;
    if (q >= limit) return n;
    std::uint64_t mantissa = 0;
    int digits = 0;  // digits taken into the mantissa, leading zeros of a fraction included
    if (*q == '0') {
        ++q;
    } else if (*q >= '1' && *q <= '9') {
        for (; q < limit && is_digit(*q); ++q, ++digits) mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    } else {
        return n;
    }
    bool fraction = false;
    int scale = 0;
    if (q + 1 < limit && *q == '.' && is_digit(q[1])) {
        fraction = true;
        for (++q; q < limit && is_digit(*q); ++q, ++digits, --scale)
            mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    }
    if (q < limit && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        const bool minus = e < limit && *e == '-';
        if (e < limit && (*e == '-' || *e == '+')) ++e;
        if (e < limit && is_digit(*e)) {
            int exponent = 0;
            for (; e < limit && is_digit(*e); ++e)
                if (exponent < 100000) exponent = exponent * 10 + (*e - '0');
            scale += minus ? -exponent : exponent;
            fraction = true;
            q = e;
        }
    }
    n.end = q;
    if (!fraction) {
        if (digits > 18) {
            n.kind = Number::BigInteger;
        } else {
            n.kind = Number::Integer;
            n.integer = negative ? -static_cast<long long>(mantissa) : static_cast<long long>(mantissa);
        }
        return n;
    }
    if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        double v = static_cast<double>(mantissa);
        v = scale < 0 ? v / powers[-scale] : v * powers[scale];
        n.kind = Number::Real;
        n.real = negative ? -v : v;
        return n;
    }
    auto done = std::from_chars(p, q, n.real);
    n.kind = done.ec == std::errc() && done.ptr == q ? Number::Real : Number::Convert;
    return n;
}

// Appends the code points of the strictly valid UTF-8 bytes p[0..n) to `out`, as the interpreter's
// strict UTF-8 decoder reads them (no overlong forms, no surrogates, nothing beyond U+10FFFF);
// false on the first invalid or truncated sequence.
inline bool decode_utf8(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& out) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t c;
        unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2;
            c = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3;
            c = b & 0x0f;
            if (b == 0xe0) lo = 0xa0;
            if (b == 0xed) hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4;
            c = b & 0x07;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char t = p[i + k];
            if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xbf)) return false;
            c = (c << 6) | (t & 0x3f);
        }
        out.push_back(c);
        i += len;
    }
    return true;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p as a code unit; -1 when they are not four hex digits.
inline long hex4(const char* p, const char* limit) {
    if (limit - p < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = hex_value(p[k]);
        if (d < 0) return -1;
        v = (v << 4) | d;
    }
    return v;
}

// The body of a string literal whose opening quote stands before `p`. On success `end` points past
// the closing quote, and either `plain` is true (the bytes [p, end-1) are the text, printable ASCII
// without escapes) or `units` holds the code points. False where the reader refuses the literal (a
// control character, a bad escape, invalid UTF-8, no closing quote).
struct StringBody {
    const char* end = nullptr;
    bool plain = true;
};

inline bool scan_string(const char* p, const char* limit, StringBody& body, std::vector<std::uint32_t>& units) {
    const char* q = p;
    while (q < limit) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            body.end = q + 1;
            body.plain = true;
            return true;
        }
        if (c == '\\' || c < 0x20 || c >= 0x80) break;
        ++q;
    }
    if (q >= limit) return false;
    body.plain = false;
    units.clear();
    for (const char* r = p; r < q; ++r) units.push_back(static_cast<unsigned char>(*r));
    while (q < limit) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            body.end = q + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const char* r = q;
            while (r < limit && static_cast<unsigned char>(*r) >= 0x80) ++r;
            if (!decode_utf8(reinterpret_cast<const unsigned char*>(q), static_cast<std::size_t>(r - q), units))
                return false;
            q = r;
            continue;
        }
        if (c != '\\') {
            units.push_back(c);
            ++q;
            continue;
        }
        if (++q >= limit) return false;
        switch (*q) {
            case '"': units.push_back('"'); break;
            case '\\': units.push_back('\\'); break;
            case '/': units.push_back('/'); break;
            case 'b': units.push_back('\b'); break;
            case 'f': units.push_back('\f'); break;
            case 'n': units.push_back('\n'); break;
            case 'r': units.push_back('\r'); break;
            case 't': units.push_back('\t'); break;
            case 'u': {
                long u = hex4(q + 1, limit);
                if (u < 0) return false;
                q += 4;
                // A high surrogate escape directly followed by a low surrogate escape is one character.
                if (u >= 0xd800 && u <= 0xdbff && limit - q > 7 && q[1] == '\\' && q[2] == 'u') {
                    long low = hex4(q + 3, limit);
                    if (low < 0) return false;
                    if (low >= 0xdc00 && low <= 0xdfff) {
                        u = 0x10000 + (((u - 0xd800) << 10) | (low - 0xdc00));
                        q += 6;
                    }
                }
                units.push_back(static_cast<std::uint32_t>(u));
                break;
            }
            default: return false;
        }
        ++q;
    }
    return false;
}

}  // namespace velmora::jsoncore
