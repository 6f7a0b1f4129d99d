# velkora-list end to end: encode a list with known problems, decode it back,
# and check that every problem is reported with its record.
#   cmake -DLIST=<velkora-list> -DEMULATOR=<runner or empty> -DSOURCE=<this folder>
#         -DWORK=<scratch folder> -P list-tool.test.cmake
file(MAKE_DIRECTORY ${WORK})
set(crt ${WORK}/problems.crt)

function(run out_var rc_var)
    execute_process(COMMAND ${EMULATOR} ${LIST} ${ARGN}
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    set(${out_var} "${out}${err}" PARENT_SCOPE)
    set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

run(out rc encode ${SOURCE}/problems.json ${crt})
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "encode failed (${rc}): ${out}")
endif()
file(READ ${crt} text)
string(FIND "${text}" "=" padding)
if(NOT padding EQUAL -1)
    message(FATAL_ERROR "the encoded file has \"=\" padding")
endif()
# (As hex: CMake's strings do not keep CR reliably.)
file(READ ${crt} hex HEX)
string(FIND "${hex}" "0d0a" first_line_end)
math(EXPR first_line_end "${first_line_end} / 2")
if(NOT first_line_end EQUAL 76)
    message(FATAL_ERROR "the first line is not 76 characters ended by CR LF (${first_line_end})")
endif()

run(out rc decode ${crt})
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"Colour\": \"red\"")
    message(FATAL_ERROR "decode did not give the JSON back (${rc}): ${out}")
endif()

run(out rc check ${crt})
if(NOT rc EQUAL 1)
    message(FATAL_ERROR "check should fail with 1, gave ${rc}: ${out}")
endif()
foreach(expected
        "record 2 \\(clash\\): unknown key \"Colour\""
        "record 2 \\(clash\\): local port 27015 of \"GamePortLocal\" is already used by record 1 \\(good\\) SteamPortLocal"
        "record 3 \\(wrong\\): \"GamePortLocal\" is 70000, outside 0 to 65535"
        "record 3 \\(wrong\\): \"SteamPortLocal\" should be a whole number, not text"
        "record 3 \\(wrong\\): \"LANFail\" should be true or false, not a number")
    if(NOT out MATCHES "${expected}")
        message(FATAL_ERROR "check did not report ${expected}:\n${out}")
    endif()
endforeach()
if(out MATCHES "record 1 \\(good\\): ")
    message(FATAL_ERROR "check reported a problem in a good record:\n${out}")
endif()

file(WRITE ${WORK}/broken.crt "AAAA\r\nBBBB\r\n")
run(out rc check ${WORK}/broken.crt)
if(NOT rc EQUAL 1 OR NOT out MATCHES "would not start")
    message(FATAL_ERROR "check of an unreadable archive (${rc}): ${out}")
endif()

# A path outside the ANSI code page, as a Chinese user's desktop has.
set(chinese ${WORK}/服务器列表.crt)
run(out rc encode ${SOURCE}/problems.json ${chinese})
if(NOT rc EQUAL 0 OR NOT EXISTS ${chinese})
    message(FATAL_ERROR "encode to a Chinese path (${rc}): ${out}")
endif()
run(out rc decode ${chinese})
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"Colour\": \"red\"")
    message(FATAL_ERROR "decode of a Chinese path (${rc}): ${out}")
endif()

# Hostile shapes: each is refused or reported, none crashes the tool.
string(REPEAT "[" 100000 open)
string(REPEAT "]" 100000 close)
file(WRITE ${WORK}/deep.json "[{\"Name\": \"deep\", \"x\": ${open}${close}}]")
run(out rc encode ${WORK}/deep.json ${WORK}/deep.crt)
if(NOT rc EQUAL 1 OR NOT out MATCHES "nested deeper")
    message(FATAL_ERROR "encode of a deeply nested list (${rc}): ${out}")
endif()

set(many "[")
foreach(i RANGE 1 1001)
    math(EXPR steam "${i} + 30000")
    string(APPEND many "{\"Name\": \"s${i}\", \"ReferralServer\": \"h\", \"GamePortLocal\": ${i}, "
                       "\"SteamPortLocal\": ${steam}, \"GamePortRemote\": 1, \"SteamPortRemote\": 1, "
                       "\"CurNum\": 1e400},")
endforeach()
string(APPEND many "{}]")
file(WRITE ${WORK}/many.json "${many}")
run(out rc encode ${WORK}/many.json ${WORK}/many.crt)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "encode of a long list (${rc}): ${out}")
endif()
run(out rc check ${WORK}/many.crt)
foreach(expected
        "record 1 \\(s1\\): \"CurNum\" is 1e400, outside"
        "record 1001: the list names 1002 servers; only the first 1000 are read")
    if(NOT rc EQUAL 1 OR NOT out MATCHES "${expected}")
        message(FATAL_ERROR "check did not report ${expected} (${rc}):\n${out}")
    endif()
endforeach()
run(out rc decode ${WORK}/many.crt)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"CurNum\": 1e400")
    message(FATAL_ERROR "decode of a long list (${rc})")
endif()
