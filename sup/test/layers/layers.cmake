# Compiles the probe once per case with the include folders of the case's area, as the build
# gives them, and checks that it compiles exactly when the case says so.
#   cmake -DCXX=<compiler> -DFLAGS_DIR=<folder of <area>.flags> -DPROBE=<probe.cpp>
#         -DCASES=<cases.txt> -DWORK=<scratch folder> -P layers.cmake
file(STRINGS ${CASES} cases REGEX "^[a-z_]+\\|")
set(failures)
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 area)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  file(STRINGS ${FLAGS_DIR}/${area}.flags folders)
  set(arguments)
  foreach(folder ${folders})
    list(APPEND arguments -I${folder})
  endforeach()
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${arguments}
                          "-DKR_PROBE_HEADER=\"${header}\"" ${PROBE}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(compiled yes)
  else()
    set(compiled no)
  endif()
  if(NOT compiled STREQUAL expected)
    list(APPEND failures "${area} including ${header}: compiles ${compiled}, expected ${expected}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Layer rules not kept:\n  ${text}")
endif()
