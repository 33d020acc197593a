// Hexadecimal rendering of a byte buffer for log lines.
#pragma once

constexpr int kGenHexDumpLen = 2048;

// Renders count bytes as two lowercase hex digits each, four bytes to a group
// separated by a blank, 20 bytes to a line ("\n" after the blank that ends a
// line). With header non-zero the text starts with "Hex Len (%d)\n". No bytes
// gives "NULL Input". The text stops after the byte that takes it past 2042
// characters. The result is this thread's buffer: each call overwrites it.
const char* genHexDump(const void* bytes, unsigned int count, int header);

// The same text with each byte i for which marked(ctx, i) gives non-zero
// written as "**" (a byte whose value must not be shown); marked null marks
// nothing.
using GenHexMarkFn = int (*)(const void* ctx, unsigned int i);
const char* genHexDumpMarked(const void* bytes, unsigned int count, int header, GenHexMarkFn marked,
                             const void* ctx);
