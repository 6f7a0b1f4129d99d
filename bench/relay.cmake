# The relay against direct loopback, the least a relay can do and nginx's UDP
# proxy: velkora-bench-relay.
add_executable(velkora-bench-relay ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/floor_relay.cpp)
target_link_libraries(velkora-bench-relay PRIVATE velkora_relay)
