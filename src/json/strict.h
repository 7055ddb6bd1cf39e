#pragma once
// The one strict JSON reader of the program, on nlohmann-json's SAX interface: a repeated key
// in one object, text after the value, a byte-order mark or invalid UTF-8 are failures, and
// nesting is bounded so that no input can exhaust the stack. Integer range and kind checks
// are made by the typed accessors below, not by ad-hoc code in each module.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

inline constexpr std::size_t MAX_DEPTH = 128;

// A parse failure, with a short text saying what was wrong.
struct Error {
  std::string text;
};

// Parses exactly one JSON value: white space may surround it, nothing else. A NUL byte is
// refused anywhere. Numbers keep their written kind: an integer outside both the signed and
// the unsigned 64-bit range is read as a float (and so is no integer to the accessors);
// a float outside double's range is a failure.
std::expected<nlohmann::json, Error> parse_strict(std::string_view text,
                                                  std::size_t max_depth = MAX_DEPTH);

// Typed reads of a parsed value. Each answers none when the value is not of that kind or not
// in that range: an integer is a JSON number written without fraction or exponent.
std::optional<std::int64_t> as_i64(const nlohmann::json& v);
std::optional<std::uint64_t> as_u64(const nlohmann::json& v);
std::optional<std::uint32_t> as_u32(const nlohmann::json& v);

// Writes `v` compactly; invalid UTF-8 in its strings is replaced (U+FFFD), never thrown.
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);

}  // namespace json
