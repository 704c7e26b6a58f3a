// Configuration files: the INI reader's line rules, reads and edits, saving with comments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "liblog/log2_capture.h"
#include "libconf/conf.h"

namespace {

using strs = std::vector<std::string>;

// Gives the tests that need real files a fresh directory under /tmp, removed with everything in it
// afterwards. GoogleTest builds a new fixture object for each TEST_F, so file names may repeat
// between tests. Tests that need no file use plain TEST with the loaded helper, which parses a
// text from memory.
struct conf_files : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/zq_conf_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    // Binary mode, here and in read, so that byte-order marks and line ends are compared exactly
    // as they stand on disk.
    std::ofstream f(path(name), std::ios::binary);
    f << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// Loads INI text, failing the test when it does not load.
struct loaded {
  conf* c;
  explicit loaded(const std::string& text) : c(conf_load_str(text.c_str(), CONF_TYPE_INI)) {}
  // Also runs with a null pointer, in the rows of LineLengthLimit that must fail to load, so
  // conf_free has to accept null.
  ~loaded() { conf_free(c); }
};

// Each line of the text takes a certain way through parse_line. In "a" the value is cut at ";" and
// then trimmed. In "c" the closing quote directly follows the opening one, so the quoted branch is
// left and the plain branch turns '' into an empty value. In "l" no closing quote is found and the
// rest of the line is taken, ";" included.
TEST(ConfParse, ValueFormsTable) {
  const std::string text =
      "[s]\n"
      "a = value ; note\n"
      "b = \"x;y\" ; c\n"
      "c = ''\n"
      "d = \"\"\n"
      "e =\n"
      "f = ;comment\n"
      "g = 'q#r'\n"
      "h=  spaced  value   # c\n"
      "i = a=b\n"
      "plain words here\n"
      "j = 1\n"
      "k = \"  keep blanks  \"\n"
      "l = \"unclosed;x\n"
      "  m  =  indented\n";
  log2_capture cap;
  loaded l(text);
  ASSERT_NE(l.c, nullptr);
  struct row {
    const char* key;
    const char* want;
  } rows[] = {{"a", "value"}, {"b", "x;y"},   {"c", ""},   {"d", ""},
              {"e", ""},      {"f", ""},      {"g", "q#r"}, {"h", "spaced  value"},
              {"i", "a=b"},   {"j", "1"},     {"k", "  keep blanks  "},
              {"l", "unclosed;x"}, {"m", "indented"}};
  // The default "MISSING" tells a key that was read as empty (c, d, e, f) from one that was not
  // read at all.
  for (const row& r : rows) EXPECT_STREQ(conf_get_str(l.c, "s", r.key, "MISSING"), r.want) << r.key;
  EXPECT_TRUE(cap.has("syntax error in (11):\n-> plain words here\n", LOG2_DBG)) << cap.text();
  EXPECT_EQ(conf_keys(l.c, "s"), (strs{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}));
}

TEST(ConfParse, NamesKeepTheirCase) {
  // Both the section and the key part are compared byte by byte, so "Log<TAB>Level" and
  // "log<TAB>level" are two separate entries.
  loaded l("[Log]\nLevel = info\n[log]\nlevel = dbg\n");
  ASSERT_NE(l.c, nullptr);
  EXPECT_STREQ(conf_get_str(l.c, "Log", "Level", ""), "info");
  EXPECT_STREQ(conf_get_str(l.c, "log", "level", ""), "dbg");
  EXPECT_STREQ(conf_get_str(l.c, "log", "Level", "none"), "none");
  EXPECT_STREQ(conf_get_str(l.c, "LOG", "level", "none"), "none");
  EXPECT_EQ(conf_sections(l.c), (strs{"Log", "log"}));
}

TEST(ConfParse, ContinuationRepeatsAndSectionNames) {
  log2_capture cap;
  // Joining removes the backslash and the blanks at the end of each piece but keeps leading
  // blanks, hence "abc   def". The comment line is joined in the same way: "still comment" becomes
  // part of the comment and is not parsed as a line of its own.
  loaded l("[  sp ace  ]\nk = abc\\\n   def\nk2 = x\nk2 = y\n[t]\n# c\\\nstill comment\nz=1\n");
  ASSERT_NE(l.c, nullptr);
  EXPECT_STREQ(conf_get_str(l.c, "sp ace", "k", ""), "abc   def");
  EXPECT_STREQ(conf_get_str(l.c, "sp ace", "k2", ""), "y") << "a repeated key replaces the value";
  // The second k2 changes the value of the existing entry, so the key is listed once, at its first
  // position.
  EXPECT_EQ(conf_keys(l.c, "sp ace"), (strs{"k", "k2"}));
  EXPECT_STREQ(conf_get_str(l.c, "t", "z", ""), "1");
  EXPECT_FALSE(conf_has_key(l.c, "t", "still comment"));
  EXPECT_TRUE(cap.has("null_line_3\n", LOG2_DBG));
}

// Loading is linear in the size of the text: 100,000 sections (quadratic finding took minutes
// for this) load well inside the bound, every entry found.
TEST(ConfParse, ManySectionsLoadInLinearTime) {
  std::string text;
  const int n = 100000;
  for (int i = 0; i < n; i++) text += "[s" + std::to_string(i) + "]\nk=v" + std::to_string(i) + "\n";
  auto t0 = std::chrono::steady_clock::now();
  conf* c = conf_load_str(text.c_str(), CONF_TYPE_INI);
  ASSERT_NE(c, nullptr);
  // Steps of 997 sample 101 sections spread from the first to s99700. These lookups fall inside
  // the measured time as well.
  for (int i = 0; i < n; i += 997)
    EXPECT_STREQ(conf_get_str(c, ("s" + std::to_string(i)).c_str(), "k", ""), ("v" + std::to_string(i)).c_str());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 30.0);
  conf_free(c);
}

