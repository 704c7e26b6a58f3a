// CRC-8 with polynomial 0x07, no reflection, no final XOR (CRC-8/SMBUS; check value over
// "123456789" is 0xF4). Folds the per-block sums of the parallel digests.
#pragma once
#include <cstddef>
#include <cstdint>

// Continues a CRC from crc (0 to start).
uint8_t crc8_update(uint8_t crc, const void* data, size_t n);
