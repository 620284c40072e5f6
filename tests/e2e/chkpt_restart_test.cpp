// The restart round trip with real processes: one process saves checkpoint records and is
// killed; a new process registers the same tables, learns that they existed and walks the same
// records in creation order, byte for byte. A process killed in the middle of a save leaves
// every table readable.
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"

namespace
{

// Record lines per table, in the order printed.
using records = std::map<uint32_t, std::vector<std::string>>;

records parse(const std::string &out, int *exists = nullptr)
{
    records r;
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
        if (word == "rec") {
            uint32_t tbl;
            std::string id, hex;
            in >> tbl >> id >> hex;
            r[tbl].push_back(id + " " + hex);
        } else if (word == "exists" && exists) {
            in >> *exists;
        }
    }
    return r;
}

// Waits, bounded, until the probe's output holds `marker`.
bool wait_for(e2e::process &p, const std::string &marker)
{
    for (e2e::pacer pace(10000); pace.more(); pace.pause()) {
        if (p.output().find(marker) != std::string::npos)
            return true;
        if (!p.running())
            return p.output().find(marker) != std::string::npos;
    }
    return false;
}

std::string walk(const e2e::runtime_dir &dir, int *exists)
{
    e2e::process walker(KORV_CHKPT_PROBE_BIN, dir, {{"walk"}, {}});
    EXPECT_EQ(walker.wait_exit(), 0) << walker.output();
    // Every run of the probe appends to one output file: keep this run's part.
    std::string out = walker.output();
    size_t start = out.rfind("exists ");
    out = start == std::string::npos ? std::string() : out.substr(start);
    EXPECT_NE(out.find("walked"), std::string::npos) << out;
    parse(out, exists);
    return out;
}

TEST(ChkptRestart, RecordsComeBackInANewProcessByteForByte)
{
    e2e::runtime_dir dir;
    int exists = -1;
    walk(dir, &exists);
    EXPECT_EQ(exists, 0); // nothing existed before the first start

    e2e::process saver(KORV_CHKPT_PROBE_BIN, dir, {{"save", "40"}, {}});
    ASSERT_TRUE(wait_for(saver, "saved 40")) << saver.output();
    saver.kill(SIGKILL);
    EXPECT_EQ(saver.wait_exit(), 128 + SIGKILL);
    std::string out = saver.output();
    records saved = parse(out.substr(out.rfind("save-start")));
    ASSERT_EQ(saved[7].size(), 40u);
    ASSERT_EQ(saved[8].size(), 80u);
    ASSERT_EQ(saved[14].size(), 40u);

    records walked = parse(walk(dir, &exists));
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(walked, saved);
}

TEST(ChkptRestart, KillInTheMiddleOfASaveLeavesReadableTables)
{
    e2e::runtime_dir dir;
    e2e::process saver(KORV_CHKPT_PROBE_BIN, dir, {{"save", "10", "6"}, {}});
    EXPECT_EQ(saver.wait_exit(), 77) << saver.output(); // died inside its sixth interface save
    std::string out = saver.output();
    records saved = parse(out.substr(out.rfind("save-start")));
    ASSERT_EQ(saved[7].size(), 5u);

    int exists = -1;
    records walked = parse(walk(dir, &exists));
    EXPECT_EQ(exists, 1);
    // The torn creation of the sixth record is gone; every record saved before it is intact.
    EXPECT_EQ(walked[7], saved[7]);
    EXPECT_EQ(walked[8], saved[8]);
    EXPECT_EQ(walked[14], saved[14]);
}

} // namespace
