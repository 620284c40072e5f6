// The whole-document JSON reader against the JSON library's own parser: for every text it
// takes, the same value with the same types (unsigned, signed and floating numbers are not
// interchangeable to the documents' readers); every text it declines goes to the library, whose
// value or error the document then has.
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/json_read.h"
#include "tests/support/json_same.h"

namespace
{

using json = nlohmann::json;

json library(const std::string &text)
{
    return json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
}

// Checks one text: taken, it gives the library's value; declined, the library's value (or error)
// is the document's. Returns whether the fast reader took it.
bool agrees(const std::string &text)
{
    json lib = library(text);
    json fast;
    bool taken = plat::json_read_fast(text, &fast);
    if (taken) {
        EXPECT_FALSE(lib.is_discarded()) << "taken, but the library refuses: " << text;
        EXPECT_TRUE(e2e::json_same(fast, lib))
            << text << "\nfast: " << fast.dump() << "\nlibrary: " << lib.dump();
    }
    json doc = plat::json_read_document(text, false);
    EXPECT_TRUE(lib.is_discarded() ? doc.is_discarded() : e2e::json_same(doc, lib)) << text;
    return taken;
}

TEST(JsonRead, TakesTheDocumentsFormsWithTheLibrarysValuesAndTypes)
{
    const char *taken[] = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})",
        "  {\n  \"interfaces\": [ {\"ifh\": 4096, \"name\": \"Gi0/0/0/1.5\"} ]\n}\n",
        "[0, -0, 1, -1, 18446744073709551615, -9223372036854775808]",
        "[18446744073709551616, -9223372036854775809, 4.9e-324, 1e-400]",
        "[0.5, -2.25e-3, 1E2, 1e+2, 6.02214076e23, 1.7976931348623157e308]",
        "{\"b\":1,\"a\":2,\"c\":3}",       // keys out of order
        "{\"k\":1,\"k\":{\"x\":2}}",       // a repeated key: the last one
        "{\"k\":[1],\"j\":0,\"k\":\"s\"}", // repeated after another key
        R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20ac\ud83d\ude00", "\u0000x"])",
        "[\"caf\xc3\xa9\", \"\xe2\x82\xac\", \"\xf0\x9f\x98\x80\", \"\x7f\"]",
        "// comment\n{\"a\": /* inside */ 1 /**/} // end",
        "{\"a\":1}\r\n// last line without a newline",
        "/* a * b */[1,/*\n*/2]",
        "{}",
        "[]",
        "\"\"",
        "7",
        "[[[[[[[[[[[[]]]]]]]]]]]]",
    };
    for (const char *t : taken)
        EXPECT_TRUE(agrees(t)) << "declined: " << t;

    // Not JSON, or left to the library: the document has the library's answer.
    const std::string declined[] = {
        "",
        "   ",
        "{",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "[1,]",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[1e]",
        "[+1]",
        "[tru]",
        "{\"a\":1} x",
        std::string("{\"a\":1}\0garbage", 15), // the library ends the text at a NUL
        "[\"\x01\"]",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"\\ud800\\u0041\"]",
        "[\"\xc0\x80\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]",
        "\xef\xbb\xbf{}",
        "/* unclosed",
        "/x {}",
        "{} /",
        std::string("[1 /* \0 */]", 11),
        "{\"a\":1}}",
        "[1e400]",
        "[-1e400]",
    };
    for (const std::string &text : declined)
        EXPECT_FALSE(agrees(text)) << "taken: " << text;
    std::string deep(plat::JSON_READ_MAX_DEPTH + 1, '[');
    deep.append(plat::JSON_READ_MAX_DEPTH + 1, ']');
    EXPECT_FALSE(agrees(deep)) << "nesting past the limit is the library's";
    deep = deep.substr(1, deep.size() - 2);
    EXPECT_TRUE(agrees(deep)) << "nesting at the limit is taken";

    // The library words the error of a malformed document.
    try {
        plat::json_read_document("{\"a\":}", true);
        ADD_FAILURE() << "no error";
    } catch (const json::parse_error &e) {
        EXPECT_NE(std::string(e.what()).find("line 1, column 6"), std::string::npos) << e.what();
    }
}

// Random documents of every kind of value, written compact, indented and with comments between
// the tokens, read as the library reads them.
TEST(JsonRead, RandomDocumentsReadAsTheLibraryReadsThem)
{
    std::mt19937_64 rng(20261215);
    auto pick = [&](uint64_t n) { return uint64_t(rng() % n); };
    const char *strings[] = {"",
                             "ifh",
                             "Gi0/0/0/1.100",
                             "a\"b",
                             "tab\there",
                             "\xc3\xa9t\xc3\xa9",
                             "\x01",
                             "line\nnext",
                             "back\\slash",
                             "\xf0\x9f\x98\x80"};
    std::function<json(int)> make = [&](int depth) -> json {
        switch (pick(depth > 4 ? 7 : 9)) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 1;
        case 2:
            return uint64_t(rng() >> pick(64));
        case 3:
            return -int64_t(rng() >> (1 + pick(63)));
        case 4: {
            double d;
            uint64_t bits = rng();
            std::memcpy(&d, &bits, sizeof d);
            return std::isfinite(d) ? json(d) : json(double(pick(1000)) / 8);
        }
        case 5:
        case 6:
            return strings[pick(std::size(strings))];
        case 7: {
            json a = json::array();
            for (uint64_t i = pick(6); i > 0; i--)
                a.push_back(make(depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            for (uint64_t i = pick(6); i > 0; i--)
                o[std::string(strings[pick(std::size(strings))]) + std::to_string(pick(3))] =
                    make(depth + 1);
            return o;
        }
        }
    };
    for (int i = 0; i < 400; i++) {
        json value = make(0);
        std::string text = value.dump(i % 3 == 0 ? -1 : i % 3, ' ', i % 2 == 0);
        if (i % 5 == 0) {
            // Comments between the tokens: after every comma and colon.
            std::string with;
            for (char c : text) {
                with.push_back(c);
                if (c == ',' || c == ':')
                    with.append(i % 10 == 0 ? "/* c */" : "// c\n");
            }
            text = with;
        }
        EXPECT_TRUE(agrees(text)) << "declined: " << text;
    }
}

} // namespace
