// Throughput of the block cipher engine, printed like `openssl speed` (thousands of bytes per
// second), so that bench/cipher.sh can put the two side by side.
//   cipher_bench BUF_BYTES SECONDS [THREADS [enc|dec]]
// THREADS 0 (default): one call at a time on this thread (calls up to 64 KiB never use the
// pool); THREADS n > 0: n callers, each with an engine of its own, like `openssl speed -multi n`;
// THREADS -1: one caller whose calls (over 64 KiB) the engine splits over its pool of one
// worker per processor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "libcrypt/cipher_bs.h"

static double run_one(uint32_t len, double secs, bool enc, int pool_threads, uint64_t* bytes) {
  cipher_bs* c = cipher_bs_open_n("aes", pool_threads);
  if (!c) return -1;
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 7 + 1);
  cipher_setkey(c, key);
  std::vector<uint8_t> buf(len, 0x5A);
  auto t0 = std::chrono::steady_clock::now();
  uint64_t n = 0;
  int64_t off = 0;
  double el = 0;
  do {
    for (int i = 0; i < 64; i++) {
      int r = enc ? cipher_bs_encrypt(c, off, buf.data(), len) : cipher_bs_decrypt(c, off, buf.data(), len);
      if (r != 0) {
        fprintf(stderr, "cipher_bench: call failed %d\n", r);
        exit(1);
      }
      off += len;
      n += len;
    }
    el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (el < secs);
  cipher_bs_close(c);
  *bytes = n;
  return el;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cipher_bench BUF_BYTES SECONDS [THREADS [enc|dec]]\n");
    return 2;
  }
  uint32_t len = (uint32_t)strtoul(argv[1], nullptr, 0);
  double secs = atof(argv[2]);
  int threads = argc > 3 ? atoi(argv[3]) : 0;
  bool enc = argc <= 4 || strcmp(argv[4], "dec") != 0;
  if (len == 0 || len % 512) {
    fprintf(stderr, "cipher_bench: BUF_BYTES must be a multiple of 512\n");
    return 2;
  }
  if (threads <= 0) {
    uint64_t b = 0;
    double el = run_one(len, secs, enc, threads < 0 ? 0 : 1, &b);
    printf("%.2fk\n", (double)b / el / 1000.0);
    return 0;
  }
  std::vector<std::thread> ts;
  std::vector<uint64_t> bs((size_t)threads);
  std::vector<double> els((size_t)threads);
  for (int i = 0; i < threads; i++)
    ts.emplace_back([&, i] { els[(size_t)i] = run_one(len, secs, enc, 1, &bs[(size_t)i]); });
  double total = 0;
  for (int i = 0; i < threads; i++) {
    ts[(size_t)i].join();
    total += (double)bs[(size_t)i] / els[(size_t)i];
  }
  printf("%.2fk\n", total / 1000.0);
  return 0;
}
