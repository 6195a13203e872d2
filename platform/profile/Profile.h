// INI ("private profile") files: reading keys and writing one key.
//
// Reading follows the rules the calibration and simulation files rely on:
// - a missing or unreadable file answers every key with its default; so does
//   anything that is not a regular file (a FIFO, a device, a folder, also
//   behind a link) and a file larger than SettingsFileLimit;
// - lines end in LF or CRLF; a UTF-8 byte-order mark at the start is skipped;
//   blanks and tabs around names and values are trimmed; a line whose first
//   non-blank character is ';' is a comment; there are no inline comments;
// - "[name]" opens a section; section and key names compare without regard to
//   ASCII case; lines before the first section belong to none;
// - the first matching section and, in it, the first matching key win;
// - a value enclosed in matching single or double quotes loses them;
// - a key that is present with an empty value answers "", not the default.
// Numbers convert as in the C locale whatever the process locale is.
//
// Writing replaces (or adds) one key and keeps every other byte of the file.
// The new contents go to a temporary file in the same folder, which is then
// renamed over the original, so a crash never leaves a truncated file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The largest settings file read (an INI file, the registry file): real ones
// are a few kilobytes, so anything larger is taken for a mistake or a planted
// file and refused rather than read into memory.
constexpr size_t SettingsFileLimit = size_t(1) << 20;

// Reads the whole of a regular file of at most SettingsFileLimit bytes into
// text; answers false, with text empty, for a missing or unreadable file and
// for one that is not a regular file or is larger. The open never waits (a
// FIFO without a writer answers at once) and nothing but a regular file is
// read, so a device or a FIFO can neither hold the caller nor fill memory.
bool SettingsFileRead(const std::string& path, std::string* text);

// The contents of one INI file, read once and looked up many times.
struct Profile {
    bool present = false;   // the file could be read
    std::string text;       // its bytes
};

// Reads the file (SettingsFileRead); a file it refuses gives an empty profile.
void ProfileLoad(Profile* p, const std::string& path);

// Answers the value of key in section, at most maxChars characters, or def
// (also limited to maxChars) when the section or key is absent.
std::string ProfileGetString(const Profile* p, const char* section, const char* key, const char* def,
                             size_t maxChars);

// The leading decimal number of text in the C locale: blanks, an optional
// sign, digits with an optional point, an optional exponent; conversion stops
// at the first other character. No number gives 0.0. An out-of-range number
// gives an infinity (overflow) or zero (underflow).
double ProfileNumber(const std::string& text);

// The leading integer of text: blanks, an optional sign, decimal digits, taken
// modulo 2^32 (so "-1" is 0xFFFFFFFF); no number gives 0. A value beyond
// 32 bits saturates at 0xFFFFFFFF (or its negation for a minus sign).
uint32_t ProfileUnsigned(const std::string& text);

// The key's integer, or def when the key is absent; a present empty value is 0.
uint32_t ProfileGetUnsigned(const Profile* p, const char* section, const char* key, uint32_t def);

// Sets key in section of the file at path to value. Creates the file when it
// does not exist (the folder must exist). Answers 0 on success, 1 on failure.
int ProfileWriteString(const std::string& path, const char* section, const char* key, const char* value);

// The new contents of a file after setting key in section (used by
// ProfileWriteString; exposed for tests).
std::string ProfileSetKey(const std::string& text, bool present, const char* section, const char* key,
                          const char* value);

// The name rules of these files, for readers of similar text files: names
// compare without regard to ASCII case, and blanks and tabs around them do not
// count.
bool ProfileNameEquals(const std::string& a, const char* b);
std::string ProfileTrim(const std::string& s);
