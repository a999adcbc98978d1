// Any bytes as a root path and an installation marker: up to the first line feed the root, the
// rest the marker. Anyone who can write into the folder can plant a marker, so the reader must
// hold up; a marker that matches must carry our product tag (perhaps spelled with escapes) and
// a root that equals this one; and the marker we write for a root must match that root.
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "install/marker.h"

namespace {

bool valid_utf8(std::string_view text) {
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::StringBuffer sink;
  while (in.Tell() < text.size()) {
    if (!rapidjson::UTF8<>::Validate(in, sink)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  const std::string root(input.substr(0, line == std::string_view::npos ? 0 : line));
  const std::string_view marker = line == std::string_view::npos ? input : input.substr(line + 1);

  if (kvn::installer::marker_bytes_match(kvn::to_bytes(marker), root)) {
    KST_FUZZ_CHECK(marker.find(kvn::installer::kMarkerProduct) != std::string_view::npos ||
                   marker.find("\\u") != std::string_view::npos);
  }
  // A root that is not UTF-8 cannot be spelled in a JSON text; every other one must come back.
  if (valid_utf8(root)) {
    KST_FUZZ_CHECK(
        kvn::installer::marker_bytes_match(kvn::to_bytes(kvn::installer::marker_text(root)), root));
  }
  return 0;
}
