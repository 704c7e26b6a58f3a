// The option table of zqdd: one row per word, in option-number order. The option numbers
// (enum zqdd_opt), the reading of the words (zqdd_parse_args), the defaults
// (zqdd_opts_defaults) and the usage text are all made from these rows; adding an option is
// adding a row (and, when its value needs more than the kinds below, a reader or a follow-up
// function in zqdd_opts.cpp).
//
//   X(ID, name, kind, field, then, default, place, usage)
//
// ID       the option number ZQDD_OPT_<ID> (its position here)
// name     the word before "=", compared exactly
// kind     how the value is read into the field:
//            SIZE(max)        a size word (zqdd_size_word) of at most max
//            INT(lo, hi)      an integer word (zqdd_int_word) within [lo, hi]
//            TEXT             a copied string (freed by zqdd_opts_free)
//            CHARS            a fixed string of the field's size, cut to fit
//            LIST(words, shift, file_bit, cleared)
//                             comma-separated words of `words`, bit i for the i-th word,
//                             shifted to `shift`; the word at file_bit (or -1) clears the
//                             flag `cleared` instead of setting a bit
//            HEX              hexadecimal digits that a 32-bit field holds
//            NONE             the value is not read
//            CALL(fn)         read by fn(o, value, why)
// field    FIELD(member of dd_opts) or NOFIELD
// then     what else the word sets once its value is in (a function, or nullptr)
// default  the value word applied by zqdd_opts_defaults, or nullptr
// place    where the row's lines stand in the usage text (ascending; 0: not listed)
// usage    the row's lines of the usage text, "\n" between lines
#pragma once

