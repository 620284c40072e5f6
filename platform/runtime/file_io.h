// The one road by which the platform's files in the runtime directory are opened for writing,
// written, synced and renamed: checkpoint tables, the hardware models' record logs, the JSON
// documents (config.json, im_attr.json, ...) and the captured logs. Each call first asks the
// storage-fault plan, so that a test can make the disk fail under a running program exactly as
// a full or read-only file system does: the call fails with the chosen errno and touches nothing.
//
// The plan is the platform's fault injection (runtime.h): the fault named
// "file_<op>:<kind>" (op: open, write, sync, rename; kind: chkpt, model, doc, log, or all for
// every kind) fails that operation on a file of that kind, once or always until set off or
// cleared, from its nth call on; the fault's code is the errno (default ENOSPC). Set in process
// by fault_set(), from outside by the control command "fault", at start-up by KORV_FAULTS.
//
// Every function answers as the system call it wraps: false / -1 with errno set on failure.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/runtime/runtime.h"

namespace plat
{

enum class file_kind { chkpt, model, doc, log };
enum class file_op { open, write, sync, rename };

// The errno the plan makes this operation fail with now (the plan's count moves), or 0.
int file_fault(file_kind kind, file_op op);
// open(2) of `path`; asks the plan for an open of `kind` only when `flags` write.
int file_open(file_kind kind, const char *path, int flags, mode_t mode = 0600);
// Writes all `len` bytes, retrying interruptions and short writes. A fault fails it before
// anything is written.
bool file_write_all(file_kind kind, int fd, const void *data, size_t len);
// fsync(2).
bool file_sync(file_kind kind, int fd);
// rename(2).
bool file_rename(file_kind kind, const char *from, const char *to);
// Writes `bytes` to `path` atomically: a copy beside it (`tmp`), synced when `sync`, renamed
// over it, with permission bits `mode` whatever the umask. On failure the old file is left whole
// and the copy removed; false with errno set.
bool file_replace(file_kind kind, const std::string &path, const std::string &tmp,
                  const void *bytes, size_t len, mode_t mode, bool sync);
// As doc_save() and doc_rewrite() (runtime.h), answering whether the disk took the document: false
// with *error ("<file>: <the system's error>") when it did not, and then neither the file nor the
// cached document changes. doc_save() and doc_rewrite() themselves tell such a failure on stderr
// only: a service whose change must not be taken unless it was saved calls these.
bool doc_save_checked(std::string_view name, const json &value, std::string *error);
bool doc_rewrite_checked(std::string_view name, const json &value, std::string *error);
// Tells that a file could not be written ("<file>: cannot <what>: <errno text>"): on stderr,
// unless it is the text told last (a disk full until told otherwise fails every write alike), and
// to the reporter the log service installs (the system log).
void file_report(const std::string &text);
void file_set_reporter(void (*fn)(const std::string &text));
// "<path>: <errno text>", the form every storage error is told in.
std::string file_error_text(const std::string &path, int err);

} // namespace plat
