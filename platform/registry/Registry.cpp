/*
 * Looks up one string value in text laid out like an exported registry file. RegistryReadValue
 * gets the file's name from the environment and loads its text; RegistryParseValue then scans it
 * line by line, tracking the current bracketed key and unescaping quoted names and values.
 * RegistryLocalPath stands apart and converts a path string without touching the file system.
 */
#include "platform/registry/Registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/profile/Profile.h"

namespace {

// Reads a quoted string starting at s[i] == '"'; answers the position after
// the closing quote, or npos when it is not closed.
size_t Quoted(const std::string& s, size_t i, std::string* out) {
    out->clear();
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') return i + 1;
        // The character after a backslash is taken as it is, so \" does not close the string and
        // \n gives a plain n. A backslash that ends the text stands for itself.
        if (c == '\\' && i + 1 < s.size()) c = s[++i];
        out->push_back(c);
    }
    return std::string::npos;
}

}  // namespace

int RegistryParseValue(const std::string& text, const char* keyPath, const char* valueName, std::string* out) {
    bool keyFound = false;
    bool inKey = false;
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(pos, end - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = ProfileTrim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // The last bracket closes the heading, so a key name may itself contain ']'.
            size_t close = line.rfind(']');
            std::string name = line.substr(1, close == std::string::npos || close < 1 ? std::string::npos : close - 1);
            // Set afresh at each heading, so a key listed twice is searched in both places;
            // keyFound stays set, to tell a missing value from a missing key at the end.
            inKey = ProfileNameEquals(name, keyPath);
            keyFound = keyFound || inKey;
            continue;
        }
        if (!inKey || line[0] != '"') continue;
        std::string name;
        size_t after = Quoted(line, 0, &name);
        if (after == std::string::npos || !ProfileNameEquals(name, valueName)) continue;
        std::string rest = ProfileTrim(line.substr(after));
        if (rest.empty() || rest[0] != '=') continue;
        rest = ProfileTrim(rest.substr(1));
        if (rest == "-") return RegistryValueMissing;  // a deleted value
        if (rest.empty() || rest[0] != '"') return RegistryNotString;
        std::string value;
        if (Quoted(rest, 0, &value) == std::string::npos) return RegistryNotString;
        *out = value;
        return RegistryOk;
    }
    return keyFound ? RegistryValueMissing : RegistryKeyNotOpened;
}

int RegistryReadValue(const char* keyPath, const char* valueName, std::string* out) {
    const char* file = std::getenv(RegistryFileVariable);
    if (file == nullptr || *file == 0) return RegistryKeyNotOpened;
    std::string text;
    if (!SettingsFileRead(file, &text)) return RegistryKeyNotOpened;
    return RegistryParseValue(text, keyPath, valueName, out);
}

std::string RegistryLocalPath(const std::string& path) {
    bool drive = path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
                 path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    // A drive without a slash after the colon, as in "c:data", is left alone.
    if (!drive) return path;
    std::string local = path.substr(2);
    for (char& c : local) {
        if (c == '\\') c = '/';
    }
    return local;
}
