// Base64 encoding and decoding.
#include "libpal/string/base64.h"

#include <cstring>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit characters; missing bytes count as
// zero and their characters become "=". "Ma" gives v = 0x4D6100, indices 19, 22 and 4, and so
// "TWE=".
std::string str_base64_encode(const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)p[i] << 16;
    if (i + 1 < len) v |= (uint32_t)p[i + 1] << 8;
    if (i + 2 < len) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// On false, out may still hold the bytes decoded before the fault.
bool str_base64_decode(const char* text, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') continue;
    if (*p == '=') {
      pad++;
      continue;
    }
    int v = value(*p);
    if (v < 0 || pad) return false;  // a character after padding, or not of the alphabet
    // acc needs no clearing: old bits drop off the top of the unsigned value, and no more than the
    // low 12 are in use.
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += (char)((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits: 0 (whole groups), 2 or 4 (two or three characters); 6 means one character.
  return bits != 6 && pad <= 2;
}
