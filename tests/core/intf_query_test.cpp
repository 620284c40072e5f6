#include "agent/core/intf_query.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace
{

class CardTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        plat::fault_clear_all();
        set_card_type(0x100);
    }
    static void set_card_type(uint32_t card_type)
    {
        plat::json card = plat::doc("card");
        card["node"]["card_type"] = card_type;
        card["interfaces"] = plat::json::array({
            {{"ifh", "0x100"}, {"pm_type", 4}},
            {{"ifh", "0x200"}, {"pm_type", 5}},
            {{"ifh", "0x300"}, {"pm_type", 8}, {"virtual", true}},
            {{"ifh", "0x400"}, {"pm_type", 7}, {"virtual", false}},
            {{"ifh", "0x500"}, {"pm_type", 8}},
            {{"ifh", "0x600"}, {"pm_type", 7}, {"virtual", true}},
        });
        plat::doc_save("card", card);
    }
};

std::unique_ptr<if_qos, decltype(&free)> new_if_qos()
{
    return {static_cast<if_qos *>(calloc(1, sizeof(if_qos))), &free};
}

bool bit(uint64_t v, int n)
{
    return (v >> n) & 1;
}

TEST_F(CardTest, QosIfhForms)
{
    auto r = new_if_qos();
    r->uidb_index = 0x1234;
    r->ul_id = QOS_UL_ID_PARENT;
    r->base_ul_id = QOS_BASE_UL_ID_NONE;
    r->dir = 1;
    r->chip = 3;
    r->port = 0x000200; // sub-instance 2

    // Default form: card type outside the chip-id range gives chip id 1 at bit 51.
    uint64_t q = qos_ea_compose_qos_ifh(r.get());
    EXPECT_EQ(q & 0xffff, 0x1234u);
    EXPECT_TRUE(bit(q, 23));
    EXPECT_TRUE(bit(q, 29));
    EXPECT_TRUE(bit(q, 39));
    EXPECT_EQ((q >> 40) & 0xf, 3u);
    EXPECT_TRUE(bit(q, 44));
    EXPECT_EQ(q >> 51, 1u);

    // Parent of members: no chip-id bits above bit 50.
    r->bndl = 1;
    q = qos_ea_compose_qos_ifh(r.get());
    EXPECT_EQ(q >> 51, 0u);
    EXPECT_TRUE(bit(q, 44));

    // The sequence id counts only for policy type 1.
    r->bndl = 0;
    r->seq_id = 2;
    r->policy_type = 2;
    EXPECT_EQ((qos_ea_compose_qos_ifh(r.get()) >> 32) & 0xf, 0u);
    r->policy_type = 1;
    EXPECT_EQ((qos_ea_compose_qos_ifh(r.get()) >> 32) & 0xf, 2u);

    // Per-NP: bits 43, 45 and 46, bit 44 clear, no chip id.
    r->is_all_np_virtual_interface = 1;
    q = qos_ea_compose_qos_ifh(r.get());
    EXPECT_TRUE(bit(q, 43) && bit(q, 45) && bit(q, 46));
    EXPECT_FALSE(bit(q, 44));
    EXPECT_EQ(q >> 47, 0u);

    // PWHE member: bit 37, bit 36 only for an aggregate-shaper member.
    r->is_all_np_virtual_interface = 0;
    r->pwhe_flags = IF_QOS_PWHE_MEMBER;
    r->pwhe_uidb_index = 0x77;
    q = qos_ea_compose_qos_ifh(r.get());
    EXPECT_EQ(q & 0xffffffff, 0x12340077u);
    EXPECT_TRUE(bit(q, 37));
    EXPECT_FALSE(bit(q, 36));
    r->pwhe_flags |= IF_QOS_PWHE_AGG_SHAPER_MBR;
    EXPECT_TRUE(bit(qos_ea_compose_qos_ifh(r.get()), 36));

    // Shared instance: instance id, bits 38 and 44; it wins over every other form.
    r->instance_type = IF_QOS_INSTANCE_RECORD;
    r->instance_id = 0xabcd;
    q = qos_ea_compose_qos_ifh(r.get());
    EXPECT_EQ(q & 0xffff, 0xabcdu);
    EXPECT_TRUE(bit(q, 38) && bit(q, 44));
    EXPECT_FALSE(bit(q, 37));
}

