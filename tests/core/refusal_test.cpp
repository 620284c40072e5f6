// The last refusal of each interface and direction, as the shows read it: given back as it was
// set, and bounded on a card where many interfaces are refused and never attached or removed.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_refusal.h"

namespace
{

constexpr uint32_t OUT = 1;

// Clears what a test set, so that the next starts from none.
struct LastRefusal : ::testing::Test {
    void TearDown() override
    {
        for (uint32_t ifh = 1; ifh <= QOS_EA_LAST_REFUSALS_MAX + 10; ifh++)
            qos_ea_last_refusal_clear(ifh, OUT);
    }
};

TEST_F(LastRefusal, ATextComesBackAsItWasSet)
{
    const char *texts[] = {
        "Policy: child on HundredGigE0/0/0/0.10 output: class c1: bandwidth 250 percent above "
        "the parent's rate: the policy asks for more than its parent holds",
        "An attachment on HundredGigE0/0/0/1 input: refused with QOS_CLIENT_ERR_NO_POLICY "
        "(0x4ff00800): no policy map of that name is configured",
        "Policy: p on Bundle-Ether1 output",
        "no interface named in the words: the code's sentence",
        "",
    };
    uint32_t ifh = 1;
    for (const char *text : texts) {
        qos_ea_last_refusal_set(ifh, OUT, text, 0x4ff00800);
        const qos_ea_refusal *r = qos_ea_last_refusal(ifh, OUT);
        ASSERT_NE(r, nullptr) << text;
        EXPECT_EQ(r->what, text);
        EXPECT_EQ(r->rc, 0x4ff00800u);
        EXPECT_EQ(qos_ea_last_refusal(ifh, 0), nullptr) << "the other direction has none";
        ifh++;
    }
    qos_ea_last_refusal_set(1, OUT, texts[1], 7);
    EXPECT_EQ(qos_ea_last_refusal(1, OUT)->what, texts[1]) << "a later refusal replaces it";
    qos_ea_last_refusal_clear(1, OUT);
    EXPECT_EQ(qos_ea_last_refusal(1, OUT), nullptr);
}

// Interfaces refused and then deleted are never attached or removed: past the bound the oldest
// refusal is forgotten, not kept for the life of the program.
TEST_F(LastRefusal, MoreRefusedInterfacesThanTheBoundForgetTheOldest)
{
    const std::string reason = ": class c1: bandwidth 250 percent above the parent's rate";
    auto text = [&](uint32_t ifh) {
        return "Policy: child on sub" + std::to_string(ifh) + " output" + reason;
    };
    constexpr uint32_t MAX = QOS_EA_LAST_REFUSALS_MAX, past = 3;
    for (uint32_t ifh = 1; ifh <= MAX + past; ifh++)
        qos_ea_last_refusal_set(ifh, OUT, text(ifh), 1);
    for (uint32_t ifh = 1; ifh <= past; ifh++)
        EXPECT_EQ(qos_ea_last_refusal(ifh, OUT), nullptr) << ifh;
    for (uint32_t ifh : {past + 1, MAX / 2, MAX + past}) {
        const qos_ea_refusal *r = qos_ea_last_refusal(ifh, OUT);
        ASSERT_NE(r, nullptr) << ifh;
        EXPECT_EQ(r->what, text(ifh));
    }
    // Set again, a refusal is the newest: the next one over the bound forgets another.
    qos_ea_last_refusal_set(past + 1, OUT, text(past + 1), 1);
    qos_ea_last_refusal_set(MAX + past + 1, OUT, text(MAX + past + 1), 1);
    EXPECT_NE(qos_ea_last_refusal(past + 1, OUT), nullptr);
    EXPECT_EQ(qos_ea_last_refusal(past + 2, OUT), nullptr);
}

} // namespace
