// Reads the reference blocks that make_fir_iir_fixtures.py wrote with
// numpy/scipy: "name count" lines, each followed by count numbers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace filterfix {

using Block = std::vector<double>;

inline const std::map<std::string, Block>& Fixtures() {
  static const std::map<std::string, Block> blocks = [] {
    std::map<std::string, Block> m;
    std::ifstream f(std::string(VEXUM_TEST_DATA) + "/fir_iir_fixtures.txt");
    std::string token;
    while (f >> token) {
      if (token[0] == '#') {
        std::getline(f, token);
        continue;
      }
      size_t count = 0;
      f >> count;
      Block b(count);
      for (double& v : b) f >> v;
      m[token] = std::move(b);
    }
    return m;
  }();
  return blocks;
}

// The named block; an empty one (and a test failure) if it is missing.
inline const Block& Get(const std::string& name) {
  static const Block empty;
  auto it = Fixtures().find(name);
  if (it == Fixtures().end()) {
    ADD_FAILURE() << "fixture block " << name << " missing";
    return empty;
  }
  return it->second;
}

inline std::vector<float> AsFloats(const Block& b) { return std::vector<float>(b.begin(), b.end()); }

// Largest absolute difference over the first n values, and the largest
// reference magnitude, for tolerance checks relative to the signal size.
template <typename A, typename B>
double MaxAbsDiff(const A& got, const B& want, size_t n) {
  double m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(double(got[i]) - double(want[i])));
  return m;
}

template <typename B>
double MaxAbs(const B& v, size_t n) {
  double m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(double(v[i])));
  return m;
}

}  // namespace filterfix
