// The registry file that names the data folder: the reader on any text, and
// the data folder the calibration files are looked for in. Input: a value
// name (a string of the input), then the file's bytes.
//
// Checked beyond "no crash": the data folder is never empty and always ends
// in a separator, whatever the file holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/Calibration.h"
#include "fuzz/common/Scratch.h"
#include "platform/registry/Registry.h"

namespace {
[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "registry invariant broken: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Named once: the process environment keeps every value it is given.
    setenv(RegistryFileVariable, (ScratchFolder() + "registry.reg").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string name = in.ConsumeRandomLengthString(40);
    std::string text = in.ConsumeRemainingBytesAsString();

    std::string value;
    if (RegistryParseValue(text, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0", name.c_str(), &value) == RegistryOk)
        RegistryLocalPath(value);

    ScratchWrite("registry.reg", text.data(), text.size());
    std::string folder = CalibrationDataFolder();
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) Broken("data folder without a separator");
    return 0;
}
