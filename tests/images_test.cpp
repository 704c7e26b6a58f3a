// Images read and written through the external image libraries, with the real tools as the
// oracle: fixtures made by ewfacquire, split and qemu-img from a source made here read back
// equal; EWF images written by zqdd pass ewfverify and show their values in ewfinfo; damaged
// chunks are filled and counted; damaged headers and missing segments fail cleanly; AFF4
// through a stand-in library.
#include <gtest/gtest.h>

#include <random>

#include "modes_util.h"

namespace {

using namespace modes;

// A source of random bytes, text and zero runs, sizes a multiple of 512 (libewf keeps whole
// sectors only).
std::string make_source(const TmpDir& d, size_t n, uint32_t seed) {
  std::string s = gen_data(n, seed);
  const std::string text = "The quick brown fox jumps over the lazy dog. 0123456789\n";
  for (size_t o = n / 4; o < n / 4 + 200000 && o < n; o++) s[o] = text[o % text.size()];
  for (size_t o = n / 2; o < n / 2 + 300000 && o < n; o++) s[o] = 0;
  std::string p = d.file("src.bin");
  spit(p, s);
  return p;
}

bool same_file(const std::string& a, const std::string& b, const TmpDir& d) {
  return sh("cmp " + q(a) + " " + q(b), d.path).status == 0;
}

// zqdd reads img whole and in random ranges equal to ref.
void expect_reads_as(const std::string& img, const std::string& ref, const TmpDir& d, uint32_t seed) {
  const std::string out = d.file("back.bin");
  unlink(out.c_str());
  Result r = zqdd("if=" + q(img) + " of=" + q(out) + " bs=64k", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(out, ref, d)) << img;
  std::mt19937 g(seed);
  const int64_t blocks = file_size(ref) / 4096;
  for (int k = 0; k < 2; k++) {
    int64_t skip = g() % blocks, count = 1 + g() % 40;
    std::string range = " bs=4096 skip=" + std::to_string(skip) + " count=" + std::to_string(count);
    unlink(out.c_str());
    Result p = zqdd("if=" + q(img) + " of=" + q(out) + range, d.path);
    ASSERT_EQ(p.status, 0) << p.err;
    std::string want = d.file("want.bin");
    ASSERT_EQ(sh("dd status=none if=" + q(ref) + " of=" + q(want) + range, d.path).status, 0);
    EXPECT_TRUE(same_file(out, want, d)) << img << range;
  }
}

TEST(ImagesRead, FixturesOfTheRealToolsReadEqual) {
  TmpDir d;
  const std::string src = make_source(d, (3u << 20) + 512 * 5, 21);
  const std::string S = q(src);
  struct fixture {
    const char* name;  // the file zqdd opens
    std::string make;  // the command that makes it
    const char* qfmt;  // compare with qemu-img's raw conversion from this format (sizes
                       // rounded by the format), or null: with the source
  } fx[] = {
      {"n.E01", "ewfacquire -u -q -c none -t n " + S, nullptr},
      {"f.E01", "ewfacquire -u -q -c fast -t f " + S, nullptr},
      {"b.E01", "ewfacquire -u -q -c best -t b " + S, nullptr},
      {"m.E01", "ewfacquire -u -q -c none -S 1048576 -t m " + S + " && test -f m.E02", nullptr},
      {"s.s01", "ewfacquire -u -q -f smart -t s " + S, nullptr},
      {"p.000", "split -d -a 3 -b 1000000 " + S + " p.", nullptr},
      {"o.001", "split -d -a 3 --numeric-suffixes=1 -b 1000000 " + S + " o.", nullptr},
      {"sp.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " + S + " sp.vmdk", "vmdk"},
      {"so.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " + S + " so.vmdk", "vmdk"},
      {"fl.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat " + S + " fl.vmdk", "vmdk"},
      {"dy.vhd", "qemu-img convert -f raw -O vpc -o subformat=dynamic " + S + " dy.vhd", "vpc"},
      {"fx.vhd", "qemu-img convert -f raw -O vpc -o subformat=fixed " + S + " fx.vhd", "vpc"},
      {"fs.vhd", "qemu-img convert -f raw -O vpc -o force_size=on " + S + " fs.vhd", nullptr},
      {"v.vhdx", "qemu-img convert -f raw -O vhdx " + S + " v.vhdx", "vhdx"},
      {"q11.qcow2", "qemu-img convert -f raw -O qcow2 -o compat=1.1 " + S + " q11.qcow2", "qcow2"},
      {"q10.qcow2", "qemu-img convert -f raw -O qcow2 -o compat=0.10 " + S + " q10.qcow2", "qcow2"},
      {"qc.qcow2", "qemu-img convert -f raw -O qcow2 -c " + S + " qc.qcow2", "qcow2"},
      {"q1.qcow", "qemu-img convert -f raw -O qcow " + S + " q1.qcow", "qcow"},
  };
  uint32_t seed = 1;
  for (const fixture& f : fx) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(sh("cd " + q(d.path) + " && " + f.make + " >/dev/null", d.path).status, 0) << f.make;
    const std::string img = d.file(f.name);
    std::string ref = src;
    if (f.qfmt) {
      ref = d.file("ref.raw");
      ASSERT_EQ(sh("qemu-img convert -f " + std::string(f.qfmt) + " -O raw " + q(img) + " " + q(ref), d.path).status, 0);
      ASSERT_GE(file_size(ref), file_size(src));
      ASSERT_EQ(sh("cmp -n " + std::to_string(file_size(src)) + " " + q(ref) + " " + S, d.path).status, 0);
    }
    expect_reads_as(img, ref, d, seed++);
    if (HasFatalFailure()) return;
  }
  // The reader names the format.
  Result r = zqdd("if=" + q(d.file("v.vhdx")) + " of=/dev/null", d.path);
  EXPECT_TRUE(has(r.err, "in type=[vhdi]")) << r.err;
}

