# The reply cache against a direct answer: velkora-bench-cache.
add_executable(velkora-bench-cache ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cpp)
target_link_libraries(velkora-bench-cache PRIVATE velkora_tunnels velkora_a2s_server)
