// The result-code table: every code of common/errors.h is named there under its own name, the
// table can be searched, and a code it lacks still shows its value.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/result_text.h"

namespace
{

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A code the programs use, where the sources define it.
struct used_code {
    std::string where, name;
    uint32_t rc;
    bool message; // a system-log message's code: the table names it as the message is named
};

// The codes the programs' sources define: every `qos_rc` constant, every constant named as an
// error code (NAME_ERR_...) in the platform's code form, and the code of every system-log message
// record. The inconsistency bits (SHOW_ERR_...) are flags of a record, not codes.
std::vector<used_code> source_codes()
{
    const std::regex typed(R"(constexpr\s+qos_rc\s+(\w+)\s*=\s*(0[xX][0-9a-fA-F]+|\d+)\s*;)");
    const std::regex named(R"(\b(\w+_ERR_\w+)\s*=\s*(0[xX][0-9a-fA-F]{6,8})\b)");
    const std::regex message(
        R"re(tarn_msg_rec\s+\w+\s*=\s*\{\s*"\w*"\s*,\s*"(\w+)"\s*,\s*"\w*"\s*,\s*(0[xX][0-9a-fA-F]+))re");
    std::vector<used_code> out;
    auto add = [&](const std::string &where, const std::string &src, const std::regex &re,
                   bool is_message) {
        for (auto it = std::sregex_iterator(src.begin(), src.end(), re);
             it != std::sregex_iterator(); ++it) {
            std::string name = (*it)[1].str();
            if (name.find("SHOW_ERR") != std::string::npos)
                continue;
            out.push_back(
                {where, name, uint32_t(std::stoul((*it)[2].str(), nullptr, 0)), is_message});
        }
    };
    for (const char *dir : {"agent", "platform", "statistics", "placeholder", "common"}) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(
                 std::filesystem::path(KORV_SOURCE_DIR) / dir)) {
            std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp"))
                continue;
            std::string src = file_text(e.path().string());
            std::string where = e.path().lexically_relative(KORV_SOURCE_DIR).string();
            add(where, src, typed, false);
            add(where, src, named, false);
            add(where, src, message, true);
        }
    }
    return out;
}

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

// What `korvctl -e` is asked about comes from a log line or a reply: a code defined anywhere in
// the programs, or a system-log message's code, has its entry.
TEST(ResultText, EveryCodeTheProgramsDefineOrLogHasAnEntry)
{
    std::vector<used_code> codes = source_codes();
    size_t messages = 0;
    for (const used_code &c : codes)
        messages += c.message;
    ASSERT_GE(messages, 7u); // the sources were read and their message records found
    for (const used_code &c : codes) {
        const char *name = qos_rc_name(c.rc);
        EXPECT_NE(name, nullptr) << c.where << ": " << c.name << " 0x" << std::hex << c.rc
                                 << " has no entry";
        if (name && c.message) {
            EXPECT_EQ(std::string(name), c.name) << c.where;
        }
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
