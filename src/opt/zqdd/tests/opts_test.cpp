// Option words of zqdd: sizes, integers, word lists, the option table, the usage text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libdd/dd.h"
#include "zqdd_opts.h"

namespace {

struct size_case {
  const char* text;
  uint64_t want;
};

TEST(ZqddSize, SuffixTable) {
  const size_case cases[] = {
      {"512", 512},
      {"0", 0},
      {"7c", 7},
      {"3w", 6},
      {"2b", 1024},
      {"1k", 1024},
      {"1K", 1024},
      {"1kB", 1000},
      {"1kb", 1000},
      {"1KB", 1000},
      {"1kD", 1000},
      {"1KD", 1000},
      {"1M", 1048576},
      {"1MB", 1000000},
      {"1mb", 1000000},
      {"1MD", 1000000},
      {"1G", 1073741824ull},
      {"1GB", 1000000000ull},
      {"1GD", 1000000000ull},
      {"1T", 1099511627776ull},
      {"1TB", 1000000000000ull},
      {"1P", 1125899906842624ull},
      {"1PB", 1000000000000000ull},
      {"4G", 4294967296ull},
      // fractions and exponents, truncated toward zero
      {"1.5k", 1536},
      {"1.5M", 1572864},
      {"0.7", 0},
      {"2.9", 2},
      {".5k", 512},
      {"1e3", 1000},
      {"1.5e3k", 1536000},
      // suffixes multiply
      {"1kk", 1048576},
      {"1bk", 524288},
      {"2wb", 2048},
      // not a size
      {"", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"\t1", 0},
      {"10x", 0},
      {"k", 0},
      {"kk", 0},
      {"1KiB", 0},
      {"1kkk", 0},
      {"1ab", 0},
      {"1.2.3", 0},
      {"0x10", 0},
      {"1,5k", 0},
      {"1e", 0},
      {"1e400", 0},
      {"17179869184G", 0},  // 2^64 does not fit
  };
  for (const size_case& c : cases) EXPECT_EQ(zqdd_parse_size(c.text), c.want) << "[" << c.text << "]";
  EXPECT_EQ(zqdd_parse_size(nullptr), 0u);
}

TEST(ZqddSize, LengthLimit) {
  std::string s256 = std::string(255, '0') + "7";
  EXPECT_EQ(zqdd_parse_size(s256.c_str()), 7u);
  std::string s257 = std::string(256, '0') + "7";
  EXPECT_EQ(zqdd_parse_size(s257.c_str()), 0u);
}

struct int_case {
  const char* text;
  int32_t want;
  const char* warning;  // expected log text, or null for none
};

TEST(ZqddInt, ValuesAndWarnings) {
  const int_case cases[] = {
      {"42", 42, nullptr},
      {"+5", 5, nullptr},
      {"-7", -7, nullptr},
      {"  -7 \t", -7, nullptr},
      {"\n3\r", 3, nullptr},
      {"007", 7, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"-2147483648", INT32_MIN, nullptr},
      {"", 0, "null str []"},
      {"   ", 0, "null str [   ]"},
      {"12a", 0, "illegal char [12a]"},
      {"1 2", 0, "illegal char [1 2]"},
      {"-", 0, "illegal char [-]"},
      {"0x10", 0, "illegal char [0x10]"},
      {"2147483648", 0, "overflow [2147483648]"},
      {"-2147483649", 0, "overflow [-2147483649]"},
      {"99999999999999999999999", 0, "overflow [99999999999999999999999]"},
  };
  for (const int_case& c : cases) {
    testing::internal::CaptureStderr();
    int32_t got = zqdd_parse_int(c.text);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << "[" << c.text << "]";
    if (c.warning)
      EXPECT_NE(err.find(c.warning), std::string::npos) << "[" << c.text << "] logged: " << err;
    else
      EXPECT_EQ(err, "") << "[" << c.text << "]";
  }
}

TEST(ZqddWordList, BitsAndBadWords) {
  const char* const list[] = {"notrunc", "sync", "noerror", "fsync"};
  struct row {
    const char* value;
    int64_t want;
    const char* bad;
  } rows[] = {
      {"notrunc", 0x1, nullptr},
      {"fsync,sync", 0xA, nullptr},
      {"sync,sync", 0x2, nullptr},
      {"notrunc,sync,noerror,fsync", 0xF, nullptr},
      {"notrunc,", -1, ""},
      {",sync", -1, ""},
      {"", -1, ""},
      {"sync,Fsync", -1, "Fsync"},
      {"notrun", -1, "notrun"},
      {"notrunc,bogus,sync", -1, "bogus"},
  };
  for (const row& r : rows) {
    std::string bad = "unset";
    EXPECT_EQ(zqdd_parse_word_list(r.value, list, 4, &bad), r.want) << r.value;
    if (r.bad) {
      EXPECT_EQ(bad, r.bad) << r.value;
    }
  }
}

TEST(ZqddOptTable, OrderAndLookup) {
  const char* const names[] = {
      "bs", "mbs", "count", "seek", "skip", "offset", "if", "of", "status", "proxy", "proxy_url",
      "ibs", "obs", "conv", "iflag", "oflag", "level", "retry_open", "bad_fill_str",
      "bad_skip_sectors", "bad_retry_count", "retry_timeout_minutes", "retry_delay_seconds",
      "disable_os_hibernate", "disable_pack_transport", "cool_down", "bs_count", "clear_mode",
      "hash_mode", "bcount_mode", "diff_mode", "diff_max_count", "sync_mode", "record", "map"};
  ASSERT_EQ((int)(sizeof names / sizeof names[0]), (int)ZQDD_OPT_NUM);
  for (int i = 0; i < ZQDD_OPT_NUM; i++) {
    EXPECT_STREQ(zqdd_opt_name(i), names[i]);
    EXPECT_EQ(zqdd_opt_find(names[i], strlen(names[i])), i);
  }
  EXPECT_EQ(zqdd_opt_name(ZQDD_OPT_NUM), nullptr);
  EXPECT_EQ(zqdd_opt_find("BS", 2), -1);
  EXPECT_EQ(zqdd_opt_find("b", 1), -1);
  EXPECT_EQ(zqdd_opt_find("proxy_name", 10), -1);
  EXPECT_EQ(zqdd_opt_find("retry", 5), -1);
}

// The front end's defaults come from the table's default words; library callers take the
// engine's dd_opts_default. Both must give the same record.
TEST(ZqddOptTable, DefaultWordsAgreeWithTheEngine) {
  dd_opts engine, front;
  dd_opts_default(&engine);
  zqdd_opts_defaults(&front);
  EXPECT_EQ(memcmp(&engine, &front, sizeof engine), 0);
}

// Runs zqdd_parse_args on the words (argv[0] added) with fresh defaults.
struct parsed {
  dd_opts o;
  int r;
  std::string why;
};
parsed parse(std::vector<std::string> words) {
  parsed p;
  zqdd_opts_defaults(&p.o);
  std::vector<char*> argv;
  std::string prog = "zqdd";
  argv.push_back(prog.data());
  for (std::string& w : words) argv.push_back(w.data());
  p.r = zqdd_parse_args(&p.o, (int)argv.size(), argv.data(), &p.why);
  return p;
}

TEST(ZqddArgs, Defaults) {
  parsed p = parse({});
  ASSERT_EQ(p.r, ZQDD_ARGS_OK);
  EXPECT_EQ(p.o.ibs, 2097152);
  EXPECT_EQ(p.o.obs, 2097152);
  EXPECT_EQ(p.o.flags, (1u << 18) | (1u << 22));
  EXPECT_EQ(p.o.disable_os_hibernate, 1);
  EXPECT_EQ(p.o.retry_kind, 1);
  EXPECT_EQ(p.o.retry_timeout_minutes, 1);
  EXPECT_EQ(p.o.retry_delay_seconds, 5);
  EXPECT_EQ(p.o.mode, DD_MODE_COPY);
  EXPECT_EQ(p.o.mbs, 0);
  EXPECT_EQ(p.o.bs_count, 0);
  EXPECT_EQ(p.o.count, 0);
  EXPECT_EQ(p.o.if_name, nullptr);
  EXPECT_EQ(p.o.bad_fill_str[0], 0);
}

// Both image-parsing bits, set by default.
constexpr uint32_t probe = (1u << 18) | (1u << 22);

struct args_case {
  std::vector<std::string> words;
  std::function<void(const dd_opts&)> check;
};

TEST(ZqddArgs, WordsFillOptions) {
  const args_case cases[] = {
      {{"bs=1M"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 1048576); EXPECT_EQ(o.obs, 1048576); }},
      {{"bs=1MB"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 1000000); EXPECT_EQ(o.obs, 1000000); }},
      {{"bs=2147483647"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, INT32_MAX); }},
      {{"bs=0"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 0); }},  // refused by the job, not here
      {{"seek=9223372036854775807"}, [](const dd_opts& o) { EXPECT_EQ(o.seek, INT64_MAX); }},
      {{"skip=8388607T"}, [](const dd_opts& o) { EXPECT_EQ(o.skip, 8388607LL << 40); }},
      {{"bs=2k", "ibs=512"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 512); EXPECT_EQ(o.obs, 2048); }},
      {{"ibs=512", "bs=2k"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 2048); EXPECT_EQ(o.obs, 2048); }},
      {{"obs=3k"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 2097152); EXPECT_EQ(o.obs, 3072); }},
      {{"count=1.5k"}, [](const dd_opts& o) { EXPECT_EQ(o.count, 1536); EXPECT_TRUE(o.flags & (1u << 29)); }},
      {{"count=0"}, [](const dd_opts& o) { EXPECT_EQ(o.count, 0); EXPECT_TRUE(o.flags & (1u << 29)); }},
      {{"count=8G"}, [](const dd_opts& o) { EXPECT_EQ(o.count, 8589934592LL); }},
      {{"skip=3", "seek=5"}, [](const dd_opts& o) { EXPECT_EQ(o.skip, 3); EXPECT_EQ(o.seek, 5); EXPECT_EQ(o.flags, probe); }},
      {{"offset=8"}, [](const dd_opts& o) {
         EXPECT_EQ(o.skip, 8); EXPECT_EQ(o.seek, 8);
         EXPECT_EQ(o.flags, probe | (1u << 16) | (1u << 20));
       }},
      {{"offset=8", "conv=off_blocks"}, [](const dd_opts& o) {
         EXPECT_EQ(o.skip, 8);
         EXPECT_EQ(o.flags, probe | (1u << 16) | (1u << 20) | (1u << 7));
       }},
      {{"if=/a", "of=/b", "proxy=p1", "proxy_url=http://h:1"}, [](const dd_opts& o) {
         EXPECT_STREQ(o.if_name, "/a"); EXPECT_STREQ(o.of_name, "/b");
         EXPECT_STREQ(o.proxy, "p1"); EXPECT_STREQ(o.proxy_url, "http://h:1");
       }},
      {{"if=/a", "if=/c=d"}, [](const dd_opts& o) { EXPECT_STREQ(o.if_name, "/c=d"); }},
      {{"if="}, [](const dd_opts& o) { ASSERT_NE(o.if_name, nullptr); EXPECT_STREQ(o.if_name, ""); }},
      {{"conv=notrunc,sync,noerror,fsync,swab,resume,bad_read,off_blocks,cal_one_task,cal_force_local"},
       [](const dd_opts& o) { EXPECT_EQ(o.flags, probe | 0x3FFu); }},
      {{"conv=bad_read", "conv=resume"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, probe | (1u << 6) | (1u << 5)); }},
      {{"iflag=skip_bytes,direct,vss"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, probe | (1u << 16) | (1u << 17) | (1u << 19)); }},
      {{"iflag=file"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, 1u << 22); }},
      {{"oflag=seek_bytes,direct"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, probe | (1u << 20) | (1u << 21)); }},
      {{"oflag=file"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, 1u << 18); }},
      {{"iflag=file", "oflag=file,direct"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, 1u << 21); }},
      {{"status=none,noxfer,md5,sha1"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, probe | 0xFu << 24); }},
      {{"status=noxfer"}, [](const dd_opts& o) { EXPECT_EQ(o.flags, probe | 1u << 25); }},
      {{"retry_open=3"}, [](const dd_opts& o) { EXPECT_EQ(o.retry_open, 3); EXPECT_EQ(o.retry_kind, 2); }},
      {{"retry_open=3", "retry_timeout_minutes=7"}, [](const dd_opts& o) {
         EXPECT_EQ(o.retry_kind, 1); EXPECT_EQ(o.retry_timeout_minutes, 7); EXPECT_EQ(o.retry_open, 3);
       }},
      {{"retry_delay_seconds=9", "bad_skip_sectors=4", "bad_retry_count=2"}, [](const dd_opts& o) {
         EXPECT_EQ(o.retry_delay_seconds, 9); EXPECT_EQ(o.bad_skip_sectors, 4); EXPECT_EQ(o.bad_retry_count, 2);
       }},
      {{"bad_fill_str=AB"}, [](const dd_opts& o) { EXPECT_STREQ(o.bad_fill_str, "AB"); }},
      {{"bad_fill_str=0123456789abcdef0123456789ABCDEFxyz"}, [](const dd_opts& o) {
         EXPECT_STREQ(o.bad_fill_str, "0123456789abcdef0123456789ABCDEF");
       }},
      {{"bad_fill_str=0123456789abcdef0123456789ABCDEF", "bad_fill_str=x"}, [](const dd_opts& o) {
         EXPECT_STREQ(o.bad_fill_str, "x");
       }},
      {{"disable_os_hibernate=0", "disable_pack_transport=1"}, [](const dd_opts& o) {
         EXPECT_EQ(o.disable_os_hibernate, 0); EXPECT_EQ(o.disable_pack_transport, 1);
       }},
      {{"cool_down=10-2"}, [](const dd_opts& o) { EXPECT_EQ(o.cool_down_work_ms, 600000); EXPECT_EQ(o.cool_down_rest_ms, 120000); }},
      {{"cool_down=3_1"}, [](const dd_opts& o) { EXPECT_EQ(o.cool_down_work_ms, 180000); EXPECT_EQ(o.cool_down_rest_ms, 60000); }},
      {{"bs_count=0"}, [](const dd_opts& o) { EXPECT_EQ(o.bs_count, 1); }},
      {{"bs_count=-4"}, [](const dd_opts& o) { EXPECT_EQ(o.bs_count, 1); }},
      {{"bs_count=2"}, [](const dd_opts& o) { EXPECT_EQ(o.bs_count, 2); }},
      {{"clear_mode=00"}, [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_CLEAR); EXPECT_EQ(o.clear_mode, 0); }},
      {{"clear_mode=fF"}, [](const dd_opts& o) { EXPECT_EQ(o.clear_mode, 255); }},
      {{"clear_mode=100"}, [](const dd_opts& o) { EXPECT_EQ(o.clear_mode, 256); }},
      {{"hash_mode=md5,sha256"}, [](const dd_opts& o) {
         EXPECT_EQ(o.mode, DD_MODE_HASH); EXPECT_EQ(o.hash_mode, 0x11); EXPECT_EQ(o.bs_count, 32);
       }},
      {{"bs_count=1", "hash_mode=md5"}, [](const dd_opts& o) { EXPECT_EQ(o.bs_count, 32); }},
      {{"hash_mode=md5", "bs_count=1"}, [](const dd_opts& o) { EXPECT_EQ(o.bs_count, 1); }},
      {{"bcount_mode=whatever"}, [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_BCOUNT); EXPECT_EQ(o.bs_count, 32); }},
      {{"diff_mode=byte"}, [](const dd_opts& o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF); EXPECT_EQ(o.diff_kind, 2); EXPECT_EQ(o.hash_mode, 0);
         EXPECT_EQ(o.diff_max_count, 8); EXPECT_EQ(o.bs_count, 1024); EXPECT_EQ(o.mbs, 65536);
       }},
      {{"diff_mode=bs"}, [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_DIFF); EXPECT_EQ(o.diff_kind, 4); }},
      {{"diff_mode=bin"}, [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_DIFF_BIN); EXPECT_EQ(o.diff_kind, 2); }},
      {{"hash_mode=sha1", "diff_mode=byte"}, [](const dd_opts& o) { EXPECT_EQ(o.hash_mode, 0); EXPECT_EQ(o.mode, DD_MODE_DIFF); }},
      {{"diff_mode=byte", "diff_max_count=100"}, [](const dd_opts& o) { EXPECT_EQ(o.diff_max_count, 100); }},
      {{"diff_max_count=-3"}, [](const dd_opts& o) { EXPECT_EQ(o.diff_max_count, 0); }},
      {{"sync_mode=auto", "mbs=4096"}, [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_SYNC); EXPECT_EQ(o.mbs, 4096); EXPECT_EQ(o.bs_count, 1024); }},
      {{"mbs=4096", "sync_mode=auto"}, [](const dd_opts& o) { EXPECT_EQ(o.mbs, 65536); }},
      // the last mode word decides the mode; fields set on the way stay set
      {{"sync_mode=x", "hash_mode=md5"}, [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_HASH); EXPECT_EQ(o.mbs, 65536); EXPECT_EQ(o.bs_count, 32); }},
      {{"clear_mode=AA", "bcount_mode="}, [](const dd_opts& o) { EXPECT_EQ(o.mode, DD_MODE_BCOUNT); EXPECT_EQ(o.clear_mode, 0xAA); }},
      {{"--", "bs=1k", "--"}, [](const dd_opts& o) { EXPECT_EQ(o.ibs, 1024); }},
  };
  for (const args_case& c : cases) {
    std::string words;
    for (const std::string& w : c.words) words += w + " ";
    SCOPED_TRACE(words);
    parsed p = parse(c.words);
    ASSERT_EQ(p.r, ZQDD_ARGS_OK) << p.why;
    c.check(p.o);
    zqdd_opts_free(&p.o);
    EXPECT_EQ(p.o.if_name, nullptr);
  }
}

