// Terminal test of standard output and the own host name.
#pragma once

// True when standard output is a terminal (isatty), unless a test forced it.
bool gwStdoutIsTerminal();
// Tests only: 1 forces "terminal", 0 forces "not a terminal", -1 the real test.
void gwForceStdoutTerminal(int forced);

// The own host name: GW_HOSTNAME when set, else gethostname(). Lets several
// boards run on one machine, each resolving to its own loopback address.
const char* gwHostName();
