# Turns a file into a C++ source defining `std::string_view NAME()` in namespace kvn::embedded.
# Run at build time (cmake -P) so that editing the file rebuilds the program.
# Inputs: INPUT, OUTPUT, NAME, and SHOWN: how the generated source names INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new" "// Generated from ${SHOWN}; do not edit.
#include <string_view>
namespace kvn::embedded {
namespace {
const unsigned char kData[] = {${bytes}0x00};
}  // namespace
std::string_view ${NAME}() {
  return std::string_view(reinterpret_cast<const char*>(kData), ${byte_count});
}
}  // namespace kvn::embedded
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