#define ZQDD_OPTIONS(X)                                                                          \
  X(BS, "bs", SIZE(INT32_MAX), FIELD(ibs), then_bs, "2097152", 10,                              \
    "bs=BYTES    read and write BYTES bytes at a time")                                          \
  X(MBS, "mbs", SIZE(INT32_MAX), FIELD(mbs), nullptr, nullptr, 40,                              \
    "mbs=N       Sync Diff N bytes at a time")                                                   \
  X(COUNT, "count", SIZE(INT64_MAX), FIELD(count), then_count, nullptr, 50,                     \
    "count=N     copy only N input blocksn")                                                     \
  X(SEEK, "seek", SIZE(INT64_MAX), FIELD(seek), nullptr, nullptr, 60,                           \
    "seek=BLOCKS skip BLOCKS obs-sized blocks at start of output")                               \
  X(SKIP, "skip", SIZE(INT64_MAX), FIELD(skip), nullptr, nullptr, 70,                           \
    "skip=BLOCKS skip BLOCKS ibs-sized blocks at start of input")                                \
  X(OFFSET, "offset", SIZE(INT64_MAX), FIELD(skip), then_offset, nullptr, 80,                   \
    "offset=BLOCKS offset BLOCKS at input and output default is bytes")                          \
  X(IF, "if", TEXT, FIELD(if_name), nullptr, nullptr, 90,                                        \
    "if=FILE     read from FILE instead of stdin")                                               \
  X(OF, "of", TEXT, FIELD(of_name), nullptr, nullptr, 100,                                       \
    "of=FILE     write to FILE instead of stdout")                                               \
  X(STATUS, "status", LIST(k_status_words, 24, -1, 0), FIELD(flags), nullptr, nullptr, 280,     \
    k_status_usage)                                                                              \
  X(PROXY, "proxy", TEXT, FIELD(proxy), nullptr, nullptr, 290,                                   \
    "proxy_name=[name] zq_proxy.ini proxy_name")                                                 \
  X(PROXY_URL, "proxy_url", TEXT, FIELD(proxy_url), nullptr, nullptr, 300,                       \
    "proxy_url=[http|sock4|sock5] set proxy url")                                                \
  X(IBS, "ibs", SIZE(INT32_MAX), FIELD(ibs), nullptr, nullptr, 20,                              \
    "ibs=N       Read N bytes at a time")                                                        \
  X(OBS, "obs", SIZE(INT32_MAX), FIELD(obs), nullptr, nullptr, 30,                              \
    "obs=N       Write N bytes at a time")                                                       \
  X(CONV, "conv", LIST(k_conv_words, 0, -1, 0), FIELD(flags), nullptr, nullptr, 110,            \
    k_conv_usage)                                                                                \
  /* iflag's lines hold oflag's seek_bytes line too: the text pairs the two byte words */        \
  X(IFLAG, "iflag", LIST(k_iflag_words, 16, 2, DD_F_IPROBE), FIELD(flags), nullptr, nullptr,    \
    120, k_flag_usage)                                                                           \
  X(OFLAG, "oflag", LIST(k_oflag_words, 20, 2, DD_F_OPROBE), FIELD(flags), nullptr, nullptr, 0, \
    nullptr)                                                                                     \
  X(LEVEL, "level", CALL(read_level), NOFIELD, nullptr, nullptr, 310,                           \
    "level=LEVEL    set log level: [verb, dbg, info, warn, err]")                                \
  X(RETRY_OPEN, "retry_open", INT(INT32_MIN, INT32_MAX), FIELD(retry_open), then_retry_count,   \
    nullptr, 0, nullptr)                                                                         \
  X(BAD_FILL_STR, "bad_fill_str", CHARS, FIELD(bad_fill_str), nullptr, nullptr, 150,            \
    "bad_fill_str=STR Write Pattern dor damaged source sectors")                                 \
  X(BAD_SKIP_SECTORS, "bad_skip_sectors", INT(INT32_MIN, INT32_MAX), FIELD(bad_skip_sectors),   \
    nullptr, nullptr, 160, "bad_skip_sectors=NUM Avoid damaged areas, skip sectors")             \
  X(BAD_RETRY_COUNT, "bad_retry_count", INT(INT32_MIN, INT32_MAX), FIELD(bad_retry_count),      \
    nullptr, nullptr, 170, "bad_retry_count=NUM maximum number of retries for a sector read error") \
  X(RETRY_TIMEOUT_MINUTES, "retry_timeout_minutes", INT(INT32_MIN, INT32_MAX),                   \
    FIELD(retry_timeout_minutes), then_retry_time, "1", 130,                                     \
    "retry_timeout_minutes=NUM  Retry limit time minutes")                                       \
  X(RETRY_DELAY_SECONDS, "retry_delay_seconds", INT(INT32_MIN, INT32_MAX),                       \
    FIELD(retry_delay_seconds), nullptr, "5", 140,                                               \
    "retry_delay_seconds=NUM  Retry delay interval seconds")                                     \
  X(DISABLE_OS_HIBERNATE, "disable_os_hibernate", INT(0, 255), FIELD(disable_os_hibernate),      \
    nullptr, "1", 180, "disable_os_hibernate=[1|0] Prohibit os hibernate during operation")      \
  X(DISABLE_PACK_TRANSPORT, "disable_pack_transport", INT(0, 255),                               \
    FIELD(disable_pack_transport), nullptr, nullptr, 190,                                        \
    "disable_pack_transport=[1|0] disable pack transport")                                       \
  X(COOL_DOWN, "cool_down", CALL(read_cool_down), NOFIELD, nullptr, nullptr, 200,               \
    "cool_down=[N-N] specify the duty-cycle for cooling down the device")                        \
  X(BS_COUNT, "bs_count", INT(INT32_MIN, INT32_MAX), FIELD(bs_count), then_bs_count, nullptr,    \
    210, "bs_count=[1-" ZQDD_STR(ZQDD_BS_COUNT_MAX) "] The number of hash blocks is cal each time") \
  X(CLEAR_MODE, "clear_mode", HEX, FIELD(clear_mode), then_clear, nullptr, 220,                 \
    "clear_mode=[00-100] 00-FF [100] clear characters for random")                               \
  X(HASH_MODE, "hash_mode", CALL(read_hash_mode), NOFIELD, then_hash, nullptr, 230,             \
    "hash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]")                        \
  X(BCOUNT_MODE, "bcount_mode", NONE, NOFIELD, then_bcount, nullptr, 240,                        \
    "bcount_mode=[u8] Calculate the distribution of data")                                       \
  X(DIFF_MODE, "diff_mode", CALL(read_diff_mode), NOFIELD, nullptr, nullptr, 250,               \
    "diff_mode=[byte|bs|bin] Compare mode")                                                      \
  X(DIFF_MAX_COUNT, "diff_max_count", INT(INT32_MIN, INT32_MAX), FIELD(diff_max_count),          \
    then_diff_max, nullptr, 260,                                                                 \
    "diff_max_count=[1-" ZQDD_STR(ZQDD_DIFF_MAX_COUNT_MAX) "] Record the maximum number of different positions") \
  X(SYNC_MODE, "sync_mode", NONE, NOFIELD, then_sync, nullptr, 270,                              \
    "sync_mode=[auto] Synchronize file data")                                                    \
  X(RECORD, "record", TEXT, FIELD(record_name), nullptr, nullptr, 275,                           \
    "record=FILE    write a JSON record of the job to FILE at its end")                          \
  X(MAP, "map", TEXT, FIELD(map_name), nullptr, nullptr, 276,                                    \
    "map=FILE    rescue map of the input: + copied, - unreadable, ? not tried (conv=resume reads - and ? again)")
