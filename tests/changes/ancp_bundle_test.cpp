// The ANCP member walk of an interface on a bundle: the members are updated in slot order and the
// walk stops at the first member without a record or whose update fails, leaving the later members
// untouched. The one-record update is replaced here so that the order and the stop show.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "common/errors.h"
#include "common/flat_index.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "tests/core/chkpt_fixture.h"

namespace
{
std::vector<uint32_t> updated; // ul_ifh of each member record updated
uint32_t failing_member = 0;   // the member whose update fails
} // namespace

qos_rc qos_ea_notify_update_ancp(if_qos *rec, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 qos_ea_defer_params)
{
    updated.push_back(rec->ul_ifh);
    return rec->ul_ifh == failing_member ? QOS_EA_ERR_NOMEM : QOS_EA_OK;
}

// The attach paths' form of the update (this unit's place); not reached here.
qos_rc qos_ea_notify_update_ancp_at_attach(if_qos *, uint32_t, uint32_t, qos_ea_defer_params,
                                           const qos_ea_attach_resolution &)
{
    return QOS_EA_ERR_INVALID;
}

namespace
{

constexpr uint32_t BUNDLE_SUB = 0x2010;
constexpr uint32_t EGRESS = 1;
constexpr uint32_t M1 = 0x1000, M2 = 0x1040, M3 = 0x1080;

class AncpBundle : public chkpt_test::ChkptFixture
{
  protected:
    void SetUp() override
    {
        chkpt_test::ChkptFixture::SetUp();
        plat::json ifs = plat::json::array();
        ifs.push_back(
            {{"ifh", BUNDLE_SUB}, {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE_SUB}, {"lag_id", 5}});
        plat::doc_save("card", {{"nps", 1}, {"interfaces", ifs}});
        ASSERT_EQ(qos_util_api_init(), 0u);
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_new(BSDB_KIND_BUNDLE_SUB, BUNDLE_SUB, 0, EGRESS, 0, 0, 0, 5, 0, 0, &db), 0u);
        db->mbr_ifh[0] = M1;
        db->mbr_ifh[1] = M2;
        db->mbr_ifh[2] = M3;
        parent = record(0);
        updated.clear();
        failing_member = 0;
    }
    void TearDown() override
    {
        for (if_qos *r : recs) {
            qos_util_remove_if_qos(r);
            free(r);
        }
        flat_index_reset(uidb_hash);
        free(uidb_hash);
        uidb_hash = nullptr;
        bsdb_tables_destroy();
        chkpt_test::ChkptFixture::TearDown();
    }
    // The record of the interface on member `ul_ifh` (0: the parent record).
    if_qos *record(uint32_t ul_ifh)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = BUNDLE_SUB;
        r->ul_ifh = ul_ifh;
        r->dir = EGRESS;
        r->bndl = 1;
        r->ul_id = ul_ifh ? uint16_t(ul_ifh >> 6 & 0x3f) : QOS_UL_ID_PARENT;
        r->qos_ifh = uint64_t(BUNDLE_SUB) << 8 | (ul_ifh >> 6);
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        recs.push_back(r);
        return r;
    }
    std::vector<if_qos *> recs;
    if_qos *parent = nullptr;
};

TEST_F(AncpBundle, EveryMemberInSlotOrder)
{
    record(M3);
    record(M1);
    record(M2);
    EXPECT_EQ(qos_ea_ancp_update_bundle_members(parent, 300000, bng_params{}), QOS_EA_OK);
    EXPECT_EQ(updated, (std::vector<uint32_t>{M1, M2, M3}));
}

TEST_F(AncpBundle, AMissingMemberRecordStopsTheWalkThere)
{
    record(M1);
    record(M3);
    EXPECT_EQ(qos_ea_ancp_update_bundle_members(parent, 300000, bng_params{}), QOS_EA_ERR_INVALID);
    EXPECT_EQ(updated, (std::vector<uint32_t>{M1}));
}

TEST_F(AncpBundle, AFailedMemberUpdateStopsTheWalkWithItsCode)
{
    record(M1);
    record(M2);
    record(M3);
    failing_member = M2;
    EXPECT_EQ(qos_ea_ancp_update_bundle_members(parent, 300000, bng_params{}), QOS_EA_ERR_NOMEM);
    EXPECT_EQ(updated, (std::vector<uint32_t>{M1, M2}));
}

} // namespace
