/* Bench only (LD_PRELOAD into the agent by `zavro_bench wakeup`): every
 * relative pause of a second or more lasts a tenth as long, so the main
 * loop's fixed pauses between two wake-ups take 3 s instead of 30 s. Waits on
 * a descriptor (the wake event) are not touched: the measured path is not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

static struct timespec shorter(const struct timespec* t) {
  struct timespec s = *t;
  if (s.tv_sec >= 1) {
    const long long ns = ((long long)s.tv_sec * 1000000000LL + s.tv_nsec) / 10;
    s.tv_sec = (time_t)(ns / 1000000000LL);
    s.tv_nsec = (long)(ns % 1000000000LL);
  }
  return s;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  static int (*real)(const struct timespec*, struct timespec*);
  if (!real) real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
  const struct timespec s = shorter(req);
  return real(&s, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
  if (!real) real = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
  if (flags & TIMER_ABSTIME) return real(clock, flags, req, rem);
  const struct timespec s = shorter(req);
  return real(clock, flags, &s, rem);
}
