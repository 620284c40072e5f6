// Pieces of the runtime kept in their own files: the known fields of the JSON documents and the
// list of fault names. Private to platform/runtime.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"

namespace plat
{

// Checks the known fields of document `name` (a JSON object); a missing field or section is
// fine. For the card, also what its fields say together: "nps" from 1 to 8, every interface and
// subscriber on one of those network processors, no handle listed twice in one array. Returns
// true, or false with *error naming the first field of the wrong type, or the entry.
bool doc_fields_valid(std::string_view name, const json &doc, std::string *error);
// Returns the JSON library's parse-error text without its exception tag.
std::string doc_parse_error_text(std::string_view what);
// Returns true when `call` is in the list of fault names or one of its prefixed forms.
bool fault_name_listed(std::string_view call);

} // namespace plat
