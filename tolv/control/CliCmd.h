// The maintenance console's commands: CliCmdProc takes one received line,
// splits it into words and runs the one command the words select, writing
// its answer lines with CliSendLine.
//
// Every command is one row of a table (CliCmd.cpp): the words that select
// it, the word count it needs, the check of its arguments with its refusal
// line, and its action with its texts. A line that selects no row, or whose
// word count does not fit its row, writes nothing. A refused argument writes
// its row's line and changes nothing.
//
// The console hands each line to the event loop, so every command, and
// every service handler a command calls, runs on the loop thread.
#pragma once
#include <cstdint>

#include "cards/CardDrv.h"
#include "cards/data/ChipImages.h"

// ---------------------------------------------------------------- words
constexpr int kCliWordCount = 10;  // words taken from a line
constexpr int kCliWordLen = 32;    // a word is cut at 31 characters
struct CliWords {
  char word[kCliWordCount][kCliWordLen];  // a word the line did not give is empty
  int n;                                   // words the line gave (0..10)
};
// Upper-cases the line in place, splits it at blanks (runs of blanks and
// leading blanks count as one separator) and fills w. 1 when the line holds
// a character other than a digit, an upper-case letter, a blank, '-' or '.'.
int CliLineSplit(char* line, CliWords* w);
// A decimal word: an optional sign and the leading digits, anything after
// them ignored; 0 without a digit. Held within the range of an int.
int CliNumber(const char* word);

// Runs one console line (null or empty: nothing).
void CliCmdProc(char* line);

// ---------------------------------------------------------------- files
// The two files the console loads, under the system root.
extern const char* const kDxtBbdFile;   // "/mnt/nand0/GW/dxt_bbd": a DXT coefficient image
extern const char* const kTrkCoefFile;  // "/mnt/nand1/GW/trk_coef": a trunk coefficient text
constexpr uint32_t kDxtBbdUpdateMax = 10240;
constexpr uint32_t kTrkCoefTextMax = 1500;

// The image UPDATEBBD selected last (DxtBbdImage points here after it).
extern uint8_t DxtBbdUpdateBuf[kDxtBbdUpdateMax];

// Results of CliFileLoad.
enum CliFileResult : int {
  CLI_FILE_OK = 0,
  CLI_FILE_MISSING = 1,    // not there, a symbolic link, not a regular file, or unreadable
  CLI_FILE_TOO_LARGE = 2,  // more bytes than the buffer holds; *size says how many
};
// Reads the whole file at absPath (under the root; opened read-only, never
// through a symbolic link) into buf of max bytes; *size the bytes read.
int CliFileLoad(const char* absPath, uint8_t* buf, uint32_t max, uint32_t* size);

// UPDATEBBD: loads kDxtBbdFile, and an image that passes the driver's check
// (DxtBbdCheck) becomes the selected one: DxtBbdUpdateBuf, DxtBbdImage,
// DxtBbdImageSize. A failed load or check keeps the selected image.
void CliUpdateBbd();

// The built-in trunk coefficient set: 12 records of 18 bytes {command code,
// data length, third byte, 15 data bytes}; a record of length 0 ends it.
constexpr int kTrkCoefRecordLen = sizeof(TrkCoefRecord);
static_assert(kTrkCoefRecords * kTrkCoefRecordLen == kTrkCoefSetLen, "12 records of 18 bytes");
extern const uint8_t TrkCoefDefaultSet[kTrkCoefSetLen];
// The set a coefficient text of n bytes gives: the built-in set, with the
// data bytes of each tagged section ("(80", "(82", "(84", "(88", "(8A",
// "(86", "(96", "(50") taken from the text. A record whose tag is missing,
// whose data runs past the text or holds a character that is not a hex
// digit keeps its built-in bytes.
void TrkCoefSetFromText(const char* text, uint32_t n, uint8_t* set);
// TRK COEFSET s p (slot and port already checked): loads kTrkCoefFile,
// shows the set and hands it to TrkCoefSet4trk.
void CliTrkCoefSet(uint8_t slot, uint8_t port);
