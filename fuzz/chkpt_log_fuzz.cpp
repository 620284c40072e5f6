// Checkpoint table logs read at registration: any bytes after a valid file header must load
// without reading out of bounds, and every record must then be walkable. The seeds in
// fuzz/corpus/chkpt_log (made by make_chkpt_log_seeds.py) carry valid checksums.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/chkpt/chkpt.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t COMP = 0x0c43, TBL = 14, REC_BYTES = 1568;

// The runtime directory of the run, under $TMPDIR; removed when the fuzzer exits.
e2e::temp_dir run_dir("fuzz-chkpt");

const std::string &log_path()
{
    static std::string path = [] {
        const std::string &dir = run_dir.path();
        if (dir.empty())
            abort();
        plat::set_runtime_dir(dir);
        mkdir((dir + "/chkpt").c_str(), 0755);
        mkdir((dir + "/chkpt/0c43").c_str(), 0755);
        return dir + "/chkpt/0c43/tbl-14.log";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = log_path();
    plat::chkpt_forget_all();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    // Version 2: the entries may hold patches.
    const uint32_t header[6] = {0x4b43484bu, 2, COMP, TBL, REC_BYTES, 0};
    const uint64_t hwm = 0;
    fwrite(header, sizeof(header), 1, f);
    fwrite(&hwm, sizeof(hwm), 1, f);
    fwrite(data, 1, size, f);
    fclose(f);

    chkpt_appdesc_t app;
    chkpt_appdesc_init(&app);
    app.comp_id = COMP;
    chkpt_init(nullptr, &app);
    chkpt_tbldesc_t desc;
    chkpt_tbldesc_init(&desc, TBL, REC_BYTES, 512, nullptr, 0);
    uint32_t exists = 0;
    uint64_t tblid = 0;
    if (chkpt_register(&desc, 512, &exists, &tblid) != QOS_EA_OK)
        return 0;
    chkpt_iter_t *it = nullptr;
    if (chkpt_iterate_start(tblid, &it) != QOS_EA_OK)
        return 0;
    static uint8_t buf[REC_BYTES];
    for (;;) {
        uint32_t len = sizeof(buf);
        uint64_t recid = 0;
        if (chkpt_iterate_next(it, 0, &recid, buf, &len) != QOS_EA_OK || recid == 0)
            break;
    }
    chkpt_iterate_end(it);
    // The table must take new records after whatever it loaded.
    uint64_t id = 0;
    if (chkpt_create(tblid, 0, &id) == QOS_EA_OK)
        chkpt_save(tblid, id, buf, sizeof(buf));
    return 0;
}
