// The cheapest C++ process: what starting one costs, for the benchmark's floor.
#include <cstdio>

int main() { return std::fputs("", stdout) == EOF; }
