# The toolkit's frame time and idle processor use, under Wine: velkora-bench-ui.
add_executable(velkora-bench-ui ${CMAKE_CURRENT_LIST_DIR}/ui_bench.cpp)
target_link_libraries(velkora-bench-ui PRIVATE velkora_ui velkora_win_startup
                      velkora_testsupport)
