/*
 * Reads a channel pointer and accepts it only for the package and channel the caller asked for.
 * parse_channel_pointer bounds the size, reads the record by kSchema, compares the names and then
 * checks the values; the first step to fail decides the message.
 */
#include "manifest/pointer.h"

#include <string>

#include "json/flat_record.h"
#include "manifest/names.h"

namespace kvn {
namespace {

// The order matters: the parser picks fields by index, v[0] for the package up to v[4] for the
// base.
constexpr json::FieldSpec kSchema[] = {
    {"package", json::FieldType::String, true},
    {"channel", json::FieldType::String, true},
    {"version", json::FieldType::U32, true},
    {"manifestSha256", json::FieldType::String, true},
    {"base", json::FieldType::U32OrNull, false},
};

}  // namespace

Result<PointerTarget> parse_channel_pointer(ByteView text, std::string_view package,
                                            std::string_view channel) {
  if (text.size() > kMaxPointerBytes) {
    return fail(ReleaseError::invalid("the release pointer is too large"));
  }
  auto record = json::read_flat_record(text, kSchema, /*allow_array_form=*/true);
  if (!record) {
    return fail(ReleaseError::invalid("the release pointer is not valid: " + record.error()));
  }
  const auto& v = *record;
  const std::string& got_package = v[0].text;
  const std::string& got_channel = v[1].text;
  if (got_package != package || got_channel != channel) {
    return fail(ReleaseError::invalid("the release pointer is for " + got_package + "/" +
                                      got_channel + ", expected " + std::string(package) + "/" +
                                      std::string(channel)));
  }
  // The base may be missing or null, but a number is refused.
  bool base_is_number = v[4].present && !v[4].is_null;
  // The names equal the caller's by now, so this also refuses a request whose own names are not
  // slugs.
  if (!is_slug(got_package) || !is_slug(got_channel) || v[2].number == 0 || base_is_number) {
    return fail(ReleaseError::invalid("the release pointer is not valid"));
  }
  auto digest = digest_from_hex(v[3].text);
  if (!digest) return fail(ReleaseError::invalid("the release pointer has a bad manifest hash"));
  return PointerTarget{*digest, static_cast<std::uint32_t>(v[2].number)};
}

}  // namespace kvn