TEST(ZqddArgs, VersionOnlyAsTheOnlyWord) {
  EXPECT_EQ(parse({"-v"}).r, ZQDD_ARGS_VERSION);
  EXPECT_EQ(parse({"-v", "x=1"}).r, ZQDD_ARGS_USAGE);
  EXPECT_EQ(parse({"bs=1", "-v"}).r, ZQDD_ARGS_USAGE);
}

TEST(ZqddArgs, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {"x=1"},           {"noequals"},        {"bs=1k", "if"},     {"Bs=1"},
      {"retry=3"},       {"proxy_name=p"},    {"=1"},              {"cool_down=10"},
      {"diff_mode=auto"}, {"diff_mode=BIN"},  {"hash_mode=MD5"},   {"hash_mode="},
      {"hash_mode=md6"}, {"clear_mode=zz"},   {"clear_mode="},     {"clear_mode=-1"},
  };
  for (const std::vector<std::string>& words : cases) {
    parsed p = parse(words);
    EXPECT_EQ(p.r, ZQDD_ARGS_USAGE) << words.back();
    EXPECT_FALSE(p.why.empty()) << words.back();
    zqdd_opts_free(&p.o);
  }
}

// Size and integer values that do not parse whole or do not fit their field end the job with a
// line that names the word and the value; nothing is read as 0.
TEST(ZqddArgs, MalformedAndOutOfRangeNumbers) {
  struct row {
    const char* word;
    const char* line;
  } rows[] = {
      {"seek=4x", "error: invalid number [4x] in [seek]\n"},
      {"count=1O", "error: invalid number [1O] in [count]\n"},
      {"skip=2O", "error: invalid number [2O] in [skip]\n"},
      {"skip=-1", "error: invalid number [-1] in [skip]\n"},
      {"bs=10x", "error: invalid number [10x] in [bs]\n"},
      {"ibs=", "error: invalid number [] in [ibs]\n"},
      {"obs=0x200", "error: invalid number [0x200] in [obs]\n"},
      {"offset=1,5k", "error: invalid number [1,5k] in [offset]\n"},
      {"seek=1e30", "error: value out of range [1e30] in [seek]\n"},
      {"seek=9223372036854775808", "error: value out of range [9223372036854775808] in [seek]\n"},
      {"skip=18446744073709551616", "error: value out of range [18446744073709551616] in [skip]\n"},
      {"count=16E", "error: invalid number [16E] in [count]\n"},
      {"count=8388608T", "error: value out of range [8388608T] in [count]\n"},
      {"bs=4G", "error: value out of range [4G] in [bs]\n"},
      {"bs=4097M", "error: value out of range [4097M] in [bs]\n"},
      {"mbs=2147483648", "error: value out of range [2147483648] in [mbs]\n"},
      {"retry_open=3x", "error: invalid number [3x] in [retry_open]\n"},
      {"bad_skip_sectors=", "error: invalid number [] in [bad_skip_sectors]\n"},
      {"bad_retry_count=0x10", "error: invalid number [0x10] in [bad_retry_count]\n"},
      {"retry_timeout_minutes=2147483648", "error: value out of range [2147483648] in [retry_timeout_minutes]\n"},
      {"retry_delay_seconds=1.5", "error: invalid number [1.5] in [retry_delay_seconds]\n"},
      {"disable_os_hibernate=256", "error: value out of range [256] in [disable_os_hibernate]\n"},
      {"disable_pack_transport=yes", "error: invalid number [yes] in [disable_pack_transport]\n"},
      {"cool_down=1-x", "error: invalid number [1-x] in [cool_down]\n"},
      {"bs_count=8k", "error: invalid number [8k] in [bs_count]\n"},
      {"diff_max_count=-", "error: invalid number [-] in [diff_max_count]\n"},
  };
  for (const row& r : rows) {
    parsed p = parse({"if=/a", r.word, "of=/b"});
    EXPECT_EQ(p.r, ZQDD_ARGS_BAD_WORD) << r.word;
    EXPECT_EQ(p.why, r.line);
    zqdd_opts_free(&p.o);
  }
}

