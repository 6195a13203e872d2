// Reads the reference values written by data/make_synthesis_fixtures.py: one
// record per line, a key and its numbers; '#' lines are comments.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace randomfixtures {

using Records = std::map<std::string, std::vector<double>>;

inline Records Read(const std::string& file) {
    Records records;
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/" + file);
    std::string line, key, token;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        fields >> key;
        std::vector<double>& values = records[key];
        // strtod, not >>: the records hold "nan" as well.
        while (fields >> token) values.push_back(std::strtod(token.c_str(), nullptr));
    }
    return records;
}

// The record of a key; an empty one (and a test failure at the caller's
// size check) when the file lacks it.
inline const std::vector<double>& Get(const Records& r, const std::string& key) {
    static const std::vector<double> none;
    auto it = r.find(key);
    return it == r.end() ? none : it->second;
}

}  // namespace randomfixtures
