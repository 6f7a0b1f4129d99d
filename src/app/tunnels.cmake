# Server tunnels: the server list file, the reply cache, the relays per server
# and the status refresh. Portable: no UI or Windows header.
add_library(velkora_tunnels STATIC
    ${CMAKE_CURRENT_LIST_DIR}/Base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Platform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ReplyCache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ServerList.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ServerStatus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tunnels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Utility.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Zip.cpp
)
target_include_directories(velkora_tunnels PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(velkora_tunnels PUBLIC velkora_options velkora_relay velkora_json
                      ZLIB::ZLIB velkora_asio)
if(VELKORA_FUZZ)
    # Coverage for the fuzzer; the fuzz target itself links libFuzzer.
    target_compile_options(velkora_tunnels PRIVATE -fsanitize=fuzzer-no-link)
endif()
