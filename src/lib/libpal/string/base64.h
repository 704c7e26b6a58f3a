// Base64 (RFC 4648, standard alphabet, "=" padding): the Basic authorisation of proxies and
// the encoded form of proxy URL parameters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Encodes len bytes.
std::string str_base64_encode(const void* data, size_t len);
// Decodes text (blanks and line ends skipped; padding optional). False when the text holds any
// other character or ends inside a group of one character.
bool str_base64_decode(const char* text, std::string* out);
