// A private scratch folder for a fuzz target: every file a parser writes goes
// there, and it is emptied after each input. (The working folder stays as it
// is: libFuzzer reads its corpus and writes its findings relative to it.)
#pragma once

#include <string>

// Creates the folder (once) under $TMPDIR or /tmp. Answers its path, ending
// in '/'.
const std::string& ScratchFolder();

// Removes every entry of the scratch folder except the names in keep.
void ScratchEmpty(const char* const* keep, int keepCount);

// Writes bytes to a file of the scratch folder; answers its full path.
std::string ScratchWrite(const char* name, const void* bytes, size_t n);
