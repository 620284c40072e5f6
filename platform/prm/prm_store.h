// The record log of one resource-manager table, opened on first use and again whenever the
// process's runtime directory changed (tests move it between cases), so that every table of the
// stand-in follows plat::runtime_dir() as the JSON documents do.
//
// A table that keeps its entries itself opens the log without records: at every open the table
// forgets its entries and takes the log's changes again (record_log's replay), and the log's
// compactions write what the table holds.
//
// Memory: owns its log. Thread-safety: none; the table that owns it holds its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/runtime/record_log.h"
#include "platform/runtime/runtime.h"

namespace prm
{

class table_store
{
  public:
    explicit table_store(const char *name) : name_(name) {}
    // For a table that keeps its entries: `forget` empties them before each open's `replay`;
    // `live` passes them to the log's compactions.
    using live_fn = std::function<void(const plat::record_log::record_fn &)>;
    table_store(const char *name, std::function<void()> forget, plat::record_log::op_fn replay,
                live_fn live)
        : name_(name), forget_(std::move(forget)), replay_(std::move(replay)),
          live_(std::move(live))
    {
    }

    // Returns the open log of the current runtime directory, or null when it cannot be opened.
    plat::record_log *log()
    {
        const std::string &dir = plat::runtime_dir();
        if (log_.is_open() && dir == dir_)
            return &log_;
        log_.close();
        std::string error;
        if (replay_)
            forget_();
        if (!(replay_ ? log_.open(name_, replay_, live_, &error) : log_.open(name_, &error)))
            return nullptr;
        dir_ = dir;
        return &log_;
    }
    // Closes the log so that the next log() reads the file again.
    void reload()
    {
        log_.close();
        dir_.clear();
    }

  private:
    const char *name_;
    std::function<void()> forget_;
    plat::record_log::op_fn replay_;
    live_fn live_;
    std::string dir_;
    plat::record_log log_;
};

} // namespace prm
