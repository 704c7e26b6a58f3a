// Login forms of the remote server: the login key derived from user, password and the server's
// challenge text, and the "{SHA}" form of a password for servers of the oldest generation.
// Neither the password nor a key is ever written to the log.
#pragma once
#include <cstddef>

#define LIBPWD_KEY_LEN 40     // lower-case hexadecimal characters of a login key
#define LIBPWD_SHA_FORM_LEN 33

// Login key: SHA-1 over the login tag, the user, the password and the challenge (joined without
// separators), as 40 lower-case hexadecimal characters and a NUL. out_size must be at least 41
// (a smaller buffer is a fatal assertion). Null texts count as empty.
void libpwd_build_key(const char* user, const char* password, const char* challenge, char* out,
                      size_t out_size);
// "{SHA}" and the padded Base64 form of the password's SHA-1 digest (33 characters); an empty or
// missing password gives an empty text. The text is cut to out_size - 1.
void libpwd_sha_form(const char* password, char* out, size_t out_size);
// Compares two texts of equal length in time that does not depend on where they differ.
// 1 when equal (and of the same length), else 0.
int libpwd_key_equal(const char* a, const char* b);
// Overwrites a secret in memory so that the compiler keeps the stores.
void libpwd_wipe(void* p, size_t n);
