# Reading a list object of very many keys, small against large: velkora-bench-list.
add_executable(velkora-bench-list ${CMAKE_CURRENT_LIST_DIR}/list_bench.cpp)
target_link_libraries(velkora-bench-list PRIVATE velkora_serverlist)
