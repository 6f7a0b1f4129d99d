# One place for the flags every Velkora target shares.
add_library(velkora_options INTERFACE)
target_compile_options(velkora_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                       -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports std::string concatenation as overlapping memcpy at -O3 (GCC bug 105651).
    target_compile_options(velkora_options INTERFACE -Wno-restrict)
endif()
if(VELKORA_WERROR)
    target_compile_options(velkora_options INTERFACE -Werror)
endif()

if(WIN32)
    # windows.h macros (min, max, and the bulk of the API) stay out of our code.
    target_compile_definitions(velkora_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX
                               _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
    target_link_options(velkora_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()

if(VELKORA_SANITIZE)
    target_compile_options(velkora_options INTERFACE -fsanitize=${VELKORA_SANITIZE}
                           -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(velkora_options INTERFACE -fsanitize=${VELKORA_SANITIZE})
    if(VELKORA_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Asio's handler memory recycling uses a standalone fence, which GCC
        # warns that ThreadSanitizer cannot model.
        target_compile_options(velkora_options INTERFACE -Wno-tsan)
    endif()
endif()
