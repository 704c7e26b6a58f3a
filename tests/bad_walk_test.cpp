// The damaged-sector walk of the built zqdd (conv=bad_read) on a source whose reads fail in the
// real file layer (fault shim): a failing piece is filled with whole 32-byte units of the
// pattern and zeros after the last one, never with bytes of another place.
#include <gtest/gtest.h>

#include "copy_test_util.h"

namespace {

using namespace copyt;

#ifdef ZQ_FAULT_SHIM

// The fill of a failing piece of n bytes: the 32-byte pattern ("XY" and zeros) as long as it
// fits whole, zeros after it.
std::string fill_of(size_t n) {
  std::string unit = std::string("XY") + std::string(30, '\0');
  std::string f;
  while (f.size() + 32 <= n) f += unit;
  return f + std::string(n - f.size(), '\0');
}

TEST(BadWalkE2E, FilledPiecesHoldThePatternAndZerosOnly) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  struct row {
    size_t size;         // input bytes
    size_t bad_off, bad_len;  // the failing piece
  } rows[] = {
      {1000, 512, 488},   // the short last block: 15 units and 8 bytes
      {513, 512, 1},
      {543, 512, 31},
      {544, 512, 32},
      {545, 512, 33},
      {1536, 512, 512},   // a whole piece in the middle
      {2000, 1024, 512},  // one piece of a later block, the rest of it readable
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " " << r.bad_off << "+" << r.bad_len);
    // Bytes of the previous block differ from every fill byte, so a stale byte shows.
    std::string src = seeded(r.size, 7);
    for (char& c : src)
      if (c == 0 || c == 'X' || c == 'Y') c = 1;
    spit(in, src);
    unlink(out.c_str());
    std::string env = "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE='" +
                      in + "' ZQ_FAULT_RANGES=" + std::to_string(r.bad_off) + "+" + std::to_string(r.bad_len) + " ";
    run_result z = run_sh(t, env + zqdd() + " if='" + in + "' of='" + out +
                                 "' bs=512 conv=bad_read bad_skip_sectors=1 bad_fill_str=XY");
    ASSERT_EQ(z.status, 0) << z.err;
    std::string want = src.substr(0, r.bad_off) + fill_of(r.bad_len) + src.substr(r.bad_off + r.bad_len);
    EXPECT_EQ(slurp(out), want);
    EXPECT_NE(z.err.find("bad_bytes: " + std::to_string(r.bad_len) + " "), std::string::npos) << z.err;
  }
}

#endif  // ZQ_FAULT_SHIM

}  // namespace
