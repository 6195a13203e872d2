// The VEXUM_DAQ settings text of the software board.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/daq/DaqTest.h"

namespace {

// A string of blanks only comes back empty. The early return is needed because substr would throw
// if it were given npos as its start.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Keeps empty pieces, so n separators give n + 1 trimmed pieces: "1,,2" yields "1", "" and "2",
// and an empty string yields one empty piece. Callers decide what an empty piece means.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(Trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// A whole integer (decimal or 0x hex) within [low, high].
bool ParseInt(const std::string& s, long long low, long long high, long long* v) {
    if (s.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(s.c_str(), &end, 0);
    // The test on *end refuses trailing text such as "12x" and text with no number at all. *v is
    // written only after every check, so a failure leaves it as it was.
    if (errno != 0 || *end != 0 || x < low || x > high) return false;
    *v = x;
    return true;
}

bool ParseDouble(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    // strtod accepts "inf" and "nan" and overflows to infinity; isfinite turns all of these away.
    if (*end != 0 || !std::isfinite(x)) return false;
    *v = x;
    return true;
}

// The accepted values are 0 and 1, which ParseItem uses directly as indexes into the two-element
// arrays of DaqSettings.
bool ParseType(const std::string& s, int32_t* type) {
    if (s == "in") {
        *type = DaqInput;
    } else if (s == "out") {
        *type = DaqOutput;
    } else {
        return false;
    }
    return true;
}

// Matches the whole name, case included. DaqCall values without an entry in this table cannot be
// named in the text, only through DaqTestFail. Note that "clock" is the read-back call, not the
// one that sets the rate.
bool ParseCall(const std::string& s, DaqCall* call) {
    static const struct {
        const char* name;
        DaqCall call;
    } names[] = {
        {"open", DaqCallOpen},           {"driver", DaqCallDriverVersion}, {"library", DaqCallLibraryVersion},
        {"identity", DaqCallIdentity},   {"subsystem", DaqCallGetSubsystem}, {"start", DaqCallStart},
        {"take", DaqCallTake},           {"put", DaqCallPut},              {"commit", DaqCallCommit},
        {"clock", DaqCallGetClock},      {"alloc", DaqCallAlloc},          {"address", DaqCallAddress},
        {"notify", DaqCallSetNotify},
    };
    for (const auto& n : names) {
        if (s == n.name) {
            *call = n.call;
            return true;
        }
    }
    return false;
}

template <typename T, typename F>
bool ParseList(const std::string& value, T* out, F parse) {
    std::vector<std::string> items = Split(value, ',');
    // Must come before the loop, which writes one element of the fixed array per item.
    if (items.size() > size_t(DaqMaxChannels)) return false;
    T parsed[DaqMaxChannels];
    for (size_t i = 0; i < items.size(); ++i) {
        if (!parse(items[i], &parsed[i])) return false;
    }
    // Copied only once every item has parsed, so a bad item changes nothing. A shorter list leaves
    // the remaining channels alone: gain=0.5,2 over the defaults gives 0.5, 2, 0, 0 and so on.
    for (size_t i = 0; i < items.size(); ++i) out[i] = parsed[i];
    return true;
}

// Applies one item to s and answers whether it could. Each branch validates its whole value before
// writing, so a false result means that s is unchanged; keep that order when adding a key.
bool ParseItem(const std::string& key, const std::string& value, DaqSettings* s) {
    long long n;
    if (key == "boards") {
        std::vector<std::string> names;
        for (const std::string& b : Split(value, ',')) {
            if (b.empty() || b.size() > 32) return false;
            names.push_back(b);
        }
        s->boards = names;
    } else if (key == "inputs") {
        if (!ParseInt(value, 1, DaqMaxChannels, &n)) return false;
        s->inputs = int32_t(n);
    } else if (key == "outputs") {
        if (value == "none") {
            // -1 keeps "none" distinct from outputs=0.
            s->outputs = -1;
        } else {
            if (!ParseInt(value, 0, 2, &n)) return false;
            s->outputs = int32_t(n);
        }
    } else if (key == "bits" || key == "inbits" || key == "outbits") {
        if (!ParseInt(value, 16, 24, &n) || (n != 16 && n != 24)) return false;
        // "bits" passes both tests and sets both widths. Items apply in order, so
        // bits=16;outbits=24 ends as 16 in and 24 out, while the reverse order ends as 16 for
        // both.
        if (key != "outbits") s->inputBits = int32_t(n);
        if (key != "inbits") s->outputBits = int32_t(n);
    } else if (key == "gain") {
        return ParseList(value, s->gain, ParseDouble);
    } else if (key == "dc") {
        return ParseList(value, s->dc, ParseDouble);
    } else if (key == "delay") {
        return ParseList(value, s->delay, [](const std::string& t, int32_t* v) {
            long long x;
            if (!ParseInt(t, 0, DaqMaxDelay, &x)) return false;
            *v = int32_t(x);
            return true;
        });
    } else if (key == "speed") {
        double x;
        if (!ParseDouble(value, &x) || x < 0.0 || x > 1000.0) return false;
        s->speed = x;
    } else if (key == "xrun") {
        if (value == "drop")
            s->hold = false;
        else if (value == "hold")
            s->hold = true;
        else
            return false;
    } else if (key == "clock") {
        double x;
        if (value == "exact") {
            s->clockMode = 0;
        } else if (value == "zero") {
            s->clockMode = 1;
        } else if (value == "nan") {
            s->clockMode = 2;
        } else if (ParseDouble(value, &x) && x > 0.0) {
            // Zero and negative rates are refused above. Only this mode writes masterClock; a
            // later clock=exact changes the mode and leaves the old rate stored.
            s->clockMode = 3;
            s->masterClock = x;
        } else {
            return false;
        }
    } else if (key == "serial") {
        if (!ParseInt(value, 0, 0xFFFFFFFFLL, &n)) return false;
        s->serialNumber = uint32_t(n);
    } else if (key == "vendor" || key == "device" || key == "product") {
        if (!ParseInt(value, 0, 0xFFFF, &n)) return false;
        (key == "vendor" ? s->vendorId : key == "device" ? s->deviceId : s->productId) = uint16_t(n);
    } else if (key == "fail") {
        std::vector<DaqFault> faults;
        for (const std::string& f : Split(value, ',')) {
            std::vector<std::string> parts = Split(f, ':');
            if (parts.size() < 2 || parts.size() > 3) return false;
            // Defaults for the optional parts: any subsystem type, one failing call. For example,
            // take.in:0x0A0C:3 becomes DaqCallTake, type 0, code 2572, count 3.
            DaqFault fault{DaqCallOpen, -1, 0, 1};
            std::string callName = parts[0];
            size_t dot = callName.find('.');
            if (dot != std::string::npos) {
                if (!ParseType(callName.substr(dot + 1), &fault.type)) return false;
                callName = callName.substr(0, dot);
            }
            if (!ParseCall(callName, &fault.call)) return false;
            // Starts at 1 because 0 is the success result.
            if (!ParseInt(parts[1], 1, 0x7FFFFFFF, &n)) return false;
            fault.code = int32_t(n);
            if (parts.size() == 3) {
                if (!ParseInt(parts[2], 0, 1000000, &n)) return false;
                fault.count = int32_t(n);
            }
            faults.push_back(fault);
        }
        // Appends, so repeated fail items add up, whereas a repeated boards item replaces the
        // earlier list.
        s->faults.insert(s->faults.end(), faults.begin(), faults.end());
    } else if (key == "stall") {
        int32_t type;
        if (!ParseType(value, &type)) return false;
        s->stall[type] = true;
    } else if (key == "notify") {
        size_t at = value.find('@');
        size_t colon = value.find(':');
        // The order check also keeps colon - at - 1 below from wrapping around. In 1137@in:5, at
        // is 4 and colon is 7, which cuts out "1137", "in" and "5".
        if (at == std::string::npos || colon == std::string::npos || colon < at) return false;
        int32_t type;
        long long code, after;
        if (!ParseInt(value.substr(0, at), 1, 0x7FFFFFFF, &code)) return false;
        if (!ParseType(value.substr(at + 1, colon - at - 1), &type)) return false;
        if (!ParseInt(value.substr(colon + 1), 1, 1000000, &after)) return false;
        // One slot per subsystem: a second notify item for the same type overwrites the first, and
        // the other type keeps its own.
        s->notifyCode[type] = int32_t(code);
        s->notifyAfter[type] = int32_t(after);
    } else if (key == "capture") {
        if (!ParseInt(value, 0, 1 << 26, &n)) return false;
        s->captureSamples = int32_t(n);
    } else if (key == "played") {
        if (value.empty()) return false;
        s->playedPath = value;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int DaqSettingsParse(const char* text, DaqSettings* s) {
    int bad = 0;
    if (!text) return 0;
    for (const std::string& item : Split(text, ';')) {
        // Lets a trailing or doubled ';' pass without counting as an error.
        if (item.empty()) continue;
        // Only the first '=' divides key from value, so a played path may contain more of them,
        // but never a ';', which has already split the text.
        size_t eq = item.find('=');
        bool ok = eq != std::string::npos && ParseItem(Trim(item.substr(0, eq)), Trim(item.substr(eq + 1)), s);
        if (!ok) {
            std::fprintf(stderr, "VEXUM_DAQ: cannot use \"%s\"\n", item.c_str());
            ++bad;
        }
    }
    return bad;
}
