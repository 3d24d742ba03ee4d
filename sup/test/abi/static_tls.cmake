# Every library the kernel loads at run time keeps its thread-local variables in the static TLS
# block (initial-exec), never in blocks the loader allocates per thread and module: the leak
# checker of the sanitizer build finds such a block's bounds by guesswork, and where the guess
# lands on a heap header it scans a wild range and the program dies at exit with a status of 1.
# The support library itself is loaded with its programs, so its default model is static too.
#   cmake -DNM=<nm> -DBIN_DIR=<program directory> -DBASE=<libkrlinsup.so> -P static_tls.cmake
file(GLOB libraries ${BIN_DIR}/*.so)
set(dynamic)
foreach(library ${libraries})
  get_filename_component(name ${library} NAME)
  if(name STREQUAL BASE)
    continue()
  endif()
  execute_process(COMMAND ${NM} -D --undefined-only ${library}
                  OUTPUT_VARIABLE table RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm could not read ${library}")
  endif()
  if(table MATCHES "__tls_get_addr")
    list(APPEND dynamic ${name})
  endif()
endforeach()
if(NOT libraries)
  message(FATAL_ERROR "no libraries in ${BIN_DIR}")
endif()
if(dynamic)
  message(FATAL_ERROR "run-time loaded libraries with dynamic TLS (give their thread_local "
                      "variables [[gnu::tls_model(\"initial-exec\")]]): ${dynamic}")
endif()
