// The result-code table: every code of common/errors.h is named there under its own name, the
// table can be searched, and a code it lacks still shows its value.
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/result_text.h"

namespace
{

// The constants of common/errors.h of this checkout, read from the file so that a code added
// there later is checked without touching this test.
std::vector<std::pair<std::string, uint32_t>> error_header_codes()
{
    std::string path = std::string(KORV_SOURCE_DIR) + "/common/errors.h";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    std::string src = text.str();
    std::vector<std::pair<std::string, uint32_t>> codes;
    std::regex constant(R"(constexpr\s+qos_rc\s+(\w+)\s*=\s*(0[xX][0-9a-fA-F]+|\d+)\s*;)");
    for (auto it = std::sregex_iterator(src.begin(), src.end(), constant);
         it != std::sregex_iterator(); ++it)
        codes.emplace_back((*it)[1].str(), uint32_t(std::stoul((*it)[2].str(), nullptr, 0)));
    return codes;
}

TEST(ResultText, EveryCodeOfTheErrorsHeaderHasItsNameAndASentence)
{
    auto codes = error_header_codes();
    ASSERT_GE(codes.size(), 15u); // the file was read and its constants found
    for (const auto &[name, rc] : codes) {
        const char *table_name = qos_rc_name(rc);
        ASSERT_NE(table_name, nullptr) << name << " 0x" << std::hex << rc << " has no text";
        EXPECT_EQ(std::string(table_name), name) << "0x" << std::hex << rc;
        EXPECT_NE(std::string(qos_rc_text(rc)).rfind("unknown result code", 0), 0u) << name;
    }
}

TEST(ResultText, TableIsAscendingWithOneNameAndASentencePerCode)
{
    size_t n = 0;
    const qos_rc_entry *t = qos_rc_table(&n);
    ASSERT_GT(n, 200u);
    for (size_t i = 0; i < n; i++) {
        if (i > 0) {
            EXPECT_LT(t[i - 1].rc, t[i].rc) << "entry " << i << " is out of order or repeated";
        }
        ASSERT_TRUE(t[i].name && *t[i].name) << i;
        ASSERT_TRUE(t[i].text && *t[i].text) << t[i].name;
        EXPECT_NE(t[i].text[std::strlen(t[i].text) - 1], '.') << t[i].name;
        // Every entry is found by the lookup the logs and replies use.
        EXPECT_STREQ(qos_rc_name(t[i].rc), t[i].name);
        EXPECT_STREQ(qos_rc_text(t[i].rc), t[i].text);
    }
}

TEST(ResultText, DescriptionsNameTheCodeAndUnknownCodesKeepTheirValue)
{
    EXPECT_EQ(qos_rc_describe(0), "ok");
    EXPECT_EQ(qos_rc_describe(0x4ff00800), "QOS_CLIENT_ERR_NO_POLICY (0x4ff00800): no policy map "
                                           "of that name is configured (policy_map_show lists "
                                           "them)");
    EXPECT_EQ(qos_rc_describe(QOS_RC_NOT_FOUND).rfind("QOS_RC_NOT_FOUND (0x00000002): ", 0), 0u);
    struct {
        uint32_t rc;
        const char *shown;
    } unknown[] = {{0x4fe1ee00, "unknown result code 0x4fe1ee00"},
                   {0xdeadbe00, "unknown result code 0xdeadbe00"},
                   {1, "unknown result code 0x00000001 (as errno: "}};
    for (const auto &u : unknown) {
        EXPECT_EQ(qos_rc_name(u.rc), nullptr);
        EXPECT_EQ(std::string(qos_rc_text(u.rc)).rfind(u.shown, 0), 0u) << qos_rc_text(u.rc);
        EXPECT_EQ(qos_rc_describe(u.rc), qos_rc_text(u.rc));
    }
}

} // namespace
