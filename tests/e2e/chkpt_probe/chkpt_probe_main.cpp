// Checkpoint probe: "save N [DIE_AT]" registers the agent's tables and saves N interface
// records with two classes each, one bundle aggregate policer per record and both modes,
// printing every saved record; with DIE_AT it dies half-way through the DIE_AT-th interface
// save. It then waits to be killed. "walk" registers the tables as a restarted agent does and
// prints whether they existed and every record of tables 4, 7, 8, 13 and 14 in walk order.
// Each record line is "rec <table> <record id> <hex bytes>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "platform/runtime/runtime.h"

namespace
{

void print_rec(uint32_t tbl, uint64_t recid)
{
    uint8_t buf[QOS_EA_CHKPT_WALK_BUF_BYTES];
    uint32_t len = sizeof(buf);
    if (chkpt_get(qos_ea_chkpt_tbl[tbl].tblid, recid, 0, buf, &len) != QOS_EA_OK)
        return;
    printf("rec %u %llu ", tbl, static_cast<unsigned long long>(recid));
    for (uint32_t i = 0; i < len && i < sizeof(buf); i++)
        printf("%02x", buf[i]);
    printf("\n");
}

qos_rc print_cb(void *rec, uint64_t recid, void *user)
{
    uint32_t tbl = *static_cast<uint32_t *>(user);
    uint32_t len = qos_ea_chkpt_tbl[tbl].local_sz;
    printf("rec %u %llu ", tbl, static_cast<unsigned long long>(recid));
    for (uint32_t i = 0; i < len; i++)
        printf("%02x", static_cast<uint8_t *>(rec)[i]);
    printf("\n");
    return QOS_EA_OK;
}

int save(int n, int die_at)
{
    printf("save-start\n");
    agg_bundle_mode = 1;
    bundle_agg_policer_cfg = 1;
    if (qos_ea_chkpt_save_agg_bundle_mode() || qos_ea_chkpt_save_bundle_agg_policer_mode())
        return 2;
    print_rec(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, agg_bundle_mode_chkpt_recid);
    print_rec(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE, bundle_agg_policer_mode_chkpt_recid);
    for (int i = 1; i <= n; i++) {
        auto *q = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        q->ifh = 0x1000 + i;
        q->qos_ifh = 0xabc00000000ull + i;
        q->num_classes = 2;
        snprintf(q->policy_name, sizeof(q->policy_name), "policy-%d", i);
        if (i == die_at) {
            fflush(stdout);
            plat::fault_set("chkpt_kill_mid_write", plat::fault_mode::once);
        }
        if (qos_ea_chkpt_save_if_qos(q))
            return 3;
        print_rec(QOS_EA_CHKPT_TBL_IF_QOS, q->recid);
        class_info *classes[2];
        for (uint16_t c = 0; c < 2; c++) {
            classes[c] = static_cast<class_info *>(calloc(1, sizeof(class_info)));
            classes[c]->walk_idx = c;
            classes[c]->class_id = static_cast<uint32_t>(i * 10 + c);
        }
        if (qos_ea_chkpt_save_all_classes(q, classes))
            return 4;
        for (class_info *c : classes)
            print_rec(QOS_EA_CHKPT_TBL_CLASS, c->recid);
        bundle_agg_pol *e = nullptr;
        if (qos_util_insert_bundle_agg_pol_hash_tbl(0x7000, 0x8000 + i, 0, 0, 0,
                                                    static_cast<uint32_t>(i), 5, 0, &e))
            return 5;
        print_rec(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER, e->chkpt_recid);
        // The objects stay alive as they would in the agent; the process is killed anyway.
    }
    printf("saved %d\n", n);
    fflush(stdout);
    for (;;)
        pause();
}

int walk(int exists)
{
    printf("exists %d\n", exists);
    for (uint32_t tbl :
         {QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE,
          QOS_EA_CHKPT_TBL_IF_QOS, QOS_EA_CHKPT_TBL_CLASS, QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER})
        if (qos_ea_chkpt_walk_tbl(tbl, print_cb, &tbl, 0) != QOS_EA_OK)
            return 6;
    printf("walked\n");
    return 0;
}

// The probe checks the checkpoint service, not the agent's restore of what the records describe
// (the agent's end-to-end restart tests do): its replay takes every interface and class record as
// it is, so that the walk shows them unchanged; the stores' own records are replayed as the agent
// does.
void install_replay()
{
    qos_ea_chkpt_replay_ops ops = {};
    ops.spi = instance_manager_replay_spi;
    ops.pwhe_cfg = qos_ea_replay_pwhe_cfg;
    ops.agg_bundle_mode = qos_ea_replay_agg_bundle_mode;
    ops.bundle_agg_policer_mode = qos_ea_replay_bundle_agg_policer_mode;
    ops.if_qos = [](const qos_ea_chkpt_if_qos_rec *, uint64_t) { return QOS_EA_OK; };
    ops.if_class = [](const qos_ea_chkpt_class_rec *, uint64_t) { return QOS_EA_OK; };
    ops.if_class_bkup = [](const qos_ea_chkpt_class_bkup_rec *, uint64_t) { return QOS_EA_OK; };
    ops.port_bsdb_sfrag_rh = [](const qos_ea_chkpt_sfrag_rh_rec *, uint64_t) { return QOS_EA_OK; };
    ops.pwhe_agg_shaper = qos_ea_replay_pwhe_agg_shaper;
    ops.bundle_agg_policer = qos_ea_replay_bundle_agg_policer;
    ops.attach_spi_if_qos = [] { return QOS_EA_OK; };
    qos_ea_chkpt_set_replay_ops(&ops);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 64;
    int exists = 0;
    install_replay();
    if (qos_util_bundle_agg_pol_tables_init() != QOS_EA_OK ||
        qos_ea_chkpt_init(nullptr, &exists) != QOS_EA_OK)
        return 1;
    std::string mode = argv[1];
    if (mode == "save" && argc >= 3)
        return save(atoi(argv[2]), argc >= 4 ? atoi(argv[3]) : 0);
    if (mode == "walk")
        return walk(exists);
    return 64;
}
