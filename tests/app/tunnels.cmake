# Tests of the server tunnels: the list file, the status refresh, the reply
# cache and the tunnels. Network tests use loopback and port 0.
velkora_add_test(server_list_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerListTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/UtilityTest.cpp
    LIBS velkora_tunnels)

velkora_add_test(server_status_tests THREADED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerStatusTest.cpp
    LIBS velkora_tunnels velkora_a2s_server)

velkora_add_test(reply_cache_tests THREADED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReplyCacheTest.cpp
    LIBS velkora_tunnels velkora_a2s_server)

velkora_add_test(tunnels_tests THREADED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TunnelsTest.cpp
    LIBS velkora_tunnels velkora_a2s_server)
