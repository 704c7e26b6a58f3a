// A write to an encrypted output that fails and is retried after the reopen: the output holds
// the ciphertext of the input once, not of a buffer encrypted twice.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dd_test_util.h"
#include "libblock/block.h"
#include "libcrypt/cipher_bs.h"
#include "tst_drv.h"

namespace {

TEST(DdCrypt, RetriedWriteLeavesTheRightCiphertext) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  uint8_t key[64] = {};
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  tst_dev& in = tst_get("cr_in");
  in = tst_dev();
  in.data = pattern_bytes(10240, 9);
  tst_dev& out = tst_get("cr_out");
  out = tst_dev();
  out.write_fail = VERR_TIMEOUT;
  out.write_fail_after = 2;
  job_opts jo;
  jo.bs(1024);
  jo.o.obs = 2048;
  jo.o.retry_kind = 2;
  jo.o.retry_open = 1;
  jo.o.retry_delay_seconds = 1;
  jo.in = tst_url("cr_in");
  jo.out = tst_url("cr_out") + "?alg=aes&key=" + hex;
  std::thread heal([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(&out.writes_ok, __ATOMIC_ACQUIRE) < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    out.write_fail = 0;
  });
  job_result r = run_job(jo);
  heal.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("eno=-40"), std::string::npos) << r.err;  // the write did fail once
  cipher_bs* c = cipher_bs_open("aes");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cipher_setkey(c, key), 0);
  std::vector<uint8_t> want(in.data.size());
  ASSERT_EQ(cipher_bs_encrypt_to(c, 0, in.data.data(), want.data(), (uint32_t)want.size()), 0);
  cipher_bs_close(c);
  EXPECT_EQ(out.data, want);
  EXPECT_EQ(r.done_bytes, 10240);
}

}  // namespace
