/*
 * Damages one checkpoint table file on disk in a chosen way and reports whether that worked.
 * damage_table builds the file's path, stops if no regular file is there, then reads the whole
 * file into memory and branches on the kind of damage. The cuts and the flip first walk the
 * entries with entries_of to find their offsets, while the other kinds need no entry. File system
 * errors gather in one error code that becomes the returned text, and the agent must be down while
 * this runs.
 */
#include "tests/support/table_damage.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace e2e
{

namespace
{

// The first entry starts at byte 32, so its data starts at byte 56.
constexpr size_t FILE_HEADER_BYTES = 32, ENTRY_HEADER_BYTES = 24;
constexpr uint32_t ENTRY_MAGIC = 0x4b454e54;

struct entry_at {
    size_t off; // of the entry's header
    uint32_t len;
};

// A file that cannot be opened reads as an empty string, which the callers then meet as a table
// without entries or shorter than its header.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_all(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// The entries of a table file, up to the first that is not whole.
std::vector<entry_at> entries_of(const std::string &log)
{
    std::vector<entry_at> out;
    // The condition guarantees a whole entry header, so the subtraction in the length check below
    // cannot wrap. Entries lie back to back: one at 32 with 100 bytes of data puts the next at 32
    // + 24 + 100 = 156.
    for (size_t off = FILE_HEADER_BYTES; off + ENTRY_HEADER_BYTES <= log.size();) {
        uint32_t magic = 0, len = 0;
        // Copied out with memcpy because data of any length may leave an entry at an unaligned
        // offset; values are in host byte order.
        memcpy(&magic, &log[off], 4);
        memcpy(&len, &log[off + 16], 4);
        if (magic != ENTRY_MAGIC || len > log.size() - off - ENTRY_HEADER_BYTES)
            break;
        out.push_back({off, len});
        off += ENTRY_HEADER_BYTES + len;
    }
    return out;
}

} // namespace

const char *damage_name(table_damage d)
{
    switch (d) {
    case table_damage::cut_in_header:
        return "cut inside its header";
    case table_damage::cut_in_record:
        return "cut inside a record";
    case table_damage::cut_at_entry:
        return "cut between two entries";
    case table_damage::flipped:
        return "bytes flipped";
    case table_damage::emptied:
        return "emptied";
    case table_damage::deleted:
        return "deleted";
    case table_damage::unreadable:
        return "not openable read-write";
    case table_damage::version:
        return "version changed";
    case table_damage::other_table:
        return "another table's file";
    case table_damage::other_card:
        return "another card's file";
    }
    return "?";
}

const std::vector<table_damage> &all_table_damages()
{
    // Kept by hand: a new kind must be added here too, or callers looping over the list skip it.
    static const std::vector<table_damage> all = {
        table_damage::cut_in_header, table_damage::cut_in_record, table_damage::cut_at_entry,
        table_damage::flipped,       table_damage::emptied,       table_damage::deleted,
        table_damage::unreadable,    table_damage::version,       table_damage::other_table,
        table_damage::other_card};
    return all;
}

std::string table_path(const std::string &dir, uint32_t tbl)
{
    return dir + "/chkpt/0c43/tbl-" + std::to_string(tbl) + ".log";
}

std::string damage_table(const std::string &dir, uint32_t tbl, table_damage d,
                         const std::string &other_dir)
{
    namespace fs = std::filesystem;
    const std::string path = table_path(dir, tbl);
    // A table already made a folder by the unreadable kind also stops here.
    if (!fs::is_regular_file(path))
        return path + " is not there";
    std::string log = read_all(path);
    std::error_code ec;
    switch (d) {
    case table_damage::cut_in_header:
        fs::resize_file(path, 12, ec);
        break;
    case table_damage::cut_in_record:
    case table_damage::cut_at_entry: {
        std::vector<entry_at> e = entries_of(log);
        if (e.empty())
            return path + " holds no entry to cut";
        // Of five entries this picks index 2, so two stay whole before the cut; a lone entry is
        // its own middle.
        const entry_at &mid = e[e.size() / 2];
        fs::resize_file(
            path,
            d == table_damage::cut_at_entry ? mid.off : mid.off + ENTRY_HEADER_BYTES + mid.len / 2,
            ec);
        break;
    }
    case table_damage::flipped: {
        std::vector<entry_at> e = entries_of(log);
        // The second entry is needed so that an intact one follows the damage, and four data bytes
        // because the loop inverts four.
        if (e.size() < 2 || e[0].len < 4)
            return path + " holds too few entries to damage one among others";
        for (size_t i = 0; i < 4; i++)
            log[e[0].off + ENTRY_HEADER_BYTES + i] ^= char(0xff);
        if (!write_all(path, log))
            return path + " could not be written";
        break;
    }
    case table_damage::emptied:
        fs::resize_file(path, 0, ec);
        break;
    case table_damage::deleted:
        fs::remove(path, ec);
        break;
    case table_damage::unreadable:
        // A folder cannot be opened for writing even by root, whom file permissions would not
        // stop.
        fs::remove(path, ec);
        if (!ec)
            fs::create_directory(path, ec);
        break;
    case table_damage::version:
        if (log.size() < FILE_HEADER_BYTES)
            return path + " is shorter than its header";
        log[4] = 9; // the version word, after the magic
        if (!write_all(path, log))
            return path + " could not be written";
        break;
    case table_damage::other_table: {
        // Table 8 takes table 7's file and all others take table 8's, so source and target always
        // differ.
        std::string other = table_path(dir, tbl == 8 ? 7 : 8);
        fs::copy_file(other, path, fs::copy_options::overwrite_existing, ec);
        break;
    }
    case table_damage::other_card:
        if (other_dir.empty())
            return "no other runtime directory named";
        fs::copy_file(table_path(other_dir, tbl), path, fs::copy_options::overwrite_existing, ec);
        break;
    }
    return ec ? path + ": " + ec.message() : "";
}

} // namespace e2e