TEST(ConfParse, LineLengthLimit) {
  struct row {
    std::string text;
    bool ok;
    int line;  // line number of the failure
  } rows[] = {
      {"[s]\nk=" + std::string(1100 - 2, 'v') + "\n", false, 2},
      {"[s]\nk=" + std::string(1020, 'v') + "\n", true, 0},  // 1022 characters and the line end
      {"[s]\nk=" + std::string(1021, 'v') + "\n", false, 2},
      {"[s]\nk=" + std::string(1021, 'v'), true, 0},  // the last line may fill the buffer
      // Joined lines share the buffer.
      {"[s]\nk=" + std::string(600, 'v') + "\\\n" + std::string(600, 'w') + "\n", false, 3},
  };
  for (const row& r : rows) {
    log2_capture cap;
    loaded l(r.text);
    EXPECT_EQ(l.c != nullptr, r.ok) << r.text.size();
    if (!r.ok) {
      std::string msg = "input line too long in (" + std::to_string(r.line) + "): \n";
      EXPECT_TRUE(cap.has(msg, LOG2_ERR)) << cap.text();
    } else {
      // "[s]\n" and "k=" are 6 bytes, and the line end is one more when present. For the second
      // row that is 1027 - 6 - 1 = 1020 characters of value.
      EXPECT_EQ(strlen(conf_get_str(l.c, "s", "k", "")), r.text.size() - 6 - (r.text.back() == '\n'));
    }
  }
}

TEST(ConfParse, ByteOrderMarkAndKeysBeforeSections) {
  // If the mark were left in place, the first line would not start with "[", would be dropped as a
  // syntax error, and k would land in the empty section.
  loaded l("\xEF\xBB\xBF[s]\nk=v\n");
  ASSERT_NE(l.c, nullptr);
  EXPECT_STREQ(conf_get_str(l.c, "s", "k", ""), "v");
  loaded g("top = 1\n[s]\nk=v\n");
  ASSERT_NE(g.c, nullptr);
  // Keys above the first header are reached through the empty section name.
  EXPECT_STREQ(conf_get_str(g.c, "", "top", ""), "1");
  EXPECT_EQ(conf_keys(g.c, ""), (strs{"top"}));
}

