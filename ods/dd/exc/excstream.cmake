# The Exchange agents' stream records, a library of their own so that both builds' tests and
# the fuzz targets take them alone.
add_library(ods_excstream OBJECT ${CMAKE_CURRENT_LIST_DIR}/excstream.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/excread.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/exctarget.cpp)
set_target_properties(ods_excstream PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(ods_excstream PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ods_excstream PUBLIC sup_public)

if(KR_TESTS AND NOT KR_FUZZ)
  kr_test_program(ods_excstream_tests ${CMAKE_CURRENT_LIST_DIR}/test/stream)
  target_link_libraries(ods_excstream_tests PRIVATE ods_excstream)
endif()

# What the Exchange agents do on Windows apart from the data stream: the files their restores
# write, and the message transfer agent's folders and service; tests on a stand-in world of
# their own per test.
if(KR_WIN OR KR_FUZZ)
  add_library(ods_excwin OBJECT ${CMAKE_CURRENT_LIST_DIR}/excfile.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/excmta.cpp)
  set_target_properties(ods_excwin PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(ods_excwin PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                        PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/include
                                                ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win)
  target_compile_definitions(ods_excwin PRIVATE KR_WIN_BUILD)
  target_link_libraries(ods_excwin PUBLIC ods_excstream agentlib_win)
endif()
if(KR_WIN AND KR_TESTS AND NOT KR_FUZZ)
  file(GLOB excWinTests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test/win/*_test.cpp)
  add_executable(ods_excwin_tests ${excWinTests}
                                  ${CMAKE_SOURCE_DIR}/sup/test/support/sanitizer_options.cpp)
  target_link_libraries(ods_excwin_tests PRIVATE ods_excwin ods_excstream agentlib_win
                                                 krwinsup_objects GTest::gtest GTest::gmock
                                                 GTest::gtest_main OpenSSL::Crypto)
  target_include_directories(ods_excwin_tests PRIVATE
                             $<TARGET_PROPERTY:kr_test_support,INTERFACE_INCLUDE_DIRECTORIES>
                             $<TARGET_PROPERTY:krlinsup_objects,INTERFACE_INCLUDE_DIRECTORIES>
                             ${CMAKE_SOURCE_DIR}/platform/win32/include
                             ${CMAKE_SOURCE_DIR}/ods/dd/agentlib/win
                             ${CMAKE_SOURCE_DIR}/platform/win32/test
                             ${CMAKE_CURRENT_LIST_DIR}/test/win)
  target_compile_definitions(ods_excwin_tests PRIVATE KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                      KR_WIN_BUILD)
  set_target_properties(ods_excwin_tests PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                        BUILD_RPATH "${KR_WIN_BIN_DIR}" ENABLE_EXPORTS ON)
  add_dependencies(ods_excwin_tests krlinsup_catalogs)
  set_property(GLOBAL APPEND PROPERTY KR_TEST_PROGRAMS ods_excwin_tests)
  gtest_discover_tests(ods_excwin_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "Win."
                       PROPERTIES ENVIRONMENT "KR_BIN_DIR=${KR_BIN_DIR}")
endif()
