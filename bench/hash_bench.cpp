// Times the hash engine over one file: hash_bench FILE MODES [HASH_BS [CALL [THREADS]]]
// MODES is a comma list ("md5", "pmd5,psha1", ...); parallel-only sets use a thread pool of
// THREADS workers (0: one per processor). Prints one line per algorithm:
//   <name> <digest> <seconds> <MiB/s>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/hash/file_hash.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/thread_pool.h"

// Parses the arguments, opens the input and feeds it front to back to a single hash object in
// slices of CALL bytes, then asks that object for one digest per requested mode. Only the slicing
// loop is timed, so opening the file, starting the pool and printing stay out of the rate.
// Teardown runs in the reverse order of set-up: hash object, pool, file.
int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILE MODES [HASH_BS [CALL [THREADS]]]\n", argv[0]);
    return 2;
  }
  log2_set_level(nullptr, "err");
  int32_t modes = file_hash_mode_parse(argv[2]);
  uint32_t bs = argc > 3 ? (uint32_t)strtoul(argv[3], nullptr, 0) : 1024 * 1024;
  uint32_t call = argc > 4 ? (uint32_t)strtoul(argv[4], nullptr, 0) : 64 * 1024 * 1024;
  int threads = argc > 5 ? atoi(argv[5]) : 0;
  if (modes <= 0 || bs == 0 || call < bs) {
    fprintf(stderr, "bad modes or sizes\n");
    return 2;
  }
  // Cuts CALL down to whole hash blocks: 2500000 with blocks of 1048576 becomes 2097152, two
  // blocks. The check above ensures call >= bs, so the result is never 0 and the read loop
  // advances.
  call = call / bs * bs;
  errp e{};
  os_file* f = os_file_open(argv[1], OS_FILE_READ, &e);
  if (!f) {
    fprintf(stderr, "open %s: %s\n", argv[1], errp_text(&e));
    return 1;
  }
  int64_t size = os_file_size(f);
  // One serial algorithm in the list is enough to run the whole set without a pool.
  bool parallel = (modes & FILE_HASH_SERIAL) == 0;
  thread_pool* pool = nullptr;
  if (parallel) {
    thread_pool_param tp{threads, "bench_pool"};
    pool = thread_pool_init(&tp);
    if (!pool) {
      fprintf(stderr, "thread_pool_init failed\n");
      return 1;
    }
  }
  file_hash_param p{};
  p.modes = (uint32_t)modes;
  p.src = f;
  p.src_size = size;
  p.hash_bs = bs;
  p.bs_count = call / bs;
  p.use_pool = parallel;
  p.pool = pool;
  file_hash* h = file_hash_open(&p, &e);
  if (!h) {
    fprintf(stderr, "file_hash_open: %s\n", errp_text(&e));
    return 1;
  }
  int64_t t0 = os_mono_ms();
  for (int64_t off = 0; off < size; off += call) {
    // The last slice may be short: 10 MiB in calls of 4 MiB goes as 4, 4 and 2.
    uint32_t n = (uint32_t)(size - off < call ? size - off : call);
    if (file_hash_cal(h, off, n) != 0) {
      fprintf(stderr, "file_hash_cal at %lld: %s\n", (long long)off, errp_text(&e));
      return 1;
    }
  }
  double sec = (os_mono_ms() - t0) / 1000.0;
  for (uint32_t bit = 1; bit <= FILE_HASH_ALL; bit <<= 1) {
    if (!(modes & bit)) continue;
    uint8_t d[FILE_HASH_DIGEST_MAX];
    if (file_hash_get_digest(h, bit, d, sizeof d) != 0) continue;
    std::string hex;
    char t[3];
    for (int i = 0; i < file_hash_digest_size(bit); i++) {
      snprintf(t, sizeof t, "%02x", d[i]);
      hex += t;
    }
    printf("%s %s %.3f %.1f\n", file_hash_mode_names(bit), hex.c_str(), sec,
           sec > 0 ? size / 1048576.0 / sec : 0.0);
  }
  file_hash_close(h);
  thread_ctx_exit(pool);
  os_file_close(f);
  return 0;
}