TEST(ConfRead, TypedAndPathReads) {
  loaded l("[log]\nlevel = 7\nname = x\nempty =\nfile_size = 1.5M\nneg = -12\nbig = 99999999999\n"
           "[a:b]\nc = tab\n[a]\nb:c = colon\n");
  ASSERT_NE(l.c, nullptr);
  EXPECT_EQ(conf_get_int(l.c, "log", "level", 1), 7);
  EXPECT_EQ(conf_get_int(l.c, "log", "missing", 1), 1);
  EXPECT_EQ(conf_get_int(l.c, "log", "empty", 1), 0) << "empty is not missing";
  // Text that is not a number reads as 0; the default is for missing keys only.
  EXPECT_EQ(conf_get_int(l.c, "log", "name", 1), 0);
  EXPECT_EQ(conf_get_int(l.c, "log", "neg", 1), -12);
  // 99999999999 does not fit an int and is held at the largest value, 2147483647.
  EXPECT_EQ(conf_get_int(l.c, "log", "big", 1), 2147483647);
  // 1.5 * 1048576 = 1572864, so "M" counts in powers of 1024.
  EXPECT_EQ(conf_get_sec_size(l.c, "log", "file_size", 0), 1572864u);
  EXPECT_EQ(conf_get_sec_size(l.c, "log", "missing", 5), 5u);
  EXPECT_STREQ(conf_get_path(l.c, "log:level", ""), "7");
  EXPECT_STREQ(conf_get_path(l.c, "log\tname", ""), "x");
  EXPECT_STREQ(conf_get_path(l.c, "a:b\tc", ""), "tab") << "a TAB separates before any colon";
  // Without a TAB the first colon splits, giving section "a" and key "b:c". A section with a colon
  // in its name, such as "a:b", can be reached only by the TAB form.
  EXPECT_STREQ(conf_get_path(l.c, "a:b:c", ""), "colon");
  // A path without any separator names no key, so the default comes back.
  EXPECT_STREQ(conf_get_path(l.c, "nosep", "def"), "def");
  EXPECT_EQ(conf_get_path_int(l.c, "log:level", 0), 7);
  EXPECT_EQ(conf_get_size(l.c, "log:file_size", 0), 1572864u);
  EXPECT_TRUE(conf_has_section(l.c, "log"));
  // "level" exists only as a key of "log", which is stored under its full name and is not taken
  // for a section.
  EXPECT_FALSE(conf_has_section(l.c, "level"));
  EXPECT_TRUE(conf_has_key(l.c, "log", "empty"));
  EXPECT_FALSE(conf_has_key(l.c, "log", "nothing"));
  auto m = conf_section_map(l.c, "log");
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m["file_size"], "1.5M");
}

