/* Writes the given number of bytes to standard output as short numbered
   lines (32 bytes each), in large blocks, for the output benchmarks. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s BYTES\n", argv[0]);
    return 2;
  }
  unsigned long long left = strtoull(argv[1], NULL, 10);
  enum { LINE = 32, BLOCK_LINES = 2048 };
  static char block[LINE * BLOCK_LINES + 1];
  unsigned long long line = 0;
  while (left > 0) {
    size_t used = 0;
    for (int i = 0; i < BLOCK_LINES; ++i, ++line) {
      snprintf(block + used, LINE + 1, "line %026llu\n", line);
      used += LINE;
    }
    size_t n = left < used ? (size_t)left : used;
    const char* p = block;
    while (n > 0) {
      ssize_t w = write(1, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      p += w;
      n -= (size_t)w;
      left -= (unsigned long long)w;
    }
  }
  return 0;
}
