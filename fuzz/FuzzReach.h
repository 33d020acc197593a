// The function a fuzz target's corpus must reach, past the checks in front
// of it, for the corpus replay to pass. The target defines, in the replay
// build only (GW_FUZZ_REPLAY), a wrapper __wrap_<symbol> of that function
// that calls fuzzReached() and then __real_<symbol>; fuzz/CMakeLists.txt
// links the replay program with --wrap=<symbol>, so that the calls from
// the code under test go through the wrapper, and replay_main.cpp fails
// the replay when no input got there. The product code is not touched, and
// the libFuzzer build calls the function directly.
#pragma once

// Counts one call of the function the corpus must reach, named name.
void fuzzReached(const char* name);
