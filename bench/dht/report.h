#pragma once

#include <string>
#include <vector>

namespace corvane::bench {

// One figure as a JSON line on standard output.
void figure(const char* name, double value, const char* unit, const char* peer = "ours");
// p-th percentile (0-100) of the values, nearest rank; 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace corvane::bench