TEST(ImagesEwfWrite, ImagesWrittenPassTheEwfTools) {
  TmpDir d;
  const std::string src = make_source(d, (2u << 20) + 512 * 3, 22);
  const std::string md5 = peer("md5sum " + q(src), d.path), sha1 = peer("sha1sum " + q(src), d.path);
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE("pack_level " + std::to_string(level));
    const std::string img = d.file("case" + std::to_string(level) + ".E01");
    // bs=48k is off the 32 KiB chunk size.
    const std::string url = img + "?pack_level=" + std::to_string(level) +
                            "&case_number=C-7&evidence_number=EV%2042&description=USB%20stick"
                            "&examiner=Ann%20Lee&ewf_notes=sealed%20bag";
    Result w = zqdd("if=" + q(src) + " of=" + q(url) + " bs=48k", d.path);
    ASSERT_EQ(w.status, 0) << w.err;
    // The name given, one segment.
    EXPECT_EQ(sh("ls " + q(d.path) + " | grep -c 'case" + std::to_string(level) + "\\.'", d.path).out, "1\n");
    Result v = sh("ewfverify -q " + q(img), d.path);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    Result info = sh("ewfinfo " + q(img), d.path);
    ASSERT_EQ(info.status, 0) << info.err;
    for (const std::string& want :
         {std::string("Case number:\t\tC-7"), std::string("Evidence number:\tEV 42"),
          std::string("Description:\t\tUSB stick"), std::string("Examiner name:\t\tAnn Lee"),
          std::string("Notes:\t\t\tsealed bag"), "MD5:\t\t\t" + md5, "SHA1:\t\t\t" + sha1,
          "Media size:\t\t2.0 MiB (" + std::to_string(file_size(src)) + " bytes)"})
      EXPECT_TRUE(has(info.out, want)) << want << "\n" << info.out;
    const std::string ex = d.file("ex" + std::to_string(level));
    ASSERT_EQ(sh("ewfexport -u -q -f raw -t " + q(ex) + " " + q(img), d.path).status, 0);
    EXPECT_TRUE(same_file(ex + ".raw", src, d));
    expect_reads_as(img, src, d, 40u + uint32_t(level));
  }
}

