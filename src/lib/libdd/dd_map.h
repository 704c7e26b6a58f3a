// Rescue map of a copy's input (map=FILE): which byte ranges of the input are finished, were
// unreadable and filled, or were not tried yet. Kept in memory as a sorted list of ranges that
// covers the whole input without gaps, so its size grows with the number of ranges, not with
// the input; written in the mapfile format that data-rescue tools read (GNU ddrescue's):
//
//   # comment lines                          ('#' at a line's start or after a blank)
//   0x00120000     ?               1         status line: current position, phase, pass
//   0x00000000  0x00117000  +                one line per range: position, size, status
//   0x00117000  0x00000200  -
//   0x00117200  0x00048E00  ?
//
// Positions and sizes are bytes of the input from its start (skip= included). Range status:
// '+' finished (copied to the output), '-' unreadable (the output holds the fill there), '?' not
// tried. A map read from another tool may also say '*' or '/' (failed, not yet split into
// sectors): those are read as '-'.
//
// The read-only part below is what other parts of the engine (the job record) use; a job's map
// is ctx->map (null without map=), valid from dd_work until dd_close_now.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct dd_map;

enum : char {
  DD_MAP_FINISHED = '+',
  DD_MAP_BAD = '-',
  DD_MAP_UNTRIED = '?',
};

struct dd_map_range {
  int64_t pos;   // input byte offset; pos + size <= the map's size
  int64_t size;  // > 0
  char status;   // DD_MAP_*
};

// The map file's path as the user gave it.
const char* dd_map_path(const dd_map* m);
// Bytes the map covers (the input's size; 0 until the input is known).
int64_t dd_map_size(const dd_map* m);
// Number of ranges, and range i (0 .. count-1) in offset order; false outside.
size_t dd_map_count(const dd_map* m);
bool dd_map_range_at(const dd_map* m, size_t i, dd_map_range* out);
// Total bytes of the ranges with this status.
int64_t dd_map_total(const dd_map* m, char status);

// ---- building and reading maps (the engine's dd_map.cpp; also used by its tests) ----
// A map of size bytes, all DD_MAP_UNTRIED, or null (no memory).
dd_map* dd_map_new(const char* path, int64_t size);
void dd_map_delete(dd_map* m);
// Sets [pos, pos + len) (clipped to the map) to status; neighbours of equal status merge.
void dd_map_set(dd_map* m, int64_t pos, int64_t len, char status);
// Parses a mapfile text. Returns the map (its size: the end of its last range), or null with
// *line (1-based, 0 when not about one line) and *why set.
dd_map* dd_map_parse(const char* path, const char* text, size_t len, int* line, std::string* why);
// The mapfile text: heading comments, the status line (position, phase character), the ranges.
// Ranges in [hold_pos, hold_end) are written as '?' (bytes read but not yet on the output).
std::string dd_map_text(const dd_map* m, int64_t cur_pos, char phase, int64_t hold_pos,
                        int64_t hold_end);
