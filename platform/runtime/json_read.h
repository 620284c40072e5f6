// A reader of whole JSON documents (the runtime directory's card.json and config.json, which
// hold an entry per interface and per attachment) into the platform's json values, without the
// JSON library's per-character input and token copies: one pass over the text in memory,
// object members appended in place (the documents are written with their keys in order),
// numbers read where they stand, and strings without escapes made from the text directly.
//
// The value is the one the JSON library's own parser gives (comments allowed): the same types
// (unsigned, signed and floating numbers alike), and the last of repeated keys. What this reader
// does not take itself it leaves to the library: a text that is not a JSON document, a byte
// order mark, nesting deeper than JSON_READ_MAX_DEPTH; the library then also words the error.
//
// Memory: the value owns what it holds; the text is only read. Thread-safety: none needed (no
// state outside the call).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plat
{

constexpr size_t JSON_READ_MAX_DEPTH = 256;

// Reads `text` (one value, with whitespace and comments around it) into *out. Returns false,
// with *out unspecified, where the text is left to the JSON library (see above).
bool json_read_fast(std::string_view text, nlohmann::json *out);

// The value of the document `text`, as json::parse(text, nullptr, allow_exceptions, true) gives
// it: read by json_read_fast, or by the library where that declines (which throws
// json::parse_error for a malformed text when `allow_exceptions`, and otherwise answers a
// discarded value).
nlohmann::json json_read_document(std::string_view text, bool allow_exceptions);

// Reads the whole file at `path` into *text; false when it cannot be opened. A read that fails
// ends the text there (as a stream's read does).
bool json_read_file(const std::string &path, std::string *text);

} // namespace plat
