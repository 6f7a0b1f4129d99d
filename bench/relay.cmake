# The relay against direct loopback and nginx's UDP proxy: velkora-bench-relay.
add_executable(velkora-bench-relay ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
target_link_libraries(velkora-bench-relay PRIVATE velkora_relay)