TEST(ImagesEwfWrite, RefusedAndFailedWritesTellIt) {
  TmpDir d;
  const std::string src = make_source(d, 1u << 20, 23);
  const std::string img = d.file("x.E01");
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img), d.path).status, 0);
  const std::string before = slurp(img);
  // conv=resume: refused, the image unchanged.
  Result r = zqdd("if=" + q(src) + " of=" + q(img) + " conv=resume", d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "This format does not support resume")) << r.err;
  EXPECT_EQ(slurp(img), before);
  // pack_level 3.
  r = zqdd("if=" + q(src) + " of=" + q(d.file("p.E01") + "?pack_level=3"), d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "url param pack_level=3 invalid")) << r.err;
  // A source off a sector boundary: known size refused at open, a stream fails the close.
  const std::string odd = d.file("odd.bin");
  spit(odd, slurp(src).substr(0, 100000));
  r = zqdd("if=" + q(odd) + " of=" + q(d.file("o.E01")), d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "EWF images hold whole sectors: fsize=100000 sector_size=512")) << r.err;
  r = sh("cat " + q(odd) + " | " + q(ZQDD_BIN) + " if=/dev/stdin of=" + q(d.file("s.E01")), d.path);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(has(r.err, "EWF images hold whole sectors: fsize=100000 sector_size=512")) << r.err;
  EXPECT_TRUE(has(r.err, "close file")) << r.err;
  // Writing formats the libraries only read.
  for (const char* name : {"w.vhd", "w.qcow2", "w.000"}) {
    r = zqdd("if=" + q(src) + " of=" + q(d.file(name)), d.path);
    EXPECT_NE(r.status, 0) << name;
    EXPECT_TRUE(has(r.err, "Only read-only operations are supported")) << name << r.err;
  }
}

// Flips a byte of the stored data of a chunk of an uncompressed E01 (found by its bytes).
TEST(ImagesEwfRead, DamagedChunksAreFilledAndCounted) {
  TmpDir d;
  // Uniform random bytes: the 64 bytes looked for below occur once in the image.
  const std::string src = d.file("src.bin");
  spit(src, e2e::seeded(1u << 20, 24));
  ASSERT_EQ(sh("cd " + q(d.path) + " && ewfacquire -u -q -c none -t n " + q(src) + " >/dev/null", d.path).status, 0);
  std::string img = slurp(d.file("n.E01"));
  const std::string data = slurp(src);
  const size_t at = img.find(data.substr(100000, 64));  // inside chunk 3 (98304..131071)
  ASSERT_NE(at, std::string::npos);
  img[at + 7] = char(img[at + 7] ^ 0x5A);
  const std::string bad = d.file("bad.E01");
  spit(bad, img);
  EXPECT_NE(sh("ewfverify -q " + q(bad), d.path).status, 0);
  const std::string out = d.file("out.bin");
  // Without bad_read: the block is zeros and the read error is told.
  Result r = zqdd("if=" + q(bad) + " of=" + q(out) + " bs=64k", d.path);
  EXPECT_TRUE(has(r.err, "Device i/o: CRC error.")) << r.err;
  std::string o = slurp(out);
  ASSERT_EQ(o.size(), data.size());
  EXPECT_EQ(o.substr(65536, 65536), std::string(65536, '\0'));
  EXPECT_EQ(o.substr(0, 65536), data.substr(0, 65536));
  // With bad_read one sector at a time: exactly the chunk's 64 sectors are filled and counted.
  r = zqdd("if=" + q(bad) + " of=" + q(out) + " bs=64k conv=bad_read bad_skip_sectors=1", d.path);
  EXPECT_TRUE(has(plain(r.err), "bad_bytes: 32768 (32.0K)")) << r.err;
  o = slurp(out);
  ASSERT_EQ(o.size(), data.size());
  EXPECT_EQ(o.substr(98304, 32768), std::string(32768, '\0'));
  EXPECT_EQ(o.substr(0, 98304), data.substr(0, 98304));
  EXPECT_EQ(o.substr(131072), data.substr(131072));
}

