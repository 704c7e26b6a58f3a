// Command line of zqdd: application identity, the option table, size and integer words, word
// lists and the usage text. main() turns argv into one dd_opts record with zqdd_parse_args.
#pragma once
#include <cstdint>
#include <string>

struct dd_opts;

#define ZQDD_APP_NAME "zqdd"
#define ZQDD_APP_VERSION "1.7.7.0"
#define ZQDD_APP_DATE "2025-11-27"
#define ZQDD_APP_DESC "convert and copy a file [staic]"

// Bounds named in the usage text.
#define ZQDD_BS_COUNT_MAX 4096
#define ZQDD_DIFF_MAX_COUNT_MAX 8192

// Option numbers: positions in the option table (zqdd_opt_name).
enum zqdd_opt {
  ZQDD_OPT_BS, ZQDD_OPT_MBS, ZQDD_OPT_COUNT, ZQDD_OPT_SEEK, ZQDD_OPT_SKIP, ZQDD_OPT_OFFSET,
  ZQDD_OPT_IF, ZQDD_OPT_OF, ZQDD_OPT_STATUS, ZQDD_OPT_PROXY, ZQDD_OPT_PROXY_URL, ZQDD_OPT_IBS,
  ZQDD_OPT_OBS, ZQDD_OPT_CONV, ZQDD_OPT_IFLAG, ZQDD_OPT_OFLAG, ZQDD_OPT_LEVEL,
  ZQDD_OPT_RETRY_OPEN, ZQDD_OPT_BAD_FILL_STR, ZQDD_OPT_BAD_SKIP_SECTORS,
  ZQDD_OPT_BAD_RETRY_COUNT, ZQDD_OPT_RETRY_TIMEOUT_MINUTES, ZQDD_OPT_RETRY_DELAY_SECONDS,
  ZQDD_OPT_DISABLE_OS_HIBERNATE, ZQDD_OPT_DISABLE_PACK_TRANSPORT, ZQDD_OPT_COOL_DOWN,
  ZQDD_OPT_BS_COUNT, ZQDD_OPT_CLEAR_MODE, ZQDD_OPT_HASH_MODE, ZQDD_OPT_BCOUNT_MODE,
  ZQDD_OPT_DIFF_MODE, ZQDD_OPT_DIFF_MAX_COUNT, ZQDD_OPT_SYNC_MODE, ZQDD_OPT_RECORD,
  ZQDD_OPT_NUM
};

// Name of option n (0 .. ZQDD_OPT_NUM-1), null outside.
const char* zqdd_opt_name(int n);
// Option number of an exact, case-sensitive name; -1 when unknown.
int zqdd_opt_find(const char* name, size_t len);

// Size word: a decimal number (fraction and exponent allowed) with an optional suffix of
// multiplying units (c w b kB kD k KB KD K MB MD M GB GD G TB T PB P, any letter case),
// truncated toward zero. Digits without a fraction or exponent are computed exactly.
// Returns 0 with *out set, ZQDD_WORD_BAD when the text is not such a size, ZQDD_WORD_RANGE when
// the value does not fit 64 bits (*out is 0 then).
int zqdd_size_word(const char* text, uint64_t* out);
// The same as a value: 0 with a warning for anything that is not a size (library callers that
// take 0 as "none"; the option words go through zqdd_size_word and refuse it).
uint64_t zqdd_parse_size(const char* text);

// Integer word: optional blanks, sign and decimal digits, signed 32 bits. Returns 0 with *out
// set, ZQDD_WORD_EMPTY (blank), ZQDD_WORD_BAD (other characters) or ZQDD_WORD_RANGE.
int zqdd_int_word(const char* text, int32_t* out);
// The same as a value: 0 with the warning "null str [%s]" (empty), "illegal char [%s]" (other
// characters) or the error "overflow [%s]".
int32_t zqdd_parse_int(const char* text);

enum : int { ZQDD_WORD_BAD = -1, ZQDD_WORD_RANGE = -2, ZQDD_WORD_EMPTY = -3 };

// Word list of a conv/iflag/oflag/status value: bit i for the i-th word of `list` (n words).
// Returns the bits, or -1 with *bad set to the first word not in the list (an empty word too).
int64_t zqdd_parse_word_list(const char* value, const char* const* list, int n, std::string* bad);

// dd_opts before any word: 2 MiB blocks, both image-parsing bits, keep-awake on, retries
// limited to 1 minute with 5 seconds between attempts.
void zqdd_opts_defaults(dd_opts* o);
// Frees the texts that zqdd_parse_args copied into o (if_name, of_name, proxy, proxy_url,
// record_name).
void zqdd_opts_free(dd_opts* o);

enum zqdd_args_result {
  ZQDD_ARGS_OK = 0,        // o is filled
  ZQDD_ARGS_VERSION = 1,   // the only argument was "-v"
  ZQDD_ARGS_USAGE = 2,     // print the usage text, exit status 1; *why says what was wrong
  ZQDD_ARGS_BAD_WORD = 3,  // a word-list value holds an unknown word, or a size or integer
                           // value is malformed or out of range; *why is the crit line
};

// Reads argv[1..argc-1] left to right into o (which holds the defaults). "level=" changes the
// logger's level on the way. Texts are copied into o (free them with zqdd_opts_free).
int zqdd_parse_args(dd_opts* o, int argc, char** argv, std::string* why);

// The usage text, exactly as printed on standard error.
std::string zqdd_usage_text();

// Overwrites, in place, the values of secret open-string parameters (key, alg, password, ...)
// and the password of an address in every name=value word with "_" (the freed bytes become
// NULs), so that process listings show the masked form. Call once the words are read.
void zqdd_mask_argv(int argc, char** argv);
