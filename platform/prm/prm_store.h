// The record log of one resource-manager table, opened on first use and again whenever the
// process's runtime directory changed (tests move it between cases), so that every table of the
// stand-in follows plat::runtime_dir() as the JSON documents do.
//
// Memory: owns its log. Thread-safety: none; the table that owns it holds its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/record_log.h"
#include "platform/runtime/runtime.h"

namespace prm
{

class table_store
{
  public:
    explicit table_store(const char *name) : name_(name) {}

    // Returns the open log of the current runtime directory, or null when it cannot be opened.
    plat::record_log *log()
    {
        const std::string &dir = plat::runtime_dir();
        if (log_.is_open() && dir == dir_)
            return &log_;
        log_.close();
        std::string error;
        if (!log_.open(name_, &error))
            return nullptr;
        dir_ = dir;
        opens_++;
        return &log_;
    }
    // Closes the log so that the next log() reads the file again.
    void reload()
    {
        log_.close();
        dir_.clear();
    }

    // Counts the opens: a table that keeps its records in memory too reads them again when the
    // count moved since it last did.
    uint64_t opens() const { return opens_; }

  private:
    const char *name_;
    uint64_t opens_ = 0;
    std::string dir_;
    plat::record_log log_;
};

} // namespace prm
