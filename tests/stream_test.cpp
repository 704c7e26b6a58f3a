// Streams as sides of a copy: a pipe, a FIFO or a consumer that pauses loses nothing, a time-out
// the user gave ends the job with the report of what was copied, and a stop signal ends every
// wait at once. Also standard descriptors that were closed at start, status=none, and seek=
// onto a redirected standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "copy_test_util.h"

namespace {

using namespace copyt;
using e2e::has;

std::string q(const std::string& s) { return "'" + s + "'"; }

// Two pieces a and b with a pause between them: the whole of both arrives, with the MD5 of the
// whole, and GNU dd writes the same bytes from the same stalled pipe.
TEST(StreamE2E, StalledPipeWithTheDefaultTimeoutLosesNothing) {
  tmp_dir t;
  std::string a = t.file("a"), b = t.file("b"), x = t.file("x"), y = t.file("y");
  spit(a, seeded(70000, 1));
  spit(b, seeded(100000, 2));
  const std::string feed = "(cat " + q(a) + "; sleep 16; cat " + q(b) + ")";
  // Both tools at once, each with its own stalled pipe.
  run_result d = run_sh(t, "(" + feed + " | dd of=" + q(y) + " bs=64k 2>/dev/null; echo $? > " +
                               q(t.file("dd_st")) + ") & " + feed + " | " + zqdd() + " of=" + q(x) +
                               " bs=64k status=md5; st=$?; wait; exit $st");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(slurp(x), slurp(a) + slurp(b));
  run_result m = run_sh(t, "cat " + q(a) + " " + q(b) + " | md5sum");
  EXPECT_TRUE(has(d.out, m.out.substr(0, 32))) << d.out << d.err;
  EXPECT_EQ(slurp(t.file("dd_st")), "0\n");
  EXPECT_EQ(slurp(x), slurp(y));
}

// A time-out named in the open string is a read error of the job (exit 3): what arrived before
// it is written and reported, nothing after it is read.
TEST(StreamE2E, TimeoutTheUserGaveEndsTheJobWithAReport) {
  tmp_dir t;
  std::string a = t.file("a"), b = t.file("b"), x = t.file("x");
  spit(a, seeded(70000, 3));
  spit(b, seeded(50000, 4));
  run_result z = run_sh(t, "(cat " + q(a) + "; sleep 3; cat " + q(b) + ") | " + zqdd() +
                               " if='/dev/stdin?read_timeout=1' of=" + q(x) + " bs=64k");
  EXPECT_EQ(z.status, 3) << z.err;
  EXPECT_TRUE(has(z.err, "70000 bytes")) << z.err;
  EXPECT_TRUE(has(z.err, "1+1 records in")) << z.err;
  EXPECT_EQ(slurp(x), slurp(a));
}

// A FIFO whose writer pauses longer than any default time-out.
TEST(StreamE2E, FifoWriterThatPausesLosesNothing) {
  tmp_dir t;
  std::string a = t.file("a"), b = t.file("b"), x = t.file("x"), p = t.file("p");
  spit(a, seeded(70000, 5));
  spit(b, seeded(30000, 6));
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  run_result z = run_sh(t, "(cat " + q(a) + "; sleep 16; cat " + q(b) + ") > " + q(p) + " & " +
                               zqdd() + " if=" + q(p) + " of=" + q(x) + " bs=64k; st=$?; wait; exit $st");
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(slurp(x), slurp(a) + slurp(b));
}

// A consumer that pauses longer than the default write time-out.
TEST(StreamE2E, SlowConsumerGetsEveryByte) {
  tmp_dir t;
  std::string in = t.file("in"), y = t.file("y"), st = t.file("st");
  spit(in, seeded(1 << 20, 7));
  run_result z = run_sh(t, "(" + zqdd() + " if=" + q(in) + " bs=64k; echo $? > " + q(st) +
                               ") | (sleep 10; cat > " + q(y) + ")");
  EXPECT_EQ(slurp(st), "0\n") << z.err;
  EXPECT_EQ(slurp(y), slurp(in));
}

// Every read that brought data is one record, as GNU dd counts them.
TEST(StreamE2E, RecordsOfAPipeInPiecesMatchGnuDd) {
  tmp_dir t;
  const std::string feed = "(printf ab; sleep 0.5; printf cdef; sleep 0.5; printf g)";
  run_result z = run_sh(t, feed + " | " + zqdd() + " of=" + q(t.file("x")) + " bs=64k");
  run_result d = run_sh(t, feed + " | dd of=" + q(t.file("y")) + " bs=64k");
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(records(z.err), records(d.err)) << z.err << d.err;
  EXPECT_EQ(slurp(t.file("x")), "abcdefg");
}

// Runs zqdd with argv words, stderr to a file; returns the pid.
pid_t spawn(const std::vector<std::string>& words, const std::string& err) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    std::vector<char*> argv{(char*)ZQDD_BIN};
    for (const std::string& w : words) argv.push_back((char*)w.c_str());
    argv.push_back(nullptr);
    execv(ZQDD_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits at most ms for pid; its exit status, or -1 (killed) when it did not end in time.
int wait_for(pid_t pid, int ms) {
  for (int i = 0; i < ms / 10; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// A FIFO without a writer: the job waits (in the open, as dd does), and each stop signal ends
// that wait within a second with exit status 8.
TEST(StreamE2E, StopSignalsEndTheWaitOnAFifo) {
  tmp_dir t;
  std::string p = t.file("p");
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    pid_t pid = spawn({"if=" + p, "of=" + t.file("x")}, t.file("err"));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, sig);
    EXPECT_EQ(wait_for(pid, 1000), 8) << slurp(t.file("err"));
  }
}

// A standard descriptor that was closed at start never becomes the number of an output, and a
// side that names a closed standard stream fails with "Bad file descriptor".
TEST(StreamE2E, ClosedStandardDescriptorsAreGuarded) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  const std::string data = seeded(300000, 8), old = seeded(5000, 9);
  spit(in, data);
  // No standard error: the output must hold the data and nothing of the progress or report.
  run_result r = run_sh(t, "(" + zqdd() + " if=" + q(in) + " of=" + q(out) + " 2>&-; echo $? > " +
                               q(t.file("st")) + ")");
  EXPECT_EQ(slurp(t.file("st")), "0\n");
  EXPECT_EQ(slurp(out), data);
  // No standard output: the digest does not land in the output.
  r = run_sh(t, zqdd() + " if=" + q(in) + " of=" + q(out) + " status=md5 >&-");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), data);
  // No standard input: the input is not the output under another name (count= bounds the
  // copy of the output onto itself that this would be).
  spit(out, old);
  r = run_sh(t, zqdd() + " of=" + q(out) + " conv=notrunc seek=1 bs=512 count=64 <&-");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Bad file descriptor")) << r.err;
  EXPECT_EQ(slurp(out), old);
  // Standard output named as the output while closed.
  r = run_sh(t, zqdd() + " if=" + q(in) + " >&-");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Bad file descriptor")) << r.err;
}