TEST(ConfEdit, SetDeleteRenameAndWalk) {
  loaded l("[session/lab]\nip = 1\n[session/x]\nip = 2\n[conf]\nk = v\n");
  ASSERT_NE(l.c, nullptr);
  EXPECT_EQ(conf_walk_item(l.c, "session/*"), (strs{"session/lab", "session/x"}));
  EXPECT_EQ(conf_walk_item(l.c, "Session/*"), strs{});

  // Setting a key in an unknown section creates that section at the end, which the list of
  // sections below confirms.
  EXPECT_EQ(conf_set_str(l.c, "new", "a", "1"), 0);
  EXPECT_EQ(conf_set_int(l.c, "new", "b", -5), 0);
  EXPECT_STREQ(conf_get_str(l.c, "new", "b", ""), "-5");
  EXPECT_EQ(conf_sections(l.c), (strs{"session/lab", "session/x", "conf", "new"}));
  EXPECT_EQ(conf_set_str(l.c, "new", "a", "2"), 0);
  EXPECT_STREQ(conf_get_str(l.c, "new", "a", ""), "2");
  {
    log2_capture cap;
    // A TAB in a key would be taken for the divider between section and key, and a line break in a
    // value would split its line in the file, so both are refused with -1.
    EXPECT_EQ(conf_set_str(l.c, "new", "bad\tkey", "1"), -1);
    EXPECT_EQ(conf_set_str(l.c, "new", "k", "two\nlines"), -1);
  }

  {
    log2_capture cap;
    EXPECT_EQ(conf_rename_section(l.c, "session/x", "conf"), -1);
    EXPECT_TRUE(cap.has("nsec=conf exist error\n", LOG2_ERR)) << cap.text();
    // The clash is found before any entry is touched, so a refused rename leaves the old section
    // whole.
    EXPECT_STREQ(conf_get_str(l.c, "session/x", "ip", ""), "2");
  }
  EXPECT_EQ(conf_rename_section(l.c, "nothere", "other"), -2);
  EXPECT_EQ(conf_rename_section(l.c, "session/x", "session/y"), 0);
  EXPECT_STREQ(conf_get_str(l.c, "session/y", "ip", ""), "2");
  EXPECT_FALSE(conf_has_section(l.c, "session/x"));
  // The keys move with their section: "session/x<TAB>ip" is now "session/y<TAB>ip".
  EXPECT_FALSE(conf_has_key(l.c, "session/x", "ip"));
  {
    log2_capture cap;
    EXPECT_EQ(conf_rename_key(l.c, "conf", "k", "k2"), 0);
    EXPECT_TRUE(cap.has("noimpl\n", LOG2_WARN));
    EXPECT_TRUE(conf_has_key(l.c, "conf", "k"));
  }

  EXPECT_EQ(conf_del_key(l.c, "conf", "k"), 0);
  EXPECT_FALSE(conf_has_key(l.c, "conf", "k"));
  // A section outlives its last key, because it has an entry of its own.
  EXPECT_TRUE(conf_has_section(l.c, "conf"));
  EXPECT_EQ(conf_del_key(l.c, "conf", "k"), -1);
  EXPECT_EQ(conf_del_section(l.c, "session/lab"), 0);
  EXPECT_FALSE(conf_has_key(l.c, "session/lab", "ip"));
  EXPECT_EQ(conf_del_section(l.c, "session/lab"), -1);
  // "session/y" stands where "session/x" stood: a rename changes the names in place and keeps the
  // order.
  EXPECT_EQ(conf_sections(l.c), (strs{"session/y", "conf", "new"}));
}

TEST(ConfEdit, ReturnedTextsStayWhileOthersChange) {
  loaded l("[log]\nlevel = dbg\n[x]\ny = 1\n");
  ASSERT_NE(l.c, nullptr);
  // A short text like "dbg" usually lies inside the string object itself, so the pointer holds
  // only while the entry does not move. The 1000 additions make the list grow and the section
  // delete rebuilds it; both move the pointers to the entries and leave the entries where they
  // are.
  const char* level = conf_get_str(l.c, "log", "level", "");
  for (int i = 0; i < 1000; i++) ASSERT_EQ(conf_set_int(l.c, "many", std::to_string(i).c_str(), i), 0);
  conf_del_section(l.c, "x");
  EXPECT_STREQ(level, "dbg");
  EXPECT_EQ(conf_keys(l.c, "many").size(), 1000u);
  EXPECT_EQ(conf_get_int(l.c, "many", "999", 0), 999);
}

TEST(ConfEdit, NumberedLists) {
  loaded l("[plugins]\nname = not a list item\n");
  ASSERT_NE(l.c, nullptr);
  EXPECT_EQ(conf_list_add(l.c, "plugins", "a.so"), 0);
  EXPECT_EQ(conf_list_add(l.c, "plugins", "b.so"), 0);
  // Adding a value that is already in the list succeeds without storing a second copy.
  EXPECT_EQ(conf_list_add(l.c, "plugins", "a.so"), 0);
  EXPECT_EQ(conf_list_add(l.c, "plugins", "c.so"), 0);
  EXPECT_EQ(conf_list_values(l.c, "plugins"), (strs{"a.so", "b.so", "c.so"}));
  EXPECT_EQ(conf_list_del(l.c, "plugins", "a.so"), 0);
  // The later items move down to close the gap: b.so goes from "1" to "0" and c.so from "2" to
  // "1", while the key "name" is left alone.
  EXPECT_EQ(conf_list_values(l.c, "plugins"), (strs{"b.so", "c.so"}));
  EXPECT_EQ(conf_keys(l.c, "plugins"), (strs{"name", "0", "1"}));
  EXPECT_EQ(conf_list_del(l.c, "plugins", "zzz"), -1);
  EXPECT_STREQ(conf_get_str(l.c, "plugins", "name", ""), "not a list item");

  // A list with a gap is rewritten densely.
  loaded g("[l]\n0 = x\n5 = y\n");
  ASSERT_NE(g.c, nullptr);
  EXPECT_EQ(conf_list_del(g.c, "l", "x"), 0);
  EXPECT_EQ(conf_keys(g.c, "l"), (strs{"0"}));
  // y was stored under "5" and is now "0".
  EXPECT_STREQ(conf_get_str(g.c, "l", "0", ""), "y");
}

