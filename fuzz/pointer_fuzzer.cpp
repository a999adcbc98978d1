// Any bytes as the channel pointer of "launcher" on "stable".
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "manifest/pointer.h"

// A refusal must be of kind Invalid and carry a message; an accepted pointer must come from input
// within the size limit and name a version other than zero.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto target = kvn::parse_channel_pointer(kvn::ByteView(data, size), "launcher", "stable");
  if (!target) {
    KST_FUZZ_CHECK(target.error().kind() == kvn::ErrorKind::Invalid);
    KST_FUZZ_CHECK(!target.error().message().empty());
    return 0;
  }
  KST_FUZZ_CHECK(size <= kvn::kMaxPointerBytes);
  KST_FUZZ_CHECK(target->version != 0);
  return 0;
}
