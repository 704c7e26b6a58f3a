// Helpers of the engine's tests: a temporary folder, files, and one job run in-process with its
// standard error captured.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libdd/dd.h"
#include "libdd/dd_report.h"

// Gives a test scratch files and runs one job inside the test process, returning what it left
// behind as plain values. The folder of a tmp_dir goes, with its files, when the object leaves
// scope. A test fills inputs with write_file, sets a job_opts and passes it to run_job or
// run_job_during. Those point descriptors 1 and 2 at temporary files while the job runs, which
// catches the output of the whole process, so runs must not overlap.
struct tmp_dir {
  std::string path;
  tmp_dir() {
    char t[] = "/tmp/dd_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~tmp_dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  // The standard fixes the mt19937 sequence, so a seed gives the same bytes on every run and
  // platform; each byte is the low 8 bits of one draw.
  for (auto& b : v) b = (uint8_t)g();
  return v;
}

inline void write_file(const std::string& p, const std::vector<uint8_t>& v) {
  FILE* f = fopen(p.c_str(), "wb");
  if (!v.empty()) fwrite(v.data(), 1, v.size(), f);
  fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string& p) {
  std::vector<uint8_t> v;
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

// What a job left behind: its exit status, standard error, and the job's counters.
struct job_result {
  int status = -100;      // dd_wait_stop's value, or 100 + dd_work's refusal
  std::string err;
  int64_t rin_full = 0, rin_part = 0, rout_full = 0, rout_part = 0;
  int64_t done_bytes = 0, bad_bytes = 0, need_bytes = 0, i_offset = 0, o_offset = 0;
  int64_t count = 0, off_count = 0, all_count = 0;
  int32_t ibs = 0, obs = 0;
  uint32_t flags = 0;
  std::string out;        // standard output
};

struct job_opts {
  dd_opts o;
  std::string in, out;
  job_opts() { dd_opts_default(&o); }
  job_opts& bs(int n) { o.ibs = o.obs = n; return *this; }
};

// Runs one job to its end. `during` (optional) is called on the main thread while it runs.
template <typename F>
job_result run_job_during(job_opts& jo, F during) {
  // These point into jo's own strings, so jo must stay unchanged until the job ends; an empty name
  // is passed as null.
  jo.o.if_name = jo.in.empty() ? nullptr : (char*)jo.in.c_str();
  jo.o.of_name = jo.out.empty() ? nullptr : (char*)jo.out.c_str();
  char tmpl[] = "/tmp/dd_err_XXXXXX";
  char tmpo[] = "/tmp/dd_out_XXXXXX";
  int efd = mkstemp(tmpl);
  int ofd = mkstemp(tmpo);
  // Text already buffered must reach the real streams before the switch, or it would turn up in
  // the captured output.
  fflush(stderr);
  fflush(stdout);
  int saved = dup(2);
  int saved_out = dup(1);
  dup2(efd, 2);
  dup2(ofd, 1);
  dd_report_reset();
  job_result r;
  dd_ctx* ctx = dd_ctx_alloc();
  int w = dd_work(ctx, &jo.o);
  if (w != 0) {
    r.status = 100 + w;
  } else {
    during(ctx);
    r.status = dd_wait_stop(ctx);
  }
  // The counters are copied out while the context is still open, for a refused job too.
  r.rin_full = ctx->records_in_full;
  r.rin_part = ctx->records_in_part;
  r.rout_full = ctx->records_out_full;
  r.rout_part = ctx->records_out_part;
  r.done_bytes = ctx->done_bytes;
  r.bad_bytes = ctx->bad_bytes;
  r.need_bytes = ctx->need_bytes;
  r.i_offset = ctx->i_offset;
  r.o_offset = ctx->o_offset;
  r.count = ctx->count;
  r.off_count = ctx->off_count;
  r.all_count = ctx->all_count;
  r.ibs = ctx->ibs;
  r.obs = ctx->obs;
  r.flags = ctx->flags;
  dd_close(ctx);
  // Flushed while 1 and 2 still point at the files; any later, the job's last buffered text would
  // go to the real streams.
  fflush(stderr);
  fflush(stdout);
  dup2(saved, 2);
  dup2(saved_out, 1);
  close(saved);
  close(saved_out);
  char buf[4096];
  ssize_t n;
  // Descriptors made by dup2 share one file offset, so the job's writes left it at the end;
  // without the seek the loop would read nothing.
  lseek(efd, 0, SEEK_SET);
  while ((n = read(efd, buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
  lseek(ofd, 0, SEEK_SET);
  while ((n = read(ofd, buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
  close(efd);
  close(ofd);
  unlink(tmpl);
  unlink(tmpo);
  return r;
}

inline job_result run_job(job_opts& jo) {
  return run_job_during(jo, [](dd_ctx*) {});
}