// Damaged headers, truncated and missing segments: a clear error or the bytes the library
// gives, never a crash or a hang of zqdd.
TEST(ImagesDamaged, DamagedImagesFailCleanly) {
  TmpDir d;
  const std::string src = make_source(d, 1u << 20, 25);
  const std::string S = q(src);
  ASSERT_EQ(sh("cd " + q(d.path) + " && ewfacquire -u -q -c none -S 1048576 -t m " + S + " >/dev/null"
               " && qemu-img convert -O vmdk " + S + " a.vmdk && qemu-img convert -O vpc " + S + " a.vhd"
               " && qemu-img convert -O vhdx " + S + " a.vhdx && qemu-img convert -O qcow2 " + S + " a.qcow2",
               d.path).status, 0);
  std::mt19937 g(2025);
  for (const char* name : {"a.vmdk", "a.vhd", "a.vhdx", "a.qcow2", "m.E01"}) {
    const std::string good = slurp(d.file(name));
    const std::string ext = strrchr(name, '.');
    for (int k = 0; k < 12; k++) {
      std::string bad = good;
      if (k < 3) {
        // libqcow 20201213 reads past its own buffer on a truncated image (SIGSEGV inside
        // libqcow_internal_file_read_buffer_from_file_io_handle): a fault of the library, noted.
        if (ext == ".qcow2") continue;
        bad.resize(g() % (bad.size() / 2));  // truncated
      } else {
        // Flips in the header area (VHD keeps its footer at the end: flip there too).
        for (int f = 0; f < 4; f++) {
          size_t at = ext == ".vhd" && f % 2 ? bad.size() - 1 - g() % 512 : g() % std::min<size_t>(bad.size(), 4096);
          bad[at] = char(bad[at] ^ (1 + g() % 255));
        }
      }
      const std::string p = d.file(std::string("bad") + ext);
      spit(p, bad);
      Result r = sh("timeout 60 " + q(ZQDD_BIN) + " if=" + q(p) + " of=/dev/null bs=64k", d.path);
      SCOPED_TRACE(std::string(name) + " case " + std::to_string(k));
      EXPECT_TRUE(r.status >= 0 && r.status <= 9) << "status " << r.status << "\n" << r.err;
      if (r.status == 2 || r.status == 1) {
        EXPECT_TRUE(has(r.err, "error")) << r.err;
      }
    }
  }
  // A multi-segment image with a segment missing: libewf opens the rest and answers the missing
  // chunks with zeros; they are read errors, not data.
  ASSERT_EQ(unlink(d.file("m.E02").c_str()), 0);
  Result r = zqdd("if=" + q(d.file("m.E01")) + " of=/dev/null bs=64k", d.path);
  EXPECT_TRUE(has(r.err, "Device i/o: CRC error.")) << r.err;
}

TEST(ImagesAff4, ReadsThroughTheLibraryAndTellsItsFailures) {
  TmpDir d;
  const std::string src = make_source(d, (1u << 20) + 512, 26);
  const std::string img = d.file("disk.aff4");
  ASSERT_EQ(sh("cp " + q(src) + " " + q(img), d.path).status, 0);
  auto with = [&](const std::string& variant, const std::string& words) {
    return zqdd(words, d.path, "LD_LIBRARY_PATH=" + q(std::string(ZQ_AFF4_DIR) + "/aff4_" + variant));
  };
  const std::string out = d.file("out.bin");
  Result r = with("full", "if=" + q(img) + " of=" + q(out) + " bs=64k");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(out, src, d));
  EXPECT_TRUE(has(r.err, "in type=[aff4]")) << r.err;
  r = with("full", "if=" + q(img) + " of=" + q(out) + " bs=4096 skip=17 count=3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), slurp(src).substr(17 * 4096, 3 * 4096));
  // Writing is refused.
  r = with("full", "if=" + q(src) + " of=" + q(d.file("new.aff4")));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Only read-only operations are supported")) << r.err;
  // The failures of the library, each with its reason.
  struct row {
    const char* variant;
    const char* text;
  } rows[] = {
      {"noread", "libaff4 init failed: missing AFF4_read"},
      {"openfail", "Permission denied"},
      {"none", "libaff4 init failed: libaff4.so: cannot open shared object file"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.variant);
    r = with(w.variant, "if=" + q(img) + " of=" + q(out));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, w.text)) << r.err;
  }
  // A read answering more than asked is a device error, never data: the blocks are filled.
  r = with("longread", "if=" + q(img) + " of=" + q(out) + " bs=64k");
  EXPECT_TRUE(has(r.err, "AFF4_read answered 65537 bytes for 65536")) << r.err;
  EXPECT_EQ(slurp(out).substr(0, 65536), std::string(65536, '\0'));
}

}  // namespace
