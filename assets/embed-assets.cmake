# Turns the built-in PNGs into C++ byte arrays at build time:
#   cmake -DASSET_DIR=... -DOUTPUT=... -DNAMES="a.png;scaled/a@2x.png" -P embed-assets.cmake
# NAMES are paths under ASSET_DIR; each image is named by its file name. The
# order of NAMES is the order in which the program preloads them.
cmake_minimum_required(VERSION 3.25)

set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS NAMES)
    file(READ ${ASSET_DIR}/${name} hex HEX)
    get_filename_component(fileName ${name} NAME)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    # 32 bytes to a line keeps the generated file readable in a debugger.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
    string(APPEND body "const std::uint8_t kAsset${index}[${size}] = {\n    ${bytes}\n};\n\n")
    string(APPEND table "    {\"${fileName}\", std::span<const std::uint8_t>(kAsset${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.tmp "// Generated from assets/ by assets/embed-assets.cmake; do not edit.
#include \"VelkoraAssets.h\"

namespace velkora {
namespace {

${body}const EmbeddedAsset kAssets[] = {
${table}};

} // namespace

std::span<const EmbeddedAsset> BuiltinImages() { return kAssets; }

} // namespace velkora
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
