// Block cipher engine: AES-256 in XTS mode over 512-byte data units, applied in place (or from a
// source into a destination) to a buffer that holds the bytes of a device starting at a known
// byte offset. The tweak of a unit is its number (byte offset / 512) as a 128-bit little-endian
// integer; one 256-bit key serves as data key and tweak key. Only whole 16-byte blocks are
// processed (no ciphertext stealing): the last (length % 16) bytes stay as they are.
//
// Built on OpenSSL's AES-256-ECB through EVP (AES-NI where the processor has it): per chunk the
// unit tweaks come from one ECB call, the block tweaks from their doublings, and the data from one
// ECB call between two XORs. Every pool job owns its own set of contexts, made when the key is
// set; a call allocates nothing. Buffers over 64 KiB are cut on unit boundaries over the pool
// "cipher_thread_pool". Log tag "crypt". One caller thread per engine; calls must not overlap.
#pragma once
#include <cstddef>
#include <cstdint>

struct cipher_bs;

#define CIPHER_BS_TAG "crypt"
#define CIPHER_BS_UNIT 512            // data unit of the tweak
#define CIPHER_BS_INLINE_MAX 65536    // longer calls are split over the pool
#define CIPHER_BS_WAIT_MS 120000      // longest wait for the pool
#define CIPHER_BS_KEY_LEN 32          // bytes of the AES-256 key

// One part of a split call, handed to the job function.
struct cipher_bs_job {
  int64_t offset;        // byte offset of the part's first byte
  const uint8_t* src;    // source of the part (== dst when in place)
  uint8_t* dst;          // destination of the part
  uint32_t len;
  int32_t enc;           // 1 encrypt, 0 decrypt
  int32_t set;           // index of the context set the part runs on
  cipher_bs* engine;
  volatile int32_t result;  // 1 while pending, then 0 or a negative error number
};
// Runs one part; cipher_bs_job_run is the engine's own.
typedef int (*cipher_bs_job_fn)(void* job);
int cipher_bs_job_run(void* job);

// The engine for a cipher name, which must be exactly "aes", or null. The pool has one worker
// per processor (cipher_bs_open_n: `threads` workers, 0 = one per processor).
cipher_bs* cipher_bs_open(const char* name);
cipher_bs* cipher_bs_open_n(const char* name, int threads);
// Sets the key from the first 32 bytes of the buffer (the caller zero-fills a shorter key).
// 0, or -1 when the contexts cannot be made (the engine then stays without a key).
int cipher_setkey(cipher_bs* c, const void* key);
// Standard XTS with separate data and tweak keys (32 bytes each). 0 or -1.
int cipher_setkey2(cipher_bs* c, const void* data_key, const void* tweak_key);

// Encrypt / decrypt len bytes at byte offset off (a multiple of 16, 512 for callers that mix
// sizes) in place. 0, or a negative error number: -2 a bad offset, no key or a broken engine,
// -40 when the pool did not finish in time (the buffer is then partly processed and must not be
// used), -1 an EVP failure.
int cipher_bs_encrypt(cipher_bs* c, int64_t off, void* buf, uint32_t len);
int cipher_bs_decrypt(cipher_bs* c, int64_t off, void* buf, uint32_t len);
// Encrypts src into dst (len bytes each; the buffers must not overlap unless equal). The tail of
// len % 16 bytes is copied unchanged. Same results as cipher_bs_encrypt.
int cipher_bs_encrypt_to(cipher_bs* c, int64_t off, const void* src, void* dst, uint32_t len);
// The parallel split (the engine's cipher_bs step) behind the calls above, for any length: one
// part per worker on unit boundaries, each run by `fn`; the first on the caller's thread, the
// others on the pool's workers (a part the pool cannot take runs on the caller's thread too),
// then a wait of at most the engine's wait time. enc: 1 or 0. 0 or a negative error number.
int cipher_bs_split(cipher_bs* c, int64_t off, const void* src, void* dst, uint32_t len, int enc,
              cipher_bs_job_fn fn);
// Longest wait for the pool in milliseconds (default CIPHER_BS_WAIT_MS).
void cipher_bs_set_wait_ms(cipher_bs* c, int ms);
// Workers of the engine's pool.
int cipher_bs_threads(const cipher_bs* c);
// Stops the pool, wipes the contexts and frees the engine. Returns 0; null is ignored.
int cipher_bs_close(cipher_bs* c);
