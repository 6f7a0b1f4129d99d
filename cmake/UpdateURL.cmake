# The update address and the publisher's public keys are constants in an
# object library of their own, so that a build aimed at another server (a
# publisher's, or a test's local one) only compiles that one file and relinks.
set(VELKORA_UPDATE_URL "https://update.velkora.invalid/velkora/version.txt" CACHE STRING
    "Address of the update server's version file (HTTPS, ending in /version.txt)")
# One or two public keys, each a line of 128 hexadecimal digits (X then Y of
# the P-256 point) as `velkora-publish --keygen` writes them; lines starting
# with "#" are comments. Required for every address but the default one
# (".invalid", which never resolves) and loopback test addresses.
set(VELKORA_UPDATE_KEYS "" CACHE FILEPATH
    "File with the public keys releases must be signed with (velkora-publish --keygen)")

# velkora_read_update_keys(file out): the keys of `file` as one text of
# 128 hexadecimal digits per key.
function(velkora_read_update_keys file out)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "The update key file ${file} does not exist")
    endif()
    file(STRINGS "${file}" lines)
    set(keys "")
    set(count 0)
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        string(TOLOWER "${line}" line)
        if(NOT line MATCHES "^[0-9a-f]+$")
            message(FATAL_ERROR "${file}: \"${line}\" is not a public key (128 hexadecimal digits)")
        endif()
        string(LENGTH "${line}" length)
        if(NOT length EQUAL 128)
            message(FATAL_ERROR "${file}: a public key has 128 hexadecimal digits, not ${length}")
        endif()
        string(APPEND keys "${line}")
        math(EXPR count "${count} + 1")
    endforeach()
    if(count LESS 1 OR count GREATER 2)
        message(FATAL_ERROR "${file} holds ${count} public keys; give one, or two while rolling over")
    endif()
    set(${out} "${keys}" PARENT_SCOPE)
endfunction()

# The test key pairs of a loopback build, made once per build folder with the
# openssl command line, never in the source tree; returns the keys file
# holding both public halves. key-1.pem and key-2.pem in the folder are the
# private halves (the second stands for a key the publisher rolled over to).
function(velkora_make_test_keys out)
    set(dir ${CMAKE_BINARY_DIR}/update-test-keys)
    set(keys_file ${dir}/public-keys.txt)
    if(NOT EXISTS "${keys_file}")
        find_program(VELKORA_OPENSSL openssl REQUIRED)
        file(MAKE_DIRECTORY ${dir})
        set(text "# Test keys of this build folder, made at configure time\n")
        foreach(n 1 2)
            execute_process(COMMAND ${VELKORA_OPENSSL} ecparam -name prime256v1 -genkey -noout
                                    -out ${dir}/key-${n}.pem
                            RESULT_VARIABLE failed OUTPUT_QUIET)
            if(NOT failed)
                execute_process(COMMAND ${VELKORA_OPENSSL} ec -in ${dir}/key-${n}.pem -pubout
                                        -outform DER -out ${dir}/key-${n}.pub.der
                                RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
            endif()
            if(failed)
                message(FATAL_ERROR "openssl could not make the test key pair ${n} in ${dir}")
            endif()
            # The DER public key ends with the point 04 || X || Y.
            file(READ ${dir}/key-${n}.pub.der der HEX)
            string(LENGTH "${der}" length)
            math(EXPR at "${length} - 128")
            math(EXPR tag "${length} - 130")
            string(SUBSTRING "${der}" ${tag} 2 point_tag)
            if(NOT point_tag STREQUAL "04")
                message(FATAL_ERROR "${dir}/key-${n}.pub.der is not an uncompressed P-256 point")
            endif()
            string(SUBSTRING "${der}" ${at} 128 point)
            string(APPEND text "${point}\n")
        endforeach()
        file(WRITE ${keys_file} "${text}")
    endif()
    set(${out} ${keys_file} PARENT_SCOPE)
endfunction()

# velkora_add_update_url(target url [keys_file]): an object library defining
# kUpdateURL and kUpdateKeys.
function(velkora_add_update_url target url)
    set(keys_file "${ARGN}")
    if(NOT url MATCHES "^https?://[^/ \t\"\\\\]+/([^ \t\"\\\\]*/)?version\\.txt$")
        message(FATAL_ERROR "Update address \"${url}\" must be http(s)://host/.../version.txt "
                            "without spaces, quotes or backslashes")
    endif()
    set(loopback OFF)
    if(url MATCHES "^https?://(127\\.0\\.0\\.1|localhost)[:/]")
        set(loopback ON)
    endif()
    if(url MATCHES "^http://" AND NOT loopback)
        message(WARNING "Update address ${url} is plain HTTP: updates would travel unprotected")
    endif()
    set(VELKORA_UPDATE_KEYS_VALUE "")
    if(keys_file STREQUAL "" AND loopback)
        velkora_make_test_keys(keys_file)
    endif()
    if(NOT keys_file STREQUAL "")
        velkora_read_update_keys("${keys_file}" VELKORA_UPDATE_KEYS_VALUE)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${keys_file}")
    elseif(NOT url MATCHES "^https?://([^/:]+\\.)?invalid[:/]")
        # Such a build would refuse every update it is offered.
        message(FATAL_ERROR "Update address ${url} needs the publisher's public keys: set "
                            "VELKORA_UPDATE_KEYS to the file velkora-publish --keygen wrote")
    endif()
    set(VELKORA_UPDATE_URL_VALUE "${url}")
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/src/app/update/UpdateURL.cpp.in ${generated} @ONLY)
    add_library(${target} OBJECT ${generated})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC velkora_options)
endfunction()
