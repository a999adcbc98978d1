// Strict reading of the small release documents (channel pointer, signature document): a JSON
// object of scalar fields in a fixed schema, or the same values as an array in schema order.
// Unknown, repeated and missing keys, wrong types, out-of-range integers and trailing text fail.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace kvn::json {

enum class FieldType { String, U32, U64, Bool, U32OrNull };

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
};

struct FieldValue {
  bool present = false;
  bool is_null = false;
  std::string text;
  std::uint64_t number = 0;
  bool flag = false;
};

// On failure returns a description of what the reader found wrong (for messages and tests).
std::expected<std::vector<FieldValue>, std::string> read_flat_record(
    ByteView input, std::span<const FieldSpec> schema, bool allow_array_form);

// Only space, tab, line feed and carriage return may follow a document's value.
bool only_json_whitespace(ByteView rest);

}  // namespace kvn::json
