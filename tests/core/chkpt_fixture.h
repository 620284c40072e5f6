// A fixture for tests of the agent's checkpoint tables: a fresh runtime directory, the bundle
// aggregate policer tables, and all fourteen tables registered as a starting agent does.
// restart() forgets everything in memory, as a killed process would, and starts again.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_tables.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "platform/chkpt/chkpt.h"
#include "tests/support/runtime_fixture.h"

namespace chkpt_test
{

class ChkptFixture : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        // The restore callbacks hand records to the stores' and the agent's replay.
        qos_ea_process_install_ops();
        forget();
        start();
    }
    void TearDown() override
    {
        forget();
        e2e::RuntimeDirTest::TearDown();
    }

    // What a killed process loses: every in-memory table, handle and configuration value.
    static void forget()
    {
        plat::chkpt_forget_all();
        qos_util_bundle_agg_pol_tables_free();
        qos_mode_cfg_reset();
        pwhe_coexist_cfg[0] = pwhe_coexist_cfg[1] = 0;
        pwhe_coexist_cfg_chkpt_recid = 0;
        memset(qos_ea_chkpt_tbl, 0, sizeof(qos_ea_chkpt_tbl));
    }
    void start()
    {
        ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), QOS_EA_OK);
        ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists_), QOS_EA_OK);
    }
    void restart()
    {
        forget();
        start();
    }

    // Reads record `recid` of table `tbl` as stored.
    static std::vector<uint8_t> stored(uint32_t tbl, uint64_t recid)
    {
        std::vector<uint8_t> buf(QOS_EA_CHKPT_HASH_REC_BYTES);
        uint32_t len = static_cast<uint32_t>(buf.size());
        EXPECT_EQ(chkpt_get(qos_ea_chkpt_tbl[tbl].tblid, recid, 0, buf.data(), &len), QOS_EA_OK);
        buf.resize(len);
        return buf;
    }
    static uint32_t num_recs(uint32_t tbl)
    {
        chkpt_tbl_stat_t st{};
        EXPECT_EQ(chkpt_tbl_stat(qos_ea_chkpt_tbl[tbl].tblid, &st), QOS_EA_OK);
        return st.num_recs;
    }
    template <typename T> static T at(const std::vector<uint8_t> &rec, size_t off)
    {
        T v{};
        EXPECT_LE(off + sizeof(T), rec.size());
        if (off + sizeof(T) <= rec.size())
            memcpy(&v, rec.data() + off, sizeof(T));
        return v;
    }

    int exists_ = 0;
};

} // namespace chkpt_test
