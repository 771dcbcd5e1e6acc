// CRC-32 as zip uses it: the reflected CRC with polynomial 0xEDB88320. Callers start the
// register at 0xFFFFFFFF and complement it after the last byte.
#pragma once

#include <cstdint>

// Entry n is byte n shifted eight times through the polynomial.
extern const uint32_t AbCrc32Table[256];

// Table-driven, eight bytes per step; any length, any alignment.
void UpdateCRC32(uint32_t& CRC, const void* Buffer, uint32_t Count);
uint32_t UpdateCRC32Byte(uint8_t Value, uint32_t CRC);

// The same result, faster on blocks of 64 bytes and more where the processor has a carry-less
// multiply (picked at run time, capped by AbCpuLevel); the unzip driver runs every output
// block through it.
void AbUpdateCRC32Fast(uint32_t& CRC, const void* Buffer, uint32_t Count);

// The CRC-32 of two blocks one after the other, from their CRCs (complemented, as a finished
// CRC is) and the second one's length: for blocks decoded apart.
uint32_t AbCrc32Combine(uint32_t Crc1, uint32_t Crc2, uint64_t Len2);
