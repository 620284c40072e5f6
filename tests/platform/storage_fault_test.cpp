// The storage-fault plan (platform/runtime/file_io.h) and what each kind of file does when the
// disk refuses it: a document, a model's record log, a checkpoint table and a log file each fail
// with the system's error, name the file, and leave what was stored as it was.
#include "platform/runtime/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/chkpt/chkpt.h"
#include "platform/log/capture.h"
#include "platform/runtime/record_log.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

using plat::json;

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of the files in the runtime directory (temporary copies left behind included).
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

class StorageFault : public e2e::RuntimeDirTest
{
  protected:
    void TearDown() override
    {
        plat::fault_clear_all();
        plat::chkpt_forget_all();
        RuntimeDirTest::TearDown();
    }
};

// Each road by which a document's save can fail (its copy cannot be made, written or renamed
// over it; on a full disk, a read-only one or a failing one): the save answers the system's error
// naming the file, and neither the file nor the cached document changes, nor is a copy left
// behind. Once the fault is gone the same save goes through.
TEST_F(StorageFault, ADocumentTheDiskRefusesKeepsTheOldOneAndSaysWhy)
{
    struct row {
        const char *fault;
        int err;
    };
    const json before = {{"policy_maps", {{"p", {{"rate", 1}}}}}};
    const json after = {{"policy_maps", {{"p", {{"rate", 2}}}}}};
    for (const row &r : {row{"file_write:doc", ENOSPC}, row{"file_open:doc", EROFS},
                         row{"file_rename:doc", EIO}, row{"file_write:all", ENOSPC}}) {
        SCOPED_TRACE(r.fault);
        plat::fault_clear_all();
        ASSERT_TRUE(plat::doc_rewrite_checked("config", before, nullptr));
        const std::string path = plat::runtime_path("config.json");
        const std::string on_disk = file_text(path);
        const std::vector<std::string> files = files_in(plat::runtime_dir());
        plat::fault_set(r.fault, plat::fault_mode::always, 1, uint32_t(r.err));
        for (bool rewrite : {false, true}) {
            std::string error;
            EXPECT_FALSE(rewrite ? plat::doc_rewrite_checked("config", after, &error)
                                 : plat::doc_save_checked("config", after, &error));
            EXPECT_EQ(error, path + ": " + std::strerror(r.err));
            EXPECT_EQ(plat::doc("config"), before);
            EXPECT_EQ(file_text(path), on_disk);
            EXPECT_EQ(files_in(plat::runtime_dir()), files);
        }
        plat::fault_set(r.fault, plat::fault_mode::off);
        EXPECT_TRUE(plat::doc_rewrite_checked("config", after, nullptr));
        plat::doc_reload("config");
        EXPECT_EQ(plat::doc("config"), after);
    }
}

// "once" fails one call, "always" every call until set off, and the nth form lets nth - 1 calls
// through first; the fault's code is the errno, ENOSPC when it has none; a fault of one kind
// leaves the other kinds alone.
TEST_F(StorageFault, ThePlanCountsCallsOfItsKindAndAnswersItsErrno)
{
    using plat::file_kind;
    using plat::file_op;
    plat::fault_set("file_sync:model", plat::fault_mode::once, 3);
    std::vector<int> seen;
    for (int i = 0; i < 4; i++)
        seen.push_back(plat::file_fault(file_kind::model, file_op::sync));
    EXPECT_EQ(seen, (std::vector<int>{0, 0, ENOSPC, 0}));
    EXPECT_EQ(plat::file_fault(file_kind::chkpt, file_op::sync), 0);

    plat::fault_set("file_write:all", plat::fault_mode::always, 1, EIO);
    for (file_kind k : {file_kind::chkpt, file_kind::model, file_kind::doc, file_kind::log})
        EXPECT_EQ(plat::file_fault(k, file_op::write), EIO);
    EXPECT_EQ(plat::file_fault(file_kind::doc, file_op::rename), 0);
    plat::fault_set("file_write:all", plat::fault_mode::off);
    EXPECT_EQ(plat::file_fault(file_kind::doc, file_op::write), 0);
    EXPECT_TRUE(plat::fault_known("file_rename:log"));
}

