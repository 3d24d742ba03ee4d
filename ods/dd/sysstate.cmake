# The system-state agents of the Windows build (boot and protected files, event logs, COM+):
# each an object library of its sources, the module krwin<name>.dll of it with its load entries
# over the Windows build's library and the data stream module, and a test program of its
# test/ folder over a stand-in world in the data stream's process. The fuzz build takes the
# objects alone.
function(kr_sysstate_agent name)
  add_library(ods_${name} OBJECT ${ARGN})
  set_target_properties(ods_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(ods_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                         PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/include
                                                 ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win
                                                 ${CMAKE_SOURCE_DIR}/sup++/win
                                                 ${CMAKE_SOURCE_DIR}/sup/os/win)
  target_compile_definitions(ods_${name} PRIVATE KR_WIN_BUILD)
  target_link_libraries(ods_${name} PUBLIC agentlib_win)
  if(KR_FUZZ)
    return()
  endif()
  add_library(krwin${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/${name}load.cpp)
  target_link_libraries(krwin${name} PRIVATE ods_${name} agentlib_win krwinsup w32sim
                                             -L$<TARGET_FILE_DIR:krwinods> -l:krwinods.dll)
  target_link_options(krwin${name} PRIVATE -Wl,--no-undefined)
  set_target_properties(krwin${name} PROPERTIES PREFIX "" SUFFIX ".dll"
                                                LIBRARY_OUTPUT_DIRECTORY ${KR_WIN_BIN_DIR}
                                                BUILD_RPATH "$ORIGIN")
  add_dependencies(krwin${name} krwinods)
  if(NOT KR_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
  add_executable(ods_${name}_win_tests ${tests}
                                       ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/test/win/sysstate_world.cpp
                                       ${CMAKE_SOURCE_DIR}/sup/test/support/sanitizer_options.cpp)
  target_link_libraries(ods_${name}_win_tests PRIVATE ods_${name} agentlib_win ods_server
                                                      ods_test_agent dtb_server krwinsup_objects
                                                      ods_public GTest::gtest GTest::gmock
                                                      GTest::gtest_main OpenSSL::Crypto)
  target_include_directories(ods_${name}_win_tests PRIVATE
                             $<TARGET_PROPERTY:kr_test_support,INTERFACE_INCLUDE_DIRECTORIES>
                             $<TARGET_PROPERTY:krlinsup_objects,INTERFACE_INCLUDE_DIRECTORIES>
                             ${CMAKE_SOURCE_DIR}/ods/server/test ${CMAKE_SOURCE_DIR}/dtb/server/test
                             ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/test
                             ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/test/win
                             ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win
                             ${CMAKE_SOURCE_DIR}/platform/win32/include
                             ${CMAKE_SOURCE_DIR}/platform/win32/test)
  target_compile_definitions(ods_${name}_win_tests PRIVATE KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                           KR_WIN_BUILD)
  set_target_properties(ods_${name}_win_tests PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                        BUILD_RPATH "${KR_WIN_BIN_DIR}" ENABLE_EXPORTS ON)
  add_dependencies(ods_${name}_win_tests krlinsup_catalogs)
  set_property(GLOBAL APPEND PROPERTY KR_TEST_PROGRAMS ods_${name}_win_tests)
  gtest_discover_tests(ods_${name}_win_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "Win."
                       PROPERTIES ENVIRONMENT "KR_BIN_DIR=${KR_BIN_DIR}")
endfunction()
