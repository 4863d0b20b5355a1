/* Moves the wall clock of the test process without touching the machine's:
 * clock_gettime and gettimeofday defined here take the place of the C
 * library's for every caller in the process, the sanitizers' included. Only
 * the wall clock (CLOCK_REALTIME and its variants, gettimeofday) moves; the
 * steady clock stays. */
#define _GNU_SOURCE
#include "wall_clock.h"

#include <stdatomic.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static atomic_llong wall_offset_ns;

void ostrel_test_shift_wall_clock(long long seconds) {
    atomic_fetch_add(&wall_offset_ns, seconds * 1000000000LL);
}

static void shift(struct timespec* time) {
    long long ns = (long long)time->tv_sec * 1000000000LL + time->tv_nsec + atomic_load(&wall_offset_ns);
    time->tv_sec = (time_t)(ns / 1000000000LL);
    time->tv_nsec = (long)(ns % 1000000000LL);
}

int clock_gettime(clockid_t id, struct timespec* time) {
    const long result = syscall(SYS_clock_gettime, id, time);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        shift(time);
    return (int)result;
}

int gettimeofday(struct timeval* restrict value, void* restrict zone) {
    (void)zone;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    value->tv_sec = now.tv_sec;
    value->tv_usec = now.tv_nsec / 1000;
    return 0;
}
