/* A seam for tests: steps the wall clock of this process only. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Moves the wall clock by this many seconds (negative: back). */
void ostrel_test_shift_wall_clock(long long seconds);

#ifdef __cplusplus
}
#endif
