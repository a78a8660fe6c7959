# Writes a C++ source holding the bytes of IN as vq::catalog::detail::kBuiltinCatalog.
# Run as: cmake -DIN=<file> -DOUT=<source> -P embed.cmake
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n"
"namespace vq::catalog::detail {\n"
"extern const unsigned char kBuiltinCatalog[];\n"
"extern const size_t kBuiltinCatalogSize;\n"
"const unsigned char kBuiltinCatalog[] = {\n${_bytes}0x00};\n"
"const size_t kBuiltinCatalogSize = ${_size};\n"
"}  // namespace vq::catalog::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")
