// Scratch directories for tests, fuzz targets and benchmarks: made under $TMPDIR (default
// "/tmp") so that a run can be confined to a folder of the caller's choosing, and removed with
// everything in them when their owner ends.
//
// Header-only, so that fuzz targets and benchmarks use it without linking the test harness.
// Memory: a temp_dir owns its directory on disk. Not thread-safe (one owner per object).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace e2e
{

// Returns the folder scratch directories go in: $TMPDIR when set and not empty, else "/tmp".
inline std::string temp_root()
{
    const char *env = std::getenv("TMPDIR");
    std::string root = (env && *env) ? env : "/tmp";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// Makes "<temp_root()>/korv-<tag>-XXXXXX"; returns its path, or "" when it cannot.
inline std::string make_temp_dir(const std::string &tag)
{
    std::string tmpl = temp_root() + "/korv-" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

// A scratch directory removed, with its contents, on destruction unless keep() was called.
class temp_dir
{
  public:
    explicit temp_dir(const std::string &tag) : path_(make_temp_dir(tag)) {}
    ~temp_dir() { remove(); }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    // Leaves the directory in place (a failing test's evidence).
    void keep() { keep_ = true; }
    // Removes the directory now; does nothing after keep() or when it was never made.
    void remove()
    {
        if (keep_ || path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }

  private:
    std::string path_;
    bool keep_ = false;
};

} // namespace e2e
