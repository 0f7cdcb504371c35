// Runs a program of the build for a test and collects what it printed.
#pragma once

#include <windows.h>

#include <string>

// Runs `commandLine` (inheriting this process's environment) until it ends (at most 60 s); returns its
// exit code and appends its standard output and error to `output`.
DWORD RunProgram(const std::wstring& commandLine, std::string& output);
