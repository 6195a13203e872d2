// Reads the reference vectors written by data/make_fixtures.py: one row of
// numbers per line, '#' lines are comments.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace refvectors {

using Rows = std::vector<std::vector<double>>;

inline Rows ReadRows(const std::string& name) {
    Rows rows;
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<double> row;
        double v;
        while (fields >> v) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace refvectors
