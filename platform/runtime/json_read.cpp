// Whole-document JSON reader (json_read.h). A recursive descent over the text in memory; every
// "declines" below returns false and the caller asks the JSON library instead, so a case this
// reader gets wrong can only be one it takes, never one it refuses.
#include "platform/runtime/json_read.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace plat
{
namespace
{

using json = nlohmann::json;

class reader
{
  public:
    explicit reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool document(json *out)
    {
        // A byte order mark is the library's (it checks it whole).
        if (p_ != end_ && uint8_t(*p_) == 0xEF)
            return false;
        return skip_space() && value(out, 0) && skip_space() && p_ == end_;
    }

  private:
    // Whitespace and comments, as the library skips them before every token.
    bool skip_space()
    {
        for (;;) {
            while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
                p_++;
            if (p_ == end_ || *p_ != '/')
                return true;
            if (end_ - p_ < 2)
                return false;
            if (p_[1] == '/') {
                p_ += 2;
                while (p_ != end_ && *p_ != '\n' && *p_ != '\r' && *p_ != '\0')
                    p_++;
                if (p_ != end_)
                    p_++;
            } else if (p_[1] == '*') {
                p_ += 2;
                for (;;) {
                    if (end_ - p_ < 2 || *p_ == '\0')
                        return false;
                    if (p_[0] == '*' && p_[1] == '/')
                        break;
                    p_++;
                }
                p_ += 2;
            } else {
                return false;
            }
        }
    }

    bool value(json *out, size_t depth)
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{':
            return depth < JSON_READ_MAX_DEPTH && object(out, depth + 1);
        case '[':
            return depth < JSON_READ_MAX_DEPTH && array(out, depth + 1);
        case '"': {
            std::string s;
            if (!string(&s))
                return false;
            *out = std::move(s);
            return true;
        }
        case 't':
            return literal("true") && (*out = true, true);
        case 'f':
            return literal("false") && (*out = false, true);
        case 'n':
            return literal("null") && (*out = nullptr, true);
        default:
            return number(out);
        }
    }

    bool literal(std::string_view word)
    {
        if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // What follows an opening bracket: items read by `item`, separated by commas, up to `close`.
    template <typename F> bool items(char close, F item)
    {
        p_++; // the opening bracket
        if (!skip_space() || p_ == end_)
            return false;
        if (*p_ == close) {
            p_++;
            return true;
        }
        for (;;) {
            if (!item() || !skip_space() || p_ == end_)
                return false;
            if (*p_ == close) {
                p_++;
                return true;
            }
            if (*p_ != ',')
                return false;
            p_++;
            if (!skip_space())
                return false;
        }
    }

    bool object(json *out, size_t depth)
    {
        *out = json::object();
        auto &members = *out->get_ptr<json::object_t *>();
        return items('}', [&] {
            if (p_ == end_ || *p_ != '"')
                return false;
            json::object_t::iterator at;
            std::string_view plain;
            if (plain_string(&plain)) {
                // Written in order, a key goes after the last one without a search; a repeated
                // key finds its member, whose value the last one replaces.
                at = members.emplace_hint(members.end(), std::piecewise_construct,
                                          std::forward_as_tuple(plain.data(), plain.size()),
                                          std::forward_as_tuple());
            } else {
                std::string key;
                if (!string(&key))
                    return false;
                at = members.emplace_hint(members.end(), std::move(key), json());
            }
            if (!skip_space() || p_ == end_ || *p_ != ':')
                return false;
            p_++;
            return skip_space() && value(&at->second, depth);
        });
    }

    bool array(json *out, size_t depth)
    {
        *out = json::array();
        auto &list = *out->get_ptr<json::array_t *>();
        return items(']', [&] {
            list.emplace_back();
            return value(&list.back(), depth);
        });
    }

    // A string of printable ASCII without escapes (nearly every key and text of the documents):
    // its characters where they stand. False, with the position unchanged, for any other.
    bool plain_string(std::string_view *out)
    {
        const char *q = p_ + 1;
        while (q != end_ && *q != '"' && *q != '\\' && uint8_t(*q) >= 0x20 && uint8_t(*q) < 0x80)
            q++;
        if (q == end_ || *q != '"')
            return false;
        *out = std::string_view(p_ + 1, size_t(q - p_ - 1));
        p_ = q + 1;
        return true;
    }

    bool string(std::string *out)
    {
        std::string_view plain;
        if (plain_string(&plain)) {
            out->assign(plain);
            return true;
        }
        p_++; // '"'
        for (;;) {
            if (p_ == end_)
                return false;
            auto c = uint8_t(*p_);
            if (c == '"') {
                p_++;
                return true;
            }
            if (c < 0x20)
                return false; // control characters are written escaped
            if (c == '\\') {
                if (!escape(out))
                    return false;
            } else if (c < 0x80) {
                out->push_back(char(c));
                p_++;
            } else if (!utf8_char(out)) {
                return false;
            }
        }
    }

    // One escape sequence at p_ ('\\'), appended as UTF-8.
    bool escape(std::string *out)
    {
        if (end_ - p_ < 2)
            return false;
        char c = p_[1];
        p_ += 2;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out->push_back(c);
            return true;
        case 'b':
            out->push_back('\b');
            return true;
        case 'f':
            out->push_back('\f');
            return true;
        case 'n':
            out->push_back('\n');
            return true;
        case 'r':
            out->push_back('\r');
            return true;
        case 't':
            out->push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        uint32_t cp = 0;
        if (!hex4(&cp) || (cp >= 0xDC00 && cp <= 0xDFFF))
            return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate is followed by the escape of a low one.
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return false;
            p_ += 2;
            if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
        return true;
    }

    bool hex4(uint32_t *cp)
    {
        if (end_ - p_ < 4)
            return false;
        for (int i = 0; i < 4; i++) {
            char c = *p_++;
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = uint32_t(c - 'A' + 10);
            else
                return false;
            *cp = *cp << 4 | d;
        }
        return true;
    }

    static void append_utf8(uint32_t cp, std::string *out)
    {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | cp >> 6));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | cp >> 12));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | cp >> 18));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    // One well-formed UTF-8 character at p_ (no overlong form, no surrogate, nothing past
    // U+10FFFF), copied as it is.
    bool utf8_char(std::string *out)
    {
        auto b0 = uint8_t(*p_);
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF; // the range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0)
                lo = 0xA0;
            if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0)
                lo = 0x90;
            if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (size_t(end_ - p_) < len)
            return false;
        for (size_t i = 1; i < len; i++) {
            auto b = uint8_t(p_[i]);
            if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF))
                return false;
        }
        out->append(p_, len);
        p_ += len;
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an unsigned number when it has no sign,
    // fraction or exponent and fits 64 bits, a signed one when negative and it fits, and a
    // floating one otherwise, as the library types them.
    bool number(json *out)
    {
        const char *start = p_;
        const char *q = p_;
        if (q != end_ && *q == '-')
            q++;
        if (q == end_ || !is_digit(*q))
            return false;
        if (*q == '0')
            q++;
        else
            while (q != end_ && is_digit(*q))
                q++;
        bool integral = true;
        if (q != end_ && *q == '.') {
            integral = false;
            q++;
            if (q == end_ || !is_digit(*q))
                return false;
            while (q != end_ && is_digit(*q))
                q++;
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            integral = false;
            q++;
            if (q != end_ && (*q == '+' || *q == '-'))
                q++;
            if (q == end_ || !is_digit(*q))
                return false;
            while (q != end_ && is_digit(*q))
                q++;
        }
        p_ = q;
        if (integral) {
            if (*start == '-') {
                int64_t v = 0;
                auto r = std::from_chars(start, q, v);
                if (r.ec == std::errc() && r.ptr == q) {
                    *out = v;
                    return true;
                }
            } else {
                uint64_t v = 0;
                auto r = std::from_chars(start, q, v);
                if (r.ec == std::errc() && r.ptr == q) {
                    *out = v;
                    return true;
                }
            }
        }
        // As the library reads a floating number (and an integer too large for its type).
        std::string token(start, q);
        char *stop = nullptr;
        double d = std::strtod(token.c_str(), &stop);
        if (stop != token.c_str() + token.size() || !std::isfinite(d))
            return false; // the library refuses a number too large for a double
        *out = d;
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    const char *p_;
    const char *end_;
};

} // namespace

bool json_read_fast(std::string_view text, json *out)
{
    return reader(text).document(out);
}

json json_read_document(std::string_view text, bool allow_exceptions)
{
    json value;
    if (json_read_fast(text, &value))
        return value;
    return json::parse(text, nullptr, allow_exceptions, /*ignore_comments=*/true);
}

bool json_read_file(const std::string &path, std::string *text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Read into the text itself, sized by the file (and grown should the file grow meanwhile).
    size_t have = 0;
    text->resize(fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) + 1 : 4096);
    for (;;) {
        if (have == text->size())
            text->resize(text->size() * 2);
        ssize_t n = ::read(fd, text->data() + have, text->size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // as a stream reads: an error ends the text
        have += size_t(n);
    }
    text->resize(have);
    ::close(fd);
    return true;
}

} // namespace plat
