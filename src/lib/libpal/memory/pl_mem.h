// Platform memory services: the machine's physical memory size and the in-memory disk that the
// "mem" block driver stores its data in.
//
// The in-memory disk is sparse: its bytes live in fixed chunks of MEM_DISK_CHUNK bytes, each
// taken from the system on the first write into it and zero-filled; a read of a chunk never
// written answers zeros without taking memory. Reads may come from several threads at once, and
// writers of different bytes may work at once (a chunk appears atomically, filled with zeros, so
// no writer's data is lost to another's first write into the same chunk).
#pragma once
#include <cstddef>
#include <cstdint>

#include "libpal/basic/errp.h"

// Physical memory in bytes (pages x page size), or -1 with the reason in e (may be null).
int64_t pl_mem_phys_size(errp* e);

#define MEM_DISK_CHUNK (1024 * 1024)

struct mem_disk;

// A disk of size bytes (1 .. INT64_MAX), all zeros. Only the table of chunk pointers is taken
// now (8 bytes per chunk). Null with -2 (size < 1) or -8 "Memory allocation failed." in e.
mem_disk* mem_disk_open(int64_t size, errp* e);
// Frees every chunk and the disk; null is allowed.
void mem_disk_close(mem_disk* md);
int64_t mem_disk_size(const mem_disk* md);
// Bytes of chunks taken so far (a multiple of MEM_DISK_CHUNK).
int64_t mem_disk_used(const mem_disk* md);

// Reads up to len bytes at off into buf: the count is cut at the disk's size, 0 at or past it.
// A negative offset is -2 with the reason in e.
int mem_disk_read(mem_disk* md, int64_t off, void* buf, uint32_t len, errp* e);
// Writes up to len bytes at off, cut at the disk's size like a read (0 at or past it). A chunk
// that cannot be had fails the write with -8 "Memory allocation failed."; what was stored in
// earlier chunks of the same call stays stored. A negative offset is -2.
int mem_disk_write(mem_disk* md, int64_t off, const void* buf, uint32_t len, errp* e);

// Chunk source of one disk, for tests that need a failing allocation: alloc returns
// MEM_DISK_CHUNK zero bytes or null; release gives them back. Null pointers restore the system's.
void mem_disk_set_chunk_source(mem_disk* md, void* (*alloc)(void* arg), void (*release)(void* arg, void* p),
                               void* arg);
