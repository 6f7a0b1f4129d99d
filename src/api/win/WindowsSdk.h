#pragma once
// The platform's own headers, for the binding layer's .cpp files and tests
// only: UI headers never include this.

#include <windows.h>

#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gdiplus.h>

// These are windows.h macros that would rename our wrappers of the same names
// (MessageBox would become MessageBoxW) wherever this header comes first.
#undef CopyFile
#undef CreateMutex
#undef CreateProcess
#undef CreateWindowEx
#undef DefWindowProc
#undef DispatchMessage
#undef DrawTextEx
#undef FindWindow
#undef GetCommandLine
#undef GetEnvironmentVariable
#undef GetModuleHandle
#undef GetObject
#undef GetWindowLongPtr
#undef LoadCursor
#undef LoadIcon
#undef LoadLibrary
#undef MessageBox
#undef MoveFileEx
#undef PeekMessage
#undef PostMessage
#undef ReplaceFile
#undef RegisterClassEx
#undef RegisterWindowMessage
#undef SendMessage
#undef SetEnvironmentVariable
#undef SetWindowLongPtr
#undef SHGetSpecialFolderPath
#undef HIWORD
#undef MAKEINTRESOURCE
