# Writes the bytes of an assembled x86 binary as a C++ array, at build time.
#   INPUT the binary, OUTPUT the .cpp, NAMESPACE and SYMBOL of the array (SYMBOL##Bytes holds
#   its size), SIZE the exact size the binary must have (0: any).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
if(bytes EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
if(NOT SIZE EQUAL 0 AND NOT bytes EQUAL SIZE)
  message(FATAL_ERROR "${INPUT} has ${bytes} bytes; it must have ${SIZE}")
endif()
set(body "")
math(EXPR last "${bytes} - 1")
foreach(index RANGE ${last})
  math(EXPR at "${index} * 2")
  string(SUBSTRING "${hex}" ${at} 2 byte)
  math(EXPR column "${index} % 16")
  if(column EQUAL 0)
    string(APPEND body "\n   ")
  endif()
  string(APPEND body " 0x${byte},")
endforeach()
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}
     "// Generated from ${name} at build time.\n"
     "#include <cstddef>\n#include <cstdint>\n\n"
     "namespace ${NAMESPACE} {\n\n"
     "extern const std::uint8_t ${SYMBOL}[${bytes}];\n"
     "extern const std::size_t ${SYMBOL}Bytes;\n"
     "const std::uint8_t ${SYMBOL}[${bytes}] = {${body}\n};\n"
     "const std::size_t ${SYMBOL}Bytes = sizeof ${SYMBOL};\n\n"
     "}  // namespace ${NAMESPACE}\n")
