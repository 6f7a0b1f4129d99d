# The update address is one constant in an object library of its own, so that
# a build aimed at another server (a publisher's, or a test's local one) only
# compiles that one file and relinks.
set(VELKORA_UPDATE_URL "https://update.velkora.invalid/velkora/version.txt" CACHE STRING
    "Address of the update server's version file (HTTPS, ending in /version.txt)")

# velkora_add_update_url(target url): an object library defining kUpdateURL.
function(velkora_add_update_url target url)
    if(NOT url MATCHES "^https?://[^/ \t\"\\\\]+/([^ \t\"\\\\]*/)?version\\.txt$")
        message(FATAL_ERROR "Update address \"${url}\" must be http(s)://host/.../version.txt "
                            "without spaces, quotes or backslashes")
    endif()
    if(url MATCHES "^http://" AND NOT url MATCHES "^http://(127\\.0\\.0\\.1|localhost)[:/]")
        message(WARNING "Update address ${url} is plain HTTP: updates would travel unprotected")
    endif()
    set(VELKORA_UPDATE_URL_VALUE "${url}")
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/src/app/update/UpdateURL.cpp.in ${generated} @ONLY)
    add_library(${target} OBJECT ${generated})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC velkora_options)
endfunction()
