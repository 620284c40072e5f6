// A runtime document's file as it stands on disk, apart from the cached copy (runtime.h): for a
// program that keeps what it read at start and watches the file for a person's edits.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"

namespace plat
{

// Reads and checks "<runtime dir>/<name>.json" as doc_check() does, into *value, without caching
// it. Returns true, or false with the text in *error.
bool doc_check_file(std::string_view name, json *value, std::string *error);
// Whether the file is as the last doc_rewrite() of it left it (the program's own write).
bool doc_written_by_us(std::string_view name);

} // namespace plat
