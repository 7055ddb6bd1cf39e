# Writes IN as a C++ byte array and a std::string_view named IDENT into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace resources {\nnamespace { const unsigned char data[] = {${bytes} 0}; }\nextern const std::string_view ${IDENT}(reinterpret_cast<const char*>(data), ${len});\n}\n")
