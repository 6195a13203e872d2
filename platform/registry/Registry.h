// The one registry value the server reads, kept on Linux in a small text file
// in the style of an exported registry file:
//
//     [HKEY_LOCAL_MACHINE\SOFTWARE\Orbasco\9.0]
//     "Install Data Path"="/srv/vexum/calibration/"
//
// The file is named by the environment variable VEXUM_REGISTRY_FILE. Names of
// keys and values compare without regard to ASCII case; in a quoted string
// "\\" stands for one backslash and "\"" for a quote. A value written as
// dword:..., hex:... or anything else unquoted is not a string.
#pragma once

#include <string>

constexpr const char* RegistryFileVariable = "VEXUM_REGISTRY_FILE";

enum RegistryResult {
    RegistryOk = 0,
    RegistryKeyNotOpened = 2,   // no variable, no file (or one the settings-file
                                // reader refuses), or no such key in it
    RegistryValueMissing = 3,
    RegistryNotString = 4,
};

// Looks the value up in the text of a registry file; the string goes to out
// when the answer is RegistryOk.
int RegistryParseValue(const std::string& text, const char* keyPath, const char* valueName, std::string* out);

// Looks the value up in the file that VEXUM_REGISTRY_FILE names.
int RegistryReadValue(const char* keyPath, const char* valueName, std::string* out);

// A Windows drive path ("c:\Dravnet\", "d:/data") as a Linux path: the drive
// letter and colon are dropped and every backslash becomes a slash
// ("/Dravnet/", "/data"). Any other text is answered unchanged.
std::string RegistryLocalPath(const std::string& path);
