# Tests of the Windows binding layer, images and canvas.
velkora_add_test(wintext_tests SOURCES WinTextTest.cpp LIBS velkora_wintext)

velkora_add_test(tessel_tests WINDOWS_ONLY
    SOURCES BindingTest.cpp ImageTest.cpp GraphicsTest.cpp ScreenTest.cpp
    LIBS velkora_tessel velkora_tessel_startup gdi32 user32)

if(TARGET velkora_assets)
    velkora_add_test(artwork_tests WINDOWS_ONLY
        SOURCES ArtworkTest.cpp
        LIBS velkora_tessel velkora_tessel_startup velkora_assets gdi32)
endif()
