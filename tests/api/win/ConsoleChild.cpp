// A windowed program (like Velkora.exe) that shows one -debug line through
// OpenDebugEcho: its one argument (ASCII: the command line reaches main in
// the ANSI code page) followed by " 服务器", so that Chinese text is shown too. Exits 0 when the line
// had somewhere to go, 2 when there was nowhere, 3 on a bad command line.

#include "api/win/DebugConsole.h"

#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 3;
    }
    tessel::DebugEchoFun echo = tessel::OpenDebugEcho();
    if (!echo) {
        return 2;
    }
    echo(std::string(argv[1]) + " 服务器");
    return 0;
}
