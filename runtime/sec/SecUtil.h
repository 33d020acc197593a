// Text encodings of the runtime: base64 (RFC 4648, standard alphabet).
// The PEM decoder is in SecPem.h.
#pragma once

// Decodes inLen characters of base64 text into out. Leading blanks and tabs
// are skipped; while more than 3 characters remain, trailing blanks, tabs,
// line feeds, carriage returns and '-' are dropped. Every group of four
// characters writes three bytes (the last group too); '=' counts as 0 inside
// a group. On success *outLen is the byte count (three per group, less one
// per '=' among the last group's second to fourth characters) and 1 is
// returned; on failure 0 and *outLen is left alone. Only the low 7 bits of
// each character are looked at.
//
// The form with outCap refuses a text whose groups would write more than
// outCap bytes, before writing anything.
int secUtilBase64Decode(const char* in, int inLen, unsigned char* out, int outCap, int* outLen);
// Unbounded form: out must hold three bytes for every four characters.
int secUtilBase64Decode(const char* in, int inLen, unsigned char* out, int* outLen);

// Encodes inLen bytes as base64 text without line breaks: every three bytes
// give four characters, a last group of one byte two characters and "==",
// of two bytes three characters and "=". A zero byte ends the text, so out
// must hold 4 * ceil(inLen / 3) + 1 characters. *outLen is the text length
// without the zero byte; inLen 0 or less gives the empty text. Returns 1, or
// 0 for a missing argument.
int secUtilBase64Encode(const unsigned char* in, int inLen, char* out, int* outLen);
