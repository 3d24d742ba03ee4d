# The agents' bundle engine: the bundle records, their reader and writer and the open and close
# of objects (ods_agent_bnd; the files' own reads and writes in bndfile.cpp and bndrestore.cpp,
# the Windows build's in win/), and its binding to the data stream service's object calls
# (ods_agent_bndods). The agent framework (agentlib) carries both; its tests cover them. The
# writer matches filter lists with agentlib's bndmatch.cpp, so users link agentlib.
add_library(ods_agent_bnd OBJECT ${CMAKE_CURRENT_LIST_DIR}/bndfmt.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/bndopen.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/bndread.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/bndwrite.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/bndfile.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/bndrestore.cpp)
set_target_properties(ods_agent_bnd PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(ods_agent_bnd PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ods_agent_bnd PUBLIC sup_public)

add_library(ods_agent_bndods OBJECT ${CMAKE_CURRENT_LIST_DIR}/bndods.cpp)
set_target_properties(ods_agent_bndods PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(ods_agent_bndods PUBLIC ods_agent_bnd ods_server)
