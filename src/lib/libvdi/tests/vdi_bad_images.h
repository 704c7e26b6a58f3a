// The table of hand-edited VDI images shared by the reader's tests and the end-to-end tests: each
// row edits a qemu-img image of bad_source() and says what the reader must make of it.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "vdi_test_util.h"

namespace vdit {

// Three blocks: stored data, zeros (unallocated), a stored short last block. Map [0, free, 1].
inline std::string bad_source() { return mixed_source(2 * kMiB + 1536, 77, {1}); }

struct bad_image {
  const char* name;
  std::function<void(std::string&)> edit;
  bool open_fails;
  const char* reason;                // part of the open error
  std::vector<uint32_t> bad_blocks;  // blocks whose reads fail with -250
  // What the image reads as, bad blocks aside (default: the source).
  std::function<std::string(const std::string&)> expected = [](const std::string& s) { return s; };
};

inline std::vector<bad_image> bad_images() {
  auto map_at = [](std::string& f, uint32_t i) { return (size_t)parse(f).map_off + 4 * i; };
  return {
      {"wrong signature", [](std::string& f) { put32(f, 64, 0xBEDA107E); }, true, "(wrong signature)", {}},
      {"short header", [](std::string& f) { f.resize(300); }, true, "(short header)", {}},
      {"header size below its fields", [](std::string& f) { put32(f, 72, 100); }, true, "(header size too small)", {}},
      {"block size 0", [](std::string& f) { put32(f, 376, 0); }, true, "(block size not a multiple of 512)", {}},
      {"block size 1000", [](std::string& f) { put32(f, 376, 1000); }, true, "(block size not a multiple of 512)", {}},
      {"block extra", [](std::string& f) { put32(f, 380, 512); }, true, "(block extra not 0)", {}},
      {"disk size above blocks x block size", [](std::string& f) { put64(f, 368, 3 * kMiB + 512); }, true,
       "(disk size above blocks x block size)", {}},
      {"block count 0xFFFFFFFF", [](std::string& f) { put32(f, 384, 0xFFFFFFFF); }, true, "(block map outside the file)", {}},
      {"map past the file end", [](std::string& f) { put32(f, 340, (uint32_t)f.size() - 4); }, true,
       "(block map outside the file)", {}},
      {"map cut short", [](std::string& f) { f.resize(parse(f).map_off + 6); }, true, "(block map outside the file)", {}},
      {"map overlaps the header", [](std::string& f) { put32(f, 340, 256); }, true, "(block map overlaps the header)", {}},
      {"map overlaps the data", [](std::string& f) { put32(f, 340, parse(f).data_off + 4096); }, true,
       "(block map overlaps the data)", {}},
      {"data overlaps the header", [](std::string& f) { put32(f, 344, 0); }, true, "(data overlaps the header)", {}},
      {"entry past the allocated count", [=](std::string& f) { put32(f, map_at(f, 2), 2); }, false, "", {2}},
      {"entry past the file end",
       [=](std::string& f) {
         put32(f, 388, 100);
         put32(f, map_at(f, 2), 50);
       },
       false, "", {2}},
      {"file cut in the middle of a block", [](std::string& f) { f.resize(parse(f).data_off + 500000); }, false, "",
       {0, 2}},
      {"entry 0xFFFFFFFE", [=](std::string& f) { put32(f, map_at(f, 0), 0xFFFFFFFE); }, false, "", {},
       [](const std::string& s) { return std::string(kMiB, '\0') + s.substr(kMiB); }},
      {"two entries name one block", [=](std::string& f) { put32(f, map_at(f, 2), 0); }, false, "", {},
       [](const std::string& s) { return s.substr(0, 2 * kMiB) + s.substr(0, 1536); }},
  };
}

}  // namespace vdit