// status=none: nothing at all on either stream, the copy whole.
TEST(StreamE2E, StatusNonePrintsNothing) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  spit(in, seeded(100000, 10));
  run_result r = run_sh(t, zqdd() + " if=" + q(in) + " of=" + q(out) + " bs=4k status=none");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(out), slurp(in));
  r = run_sh(t, zqdd() + " if=" + q(in) + " status=none > " + q(t.file("o2")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(t.file("o2")), slurp(in));
}

// seek= onto standard output that is a regular file, as GNU dd does it: from the descriptor's
// offset, without cutting the file.
TEST(StreamE2E, SeekOntoARedirectedStandardOutput) {
  tmp_dir t;
  std::string in = t.file("in");
  spit(in, seeded(3000, 11));
  const std::string old = seeded(9000, 12);
  for (const char* redir : {">", "1<>", ">>"}) {
    SCOPED_TRACE(redir);
    std::string a = t.file("a"), b = t.file("b");
    spit(a, old);
    spit(b, old);
    run_result z = run_sh(t, zqdd() + " if=" + q(in) + " bs=1000 seek=2 count=2 " + redir + q(a));
    run_result d = run_sh(t, "dd if=" + q(in) + " bs=1000 seek=2 count=2 " + redir + q(b));
    ASSERT_EQ(z.status, 0) << z.err;
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(slurp(a), slurp(b));
  }
}

}  // namespace