TEST_F(conf_files, NameTestAndMissingFiles) {
  write("ZQDD.INI", "[log]\nlevel = info\n");
  write("zqdd.conf", "[log]\nlevel = info\n");
  write("x.dat", "[log]\nlevel = info\n");
  // The upper-case ending matches *.ini because case is ignored. "zqdd.conf" below matches none of
  // the patterns, whereas "x.dat" does match one and is refused later, by the loader itself.
  conf* c = conf_load(path("ZQDD.INI").c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(conf_get_str(c, "log", "level", ""), "info");
  conf_free(c);
  log2_capture cap;
  EXPECT_EQ(conf_load(path("zqdd.conf").c_str()), nullptr);
  EXPECT_EQ(conf_load(path("x.dat").c_str()), nullptr);
  EXPECT_TRUE(cap.has("Not supported.")) << cap.text();
  EXPECT_EQ(conf_load(nullptr), nullptr);
  EXPECT_TRUE(cap.has("expr[name != NULL]: chk_assert failed\n", LOG2_ERR));

  std::string missing = path("missing.cfg");
  // The reader reports a file it cannot open on standard error and not through the log, so the log
  // capture would not see this text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(conf_load(missing.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "iniparser: cannot open " + missing + "\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(conf_load_str(nullptr, CONF_TYPE_INI), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "iniparser: cannot open [str]\n");
  // Type 3 belongs to no backend registered here.
  EXPECT_EQ(conf_load_str("[a]\n", 3), nullptr);

  c = conf_load_imp(missing.c_str(), 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(conf_sections(c), strs{});
  struct stat st;
  EXPECT_EQ(stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  conf_free(c);

  // create does not empty an existing file.
  c = conf_load_imp(path("ZQDD.INI").c_str(), 1);
  ASSERT_NE(c, nullptr);
  // The file is created only when stat reports it missing, and then in append mode, so existing
  // content stays.
  EXPECT_STREQ(conf_get_str(c, "log", "level", ""), "info");
  conf_free(c);
}

TEST_F(conf_files, SaveKeepsCommentsInPlace) {
  const std::string original =
      "# top comment\n"
      "; second\n"
      "\n"
      "[log]\n"
      "# level comment\n"
      "level = dbg\n"
      "flags = time|tid   ; inline note\n"
      "\n"
      "# about net\n"
      "[net]\n"
      "host = \"a;b\"\n";
  write("zqdd.ini", original);
  conf* c = conf_load(path("zqdd.ini").c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(conf_set_str(c, "log", "level", "info"), 0);
  // The new entry goes to the end of the whole dictionary, behind the keys of [net]. It still
  // comes out under [log], because saving collects the keys section by section.
  EXPECT_EQ(conf_set_str(c, "log", "file", "x.log"), 0);
  EXPECT_EQ(conf_save(c), 0);
  conf_free(c);
  // The inline note is gone: only whole comment lines are kept, and the rest of a value line after
  // ";" is dropped on reading. The blank line above "# about net" belongs to the comment block of
  // [net]. The host keeps its quotes because its ";" would otherwise start a comment.
  const std::string want =
      "\xEF\xBB\xBF"
      "# top comment\n"
      "; second\n"
      "\n"
      "[log]\n"
      "# level comment\n"
      "level=info\n"
      "flags=time|tid\n"
      "file=x.log\n"
      "\n"
      "# about net\n"
      "[net]\n"
      "host=\"a;b\"\n"
      "\n";
  std::string saved = read("zqdd.ini");
  EXPECT_EQ(saved, want);

  // Loading again gives the same values, and saving again the same bytes.
  c = conf_load(path("zqdd.ini").c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(conf_get_str(c, "log", "level", ""), "info");
  EXPECT_STREQ(conf_get_str(c, "log", "flags", ""), "time|tid");
  EXPECT_STREQ(conf_get_str(c, "log", "file", ""), "x.log");
  EXPECT_STREQ(conf_get_str(c, "net", "host", ""), "a;b");
  EXPECT_EQ(conf_sections(c), (strs{"log", "net"}));
  EXPECT_EQ(conf_save(c), 0);
  conf_free(c);
  // The blank line that ended the first save is read back as the trailing block and written again
  // in place of a new one, so the file does not grow with each save.
  EXPECT_EQ(read("zqdd.ini"), want);
}

TEST_F(conf_files, SavedValuesReadBackTheSame) {
  // Most of these need quoting to survive. Without it "ends\" would swallow the next line, ''
  // would read back as empty and the padding would be trimmed. A value that contains double quotes
  // is put in single quotes.
  const char* values[] = {"a;b", "x#y", "  padded ", "ends\\", "\"quoted\"", "it's", "", "plain", "''"};
  conf* c = conf_load_imp(path("v.ini").c_str(), 1);
  ASSERT_NE(c, nullptr);
  for (size_t i = 0; i < sizeof values / sizeof values[0]; i++)
    ASSERT_EQ(conf_set_str(c, "v", std::to_string(i).c_str(), values[i]), 0);
  ASSERT_EQ(conf_set_str(c, "v", "after", "z"), 0);
  ASSERT_EQ(conf_save(c), 0);
  conf_free(c);
  c = conf_load(path("v.ini").c_str());
  ASSERT_NE(c, nullptr);
  for (size_t i = 0; i < sizeof values / sizeof values[0]; i++)
    EXPECT_STREQ(conf_get_str(c, "v", std::to_string(i).c_str(), "MISSING"), values[i]) << i;
  EXPECT_STREQ(conf_get_str(c, "v", "after", ""), "z");
  conf_free(c);
}

TEST_F(conf_files, LayoutsWithoutNamedSections) {
  // The comment belongs to the key "top" and not to the empty section, so it is written directly
  // above that key. [s] has no comment of its own and gets a blank line before it.
  write("g.ini", "# head\ntop = 1\n[s]\nk = v\n");
  conf* c = conf_load(path("g.ini").c_str());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(conf_save(c), 0);
  conf_free(c);
  EXPECT_EQ(read("g.ini"), "\xEF\xBB\xBF# head\ntop=1\n\n[s]\nk=v\n\n") << "keys before the first section are kept";

  write("n.ini", "a = 1\n# b's note\nb = 2\n");
  c = conf_load(path("n.ini").c_str());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(conf_save(c), 0);
  conf_free(c);
  // With no named section the lines are written with blanks around "=", unlike the "k=v" form used
  // under headers.
  EXPECT_EQ(read("n.ini"), "\xEF\xBB\xBF" "a = 1\n# b's note\nb = 2\n\n");

  loaded l("[p]\nk=v\n;tail\n");
  ASSERT_NE(l.c, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(conf_print(l.c), 0);
  // The comment after the last key is kept as the trailing block, which takes the place of the
  // closing blank line. Printed text carries no byte-order mark.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[p]\nk=v\n;tail\n");
  log2_capture cap;
  EXPECT_NE(conf_save(l.c), 0) << "a text configuration has no file";
}

TEST_F(conf_files, SaveFailureKeepsData) {
  std::string sub = path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string p = sub + "/a.ini";
  conf* c = conf_load_imp(p.c_str(), 1);
  ASSERT_NE(c, nullptr);
  conf_set_str(c, "s", "k", "v");
  // With its directory gone the file cannot be created again, so the save fails for any user.
  // Removing write permission would not stop root.
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  log2_capture cap;
  EXPECT_NE(conf_save(c), 0);
  EXPECT_TRUE(cap.has("fopen [" + p + "] err: ", LOG2_DBG)) << cap.text();
  EXPECT_STREQ(conf_get_str(c, "s", "k", ""), "v");
  conf_free(c);
}

TEST_F(conf_files, UpdateFromAndReadOnce) {
  write("t.ini", "[a]\nx = 1\ny = 2\n[b]\nz = 3\n");
  write("s.ini", "[a]\nx = 10\nnew = 5\n[b]\nz = 30\n[c]\nq = 1\n");
  // Only x and z exist on both sides, which makes 2. "new" and section [c] are missing from the
  // target and are not added.
  EXPECT_EQ(conf_update_from(path("t.ini").c_str(), path("s.ini").c_str()), 2);
  conf* c = conf_load(path("t.ini").c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(conf_get_str(c, "a", "x", ""), "10");
  EXPECT_STREQ(conf_get_str(c, "a", "y", ""), "2");
  EXPECT_STREQ(conf_get_str(c, "b", "z", ""), "30");
  EXPECT_FALSE(conf_has_key(c, "a", "new"));
  EXPECT_FALSE(conf_has_section(c, "c"));
  conf_free(c);
  testing::internal::CaptureStderr();
  EXPECT_EQ(conf_update_from(path("none.ini").c_str(), path("s.ini").c_str()), -1);
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(conf_read_once(path("t.ini").c_str(), "a:x", "d"), "10");
  EXPECT_EQ(conf_read_once(path("t.ini").c_str(), "a:nokey", "d"), "d");
  EXPECT_EQ(conf_read_once_int(path("t.ini").c_str(), "b\tz", 0), 30);
  testing::internal::CaptureStderr();
  EXPECT_EQ(conf_read_once(path("none.ini").c_str(), "a:x", "d"), "d");
  // -4 is the given default, returned because the file cannot be loaded.
  EXPECT_EQ(conf_read_once_int(path("none.ini").c_str(), "a:x", -4), -4);
  testing::internal::GetCapturedStderr();
}

// Everything a configuration holds, in order, for comparisons. Keys outside any section
// come first (a file can only hold them at its top).
std::string dump(conf* c) {
  std::string d;
  strs secs = conf_sections(c);
  // The writer puts the keys of the empty section first even when a "[]" header stood further
  // down, so the same order is made here before comparing. The stable form keeps the other
  // sections in file order.
  std::stable_partition(secs.begin(), secs.end(), [](const std::string& s) { return s.empty(); });
  for (const std::string& sec : secs) {
    if (sec.empty() && conf_keys(c, "").empty()) continue;  // "[]" without keys holds nothing
    d += "[" + sec + "]\n";
    for (const std::string& k : conf_keys(c, sec.c_str()))
      d += k + "\t" + conf_get_str(c, sec.c_str(), k.c_str(), "MISSING") + "\n";
  }
  return d;
}

std::string print_text(conf* c) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  // Goes to the backend directly, since conf_print writes to standard output only.
  EXPECT_EQ(c->be->print(c->data, f), 0);
  // The buffer and its length are settled only once the stream is flushed or closed. The memory
  // then belongs to the caller, hence the free below.
  fclose(f);
  std::string t(buf, len);
  free(buf);
  return t;
}

TEST_F(conf_files, AnyLoadedFileSavesBackToTheSameValues) {
  // Mostly characters with a meaning to the parser, so that random joins often produce broken
  // headers, open quotes and joined lines. Listing "\n" twice makes line ends more frequent.
  const char* pieces[] = {"[", "]", "=", " ", "\t", ";", "#", "\"", "'", "\\", "a", "B", "7",
                          "key", "val", "\n", "\n", "\r\n", "\xEF\xBB\xBF", "\xC3\xA9"};
  const size_t npieces = sizeof pieces / sizeof pieces[0];
  for (unsigned seed = 1; seed <= 400; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The generator gives the same sequence for a seed on every platform, so the seed in the trace
    // is enough to repeat a failure.
    std::mt19937 rng(seed);
    std::string text;
    int n = (int)(rng() % 120);
    for (int i = 0; i < n; i++) text += pieces[rng() % npieces];
    // 1100 characters in one line exceed the 1023 bytes of room, so seeds 50, 100 and so on up to
    // 400 must fail to load. The others stay far below: at most 119 pieces of up to 3 bytes, 357
    // in all.
    if (seed % 50 == 0) text += std::string(1100, 'x');
    write("f.ini", text);
    log2_capture cap;
    conf* a = conf_load(path("f.ini").c_str());
    if (!a) {
      EXPECT_TRUE(cap.has("input line too long")) << text;
      continue;
    }
    // Taken before the save, as the state that the reloaded file has to match.
    std::string before = dump(a);
    {
      loaded t(text);  // the same text from memory reads the same
      ASSERT_NE(t.c, nullptr);
      EXPECT_EQ(dump(t.c), before);
    }
    ASSERT_EQ(conf_save(a), 0);
    conf_free(a);
    std::string saved = read("f.ini");
    // The saved text comes from a and the printed text below from b, so their equality also shows
    // that saving the reloaded configuration would not change a byte.
    conf* b = conf_load(path("f.ini").c_str());
    ASSERT_NE(b, nullptr) << saved;
    EXPECT_EQ(dump(b), before) << "input:\n" << text << "\nsaved:\n" << saved;
    // Printing gives the saved text without its byte-order mark.
    EXPECT_EQ("\xEF\xBB\xBF" + print_text(b), saved);
    conf_free(b);
  }
}

TEST_F(conf_files, CommentEndingInBackslashKeepsTheNextKey) {
  // The last backslash joins the empty line and disappears, which leaves "# ends \" as the
  // comment. Written back like that, it would join "k=v" to the comment on the next load and the
  // key would be lost, so the reader strips it.
  write("c.ini", "[s]\n# ends \\ \\\n\nk = v\n");
  conf* c = conf_load(path("c.ini").c_str());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(conf_save(c), 0);
  conf_free(c);
  c = conf_load(path("c.ini").c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(conf_get_str(c, "s", "k", "MISSING"), "v") << read("c.ini");
  conf_free(c);
}

TEST_F(conf_files, RandomValuesSurviveSaveAndLoad) {
  // Picked byte by byte, so the two bytes of the last character also occur alone; values need not
  // be valid UTF-8.
  std::string chars = " abcXYZ019=;#\"'\\[]$%&/:?@!~{}\x7f\xC3\xA9";
  for (unsigned seed = 1; seed <= 100; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto rnd = [&](size_t maxlen) {
      std::string v;
      size_t n = rng() % (maxlen + 1);
      for (size_t i = 0; i < n; i++) v += chars[rng() % chars.size()];
      return v;
    };
    std::string p = path("r" + std::to_string(seed) + ".ini");
    conf* c = conf_load_imp(p.c_str(), 1);
    ASSERT_NE(c, nullptr);
    log2_capture cap;
    int accepted = 0;
    for (int i = 0; i < 30; i++) {
      // The three texts are drawn from left to right, which keeps the sequence repeatable for a
      // seed.
      std::string sec = rnd(6), key = rnd(6), val = rnd(20);
      // Many draws are refused, such as an empty key, a key containing "=" or a name with a blank
      // at its end. What is accepted must read back unchanged, at once and after the reload.
      if (conf_set_str(c, sec.c_str(), key.c_str(), val.c_str()) == 0) {
        accepted++;
        EXPECT_STREQ(conf_get_str(c, sec.c_str(), key.c_str(), "MISSING"), val.c_str());
      }
    }
    // Keeps the test from passing with nothing stored.
    EXPECT_GT(accepted, 0);
    std::string before = dump(c);
    ASSERT_EQ(conf_save(c), 0);
    conf_free(c);
    c = conf_load(p.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dump(c), before) << read("r" + std::to_string(seed) + ".ini");
    conf_free(c);
  }
}

}  // namespace
