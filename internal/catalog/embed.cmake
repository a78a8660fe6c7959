# Writes a C++ source holding the bytes of IN as <NAMESPACE>::<NAME> (default
# vq::catalog::detail::kBuiltinCatalog) with its size in <NAME>Size.
# Run as: cmake -DIN=<file> -DOUT=<source> [-DNAME=<symbol>] [-DNAMESPACE=<ns>] -P embed.cmake
if(NOT DEFINED NAME)
  set(NAME kBuiltinCatalog)
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE vq::catalog::detail)
endif()
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n"
"namespace ${NAMESPACE} {\n"
"extern const unsigned char ${NAME}[];\n"
"extern const size_t ${NAME}Size;\n"
"const unsigned char ${NAME}[] = {\n${_bytes}0x00};\n"
"const size_t ${NAME}Size = ${_size};\n"
"}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
