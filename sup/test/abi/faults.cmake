# Product code reaches the fault and test points only through PrvFaultAt and PrvProbeAt
# (sup/fault.h), which a build without KR_TEST_FAULTS turns into constants: no product source
# names the registry's functions, its test side or the option itself. Together with the
# registry compiled only under the option, a product build carries none of it.
#   cmake -DSOURCE_DIR=<tree> -P faults.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed sup/include/sup/fault.h sup/core/fault.cpp sup/core/fault_int.h)
set(sources)
foreach(folder sup sup++ scr dtb dtb++ ods ods++ dcs crs drm ins ins++ ui ui++ ldr sdr mgd tst)
  file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.cpp
       ${SOURCE_DIR}/${folder}/*.h)
  list(APPEND sources ${found})
endforeach()
set(offending)
foreach(source ${sources})
  if(source MATCHES "(^|/)test/" OR source IN_LIST allowed)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines
       REGEX "PrvTest(Fault|Probe)|PrvArm(Nth)?TestFault|PrvSetTest(Probe|Value)|PrvClearTestPoint|fault_int\\.h|KR_TEST_FAULTS")
  if(lines)
    list(APPEND offending "${source}: ${lines}")
  endif()
endforeach()
if(offending)
  list(JOIN offending "\n  " text)
  message(FATAL_ERROR "Product sources reach the fault registry other than through sup/fault.h:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources reach the fault registry only through sup/fault.h")