// A model's record log on a full disk: the change is refused and nothing of it is kept, in
// memory or in the file; the next change after the space came back is kept as usual.
TEST_F(StorageFault, AModelChangeTheDiskRefusesIsNotKept)
{
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    ASSERT_TRUE(log.put("a", "1"));
    plat::fault_set("file_write:model", plat::fault_mode::always, 1, ENOSPC);
    EXPECT_FALSE(log.put("a", "2"));
    EXPECT_FALSE(log.put("b", "3"));
    plat::record_batch batch;
    batch.put("c", "4");
    EXPECT_FALSE(log.apply(batch));
    EXPECT_EQ(*log.get("a"), "1");
    EXPECT_EQ(log.get("b"), nullptr);
    plat::fault_clear_all();
    ASSERT_TRUE(log.put("b", "5"));
    log.close();
    ASSERT_TRUE(log.open("model", &error)) << error;
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(*log.get("a"), "1");
    EXPECT_EQ(*log.get("b"), "5");
}

// A checkpoint table on a full disk: the save answers CHKPT_ERR_IO and the system log says which
// table file and the system's error; the record keeps what it held, also after a restart.
TEST_F(StorageFault, ACheckpointWriteTheDiskRefusesNamesTheFileAndTheError)
{
    chkpt_appdesc_t app;
    chkpt_appdesc_init(&app);
    app.comp_id = 0x0c43;
    ASSERT_EQ(chkpt_init(nullptr, &app), QOS_EA_OK);
    chkpt_tbldesc_t desc;
    ASSERT_EQ(chkpt_tbldesc_init(&desc, 7, 8, 10, nullptr, 0), QOS_EA_OK);
    uint32_t exists = 0;
    uint64_t tbl = 0;
    ASSERT_EQ(chkpt_register(&desc, 10, &exists, &tbl), QOS_EA_OK);
    uint64_t id = 0;
    ASSERT_EQ(chkpt_create(tbl, 0, &id), QOS_EA_OK);
    const char first[8] = "first";
    ASSERT_EQ(chkpt_save(tbl, id, first, sizeof first), QOS_EA_OK);

    plat::log_clear();
    plat::fault_set("file_write:chkpt", plat::fault_mode::always, 1, ENOSPC);
    const char second[8] = "second";
    EXPECT_EQ(chkpt_save(tbl, id, second, sizeof second), CHKPT_ERR_IO);
    const std::string table = plat::runtime_path("chkpt/0c43/tbl-7.log");
    EXPECT_EQ(plat::log_lines("syslog"),
              std::vector<std::string>{"storage: checkpoint " + table +
                                       ": cannot write: No space left on device"});

    plat::fault_clear_all();
    plat::chkpt_forget_all();
    ASSERT_EQ(chkpt_init(nullptr, &app), QOS_EA_OK);
    ASSERT_EQ(chkpt_register(&desc, 10, &exists, &tbl), QOS_EA_OK);
    char back[8] = {};
    uint32_t len = sizeof back;
    ASSERT_EQ(chkpt_get(tbl, id, 0, back, &len), QOS_EA_OK);
    EXPECT_STREQ(back, "first");
}

// The system log cannot be written: stderr says so once, naming the file and the error, and
// carries the system log's lines until the file takes them again (then says that too). Other
// channels are told once and kept in memory.
TEST_F(StorageFault, ASystemLogThatCannotBeWrittenGoesToStderr)
{
    const std::string base = plat::runtime_dir();
    for (const char *fault : {"file_write:log", "file_open:log"}) {
        SCOPED_TRACE(fault);
        // A directory of its own: the first line opens the files anew.
        plat::set_runtime_dir(base + "/" + fault);
        plat::log_clear();
        const std::string file = plat::log_file("syslog");
        plat::fault_set(fault, plat::fault_mode::always, 1, EROFS);
        testing::internal::CaptureStderr();
        plat::log_append("syslog", "lost 1");
        plat::log_append("syslog", "lost 2");
        plat::log_append("debug", "a debug line");
        plat::fault_clear_all();
        plat::log_append("syslog", "after");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("log: cannot write " + file +
                           ": Read-only file system; its lines go to stderr until it can be "
                           "written\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("lost 1\n"), std::string::npos) << err;
        EXPECT_NE(err.find("lost 2\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("cannot write " + file, err.find("lost 1")), std::string::npos)
            << "told once: " << err;
        EXPECT_NE(err.find(plat::log_file("debug") +
                           ": Read-only file system; its lines are kept in memory only"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("a debug line"), std::string::npos) << err;
        EXPECT_NE(err.find("log: " + file + " is written again"), std::string::npos) << err;
        EXPECT_EQ(err.find("after"), std::string::npos) << err;
        std::string text = file_text(file);
        EXPECT_NE(text.find("after"), std::string::npos) << text;
        EXPECT_EQ(text.find("lost"), std::string::npos) << text;
    }
}

} // namespace
