# Writes a header holding the bytes of IN as a std::string_view. A raw string literal cannot hold
# every byte sequence, so the content is written as a character array.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#pragma once\n#include <string_view>\nnamespace ${NAMESPACE} {\ninline constexpr char ${SYMBOL}_bytes[] = {${bytes} 0};\ninline constexpr std::string_view ${SYMBOL}{${SYMBOL}_bytes, ${size}};\n}\n")
