// A valid Windows program that ends at once: published as Velkora.exe, it
// stands for a release that cannot start.
int __stdcall WinMain(void*, void*, char*, int) {
    return 0;
}
