# The Exchange agent wrapper krwinexw.dll: a Windows-build module over the Windows build's
# library alone; its objects are a library of their own so that its tests run its
# autodetection in process on the Exchange agents' stand-in world.
if(KR_WIN AND NOT KR_FUZZ)
  add_library(ods_exw OBJECT ${CMAKE_CURRENT_LIST_DIR}/exwagent.cpp)
  set_target_properties(ods_exw PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(ods_exw PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                     PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/include
                                             ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win)
  target_compile_definitions(ods_exw PRIVATE KR_WIN_BUILD)
  target_link_libraries(ods_exw PUBLIC agentlib_win)

  add_library(krwinexw MODULE ${CMAKE_CURRENT_LIST_DIR}/exwload.cpp)
  target_link_libraries(krwinexw PRIVATE ods_exw agentlib_win krwinsup w32sim
                                         -L$<TARGET_FILE_DIR:krwinods> -l:krwinods.dll)
  target_link_options(krwinexw PRIVATE -Wl,--no-undefined)
  set_target_properties(krwinexw PROPERTIES PREFIX "" SUFFIX ".dll"
                                            LIBRARY_OUTPUT_DIRECTORY ${KR_WIN_BIN_DIR}
                                            BUILD_RPATH "$ORIGIN")
  add_dependencies(krwinexw krwinods)

  if(KR_TESTS)
    # A library that loads and does nothing: the tests install it under the agents' file names.
    add_library(exw_loadable MODULE ${CMAKE_CURRENT_LIST_DIR}/test/exw/loadable_lib.cpp)
    set_target_properties(exw_loadable PROPERTIES PREFIX "" SUFFIX ".dll"
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/exw)
    add_executable(ods_exw_win_tests ${CMAKE_CURRENT_LIST_DIR}/test/exw/exw_test.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/test/ex2_world.cpp
                                     ${CMAKE_SOURCE_DIR}/sup/test/support/sanitizer_options.cpp)
    target_link_libraries(ods_exw_win_tests PRIVATE ods_exw ods_ex2 ods_ex2page ods_excstream ods_excwin
                                                    agentlib_win ods_server ods_test_agent
                                                    dtb_server krwinsup_objects ods_public
                                                    GTest::gtest GTest::gmock GTest::gtest_main
                                                    OpenSSL::Crypto)
    target_include_directories(ods_exw_win_tests PRIVATE
                               $<TARGET_PROPERTY:kr_test_support,INTERFACE_INCLUDE_DIRECTORIES>
                               $<TARGET_PROPERTY:krlinsup_objects,INTERFACE_INCLUDE_DIRECTORIES>
                               ${CMAKE_SOURCE_DIR}/ods/server/test ${CMAKE_SOURCE_DIR}/dtb/server/test
                               ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/test
                               ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win
                               ${CMAKE_SOURCE_DIR}/platform/win32/include
                               ${CMAKE_SOURCE_DIR}/platform/win32/test
                               ${CMAKE_CURRENT_LIST_DIR}/test)
    target_compile_definitions(ods_exw_win_tests PRIVATE KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               KR_EXW_LOADABLE="$<TARGET_FILE:exw_loadable>" KR_WIN_BUILD)
    set_target_properties(ods_exw_win_tests PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                          BUILD_RPATH "${KR_WIN_BIN_DIR}" ENABLE_EXPORTS ON)
    add_dependencies(ods_exw_win_tests krlinsup_catalogs exw_loadable)
    set_property(GLOBAL APPEND PROPERTY KR_TEST_PROGRAMS ods_exw_win_tests)
    gtest_discover_tests(ods_exw_win_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "Win."
                         PROPERTIES ENVIRONMENT "KR_BIN_DIR=${KR_BIN_DIR}")
  endif()
endif()