TEST_F(CardTest, ChipIdFollowsTheCardType)
{
    EXPECT_EQ(qos_ea_get_ifh_chip_id(0x010600), 1); // other card
    set_card_type(QOS_CHIP_ID_CARD_TYPE_FIRST + 256);
    EXPECT_EQ(qos_ea_get_ifh_chip_id(0x010600), 2); // low two bits of sub-instance 6
    set_card_type(QOS_CHIP_ID_CARD_TYPE_FIRST + 257);
    EXPECT_EQ(qos_ea_get_ifh_chip_id(0x010600), 1);
}

TEST_F(CardTest, RecordsThatDifferOnlyInChipShareTheHashKey)
{
    auto a = new_if_qos();
    auto b = new_if_qos();
    a->uidb_index = b->uidb_index = 9;
    a->chip = 1;
    b->chip = 2;
    EXPECT_EQ(qos_ea_compose_qos_ifh(a.get()) & QOS_IFH_HASH_MASK,
              qos_ea_compose_qos_ifh(b.get()) & QOS_IFH_HASH_MASK);
    EXPECT_NE(qos_ea_compose_qos_ifh(a.get()), qos_ea_compose_qos_ifh(b.get()));
}

TEST_F(CardTest, MappedInterfaceKinds)
{
    struct {
        uint32_t ifh;
        uint16_t parent, type;
        bool sat, base, all_np;
        uint32_t base_ifh;
        uint32_t want;
    } cases[] = {
        {0, 0, 89, true, true, false, 0, 9},
        {0, 0, 90, true, false, false, 0, 10},
        {0, 0, 89, false, false, false, 0, 0},
        {0, 82, 25, true, false, false, 0, 12}, // satellite wins over a PWHE parent
        {0, 0, 25, true, true, false, 0x50, 5},
        {0, 0, 25, true, true, false, 0, 11},
        {0, 0, 30, false, false, false, 0, 3},
        {0, 0, 73, false, false, false, 0, 3},
        {0, 0, 26, false, false, false, 0, 1},
        {0, 82, 25, false, false, false, 0, 15},
        {0x200, 0, 25, false, false, false, 0, 5},
        {0x100, 0, 25, false, false, false, 0, 4},
        {0, 0, 74, false, false, false, 0, 6},
        {0x300, 0, 65, false, false, true, 0, 16},
        {0x300, 0, 66, false, false, false, 0, 8},
        {0x400, 0, 65, false, false, true, 0, 7},
        {0x999, 0, 65, false, false, true, 0, 7}, // unknown handle: the query fails
        // A line on a bundle the platform does not mark virtual: the kind its caps add took.
        {0x500, 0, 66, false, false, false, 0, 8},
        // A VLAN line the platform marks virtual: its caps add took the VLAN road.
        {0x600, 0, 65, false, false, false, 0, 7},
        {0, 0, 85, false, false, false, 0, 2},
        {0, 0, 78, false, false, false, 0, 13},
        {0, 0, 84, false, false, false, 0, 14},
        {0, 0, 1, false, false, false, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(qos_ea_get_mapped_intf_type(c.ifh, c.parent, c.type, c.sat, c.base, c.all_np,
                                              c.base_ifh),
                  c.want)
            << "type " << c.type << " ifh " << c.ifh;
    }
    // A failed virtual query: the platform's kind of the line still decides.
    plat::fault_set("imc_ifhandle_is_virtual", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_get_mapped_intf_type(0x400, 0, 65, false, false, true, 0), 7u);
    plat::fault_set("imc_ifhandle_is_virtual", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_get_mapped_intf_type(0x300, 0, 65, false, false, false, 0), 8u);
}

} // namespace
