# Compares the exported symbols of libkrlinsup.so with the checked-in list exports.txt: every
# defined dynamic symbol except the weak ones (template and inline instances, which come and go
# with the optimiser), instances of the standard library's own templates and the sanitizer's
# markers.
# A build with the fault and test points (sup/fault.h) also exports the registry's entry
# points, listed apart in FAULT_LIST, so that exports.txt stays the product's ABI.
# The Windows build's library is checked against the same list less the names matching DROP,
# with those of EXTRA_LIST added.
#   cmake -DNM=<nm> -DLIBRARY=<libkrlinsup.so> -DLIST=<exports.txt> [-DFAULT_LIST=<list>]
#         [-DDROP=<regex>] [-DEXTRA_LIST=<list>] -P exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm could not read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(exported)
foreach(line ${lines})
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.+)$")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(kind MATCHES "^[WwuVv]$" AND NOT kind STREQUAL "V")
      continue()
    endif()
    if(name MATCHES "^_Z(T[ISV]|GV)?Z?N?K?(St|9__gnu_cxx)")
      continue()
    endif()
    # AddressSanitizer's markers of exported globals come and go with the sanitizer.
    if(name MATCHES "^__odr_asan")
      continue()
    endif()
    list(APPEND exported ${name})
  endif()
endforeach()
list(SORT exported)
file(STRINGS ${LIST} expected)
if(DEFINED DROP)
  list(FILTER expected EXCLUDE REGEX "${DROP}")
endif()
if(DEFINED EXTRA_LIST)
  file(STRINGS ${EXTRA_LIST} extraExports)
  list(APPEND expected ${extraExports})
endif()
if(DEFINED FAULT_LIST)
  file(STRINGS ${FAULT_LIST} faultExports)
  list(APPEND expected ${faultExports})
endif()
list(SORT expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
list(LENGTH missing missingCount)
list(LENGTH extra extraCount)
if(missingCount GREATER 0 OR extraCount GREATER 0)
  list(JOIN missing "\n  " missingText)
  list(JOIN extra "\n  " extraText)
  message(FATAL_ERROR "The exports of ${LIBRARY} differ from ${LIST}:\n"
                      "no longer exported (${missingCount}):\n  ${missingText}\n"
                      "newly exported (${extraCount}):\n  ${extraText}\n")
endif()
list(LENGTH exported count)
message(STATUS "${count} exports as listed")
