# The product: Velkora.exe, a static x64 Windows GUI executable.
enable_language(RC)

# The built-in images as byte arrays, generated from assets/ at build time in
# the order the start-up preloads them: the eleven images, then each one drawn
# for the larger display scales (assets/scaled/NAME@SCALEx.png, which the
# toolkit attaches to the image of NAME.png preloaded before them).
set(VELKORA_ASSET_DIR ${PROJECT_SOURCE_DIR}/assets)
set(VELKORA_BUILTIN_IMAGES
    wind.png wind_effect.png button_close.png button_listitem.png image_state1.png
    image_state2.png image_state3.png image_state0.png progress_update.png button_minimize.png
    listitem_selected.png)
set(VELKORA_ART_SCALES 1.25 1.5 1.75 2)
set(scaled_images "")
foreach(image IN LISTS VELKORA_BUILTIN_IMAGES)
    string(REGEX REPLACE "\\.png$" "" stem ${image})
    foreach(scale IN LISTS VELKORA_ART_SCALES)
        list(APPEND scaled_images scaled/${stem}@${scale}x.png)
    endforeach()
endforeach()
list(APPEND VELKORA_BUILTIN_IMAGES ${scaled_images})
set(VELKORA_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/VelkoraAssets.cpp)
list(TRANSFORM VELKORA_BUILTIN_IMAGES PREPEND ${VELKORA_ASSET_DIR}/ OUTPUT_VARIABLE asset_files)
add_custom_command(
    OUTPUT ${VELKORA_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${VELKORA_ASSET_DIR} -DOUTPUT=${VELKORA_ASSETS_CPP}
            "-DNAMES=${VELKORA_BUILTIN_IMAGES}" -P ${VELKORA_ASSET_DIR}/embed-assets.cmake
    DEPENDS ${asset_files} ${VELKORA_ASSET_DIR}/embed-assets.cmake
    COMMENT "Embedding the built-in images"
    VERBATIM)
add_library(velkora_assets STATIC ${VELKORA_ASSETS_CPP})
target_include_directories(velkora_assets PUBLIC ${VELKORA_ASSET_DIR})
target_link_libraries(velkora_assets PUBLIC velkora_options)

# Icon group, application manifest and version record.
set(VELKORA_ICON ${VELKORA_ASSET_DIR}/velkora.ico)
set(VELKORA_MANIFEST ${VELKORA_ASSET_DIR}/velkora.manifest)
configure_file(${VELKORA_ASSET_DIR}/velkora.rc.in ${CMAKE_CURRENT_BINARY_DIR}/generated/velkora.rc
               @ONLY)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/velkora.rc APPEND PROPERTY
             OBJECT_DEPENDS "${VELKORA_ICON};${VELKORA_MANIFEST}")

add_executable(Velkora WIN32 main.cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/velkora.rc)
# velkora_win_startup binds the Windows libraries before main.
target_link_libraries(Velkora PRIVATE velkora_desktop velkora_win_startup)
# The built-in update address (app/UpdateConfig.h), an object of its own.
target_link_libraries(Velkora PRIVATE velkora_update_url velkora_update)
# Sections laid out in the file as in memory (4 KiB pages), so that Wine can
# map the program from its file and read in only the pages used, instead of
# copying the whole image into private memory at every start.
target_link_options(Velkora PRIVATE -Wl,--file-alignment,4096)
