// Text encodings of the runtime: base64 (RFC 4648, standard alphabet).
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
