// PEM texts (the RFC 1421 encapsulation): an opening boundary with a label,
// optional encryption headers, a base64 body and a closing boundary. Bodies
// encrypted with DES-EDE3-CBC under a key derived from a password with MD5
// (the traditional encrypted key files of OpenSSL) are decrypted; nothing
// here encrypts.
//
// Every search stays inside the given text length; a text need not end in
// a zero byte and is never changed.
#pragma once

#include <cstdint>

constexpr int kSecPemPasswordLen = 256;  // the password buffer handed to the callback
constexpr int kSecPemDecodeLen = 4096;   // the largest decoded encrypted body

// Where the parts of a PEM text are; the positions point into the text.
struct SecPemInfo {
  const char* begin;     // first hyphen of the opening boundary
  const char* label;     // first character of the label
  const char* headers;   // start of the encryption header block, or null
  const char* body;      // first base64 character of the body
  int labelLen;
  int headersLen;        // header block with the empty line that ends it; 0 without
  int bodyLen;           // characters from body to the closing boundary
  const char* algoName;  // algorithm name in the DEK-Info header, or null
  int algoNameLen;
  const char* iv;        // first IV digit in the DEK-Info header, or null
  int encrypted;         // 1 when the body is encrypted
};

// A row of the algorithm table; the one row is DES-EDE3-CBC (id 1, 24-byte
// key, 8-byte IV).
struct SecPemAlgo {
  const char* name;
  int nameLen;
  uint8_t algo;
  uint8_t keyLen;
  uint8_t ivLen;
};

// Asked for the password of an encrypted text: writes it into the buffer
// and stores its length (0 to 256), or stores -1 to refuse. The length is -1
// when the callback is called, so one that stores nothing refuses.
using SecPemPasswordCb = void (*)(char password[kSecPemPasswordLen], int* passwordLen, int userData);

// Finds the first occurrence of the pattern in the data. On success stores
// (where given) the match start, the first byte after it and the number of
// data bytes after it, and returns 1; else 0. An empty pattern is never
// found.
int searchStr(const char* data, unsigned int dataLen, const char* pattern, int patternLen, const char** start,
              const char** after, unsigned int* left);

// Locates the boundaries, the encryption headers (Proc-Type: 4,ENCRYPTED
// and DEK-Info: <algorithm>,<IV>) and the body. Any label is accepted; a
// text without an empty line before the closing boundary has a plain body.
// 1, or 0 with info possibly partly filled.
int searchPemInfo(const char* text, int len, SecPemInfo* info);

// Looks up the algorithm whose name the nameLen characters at name begin
// with. 1 with *algo set, or 0.
int searchAlgo(const char* name, int nameLen, const SecPemAlgo** algo);

// Derives key and IV from the password and the 8-byte salt that the IV
// digits of info encode (no salt when info has no IV): D1 = MD5(password,
// salt), Di = MD5(Di-1, password, salt); key takes the algorithm's key length
// of bytes of D1, D2, ..., iv the following IV-length bytes. A null output
// takes no bytes. 0 for a missing password, record or row, a negative
// length, or IV digits that are not exactly 16 hexadecimal digits followed by
// a line end inside the header block.
int genKey(const char* password, int passwordLen, const SecPemInfo* info, const SecPemAlgo* algo, unsigned char* key,
           unsigned char* iv);

// Decrypts cipherLen bytes (a positive multiple of 8) with DES-EDE3-CBC
// under the 24-byte key (its bytes get odd parity in place) and the IV of
// info, checks the PKCS#5 padding (1 to 8 bytes, each holding the pad
// length) and stores the plain length. out must hold cipherLen bytes; on a
// bad padding it has been written all the same.
int pemDecrypt(const SecPemAlgo* algo, const SecPemInfo* info, unsigned char key[24], const unsigned char* cipher,
               int cipherLen, unsigned char* out, int* outLen);

// Decodes a PEM text into out (outSize bytes, at least (bodyLen / 4) * 3)
// and stores the byte count: the base64 body, in lines of 64 characters
// ended by LF or CRLF (the last one shorter) or in one run; an encrypted
// body is decrypted with the password the callback gives. 1, or 0 (logged).
// Uses the module's password and decode buffers: not reentrant, for the
// event-loop thread only. The password and key are wiped after use.
int secUtilPemDecode(const char* text, int len, unsigned char* out, unsigned int outSize, int* outLen,
                     SecPemPasswordCb cb, int userData);
