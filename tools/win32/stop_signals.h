// Ctrl-C, Ctrl-Break and closing the console, and the one temporary output file they remove
// before the tool ends (tools/win32/output_file.cpp makes it). The handler runs in a thread of
// its own, so the name is set before the file is made and the descriptor handed over after: the
// handler acts only on a descriptor it has been given.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

// Room for the name of a file that a stop removes, its terminating zero included.
constexpr size_t StopRemovableNameRoom = MAX_PATH * 2;

// Installs the console handler.
void InstallStopHandlers();

// Names the file about to be made (shorter than StopRemovableNameRoom), while no descriptor is
// armed.
void NameStopRemovable(const std::string& name);

// Hands the file named last, open as `fd`, to the handler: a stop closes it and deletes the name.
void ArmStopRemoval(int fd);

// Takes the armed descriptor back from the handler: it, or -1 when none is armed (or the handler
// has taken it). The caller closes it.
int DisarmStopRemoval();
