// Partitioned images made at test time by the real tools (sfdisk, sgdisk, fdisk, parted), with
// the volumes as those tools list them: the oracle of the partition reader's tests. Nothing
// binary is committed. Images start as seeded bytes so that every volume has its own content.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace partfx {

// A volume as the tool lists it, in bytes.
struct range {
  uint64_t start, size;
  bool operator==(const range& o) const { return start == o.start && size == o.size; }
};

struct fixture {
  std::string name;          // what it is, for messages
  std::string path;          // the image
  std::vector<range> vols;   // in the reader's order
  std::string kind;          // kind name the reader gives
  std::string log;           // the tools' output, for messages
};

// Runs cmd with /bin/sh; its standard output (and error when err) is returned, *rc the status.
inline std::string run(const std::string& cmd, int* rc = nullptr, bool err = true) {
  // The partitioning tools live in /sbin, which a user's PATH may not name.
  std::string full = "( PATH=\"$PATH:/usr/sbin:/sbin\"; " + cmd + " ) </dev/null" +
                     (err ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (!p) {
    if (rc) *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string q(const std::string& s) { return "'" + s + "'"; }

inline void seeded_image(const std::string& path, uint64_t size, uint32_t seed) {
  std::vector<uint32_t> w((size_t)(size / 4));
  std::mt19937 g(seed);
  for (auto& x : w) x = g();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(w.data()), (std::streamsize)size);
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// An MBR by sfdisk: two primaries, an extended partition of type ext_type with three logical
// ones, and a primary after it. The volumes: sfdisk's numbers without the extended entry.
inline fixture make_mbr(const std::string& dir, const std::string& ext_type) {
  fixture f;
  f.name = "sfdisk mbr, extended type " + ext_type;
  f.path = dir + "/mbr_" + ext_type + ".img";
  f.kind = "MBR";
  seeded_image(f.path, 8u << 20, 11);
  std::string script =
      "label: dos\n"
      "start=64, size=1000, type=83\n"
      "start=1100, size=900, type=7\n"
      "start=2048, size=10240, type=" + ext_type + "\n"
      "start=12800, size=2000, type=82\n"
      "start=2100, size=1000, type=83\n"
      "start=3200, size=2000, type=c\n"
      "start=5300, size=100, type=b\n";
  int rc = 0;
  f.log = run("printf '%s' " + q(script) + " | sfdisk --no-reread --no-tell-kernel -q " + q(f.path), &rc);
  if (rc != 0) return f;
  std::string js = run("sfdisk --json " + q(f.path) +
                           " | jq -r '.partitiontable.partitions[] | select(.type != \"5\" and "
                           ".type != \"f\" and .type != \"85\") | \"\\(.start) \\(.size)\"'",
                       &rc, false);
  f.log += js;
  for (const std::string& l : lines(js)) {
    std::istringstream in(l);
    uint64_t s, z;
    if (in >> s >> z) f.vols.push_back({s * 512, z * 512});
  }
  return f;
}

// A GPT by sgdisk: named entries with a gap in the numbering (no entry 2).
inline fixture make_gpt(const std::string& dir) {
  fixture f;
  f.name = "sgdisk gpt";
  f.path = dir + "/gpt.img";
  f.kind = "GPT";
  seeded_image(f.path, 8u << 20, 12);
  int rc = 0;
  f.log = run("sgdisk -a 8 -n 1:64:1063 -c 1:boot -n 3:2048:4095 -c '3:data vol' -n 4:5000:6999 "
              "-c '4:\xc3\x9cn\xc3\xaf" "code' " + q(f.path), &rc);
  if (rc != 0) return f;
  std::string p = run("sgdisk -p " + q(f.path), &rc);
  f.log += p;
  std::regex row(R"(^\s+(\d+)\s+(\d+)\s+(\d+)\s)");
  for (const std::string& l : lines(p)) {
    std::smatch m;
    if (std::regex_search(l, m, row)) {
      uint64_t s = std::stoull(m[2]), e = std::stoull(m[3]);
      f.vols.push_back({s * 512, (e - s + 1) * 512});
    }
  }
  return f;
}

// A GPT of 4096-byte sectors in an image read with 512-byte sectors (fdisk -b 4096).
inline fixture make_gpt4k(const std::string& dir) {
  fixture f;
  f.name = "fdisk -b 4096 gpt";
  f.path = dir + "/gpt4k.img";
  f.kind = "GPT";
  seeded_image(f.path, 8u << 20, 13);
  int rc = 0;
  f.log = run("printf 'g\\nn\\n\\n\\n+256K\\nn\\n\\n\\n+1M\\nn\\n\\n\\n+512K\\nw\\n' | fdisk -b 4096 " +
                  q(f.path),
              &rc);
  if (rc != 0) return f;
  std::string p = run("fdisk -b 4096 -l " + q(f.path), &rc);
  f.log += p;
  for (const std::string& l : lines(p)) {
    if (l.rfind(f.path, 0) != 0) continue;
    std::istringstream in(l.substr(f.path.size()));
    std::string num;
    uint64_t s, e, n;
    if (in >> num >> s >> e >> n) f.vols.push_back({s * 4096, n * 4096});
  }
  return f;
}

// A label by parted (mac, amiga, dvh; or one that is not a table of the reader). Volumes from
// `parted -m unit s print`, by parted's number.
inline fixture make_parted(const std::string& dir, const std::string& label) {
  fixture f;
  f.name = "parted " + label;
  f.path = dir + "/" + label + ".img";
  seeded_image(f.path, 8u << 20, 14);
  std::string parts;
  if (label == "mac" || label == "amiga")
    parts = " mkpart p1 1MiB 3MiB mkpart p2 3MiB 5MiB";
  else if (label == "dvh")
    parts = " mkpart primary 2MiB 3MiB mkpart primary 3MiB 5MiB mkpart primary 6MiB 7MiB";
  int rc = 0;
  f.log = run("parted -s " + q(f.path) + " mklabel " + label + parts, &rc);
  if (rc != 0) return f;
  std::string p = run("parted -s -m " + q(f.path) + " unit s print", &rc, false);
  f.log += p;
  std::map<int, range> byno;
  std::regex row(R"(^(\d+):(\d+)s:(\d+)s:(\d+)s:)");
  for (const std::string& l : lines(p)) {
    std::smatch m;
    if (std::regex_search(l, m, row))
      byno[std::stoi(m[1])] = {std::stoull(m[2]) * 512, std::stoull(m[4]) * 512};
  }
  for (auto& [no, r] : byno) f.vols.push_back(r);
  f.kind = label == "mac" ? "APPLE" : label == "amiga" ? "AMIGA" : label == "dvh" ? "DVH" : "volume";
  return f;
}

}  // namespace partfx
