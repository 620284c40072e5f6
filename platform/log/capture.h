// Captured log output of the stand-in trace, debug and system-log services.
//
// Every line starts with the wall clock's time in UTC to the millisecond and a space,
// "2025-01-31T09:15:02.347Z " (log_stamp_chars bytes), in its file and in the control command's
// answer; log_lines() hands tests the text after it unless asked for the stamp. Every line written
// to a channel is kept in memory (per channel the last lines, at most log_keep_lines of them in at
// most log_keep_bytes: a full channel holds about 96 kB; the debug channel more, below) and
// appended to "<runtime dir>/log/<channel file>" (trace lines in batches, below). Channels: "debug"
// (buginf), "syslog" (tarn_errmsg and zel_syslog), and one per trace buffer under the buffer's own
// name ("qos_ea/korvane_ev" ...). A channel's file is rotated by size: once the next line would
// take it past log_file_max_bytes it is renamed "<file>.1" (an older ".1" to ".2", and so on up to
// log_files_kept; the oldest is dropped) and a new file is started, so a channel keeps at most
// (log_files_kept + 1) * log_file_max_bytes on disk. Tests read the lines through this API, drivers
// through the control command "log_read" {"channel": "..."}; "log_channels" lists the channels
// written so far. Memory is owned by the capture. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat
{

constexpr size_t log_keep_lines = 4096;
constexpr size_t log_keep_bytes = 64u << 10; // the lines' text, 9 bytes more per line (time)
// The "debug" channel is written only while an operator (or a test) has a category on, and is
// read for the lines of the work just done: it keeps up to log_keep_lines in up to 1 MB.
constexpr size_t log_keep_debug_bytes = 1u << 20;
constexpr size_t log_file_max_bytes = 1u << 20;    // a channel file is rotated before passing this
constexpr unsigned log_files_kept = 3;             // rotated files kept: "<file>.1" .. "<file>.3"
constexpr size_t log_buffer_max_bytes = 16u << 10; // buffered lines of a channel, at most
constexpr size_t log_stamp_chars = 25; // "YYYY-MM-DDTHH:MM:SS.mmmZ " before each line's text

// ---- Writing -------------------------------------------------------------------------------
// Appends one line (without its new line) to a channel in memory and in its file; a file that
// cannot be written is skipped, the memory copy is kept.
void log_append(std::string_view channel, std::string_view line);
// As log_append, but the line reaches the file with the channel's next write: when its buffer
// holds log_buffer_max_bytes, at log_flush() (the event loop calls it before it waits, so an
// idle program has written everything) or at a normal exit. A kill -9 loses at most the lines
// buffered since the loop last waited, at most log_buffer_max_bytes per channel; the lines in
// the file stay whole. The trace buffers write through it.
void log_append_buffered(std::string_view channel, std::string_view line);
// Writes every channel's buffered lines to its file.
void log_flush();

// Makes a channel known before its first line (a trace buffer just opened), so that reading
// it answers no lines instead of "unknown channel". "debug" and "syslog" are always known.
void log_declare(std::string_view channel);

// ---- Reading -------------------------------------------------------------------------------
// Returns a copy of the lines a channel holds in memory, oldest first; empty for an unknown one.
// Their text only, or (log_time::shown) each with its time stamp, as the file and the control
// command "log_read" show them.
enum class log_time { left_out, shown };
std::vector<std::string> log_lines(std::string_view channel, log_time time = log_time::left_out);
// Returns the names of the channels written since the last log_clear().
std::vector<std::string> log_channels();
// Forgets every captured line in memory; does not touch the files.
void log_clear();
// Takes the pages of the lines kept in memory out of the process's resident memory (they are a
// file's of the runtime directory: runtime/file_pages.h); the lines read the same afterwards.
// The idle heap trim calls it.
void log_release_pages();
// Returns the file a channel is appended to ("<runtime dir>/log/<name>.log", '/' written '_').
std::string log_file(std::string_view channel);

// Registers the control commands "log_read", "log_channels" and "debug_set" (once; later calls
// do nothing). Every logging entry point calls it, so a program that logs can be read.
void log_register_ctl();

} // namespace plat
