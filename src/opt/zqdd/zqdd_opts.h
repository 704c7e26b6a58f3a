// Command line of zqdd: application identity, the option numbers (made from the option table,
// zqdd_opt_table.h), size and integer words, word lists and the usage text. main() turns argv
// into one dd_opts record with zqdd_parse_args.
#pragma once
#include <cstdint>
#include <string>

#include "zqdd_opt_table.h"

struct dd_opts;

#define ZQDD_APP_NAME "zqdd"
#define ZQDD_APP_VERSION "1.7.7.0"
#define ZQDD_APP_DATE "2025-11-27"
#define ZQDD_APP_DESC "convert and copy a file [staic]"

// Bounds named in the usage text.
#define ZQDD_BS_COUNT_MAX 4096
#define ZQDD_DIFF_MAX_COUNT_MAX 8192

#define ZQDD_STR2(x) #x
#define ZQDD_STR(x) ZQDD_STR2(x)

// Option numbers: positions in the option table (zqdd_opt_table.h).
#define ZQDD_OPT_ID(id, ...) ZQDD_OPT_##id,
enum zqdd_opt { ZQDD_OPTIONS(ZQDD_OPT_ID) ZQDD_OPT_NUM };
#undef ZQDD_OPT_ID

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

// dd_opts before any word: the engine's defaults (dd_opts_default: both image-parsing bits),
// then the default word of every row that has one (2 MiB blocks, keep-awake on, retries
// limited to 1 minute with 5 seconds between attempts).
void zqdd_opts_defaults(dd_opts* o);
// Frees the texts that zqdd_parse_args copied into o (the rows of kind TEXT: if_name, of_name,
// proxy, proxy_url, record_name, map_name).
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
