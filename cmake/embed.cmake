# Writes OUTPUT, a C++ source that defines `const std::string_view NAME`
# holding the bytes of INPUT exactly, for files the binary carries (the
# stylesheet, the scripts). Run at build time:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=name -P embed.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
# Sixteen bytes a line (CMake's expressions have no counted repeats).
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Made by cmake/embed.cmake from ${INPUT}; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace {\nconst char bytes[] = {\n    ${bytes}0};\n}\n\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(bytes, ${size});\n")
# Only a changed file is replaced, so an unchanged one is not compiled again.
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")
