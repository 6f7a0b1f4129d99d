# The Windows binding layer and the toolkit's drawing basics.

# Text conversion is portable: built and tested natively as well.
add_library(velkora_wintext STATIC WinText.cpp)
target_include_directories(velkora_wintext PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(velkora_wintext PUBLIC velkora_options)

if(NOT WIN32)
    return()
endif()

add_library(velkora_tessel STATIC
    win.cpp
    gdi32.cpp
    gdiplus.cpp
    kernel32.cpp
    ole32.cpp
    shell32.cpp
    user32.cpp
    Image.cpp
    Graphics.cpp
    Tessel.cpp
)
target_include_directories(velkora_tessel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
# velkora_relay brings Error; nothing here links the Windows libraries that
# the tables bind at run time.
target_link_libraries(velkora_tessel PUBLIC velkora_wintext velkora_relay velkora_options)

# The start-up binding, as an object so that the linker cannot drop it: every
# program that uses the toolkit links it.
add_library(velkora_tessel_startup OBJECT WinStartup.cpp)
target_link_libraries(velkora_tessel_startup PUBLIC velkora_tessel)
