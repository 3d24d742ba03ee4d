# The Exchange 5.5 agent krwinexc.dll and the Exchange agent wrapper krwinexw.dll: Windows-build
# modules over the Windows build's library and the data stream module's exports
# (krwinods.dll); their objects are libraries of their own so that one test program runs them
# in process on the Exchange agents' stand-in world. The fuzz build takes the 5.5 agent's objects
# alone.
if(KR_WIN OR KR_FUZZ)
  set(excAgents exc55)
  if(NOT KR_FUZZ)
    list(APPEND excAgents exw)
  endif()
  foreach(agent ${excAgents})
    add_library(ods_${agent} OBJECT ${CMAKE_CURRENT_LIST_DIR}/${agent}agent.cpp)
    set_target_properties(ods_${agent} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(ods_${agent} PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                            PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/include
                                                    ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win)
    target_compile_definitions(ods_${agent} PRIVATE KR_WIN_BUILD)
    target_link_libraries(ods_${agent} PUBLIC agentlib_win)
  endforeach()
  # The 5.5 agent's transfers: its stream's records, the files its restores write and the
  # services they stop, and the text of a backup client's error.
  target_sources(ods_exc55 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/exc55xfer.cpp)
  target_link_libraries(ods_exc55 PUBLIC ods_excwin ods_excstream ods_edb)
endif()
if(KR_WIN AND NOT KR_FUZZ)
  foreach(pair "krwinexc;exc55" "krwinexw;exw")
    list(GET pair 0 module)
    list(GET pair 1 agent)
    add_library(${module} MODULE ${CMAKE_CURRENT_LIST_DIR}/${agent}load.cpp)
    set(extra)
    if(agent STREQUAL "exc55")
      set(extra ods_excwin ods_excstream ods_edb)
    endif()
    target_link_libraries(${module} PRIVATE ods_${agent} ${extra} agentlib_win krwinsup w32sim
                                            -L$<TARGET_FILE_DIR:krwinods> -l:krwinods.dll)
    target_link_options(${module} PRIVATE -Wl,--no-undefined)
    set_target_properties(${module} PROPERTIES PREFIX "" SUFFIX ".dll"
                                               LIBRARY_OUTPUT_DIRECTORY ${KR_WIN_BIN_DIR}
                                               BUILD_RPATH "$ORIGIN")
    add_dependencies(${module} krwinods)
  endforeach()

  if(KR_TESTS)
    # A library that loads and does nothing: the wrapper's tests install it under the agents'
    # file names.
    add_library(exw_loadable MODULE ${CMAKE_CURRENT_LIST_DIR}/test/exc55/loadable_lib.cpp)
    set_target_properties(exw_loadable PROPERTIES PREFIX "" SUFFIX ".dll"
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/exw)
    file(GLOB exc55Tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test/exc55/*_test.cpp)
    add_executable(ods_exc55_win_tests ${exc55Tests} ${CMAKE_CURRENT_LIST_DIR}/test/ex2_world.cpp
                                       ${CMAKE_SOURCE_DIR}/sup/test/support/sanitizer_options.cpp)
    target_link_libraries(ods_exc55_win_tests PRIVATE ods_exc55 ods_exw ods_ex2 ods_ex2page
                                                      ods_excstream ods_excwin ods_edb agentlib_win
                                                      ods_server ods_test_agent dtb_server
                                                      krwinsup_objects ods_public GTest::gtest
                                                      GTest::gmock GTest::gtest_main
                                                      OpenSSL::Crypto)
    target_include_directories(ods_exc55_win_tests PRIVATE
                               $<TARGET_PROPERTY:kr_test_support,INTERFACE_INCLUDE_DIRECTORIES>
                               $<TARGET_PROPERTY:krlinsup_objects,INTERFACE_INCLUDE_DIRECTORIES>
                               ${CMAKE_SOURCE_DIR}/ods/server/test ${CMAKE_SOURCE_DIR}/dtb/server/test
                               ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/test
                               ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win
                               ${CMAKE_SOURCE_DIR}/platform/win32/include
                               ${CMAKE_SOURCE_DIR}/platform/win32/test
                               ${CMAKE_CURRENT_LIST_DIR}/test)
    target_compile_definitions(ods_exc55_win_tests PRIVATE KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               KR_EXW_LOADABLE="$<TARGET_FILE:exw_loadable>" KR_WIN_BUILD)
    set_target_properties(ods_exc55_win_tests PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                          BUILD_RPATH "${KR_WIN_BIN_DIR}" ENABLE_EXPORTS ON)
    add_dependencies(ods_exc55_win_tests krlinsup_catalogs exw_loadable)
    set_property(GLOBAL APPEND PROPERTY KR_TEST_PROGRAMS ods_exc55_win_tests)
    gtest_discover_tests(ods_exc55_win_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "Win."
                         PROPERTIES ENVIRONMENT "KR_BIN_DIR=${KR_BIN_DIR}")
  endif()
endif()
