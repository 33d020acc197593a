// Text that came from outside the process (a request's fields, a console
// line, a tool's output, a file a server sent), made fit for a log line:
//
//   ULOG(LOG_DEB0, APP, "[%s] File: [%s]", kFn, uLogPeerText(file).c_str());
//
// Every byte outside printable ASCII is written as an escape ("\n", "\r",
// "\t", else "\xHH", NUL included), and a backslash as "\\", so that such a
// text can never end its line and begin one of its own, never reach a
// terminal showing the log as a control sequence, and reads back as the
// bytes it was. Printable ASCII without a backslash comes out unchanged.
// The log's own texts, with their line breaks, do not go through it.
//
// The result is a new string: inside a ULOG call its c_str() lives until the
// line is written, and a masked line makes none.
#pragma once
#include <cstddef>
#include <string>

// Up to the first NUL; null gives "".
std::string uLogPeerText(const char* text);
// At most max bytes, up to the first NUL among them (a field of a record
// that need not end with one).
std::string uLogPeerText(const char* text, size_t max);
// Every byte of the string, NUL bytes included.
std::string uLogPeerText(const std::string& text);
