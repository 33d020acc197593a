/*
 * Runs the configuration file reader and writer against small files in a temporary folder and
 * compares parsed lines, return codes, log lines and the bytes left on disk. The reading tests go
 * from whole sections to single fields and then to numbers. The writing tests look beyond the new
 * value at the backup, the mode, the owner and any leftover file. The last tests encrypt their own
 * input and read it back with a key from the environment or a key file, under a root folder that a
 * fixture sets and restores.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "log/CfgTestUtil.h"
#include "log/UCfg.h"
#include "platform/GwPath.h"

using cfgtest::LogCapture;
using cfgtest::readFile;
using cfgtest::TempDir;
using cfgtest::writeFile;

namespace {

// Flattens each parsed line into "section:token|token" so that a whole result can be compared as
// one list of strings. The return code goes out through rc, because an empty list alone does not
// tell whether the section was found.
std::vector<std::string> sectionLines(const std::string& path, const char* section, int* rc) {
  CfgLineList lines;
  *rc = uCfgGetSection(path.c_str(), section, &lines);
  std::vector<std::string> out;
  for (auto* n = lines.mHead; n; n = n->mNext) {
    CfgLine* l = n->mItem;
    std::string s = std::string(l->name) + ":";
    for (uint32_t i = 0; i < l->count; ++i) s += (i ? "|" : "") + std::string(l->tokens[i]);
    // The token array ends with a null after its last token, so a reader may walk it without the
    // count.
    EXPECT_EQ(l->tokens[l->count], nullptr);
    out.push_back(s);
  }
  return out;
}

TEST(UCfgGetSection, LineRules) {
  struct Case {
    const char* what;
    const char* file;
    const char* section;
    // Tells whether a matching header was seen, or any header when no section is asked for. It
    // does not tell whether lines were delivered: the last case returns 0 and still hands over its
    // line.
    int rc;
    // The section name appears as the file writes it, not as the caller does: asking for "LINK"
    // gives "Link:k|1". Tokens split at blank, tab, comma and equals sign but not at a colon, so
    // "loglevel:" keeps its colon while "KEY=5" becomes two tokens.
    std::vector<std::string> lines;  // "name:tok|tok|..."
  } cases[] = {
      {"key and values, all delimiters", "[A]\nloglevel: LOG_INFO,LOG_WARN\tX\nKEY=5\n", "a", 1,
       {"A:loglevel:|LOG_INFO|LOG_WARN|X", "A:KEY|5"}},
      {"comments, empty lines, trailing comment token", "[A]\n# c\n\nk v #tail x\n", "A", 1, {"A:k|v"}},
      {"blank line and indented comment give count 0", "[A]\n   \n #c\nk\n", "A", 1, {"A:", "A:", "A:k"}},
      {"CRLF line ends are removed", "[A]\r\nk v1 v2\r\nj\r\n", "A", 1, {"A:k|v1|v2", "A:j"}},
      {"last line without line feed", "[A]\nk v", "A", 1, {"A:k|v"}},
      {"scope ends at the next header", "k0 0\n[A]\nk 1\n[B]\nk 2\n[A]\nk 3\n", "A", 1, {"A:k|1"}},
      {"header name as written, comment after it", "[Link] # x\nk 1\n", "LINK", 1, {"Link:k|1"}},
      {"blanks inside brackets are part of the name", "[ A ]\nk 1\n[A]\nk 2\n", "A", 1, {"A:k|2"}},
      {"empty brackets match nothing", "[]\nk 1\n", "", 0, {}},
      {"missing section", "[A]\nk 1\n", "B", 0, {}},
      {"no section: every field line", "k0 0\n[A]\nk 1\n[B]\nk 2\n", nullptr, 1, {":k0|0", "A:k|1", "B:k|2"}},
      {"no section and no header", "k0 0\n", nullptr, 0, {":k0|0"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.file("t.ini");
    writeFile(path, c.file);
    int rc = -1;
    auto got = sectionLines(path, c.section, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(got, c.lines) << c.what;
  }
}

TEST(UCfgGetSection, LongLinesAreReadInPieces) {
  TempDir dir;
  std::string path = dir.file("t.ini");
  // Together with its terminator this key fills the line buffer exactly. The rest, "b c", is then
  // parsed as a line of its own and not joined to the key.
  std::string longKey(kCfgLineLen - 1, 'a');  // one full piece
  writeFile(path, "[A]\n" + longKey + "b c\n");
  int rc;
  auto got = sectionLines(path, "A", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"A:" + longKey, "A:b|c"}));
  // A full piece ending in the carriage return of a CRLF pair.
  std::string piece(kCfgLineLen - 2, 'k');
  // The carriage return is the last character that fits, so the line feed arrives alone in the
  // next piece. The return must still be removed, and the lone line feed must not add an empty
  // line between the two expected ones.
  writeFile(path, "[A]\n" + piece + "\r\nz 1\r\n");
  got = sectionLines(path, "A", &rc);
  EXPECT_EQ(got, (std::vector<std::string>{"A:" + piece, "A:z|1"}));
}

TEST(UCfgGetSection, OverlongSectionNameMatchesNothing) {
  TempDir dir;
  std::string path = dir.file("t.ini");
  // The longest name that fits. The first header is one character longer, and if it were cut to
  // fit it would match as well and deliver "k 1" instead of "k 2".
  std::string name(kCfgNameLen - 1, 'n');
  writeFile(path, "[" + name + "x]\nk 1\n[" + name + "]\nk 2\n");
  int rc;
  EXPECT_EQ(sectionLines(path, name.c_str(), &rc), (std::vector<std::string>{name + ":k|2"}));
  EXPECT_EQ(rc, 1);
  // Without a section the lines under the overlong header are still delivered, but with an empty
  // section name.
  EXPECT_EQ(sectionLines(path, nullptr, &rc), (std::vector<std::string>{":k|1", name + ":k|2"}));
}

TEST(UCfgGetSection, MissingFileFails) {
  TempDir dir;
  CfgLineList lines;
  EXPECT_EQ(uCfgGetSection(dir.file("none.ini").c_str(), "A", &lines), 0);
  EXPECT_EQ(lines.mCount, 0);
}

TEST(UCfgGetStr, FieldLookup) {
  struct Case {
    const char* what;
    const char* file;
    const char* section;
    const char* field;
    // Only blank and tab here, so "KEY=5" is a single token and the field KEY is not found. The
    // section reader above splits the same text at the equals sign.
    const char* delims;
    int rc;
    const char* value;
  } cases[] = {
      {"section and key ignore case", "[LINK]\nLINK_WARN_TIME 15\n", "link", "link_warn_time", " \t", 1, "15"},
      {"KEY=5 is one token", "KEY=5\n", nullptr, "KEY", " \t", 0, ""},
      {"comment after the value", "KEY 5 #c\n", nullptr, "key", " \t", 1, "5"},
      {"no value before the comment", "KEY #c\n", nullptr, "KEY", " \t", 0, ""},
      {"first duplicate wins", "[S]\nK 1\nK 2\n", "S", "K", " \t", 1, "1"},
      {"out of scope before the header", "K 0\n[S]\nX 1\n", "S", "K", " \t", 0, ""},
      {"CRLF value keeps no carriage return", "[IP_VERSION]\r\nIP_VERSION IPV4\r\n", "IP_VERSION", "IP_VERSION",
       " \t", 1, "IPV4"},
      {"tab delimited", "K\t\tv1\tv2\n", nullptr, "K", " \t", 1, "v1"},
      {"prefix of a key does not match", "KEYS 1\n", nullptr, "KEY", " \t", 0, ""},
  };
  TempDir dir;
  std::string path = dir.file("t.ini");
  for (const auto& c : cases) {
    writeFile(path, c.file);
    char buf[32] = "";
    EXPECT_EQ(uCfgGetStr(path.c_str(), c.section, c.field, buf, sizeof buf, 0, c.delims), c.rc) << c.what;
    // The value is compared only on success. What a failed call leaves in the buffer is the
    // subject of a separate test.
    if (c.rc) {
      EXPECT_STREQ(buf, c.value) << c.what;
    }
  }
}

TEST(UCfgGetStr, FailureLinesAndEmptyValueList) {
  TempDir dir;
  std::string path = dir.file("t.ini");
  writeFile(path, "[A]\nX 1\n[B]\nY 2\nE #c\n");
  {
    LogCapture cap;
    char buf[8];
    // The wording depends on where the lookup ends. Y is missing from A, which another header
    // follows, and the line names the field. Z is missing from B, the last section, and the line
    // names the section. Without a section the line ends right after the word "field".
    EXPECT_EQ(uCfgGetStr(path.c_str(), "A", "Y", buf, sizeof buf, 0, " \t"), 0);
    EXPECT_EQ(uCfgGetStr(path.c_str(), "B", "Z", buf, sizeof buf, 0, " \t"), 0);
    EXPECT_EQ(uCfgGetStr(path.c_str(), nullptr, "Z", buf, sizeof buf, 0, " \t"), 0);
    std::string log = cap.text();
    EXPECT_NE(log.find("field find fail: file(" + path + ") field(Y)"), std::string::npos) << log;
    EXPECT_NE(log.find("section find fail: file(" + path + ") section(B)"), std::string::npos) << log;
    EXPECT_NE(log.find("field find fail: file(" + path + ") field\n"), std::string::npos) << log;
  }
  CfgStrList values;
  // A field that is present without a value counts as found and gives an empty list, whereas
  // uCfgGetStr returns 0 for such a line. Callers of the list must check its count before they use
  // the head.
  EXPECT_EQ(uCfgGetField(path.c_str(), "B", "E", &values, " \t"), 1);
  EXPECT_EQ(values.mCount, 0);
  EXPECT_EQ(uCfgGetField(path.c_str(), "B", "Y", &values, " \t"), 1);
  ASSERT_EQ(values.mCount, 1);
  EXPECT_STREQ(values.mHead->mItem->str, "2");
}

TEST(UCfgGetStr, BufferMustHoldValueAndTerminator) {
  TempDir dir;
  std::string path = dir.file("t.ini");
  writeFile(path, "K abcde\n");
  char buf[8] = "zzzzzzz";
  // "abcde" needs six bytes with its terminator. Five are refused outright, not filled with a
  // shortened value.
  EXPECT_EQ(uCfgGetStr(path.c_str(), nullptr, "K", buf, 5, 0, " \t"), 0);
  EXPECT_STREQ(buf, "zzzzzzz");  // nothing copied
  EXPECT_EQ(uCfgGetStr(path.c_str(), nullptr, "K", buf, 6, 0, " \t"), 1);
  EXPECT_STREQ(buf, "abcde");
}

TEST(UCfgGetInt, NumbersOfFieldsAndValues) {
  TempDir dir;
  std::string path = dir.file("t.ini");
  writeFile(path, "N -42\nM 7x\nZ abc\nL 1 -2 +3 q 99999999999\n");
  struct Case {
    const char* field;
    int rc;
    int value;
  } cases[] = {{"N", 1, -42}, {"M", 1, 7}, {"Z", 1, 0}, {"none", 0, 555}};
  // A leading number is enough ("7x" gives 7), and a text without one gives 0 with return code 1,
  // so the code tells only that the field has a value. A missing field leaves the caller's
  // variable alone, which is why 555 must survive.
  for (const auto& c : cases) {
    int v = 555;
    EXPECT_EQ(uCfgGetInt(path.c_str(), nullptr, c.field, &v, " \t"), c.rc) << c.field;
    EXPECT_EQ(v, c.value) << c.field;
  }
  CfgIntList nums;
  ASSERT_EQ(uCfgGetFieldInt(path.c_str(), nullptr, "L", &nums, " \t"), 1);
  std::vector<int> got;
  for (auto* n = nums.mHead; n; n = n->mNext) got.push_back(n->mItem->value);
  // The word q becomes 0 and keeps its place, so the positions still match those in the file. The
  // number too large for an int is held at the maximum.
  EXPECT_EQ(got, (std::vector<int>{1, -2, 3, 0, INT32_MAX}));
}

// Names in a folder without the two dot entries, used to show that a rewrite leaves no working
// file behind. A folder that cannot be opened gives an empty set, which fails those comparisons.
std::set<std::string> dirEntries(const std::string& path) {
  std::set<std::string> out;
  DIR* d = opendir(path.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
  if (d) closedir(d);
  return out;
}

TEST(UCfgSetStr, WritesExactBytes) {
  struct Case {
    const char* what;
    const char* before;
    const char* section;
    const char* field;
    const char* value;
    int rc;
    // Only the matched line is built anew: the field name as the caller wrote it, then the value
    // and a kept comment, each after a blank and a tab. "A 1 # note" set through "a" thus becomes
    // "a \t2 \t# note". The line keeps its CRLF ending, or gets a line feed if it had none. Null
    // stands for a refused call, after which the old content is expected.
    const char* after;  // file content after the call
  } cases[] = {
      {"comment kept after the value", "# head\nA 1 # note\nB 2\n", nullptr, "a", "2", 1,
       "# head\na \t2 \t# note\nB 2\n"},
      {"only the first match in scope", "[X]\nK 0\n[S]\n\nK 1\nK 1\n[T]\nK 9\n", "s", "K", "5", 1,
       "[X]\nK 0\n[S]\n\nK \t5\nK 1\n[T]\nK 9\n"},
      {"CRLF lines copied as they are", "[S]\r\nA 1\r\nB 2\r\n", "S", "B", "3", 1, "[S]\r\nA 1\r\nB \t3\r\n"},
      {"last line without line feed", "A 1\nB 2", nullptr, "B", "x", 1, "A 1\nB \tx\n"},
      {"field missing before the next header", "[S]\nA 1\n[T]\nB 2\n", "S", "B", "3", 0, nullptr},
      {"section missing", "[S]\nA 1\n", "T", "A", "3", 0, nullptr},
      {"field missing", "A 1\n", nullptr, "B", "3", 0, nullptr},
      {"value with a line break refused", "A 1\n", nullptr, "A", "2\nB 3", 0, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("t.ini");
    writeFile(path, c.before);
    // Sets the mode outright, so that the check after the rewrite does not depend on the umask of
    // the test run.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(uCfgSetStr(path.c_str(), c.section, c.field, c.value, " \t"), c.rc) << c.what;
    if (c.rc) {
      EXPECT_EQ(readFile(path), c.after) << c.what;
      // The backup holds the content from just before the call, byte for byte.
      EXPECT_EQ(readFile(path + ".bak"), c.before) << c.what;
      EXPECT_EQ(dirEntries(dir.path), (std::set<std::string>{"t.ini", "t.ini.bak"})) << c.what;
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << c.what;
    } else {
      EXPECT_EQ(readFile(path), c.before) << c.what;
      // A refused call leaves neither a backup nor a working file.
      EXPECT_EQ(dirEntries(dir.path), (std::set<std::string>{"t.ini"})) << c.what;
    }
  }
}

TEST(UCfgSetStr, LongLinesAndBinaryBytesCopiedUnchanged) {
  TempDir dir;
  std::string path = dir.file("t.ini");
  // The explicit length of 6 keeps the zero byte and what follows it. Built from the bare literal,
  // the string would end after "B" and the test would lose its binary line.
  std::string before = "X " + std::string(5000, 'q') + "\n" + std::string("B\0y 1\n", 6) + "Z\r\n" + "K 1\n";
  writeFile(path, before);
  ASSERT_EQ(uCfgSetInt(path.c_str(), nullptr, "K", -7, " \t"), 1);
  // Cutting four bytes removes exactly the final "K 1\n". All that stands before it must come back
  // unchanged, the zero byte and the lone CRLF line included.
  EXPECT_EQ(readFile(path), before.substr(0, before.size() - 4) + "K \t-7\n");
  EXPECT_EQ(readFile(path + ".bak"), before);
}

TEST(UCfgSetStr, ReplacesAnOlderBackupAndRefusesASymlink) {
  TempDir dir;
  std::string path = dir.file("t.ini");
  writeFile(path, "A 1\n");
  writeFile(path + ".bak", "old\n");
  ASSERT_EQ(uCfgSetStr(path.c_str(), nullptr, "A", "2", " \t"), 1);
  // The second call shows that the backup is always the previous content: "old" gives way to "A
  // 1", and that to "A 2".
  ASSERT_EQ(uCfgSetStr(path.c_str(), nullptr, "A", "3", " \t"), 1);
  EXPECT_EQ(readFile(path), "A \t3\n");
  EXPECT_EQ(readFile(path + ".bak"), "A \t2\n");
  if (geteuid() == 0) {  // a root process keeps the file's group
    ASSERT_EQ(chown(path.c_str(), 0, 4321), 0);
    ASSERT_EQ(uCfgSetStr(path.c_str(), nullptr, "A", "4", " \t"), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 4321u);
  }

  std::string target = dir.file("target.ini");
  std::string link = dir.file("link.ini");
  writeFile(target, "A 1\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link is refused instead of followed, so the file it points to keeps its text.
  EXPECT_EQ(uCfgSetStr(link.c_str(), nullptr, "A", "2", " \t"), 0);
  EXPECT_EQ(readFile(target), "A 1\n");
  EXPECT_EQ(uCfgSetStr(dir.file("none.ini").c_str(), nullptr, "A", "2", " \t"), 0);

  // A FIFO in the file's place (a shared folder such as /tmp) stalls
  // nobody: refused at once (in a child bounded by a scaled limit), and left.
  std::string fifo = dir.file("fifo.ini");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(gwtest::runInChild([&] { return uCfgSetStr(fifo.c_str(), nullptr, "A", "2", " \t"); }, 5000), 0);
  struct stat st;
  // lstat() looks at the entry itself without opening it, so this check cannot block on the FIFO.
  EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// Only a trusted file is rewritten: one of this user with one name that
// neither the group nor others may write, never a link. Any other file (in
// a shared folder, another user's) is refused with one line and left as it
// was, its backup too: no file of another user is replaced by one of this
// process, and nothing is given to another user.
TEST(UCfgSetStr, RewritesOnlyATrustedFile) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;  // the file is another user's
    bool secondName;  // the file has a hard link beside it
    bool rewritten;
    const char* why;  // in the refusal's line
  } cases[] = {
      {"this user's file, mode 0644", 0644, false, false, true, ""},
      {"this user's file, mode 0600", 0600, false, false, true, ""},
      {"group-writable", 0664, false, false, false, "mode 0664 has refused bits 0020"},
      {"writable by others", 0646, false, false, false, "mode 0646 has refused bits 0002"},
      {"another user's file", 0644, true, false, false, "not by this user"},
      {"a file with a second name", 0644, false, true, false, "has 2 hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogCapture cap;
    const std::string path = dir.file("t.ini");
    writeFile(path, "A 1\n");
    // A backup from earlier makes both outcomes visible: a rewrite replaces it, and a refusal must
    // leave it as it is.
    writeFile(path + ".bak", "old\n");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.secondName) {
      ASSERT_EQ(link(path.c_str(), dir.file("second").c_str()), 0);
    }
    if (c.otherOwner) {
      // Leaves this case out for an ordinary user, who cannot change a file's owner. The temporary
      // folder and the log capture end with the loop body as usual.
      if (geteuid() != 0) continue;  // needs root, to give the file away
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);  // nobody
    }
    // Taken after the mode, the link and the owner are set up, so that later differences can only
    // come from the call.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int rc = uCfgSetStr(path.c_str(), nullptr, "A", "2", " \t");
    EXPECT_EQ(rc, c.rewritten ? 1 : 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    if (c.rewritten) {
      EXPECT_EQ(readFile(path), "A \t2\n");
      EXPECT_EQ(readFile(path + ".bak"), "A 1\n");
      // The wider mask also covers the set-id and sticky bits, which a rewrite must not add.
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_uid, geteuid());
      EXPECT_EQ(cap.text().find("not rewritten"), std::string::npos) << cap.text();
    } else {
      EXPECT_EQ(readFile(path), "A 1\n");
      EXPECT_EQ(readFile(path + ".bak"), "old\n");
      // The same inode shows that the file itself was left in place, not replaced by a copy with
      // equal text.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      std::set<std::string> left{"t.ini", "t.ini.bak"};
      if (c.secondName) left.insert("second");
      EXPECT_EQ(dirEntries(dir.path), left);
      const std::string log = cap.text();
      // Exactly one line for each refusal, naming the full path. The reason is looked up
      // separately below, because its wording differs from case to case.
      EXPECT_EQ(gwtest::countOf(log, "[uCfgSetStr] file(" + path + ") not rewritten: "), 1) << log;
      EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
  }
}

TEST(UCfgGetEnv, UnsetGivesDot) {
  unsetenv("GW_TEST_CFG_ENV");
  EXPECT_STREQ(uCfgGetEnv("GW_TEST_CFG_ENV"), ".");
  // A variable set to an empty text counts as set: only a missing one is replaced by ".".
  setenv("GW_TEST_CFG_ENV", "", 1);
  EXPECT_STREQ(uCfgGetEnv("GW_TEST_CFG_ENV"), "");
  setenv("GW_TEST_CFG_ENV", "/opt/gw", 1);
  EXPECT_STREQ(uCfgGetEnv("GW_TEST_CFG_ENV"), "/opt/gw");
  unsetenv("GW_TEST_CFG_ENV");
}

// ---- encrypted values ----

std::string encryptValue(const std::string& plain, const char* key) {
  // Makes a value in the form the reader expects: AES-128 in ECB mode with the cipher's default
  // padding, then base64 on one line. The key must have at least 16 characters, because the cipher
  // reads that many bytes without checking a length.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 32 spare bytes are ample.
  std::vector<unsigned char> out(plain.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The last call writes the padded block behind what the update produced. For a plain text of 12
  // characters the update gives 0 bytes and this call 16.
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminator. For 16 bytes this reserves 25, which is 24 characters and the terminator.
  std::vector<unsigned char> b64(4 * ((n1 + n2) / 3 + 1) + 1);
  int len = EVP_EncodeBlock(b64.data(), out.data(), n1 + n2);
  return std::string(reinterpret_cast<char*>(b64.data()), static_cast<size_t>(len));
}

// Gives a test its own root folder and a process without a configured key, and undoes both at the
// end. The root and the environment belong to the whole process, so without the restore later
// tests would see the settings of this one.
struct KeySetting {
  TempDir root;
  // Read while the members are initialized, before the constructor body sets the new root. In the
  // body it would be too late.
  std::string savedRoot = gwRoot();
  KeySetting() {
    gwSetRoot(root.path);
    std::string cfg = root.path + "/GW/config";
    ::mkdir((root.path + "/GW").c_str(), 0755);
    ::mkdir(cfg.c_str(), 0755);
    // A key set in the environment of the test run would otherwise turn the case without a key
    // into a success.
    unsetenv(kCfgKeyEnv);
  }
  ~KeySetting() {
    unsetenv(kCfgKeyEnv);
    // The destructor body runs before the members are destroyed, so the root no longer points to
    // the temporary folder when that goes away.
    gwSetRoot(savedRoot);
  }
  // Resolved through the current root at each call, so it names the file in the temporary folder
  // only while this object lives.
  std::string keyFile() const { return gwPath(kCfgKeyFile); }
};

// Sixteen characters, the key length of AES-128. The refusal tests also use it as the good key, so
// that each case fails for its own reason only.
const char kKey[] = "K3y0fSixteenChr!";

TEST(UCfgGetStrEncrypted, RoundTripWithTheKeyFromItsSetting) {
  KeySetting ks;
  std::string ini = ks.root.file("v.ini");
  writeFile(ini, "[S]\nPASS " + encryptValue("s3cret-value", kKey) + "\n");
  LogCapture cap(0x3f1f00u | ulog::FILE, 0xffffffffu, ks.root.path);

  // From the environment.
  setenv(kCfgKeyEnv, kKey, 1);
  char buf[64];
  // The filler lets the loop below prove that the rest of the buffer is zeroed, not just ended by
  // one terminator: with 12 characters of text, bytes 12 to 63 must all be 0.
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(uCfgGetStr(ini.c_str(), "S", "PASS", buf, sizeof buf, 1, " \t"), 1);
  EXPECT_STREQ(buf, "s3cret-value");
  for (size_t i = std::strlen(buf); i < sizeof buf; ++i) ASSERT_EQ(buf[i], '\0');

  // The key file wins over the environment; a line feed after the key is allowed.
  setenv(kCfgKeyEnv, "WrongKeyWrongKey", 1);
  writeFile(ks.keyFile(), std::string(kKey) + "\n");
  // The mode matters: the refusal test shows that a key file others may read is not accepted.
  chmod(ks.keyFile().c_str(), 0600);
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(uCfgGetStr(ini.c_str(), "S", "PASS", buf, sizeof buf, 1, " \t"), 1);
  EXPECT_STREQ(buf, "s3cret-value");

  std::string log = cap.text();
  EXPECT_NE(log.find("[uCfgGetStr] AES decrypt [16 bytes]"), std::string::npos) << log;
  // Neither key nor the decrypted value may reach the log, whether a call succeeds or fails.
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(log.find("WrongKey"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST(UCfgGetStrEncrypted, RefusedKeysAndValues) {
  KeySetting ks;
  std::string ini = ks.root.file("v.ini");
  std::string big(kCfgCipherWork, 'p');  // decodes to more than the work area
  // Field D is there for the buffer limit. Its 40 characters are padded to 48 bytes, which make 64
  // characters of base64. The buffer must hold that text and a terminator, so 64 bytes are refused
  // and 65 accepted, although the plain text alone would fit in both. Field C holds a character
  // outside the base64 alphabet.
  writeFile(ini, "A " + encryptValue("plain", kKey) + "\nB " + encryptValue(big, kKey) + "\nC abc*\nD " +
                     encryptValue(std::string(40, 'l'), kKey) + "\n");
  LogCapture cap(0x3f1f00u | ulog::FILE, 0xffffffffu, ks.root.path);
  char buf[2048];
  struct Case {
    const char* what;
    const char* env;        // null: unset
    // The file is looked at first. In the case with mode 0644 the environment key is bad too, yet
    // the line expected is the one about the file.
    const char* keyFile;    // null: none
    mode_t mode;
    const char* field;
    unsigned bufSize;
    int rc;
    const char* logged;
  } cases[] = {
      {"no key configured", nullptr, nullptr, 0, "A", 64, 0, "[uCfgGetStr] no configuration key"},
      {"short key in the environment", "short", nullptr, 0, "A", 64, 0, "GW_CFG_KEY refused"},
      {"key file readable by others", "short", kKey, 0644, "A", 64, 0, "key file refused"},
      {"key file of 15 characters", nullptr, "123456789012345", 0600, "A", 64, 0, "key file refused"},
      {"wrong key", "WrongKeyWrongKey", nullptr, 0, "A", 64, 0, "[uCfgGetStr] AES decrypt fail"},
      {"value beyond the work area", kKey, nullptr, 0, "B", sizeof buf, 0, "output too short"},
      {"not base64", kKey, nullptr, 0, "C", 64, 0, "[uCfgGetStr] base64 decode fail"},
      {"base64 text longer than the buffer", kKey, nullptr, 0, "D", 64, 0, "buf size too short: bufSize(64)"},
      {"plain text that fits", kKey, nullptr, 0, "D", 64 + 1, 1, nullptr},
  };
  for (const auto& c : cases) {
    // Empties the capture, so that a line from an earlier case cannot satisfy this one.
    cap.reset();
    if (c.env)
      setenv(kCfgKeyEnv, c.env, 1);
    else
      unsetenv(kCfgKeyEnv);
    ::unlink(ks.keyFile().c_str());
    if (c.keyFile) {
      writeFile(ks.keyFile(), c.keyFile);
      chmod(ks.keyFile().c_str(), c.mode);
    }
    EXPECT_EQ(uCfgGetStr(ini.c_str(), nullptr, c.field, buf, c.bufSize, 1, " \t"), c.rc) << c.what;
    std::string log = cap.text();
    // Null marks the one case that succeeds, where no particular line is expected.
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
    }
    EXPECT_EQ(log.find(kKey), std::string::npos) << c.what;
    EXPECT_EQ(log.find("WrongKey"), std::string::npos) << c.what;
  }
  // A key file reached through a symbolic link is refused.
  ::unlink(ks.keyFile().c_str());
  std::string real = ks.root.file("real.key");
  writeFile(real, kKey);
  chmod(real.c_str(), 0600);
  ASSERT_EQ(symlink(real.c_str(), ks.keyFile().c_str()), 0);
  // The environment holds the right key, so the result 0 shows that a refused key file ends the
  // lookup and the environment is not used in its place.
  setenv(kCfgKeyEnv, kKey, 1);
  EXPECT_EQ(uCfgGetStr(ini.c_str(), nullptr, "A", buf, 64, 1, " \t"), 0);
}

}  // namespace
