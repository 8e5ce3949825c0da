// The fuzz targets' one check: an invariant that does not hold names
// itself and aborts, so that libFuzzer keeps the input.
#ifndef EMAILALERT_FUZZ_INVARIANT_H
#define EMAILALERT_FUZZ_INVARIANT_H

#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

#endif
