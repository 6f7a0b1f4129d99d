# Header-only libraries from Debian's packages. The cross compiler must not see
# /usr/include as a whole (it holds Linux headers), so each library gets a folder
# of its own that holds only its headers.
set(VELKORA_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty-include)
file(MAKE_DIRECTORY ${VELKORA_THIRDPARTY_INCLUDE})
foreach(entry asio asio.hpp nlohmann)
    if(NOT EXISTS /usr/include/${entry})
        message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup as root")
    endif()
    if(NOT EXISTS ${VELKORA_THIRDPARTY_INCLUDE}/${entry})
        file(CREATE_LINK /usr/include/${entry} ${VELKORA_THIRDPARTY_INCLUDE}/${entry} SYMBOLIC)
    endif()
endforeach()

add_library(velkora_asio INTERFACE)
target_include_directories(velkora_asio SYSTEM INTERFACE ${VELKORA_THIRDPARTY_INCLUDE})
# Whether Asio uses aligned_alloc depends on which header a file includes first;
# mixing the two in one program frees memory with the wrong function.
target_compile_definitions(velkora_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_DISABLE_STD_ALIGNED_ALLOC)
find_package(Threads REQUIRED)
target_link_libraries(velkora_asio INTERFACE Threads::Threads)
if(WIN32)
    target_link_libraries(velkora_asio INTERFACE ws2_32 mswsock)
endif()

add_library(velkora_json INTERFACE)
target_include_directories(velkora_json SYSTEM INTERFACE ${VELKORA_THIRDPARTY_INCLUDE})

# The executable is fully static, zlib included.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# GoogleTest: Debian's prebuilt libraries natively; built from the packaged
# sources for the cross compiler.
if(WIN32)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)
