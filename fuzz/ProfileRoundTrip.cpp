// INI ("private profile") files: the reader on any text, and the writer's
// round trip. Input: a section name, a key name and a value (each a string of
// the input), a second section and key, then the file's bytes.
//
// Checked beyond "no crash":
// - setting a key and reading the new text back gives the value written,
//   whenever the names and the value are ones the format can hold (no line
//   breaks, no brackets or '=' in names, no blanks at either end, no
//   enclosing quotes, no leading ';' in a name);
// - any other key reads the same before and after the write;
// - writing through the file (temporary file and rename) leaves exactly the
//   text that the in-memory writer produces.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/common/Scratch.h"
#include "platform/profile/Profile.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "profile invariant broken: %s\n", what);
    std::abort();
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool Holdable(const std::string& s, bool name) {
    if (s.empty()) return !name;
    if (Blank(s.front()) || Blank(s.back())) return false;
    for (char c : s) {
        if (c == '\n' || c == '\r' || c == 0) return false;
        if (name && (c == '[' || c == ']' || c == '=')) return false;
    }
    if (name && s.front() == ';') return false;
    if (!name && s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) return false;
    return true;
}

const char* const Default = "\x01 default";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string section = in.ConsumeRandomLengthString(24);
    std::string key = in.ConsumeRandomLengthString(24);
    std::string value = in.ConsumeRandomLengthString(64);
    std::string otherSection = in.ConsumeRandomLengthString(24);
    std::string otherKey = in.ConsumeRandomLengthString(24);
    std::string text = in.ConsumeRemainingBytesAsString();

    Profile before{true, text};
    ProfileGetString(&before, section.c_str(), key.c_str(), Default, 100);
    ProfileGetUnsigned(&before, section.c_str(), key.c_str(), 7);
    ProfileNumber(value);
    ProfileUnsigned(value);
    std::string otherBefore = ProfileGetString(&before, otherSection.c_str(), otherKey.c_str(), Default, 4096);

    std::string written = ProfileSetKey(text, true, section.c_str(), key.c_str(), value.c_str());
    Profile after{true, written};
    bool sameKey = ProfileNameEquals(section, otherSection.c_str()) && ProfileNameEquals(key, otherKey.c_str());
    // Names are compared as C strings, so a name holds up to its first zero.
    bool plain = section.find('\0') == std::string::npos && key.find('\0') == std::string::npos &&
                 value.find('\0') == std::string::npos;
    if (plain && Holdable(section, true) && Holdable(key, true) && Holdable(value, false)) {
        if (ProfileGetString(&after, section.c_str(), key.c_str(), Default, 4096) != value)
            Broken("a written value does not read back");
        if (!sameKey && otherSection.find('\0') == std::string::npos && otherKey.find('\0') == std::string::npos &&
            ProfileGetString(&after, otherSection.c_str(), otherKey.c_str(), Default, 4096) != otherBefore)
            Broken("writing one key changed another");
    }

    // The same write through a file.
    std::string path = ScratchWrite("profile.ini", text.data(), text.size());
    if (ProfileWriteString(path, section.c_str(), key.c_str(), value.c_str()) == 0) {
        Profile file;
        ProfileLoad(&file, path);
        // A file past the settings-file limit is refused on reading, by design.
        if (written.size() <= SettingsFileLimit && (!file.present || file.text != written))
            Broken("the file write differs from the text write");
    }
    return 0;
}
