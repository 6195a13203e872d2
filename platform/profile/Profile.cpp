#include "platform/profile/Profile.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum LineKind { LineBlank, LineComment, LineSection, LineKey, LineOther };

// One line of the file: [begin, end) is its text without the line ending,
// next is where the following line starts.
struct Line {
    size_t begin;
    size_t end;
    size_t next;
    LineKind kind;
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed, quotes removed
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s, size_t b, size_t e) {
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

size_t BodyStart(const std::string& text) {
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// Reads the line that starts at pos (pos < text.size()).
Line ReadLine(const std::string& text, size_t pos) {
    Line l{};
    l.begin = pos;
    size_t nl = text.find('\n', pos);
    l.next = nl == std::string::npos ? text.size() : nl + 1;
    l.end = nl == std::string::npos ? text.size() : nl;
    if (l.end > l.begin && text[l.end - 1] == '\r') --l.end;
    std::string t = Trim(text, l.begin, l.end);
    if (t.empty()) {
        l.kind = LineBlank;
    } else if (t[0] == ';') {
        l.kind = LineComment;
    } else if (t[0] == '[') {
        l.kind = LineSection;
        size_t close = t.find(']');
        if (close == std::string::npos) close = t.size();
        l.name = Trim(t, 1, close);
    } else {
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            l.kind = LineOther;
        } else {
            l.kind = LineKey;
            l.name = Trim(t, 0, eq);
            l.value = Trim(t, eq + 1, t.size());
            size_t n = l.value.size();
            if (n >= 2 && (l.value[0] == '"' || l.value[0] == '\'') && l.value[n - 1] == l.value[0]) {
                l.value = l.value.substr(1, n - 2);
            }
        }
    }
    return l;
}

// Finds key in the first section named section. Answers true with the key's
// line when found.
bool FindKey(const std::string& text, const char* section, const char* key, Line* found) {
    bool inSection = false;
    bool seenSection = false;
    for (size_t pos = BodyStart(text); pos < text.size();) {
        Line l = ReadLine(text, pos);
        pos = l.next;
        if (l.kind == LineSection) {
            if (inSection) return false;  // the first matching section has ended
            if (!seenSection && SameName(l.name, section)) {
                inSection = true;
                seenSection = true;
            }
        } else if (inSection && l.kind == LineKey && SameName(l.name, key)) {
            *found = l;
            return true;
        }
    }
    return false;
}

locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

}  // namespace

bool SettingsFileRead(const std::string& path, std::string* text) {
    text->clear();
    // Not blocking: a FIFO opens at once (and is then refused below).
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              uint64_t(st.st_size) <= uint64_t(SettingsFileLimit);
    // The size is checked again while reading: the file may grow meanwhile.
    char chunk[4096];
    while (ok) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (text->size() + size_t(n) > SettingsFileLimit) ok = false;
        else text->append(chunk, size_t(n));
    }
    close(fd);
    if (!ok) text->clear();
    return ok;
}

void ProfileLoad(Profile* p, const std::string& path) {
    p->present = SettingsFileRead(path, &p->text);
}

std::string ProfileGetString(const Profile* p, const char* section, const char* key, const char* def,
                             size_t maxChars) {
    Line l;
    std::string v = (p->present && FindKey(p->text, section, key, &l)) ? l.value : std::string(def);
    if (v.size() > maxChars) v.resize(maxChars);
    return v;
}

double ProfileNumber(const std::string& text) {
    // Find the extent of the number first, so that nothing beyond this simple
    // form (hexadecimal, "inf", "nan") is ever taken as a number.
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && (IsBlank(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
    size_t start = i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return 0.0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        size_t expDigits = 0;
        while (j < n && text[j] >= '0' && text[j] <= '9') ++j, ++expDigits;
        if (expDigits > 0) i = j;
    }
    std::string number = text.substr(start, i - start);
    return strtod_l(number.c_str(), nullptr, CLocale());
}

uint32_t ProfileUnsigned(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + uint64_t(text[i++] - '0');
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;  // saturate; stays below 2^64
    }
    uint32_t u = uint32_t(v);
    return negative ? uint32_t(0u - u) : u;
}

uint32_t ProfileGetUnsigned(const Profile* p, const char* section, const char* key, uint32_t def) {
    Line l;
    if (!p->present || !FindKey(p->text, section, key, &l)) return def;
    return ProfileUnsigned(l.value);
}

namespace {
// What completes a last line that has no line end before anything is added
// after it. A carriage return at the very end is already taken by the reader
// as the end of the line: it only needs its line feed, or the added line
// would be read as part of the last one.
std::string LastLineCompletion(const std::string& text, const std::string& eol) {
    if (text.empty() || text.back() == '\n') return std::string();
    return text.back() == '\r' ? std::string("\n") : eol;
}
}  // namespace

std::string ProfileSetKey(const std::string& text, bool present, const char* section, const char* key,
                          const char* value) {
    std::string eol = "\r\n";
    if (present && text.find("\r\n") == std::string::npos && text.find('\n') != std::string::npos) eol = "\n";
    const std::string entry = std::string(key) + "=" + value;

    bool inSection = false;
    bool seenSection = false;
    size_t insertAfter = std::string::npos;  // end (with line ending) of the section's last entry
    for (size_t pos = BodyStart(text); pos < text.size();) {
        Line l = ReadLine(text, pos);
        pos = l.next;
        if (l.kind == LineSection) {
            if (inSection) break;
            if (!seenSection && SameName(l.name, section)) {
                inSection = seenSection = true;
                insertAfter = l.next;
            }
        } else if (inSection && l.kind == LineKey) {
            if (SameName(l.name, key)) {
                return text.substr(0, l.begin) + entry + text.substr(l.end);
            }
            insertAfter = l.next;
        } else if (inSection && l.kind == LineOther) {
            insertAfter = l.next;
        }
    }
    if (seenSection) {
        // Only the file's last line can lack its line end.
        std::string lead = insertAfter == text.size() ? LastLineCompletion(text, eol) : std::string();
        return text.substr(0, insertAfter) + lead + entry + eol + text.substr(insertAfter);
    }
    std::string out = text;
    out += LastLineCompletion(out, eol);
    out += "[" + std::string(section) + "]" + eol + entry + eol;
    return out;
}

int ProfileWriteString(const std::string& path, const char* section, const char* key, const char* value) {
    if (path.empty()) return 1;
    Profile p;
    ProfileLoad(&p, path);
    struct stat st{};
    bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return 1;
    if (exists && !p.present) return 1;  // there but unreadable: never replace it blindly
    std::string contents = ProfileSetKey(p.text, p.present, section, key, value);

    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return 1;
    bool ok = true;
    size_t done = 0;
    while (ok && done < contents.size()) {
        ssize_t w = write(fd, contents.data() + done, contents.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += size_t(w);
    }
    if (ok) ok = fchmod(fd, exists ? (st.st_mode & 07777) : 0644) == 0;
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return 1;
    }
    // Make the rename itself durable.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

bool ProfileNameEquals(const std::string& a, const char* b) {
    return SameName(a, b);
}

std::string ProfileTrim(const std::string& s) {
    return Trim(s, 0, s.size());
}
