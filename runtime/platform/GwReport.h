// Report seam: the platform layer sits below the logger, so the few lines it
// has to tell (a refused simulated-board file, a private board) go through
// one hook. Until a program's logger installs itself, they go to stderr.
#pragma once

// Severity of a platform report; the logger maps them onto its levels.
enum class GwReportLevel { Info, Minor, Major };

using GwReportFn = void (*)(GwReportLevel level, const char* text);

// Writes one report line (printf format, no trailing newline needed).
void gwReport(GwReportLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Installs the writer of report lines; nullptr restores stderr.
void gwSetReporter(GwReportFn fn);
