# The product: Velkora.exe, a static x64 Windows GUI executable.
add_executable(Velkora WIN32 main.cpp)
target_link_libraries(Velkora PRIVATE velkora_relay)
