// The six digest cores of the hash engine behind one table: running contexts, one-shot
// digests, and the state items of the state text (written and read back).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum { HASH_ALG_COUNT = 6 };  // md5, sha1, sha256, sha512, sm3, xxh3: the fixed order

struct hash_alg {
  const char* name;   // serial name
  const char* pname;  // parallel name
  uint32_t bit;       // serial mode bit
  uint32_t pbit;      // parallel mode bit
  int dsize;          // digest bytes
  size_t ctx_size;    // bytes of a running context (allocated 64-byte aligned)
  int items;          // items of the state text; 0 for xxh3 (one hexadecimal record)
  void (*init)(void* c);
  void (*update)(void* c, const void* p, size_t n);
  // Writes dsize bytes; the context is wiped.
  void (*final)(void* c, uint8_t* out);
  // One-shot digest.
  void (*digest)(const void* p, size_t n, uint8_t* out);
  // Appends the state items, comma-separated, to out: a comma goes before each item unless out
  // is empty or ends with a blank (the "name " of the line).
  void (*state_put)(const void* c, std::string& out);
  // Fills c from a state text (no line feed). 0, or -1 when it does not parse or has the wrong
  // number of items (c is then undefined: init it again).
  int (*state_get)(void* c, const char* text);
};

// The table in the fixed order.
extern const hash_alg g_hash_algs[HASH_ALG_COUNT];

// Aligned allocation of a running context; null on failure. Freed with hash_alg_ctx_free.
void* hash_alg_ctx_new(const hash_alg* a);
void hash_alg_ctx_free(void* c);
