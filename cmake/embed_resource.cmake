# Writes a C++ source that holds INPUT as the resource NAME, for read_resource().
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=firmware.bin -P embed_resource.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 16 bytes so compilers and editors stay comfortable.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_resource.cmake; do not edit.
#include \"image/resource.h\"

namespace fwu {
namespace {
// One extra byte keeps the array valid when the resource is empty.
const unsigned char kData[${size} + 1] = {
${bytes}0};
}  // namespace

Bytes read_resource(std::string_view name) {
  if (name != \"${NAME}\") return {};
  return Bytes(kData, kData + ${size});
}

}  // namespace fwu
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
