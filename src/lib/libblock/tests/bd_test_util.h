// Shared fixtures of the block layer tests: a fresh temporary folder and files with a known
// byte pattern (byte i of a pattern file is pattern_byte(i)).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libblock/block.h"

inline uint8_t pattern_byte(int64_t i) { return (uint8_t)((i * 7 + (i >> 8)) & 0xFF); }

inline std::vector<uint8_t> pattern(int64_t n, int64_t from = 0) {
  std::vector<uint8_t> v((size_t)n);
  for (int64_t i = 0; i < n; ++i) v[(size_t)i] = pattern_byte(from + i);
  return v;
}

inline std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_all(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

class TmpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_block_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bd_init();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A file of n pattern bytes.
  std::string make_file(const std::string& name, int64_t n) {
    std::string p = path(name);
    write_all(p, pattern(n));
    return p;
  }
  std::string dir_;
};
