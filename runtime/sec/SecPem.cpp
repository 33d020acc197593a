/*
 * Turns a PEM text into bytes, decrypting the body when the text carries encryption headers.
 * secUtilPemDecode drives the work: searchPemInfo records pointers into the caller's text, the
 * body is base64-decoded piece by piece, and a plain body ends there, already in the caller's
 * buffer. An encrypted body goes to gDecodeBuf first; then the callback supplies the password,
 * genKey hashes it with the IV bytes as salt, and pemDecrypt writes the plain text to the caller's
 * buffer. Password and decode buffer are shared by all calls, so one call must finish before the
 * next starts.
 */
#include "sec/SecPem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "containers/GenHexDump.h"
#include "containers/GenMd5.h"
#include "log/ULog.h"
#include "sec/SecDES.h"
#include "sec/SecUtil.h"

namespace {

// A new row also needs a branch in pemDecrypt, which refuses ids other than kDes3Algo, and a key
// length that fits kKeyBufLen, because genKey writes keyLen bytes without knowing the buffer size.
constexpr SecPemAlgo kAlgos[] = {{"DES-EDE3-CBC", 12, 1, 24, 8}};
constexpr int kDes3Algo = 1;
constexpr int kKeyBufLen = 64;
// A multiple of 4, so each full line decodes on its own, giving at most 48 bytes.
constexpr int kLineLen = 64;  // base64 characters per body line

// The module's buffers: the password the callback writes, its length, and
// the decoded body of an encrypted text before decryption.
char gPassword[kSecPemPasswordLen];
int gPasswordLen = -1;
unsigned char gDecodeBuf[kSecPemDecodeLen];

// Must run on each way out once the callback has been called. OPENSSL_cleanse is used because a
// plain memset of a buffer that is not read again may be optimized away.
void wipePassword() {
  OPENSSL_cleanse(gPassword, sizeof gPassword);
  gPasswordLen = -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 8 bytes of the DEK-Info IV: exactly 16 hexadecimal digits followed by
// a line end, all inside the header block. 0 for anything else.
int ivBytes(const SecPemInfo* info, unsigned char out[8]) {
  if (!info->iv || !info->headers) return 0;
  const char* blockEnd = info->headers + info->headersLen;
  // 17 is the 16 digits plus the line end; the test has to come before iv[16] is read.
  if (info->iv < info->headers || blockEnd - info->iv < 17) return 0;
  if (info->iv[16] != '\n' && info->iv[16] != '\r') return 0;
  for (int i = 0; i < 8; ++i) {
    // Two digits make one byte, high half first: '1' and 'F' give 0x1F. A failure at a later pair
    // leaves the earlier bytes of out written.
    int hi = hexValue(info->iv[2 * i]), lo = hexValue(info->iv[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return 1;
}

const char* skipBlanksAndLineFeeds(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n')) ++p;
  return p;
}

// Names the failed step of searchPemInfo and gives 0.
int pemInfoFail(const char* what) {
  ULOG(LOG_CRIT, APP, "searchPemInfo : %s", what);
  return 0;
}

// The detail lines of a failed key derivation or decryption (debug only:
// the IV and the algorithm row, never the password or key).
void logKeyDetail(const SecPemInfo& info, const SecPemAlgo* algo) {
  // Both callers get here after ivBytes has accepted the IV, so the 8 characters dumped below
  // exist; they are the first 8 digits as text, not the decoded bytes.
  if (!uLogOn(LOG_DEB3, APP)) return;
  ULOG(LOG_DEB3, APP, "iv : %s", genHexDump(info.iv, 8, 1));
  ULOG(LOG_DEB3, APP, "algoInfo : binadd, binLen, algo, key, iv");
  ULOG(LOG_DEB3, APP, "%s", genHexDump(algo, sizeof *algo, 1));
}

}  // namespace

int searchStr(const char* data, unsigned int dataLen, const char* pattern, int patternLen, const char** start,
              const char** after, unsigned int* left) {
  if (!data || !pattern) {
    ULOG(LOG_MIN, APP, "searchStr : null input");
    return 0;
  }
  // Rejecting a pattern longer than the data also keeps dataLen - n below from wrapping around.
  if (patternLen <= 0 || static_cast<unsigned int>(patternLen) > dataLen) return 0;
  const unsigned int n = static_cast<unsigned int>(patternLen);
  // The bound is inclusive so that a match at the very end is found: with 5 data bytes and a
  // 5-byte pattern, i takes the one value 0.
  for (unsigned int i = 0; i <= dataLen - n; ++i) {
    if (data[i] != pattern[0] || std::memcmp(data + i, pattern, n) != 0) continue;
    if (start) *start = data + i;
    if (after) *after = data + i + n;
    if (left) *left = dataLen - i - n;
    return 1;
  }
  return 0;
}

int searchPemInfo(const char* text, int len, SecPemInfo* info) {
  if (!text || !info) {
    ULOG(LOG_MIN, APP, "searchPemInfo : null input");
    return 0;
  }
  // A negative length counts as an empty text, which then fails at the first search.
  const char* end = text + (len > 0 ? len : 0);
  const char* at;
  const char* next;
  unsigned int left;
  if (!searchStr(text, static_cast<unsigned int>(end - text), "-----BEGIN ", 11, &at, &next, &left))
    return pemInfoFail("begin(-----BEGIN) search fail");
  info->begin = at;
  info->label = next;
  if (!searchStr(next, left, "-----", 5, &at, &next, &left)) return pemInfoFail("start bar(-----) search fail");
  info->labelLen = static_cast<int>(at - info->label);
  // Line feeds directly after the opening boundary are skipped first; otherwise an empty line
  // there would be taken for the end of a header block by the search below.
  const char* p = skipBlanksAndLineFeeds(next, end);
  const char* e;
  if (!searchStr(p, static_cast<unsigned int>(end - p), "-----END ", 9, &e, &next, &left))
    return pemInfoFail("end(-----END) search fiail");
  // Checks just that the closing bar exists; the label in the closing boundary is not compared
  // with the opening one.
  if (!searchStr(next, left, "-----", 5, nullptr, nullptr, nullptr)) return pemInfoFail("end bar(-----) search fail");

  const char* body;
  // An empty line before the closing boundary is what marks the text as encrypted. From then on
  // both headers are required, Proc-Type before DEK-Info, since each search starts where the last
  // one stopped.
  if (searchStr(p, static_cast<unsigned int>(e - p), "\n\n", 2, nullptr, &body, nullptr)) {
    info->headers = p;
    info->body = body;
    info->headersLen = static_cast<int>(body - p);
    if (!searchStr(p, static_cast<unsigned int>(body - p), "Proc-Type: 4,ENCRYPTED", 22, nullptr, &next, nullptr))
      return pemInfoFail("(Proc-Type: ) search fail");
    next = skipBlanksAndLineFeeds(next, body);
    if (!searchStr(next, static_cast<unsigned int>(body - next), "DEK-Info: ", 10, nullptr, &next, nullptr))
      return pemInfoFail("(DEK-Info: ) search fail");
    info->algoName = next;
    // The comma separates name and IV: "DES-EDE3-CBC," gives algoNameLen 12. The IV digits are not
    // checked here; ivBytes does that later.
    if (!searchStr(next, static_cast<unsigned int>(body - next), ",", 1, &at, &next, nullptr))
      return pemInfoFail("Algo(,)IV search fail");
    info->algoNameLen = static_cast<int>(at - info->algoName);
    info->iv = next;
    info->encrypted = 1;
    ULOG(LOG_DEB3, APP, "searchPemInfo : Need Encryption Operation");
  } else {
    ULOG(LOG_DEB3, APP, "searchPemInfo : Need Only Base64 Decoding");
    info->headers = nullptr;
    info->algoName = nullptr;
    info->iv = nullptr;
    info->headersLen = 0;
    info->algoNameLen = 0;
    info->encrypted = 0;
    info->body = p;
  }
  body = info->body;
  while (body < e && (*body == ' ' || *body == '\n' || *body == '\r')) ++body;
  info->body = body;
  // Line ends inside and after the body are counted, so this can exceed the number of base64
  // characters.
  info->bodyLen = static_cast<int>(e - body);
  return 1;
}

int searchAlgo(const char* name, int nameLen, const SecPemAlgo** algo) {
  if (!name || !algo) {
    ULOG(LOG_MIN, APP, "searchAlgo : null input");
    return 0;
  }
  for (const auto& row : kAlgos) {
    // A prefix match: longer names that start with the row's name are accepted too. The length
    // test comes first so that memcmp stays inside the name.
    if (nameLen >= row.nameLen && std::memcmp(name, row.name, static_cast<size_t>(row.nameLen)) == 0) {
      *algo = &row;
      return 1;
    }
  }
  return 0;
}

int genKey(const char* password, int passwordLen, const SecPemInfo* info, const SecPemAlgo* algo, unsigned char* key,
           unsigned char* iv) {
  if (!password || !info || !algo) {
    ULOG(LOG_MIN, APP, "genKey : null input");
    return 0;
  }
  if (passwordLen < 0) {
    ULOG(LOG_MIN, APP, "genKey : invalid password length(%d)", passwordLen);
    return 0;
  }
  unsigned char salt[8];
  const bool salted = info->iv != nullptr;
  if (salted && !ivBytes(info, salt)) {
    ULOG(LOG_MIN, APP, "genKey : invalid iv");
    return 0;
  }
  // With both outputs null nothing is needed, the loop does not run and the call succeeds.
  const int keyNeed = key ? algo->keyLen : 0;
  const int ivNeed = iv ? algo->ivLen : 0;
  unsigned char digest[kGenMd5Len];
  int keyDone = 0, ivDone = 0;
  // An MD5 digest has 16 bytes, so a 24-byte key takes all of the first round and 8 bytes of the
  // second; an 8-byte IV, if wanted, uses up the rest of the second.
  for (int round = 0; keyDone < keyNeed || ivDone < ivNeed; ++round) {
    GenMd5Ctx ctx;
    genMd5Init(&ctx);
    if (round > 0) genMd5Update(&ctx, digest, kGenMd5Len);
    genMd5Update(&ctx, password, static_cast<uint32_t>(passwordLen));
    if (salted) genMd5Update(&ctx, salt, sizeof salt);
    genMd5Final(digest, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    // Shared by both copy loops, so the IV continues in the same digest right behind the last key
    // byte.
    int i = 0;
    while (keyDone < keyNeed && i < kGenMd5Len) key[keyDone++] = digest[i++];
    while (ivDone < ivNeed && i < kGenMd5Len) iv[ivDone++] = digest[i++];
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return 1;
}

int pemDecrypt(const SecPemAlgo* algo, const SecPemInfo* info, unsigned char key[24], const unsigned char* cipher,
               int cipherLen, unsigned char* out, int* outLen) {
  if (!algo || !info || !key || !out || !outLen) {
    ULOG(LOG_MIN, APP, "pemDecrypt : null input");
    return 0;
  }
  if (algo->algo != kDes3Algo) {
    ULOG(LOG_CRIT, APP, "pemDecrypt : unknown algorithm");
    return 0;
  }
  // Besides the cipher's own need, this guarantees at least 8 bytes, so the padding check below
  // cannot reach back before the start of out.
  if (cipherLen <= 0 || cipherLen % kSecDESBlockLen != 0) {
    ULOG(LOG_CRIT, APP, "pemDecrypt : invalid cipher length(%d)", cipherLen);
    return 0;
  }
  // A local copy, because sec3DES in mode 5 overwrites the IV it is given with the last cipher
  // block.
  unsigned char iv[8];
  if (!ivBytes(info, iv)) {
    ULOG(LOG_CRIT, APP, "pemDecrypt : invalid iv");
    return 0;
  }
  SecDESKeySchedule ks[3];
  for (int i = 0; i < 3; ++i) {
    secDESSetOddParity(key + 8 * i);
    // With the check flag 0 the call returns 0 for every key, weak ones included, so its result
    // needs no test.
    secDESSetKey(key + 8 * i, &ks[i], 0);
  }
  unsigned char* plain = sec3DES(cipher, cipherLen, ks[0], ks[1], ks[2], 0, iv, out, 5);
  // Wiped before the result is tested, so that success and failure are both covered.
  OPENSSL_cleanse(ks, sizeof ks);
  if (!plain) {
    ULOG(LOG_CRIT, APP, "pemDecrypt : sec3DES decrypt fail");
    return 0;
  }
  // Every pad byte holds the pad length: a wrong password almost always
  // fails here.
  const int pad = out[cipherLen - 1];
  // Example: 16 cipher bytes whose last plain byte is 5 must end in five bytes of value 5, leaving
  // 11 plain bytes. A value of 0 or above 8 fails without the loop running.
  bool padOk = pad >= 1 && pad <= kSecDESBlockLen;
  for (int i = 1; padOk && i <= pad; ++i) padOk = out[cipherLen - i] == pad;
  if (!padOk) {
    ULOG(LOG_CRIT, APP, "pemDecrypt : bad padding");
    return 0;
  }
  *outLen = cipherLen - pad;
  return 1;
}

int secUtilPemDecode(const char* text, int len, unsigned char* out, unsigned int outSize, int* outLen,
                     SecPemPasswordCb cb, int userData) {
  if (!text || !out || !outLen) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : null input");
    return 0;
  }
  SecPemInfo info;
  if (!searchPemInfo(text, len, &info)) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : searchPemInfo fail");
    return 0;
  }
  // An upper bound, as line ends are counted: 64 characters, LF, 20 characters, LF make 86, and 86
  // / 4 * 3 = 63, here exactly 48 + 15. It is held against outSize for encrypted bodies too,
  // because decryption writes the padding to out as well.
  const int need = info.bodyLen / 4 * 3;
  if (static_cast<unsigned int>(need) > outSize) {
    ULOG(LOG_MIN, APP, "secUtilPemDecode : buffer short ( %d > %d)", need, static_cast<int>(outSize));
    return 0;
  }
  if (info.encrypted && need > kSecPemDecodeLen) {
    ULOG(LOG_MIN, APP, "secUtilPemDecode : decode buffer short ( %d > %d)", need, kSecPemDecodeLen);
    return 0;
  }
  unsigned char* dst = info.encrypted ? gDecodeBuf : out;
  const int cap = info.encrypted ? kSecPemDecodeLen : need;
  const char* const bodyEnd = info.body + info.bodyLen;
  const char* p = info.body;
  int written = 0;
  // Pieces are cut by count, and c moves in step with p: after a 64-character line and its LF both
  // stand at 65. A shorter last piece includes the line end before the closing boundary, so
  // secUtilBase64Decode receives that as well.
  for (int c = 0; c < info.bodyLen; c += kLineLen) {
    const int piece = info.bodyLen - c < kLineLen ? info.bodyLen - c : kLineLen;
    int n = 0;
    if (!secUtilBase64Decode(p, piece, dst + written, cap - written, &n)) {
      ULOG(LOG_CRIT, APP, "secUtilPemDecode : base64 Decode fail");
      return 0;
    }
    written += n;
    p += piece;
    while (p < bodyEnd && (*p == '\n' || *p == '\r')) {
      ++p;
      ++c;
    }
  }
  if (!info.encrypted) {
    *outLen = written;
    return 1;
  }

  if (!cb) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : need callback fn");
    return 0;
  }
  gPasswordLen = -1;
  cb(gPassword, &gPasswordLen, userData);
  // The length must be checked before genKey reads that many bytes of gPassword. The full 256 is
  // allowed, as the password is used by length and needs no terminating zero.
  if (gPasswordLen < 0 || gPasswordLen > kSecPemPasswordLen) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : callback fail");
    wipePassword();
    return 0;
  }
  const SecPemAlgo* algo = nullptr;
  if (!searchAlgo(info.algoName, info.algoNameLen, &algo)) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : algorithm search fail");
    ULOG(LOG_DEB3, APP, "%s", genHexDump(info.algoName, static_cast<unsigned int>(info.algoNameLen), 1));
    wipePassword();
    return 0;
  }
  unsigned char iv[8];
  // Decoded here just to report a bad IV by itself; genKey and pemDecrypt each decode it again
  // from info.
  if (!ivBytes(&info, iv)) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : DEK-Info IV is not 16 hexadecimal digits");
    wipePassword();
    return 0;
  }
  unsigned char key[kKeyBufLen];
  // No IV is derived: the one in the DEK-Info header serves both as salt here and as the CBC IV in
  // pemDecrypt.
  if (!genKey(gPassword, gPasswordLen, &info, algo, key, nullptr)) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : key generation fail");
    ULOG(LOG_DEB3, APP, "password Len(%d)", gPasswordLen);
    logKeyDetail(info, algo);
    wipePassword();
    OPENSSL_cleanse(key, sizeof key);
    return 0;
  }
  // The password is no longer needed once the key exists, so it is gone before decryption starts.
  wipePassword();
  const int ok = pemDecrypt(algo, &info, key, gDecodeBuf, written, out, outLen);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    ULOG(LOG_CRIT, APP, "secUtilPemDecode : decrypt fail");
    ULOG(LOG_DEB2, APP, "decrypt Info : in 0x%d, len %d",
         static_cast<int>(reinterpret_cast<uintptr_t>(gDecodeBuf)), written);
    logKeyDetail(info, algo);
    return 0;
  }
  return 1;
}