TEST(ZqddArgs, InvalidWordInList) {
  struct row {
    const char* word;
    const char* line;
  } rows[] = {
      {"conv=notrunc,", "error: invalid arg [] in [conv]\n"},
      {"conv=", "error: invalid arg [] in [conv]\n"},
      {"iflag=direct,seek_bytes", "error: invalid arg [seek_bytes] in [iflag]\n"},
      {"oflag=vss", "error: invalid arg [vss] in [oflag]\n"},
      {"status=md5,MD5", "error: invalid arg [MD5] in [status]\n"},
  };
  for (const row& r : rows) {
    parsed p = parse({r.word});
    EXPECT_EQ(p.r, ZQDD_ARGS_BAD_WORD) << r.word;
    EXPECT_EQ(p.why, r.line);
  }
}

// The usage text as the users see it: compared whole.
TEST(ZqddUsage, GoldenText) {
  const char* want =
      "zqdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]\n"
      "copy, convert, hash, compare and wipe files, disks and disk images\n"
      "\n"
      "usage: zqdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
      "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
      "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
      "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
      "\tbs=BYTES    read and write BYTES bytes at a time\n"
      "\tibs=N       Read N bytes at a time\n"
      "\tobs=N       Write N bytes at a time\n"
      "\tmbs=N       Sync Diff N bytes at a time\n"
      "\tcount=N     copy only N input blocksn\n"
      "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
      "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
      "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
      "\tif=FILE     read from FILE instead of stdin\n"
      "\tof=FILE     write to FILE instead of stdout\n"
      "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
      "\tconv=notrunc   Don't truncate output file\n"
      "\tconv=noerror   Continue after read errors\n"
      "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
      "\tconv=sync      Pad blocks with zeros\n"
      "\tconv=fsync     Physically write data out before finishing\n"
      "\tconv=swab      Swap every pair of bytes\n"
      "\tconv=resume    Continue writing at the end of the output file\n"
      "\tconv=off_blocks offset=N is in BLOCKS\n"
      "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
      "\tconv=cal_force_local [hash bcount] force local calculation\n"
      "\tiflag=skip_bytes skip=N is in bytes\n"
      "\toflag=seek_bytes seek=N is in bytes\n"
      "\tiflag=direct   use direct I/O for data\n"
      "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
      "\tiflag=vss   use windows shadow copy file\n"
      "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
      "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
      "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
      "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
      "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
      "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
      "\tdisable_pack_transport=[1|0] disable pack transport\n"
      "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
      "\tbs_count=[1-4096] The number of hash blocks is cal each time\n"
      "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
      "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
      "\tbcount_mode=[u8] Calculate the distribution of data\n"
      "\tdiff_mode=[byte|bs|bin] Compare mode\n"
      "\tdiff_max_count=[1-8192] Record the maximum number of different positions\n"
      "\tsync_mode=[auto] Synchronize file data\n"
      "\trecord=FILE    write a JSON record of the job to FILE at its end\n"
      "\tmap=FILE    rescue map of the input: + copied, - unreadable, ? not tried (conv=resume reads - and ? again)\n"
      "\tstatus=noxfer  Suppress rate output\n"
      "\tstatus=none    Suppress all output\n"
      "\tstatus=md5     output MD5 value of copy data\n"
      "\tproxy_name=[name] zq_proxy.ini proxy_name\n"
      "\tproxy_url=[http|sock4|sock5] set proxy url\n"
      "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
      "\n"
      "exit status: 0 success, 1 usage or set-up error, 2 open error, 3 read error, 4 write error,\n"
      "5 differences found, 6 lengths differ, 7 nothing to do, 8 stopped by a signal,\n"
      "9 completed, unreadable input filled with zeros\n"
      "\n"
      "\n"
      "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";
  EXPECT_EQ(zqdd_usage_text(), want);
}

}  // namespace
