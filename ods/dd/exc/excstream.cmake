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
