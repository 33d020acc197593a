// What a fuzz target's corpus must reach, past the checks in front of it,
// for the corpus replay to pass. Two ways to name it, both counted in the
// replay build only (GW_FUZZ_REPLAY):
//  - a function: the target defines a wrapper __wrap_<symbol> of it that
//    calls fuzzReached() and then __real_<symbol>; fuzz/CMakeLists.txt
//    links the replay program with --wrap=<symbol>, so that the calls from
//    the code under test (in other object files) go through the wrapper;
//  - an outcome the target sees (a connection kept, closed, bound):
//    FUZZ_REACHED("name") where it sees it.
// fuzz/CMakeLists.txt collects both kinds of names from the target's source,
// and replay_main.cpp fails the replay when any of them was reached by no
// input. The product code is not touched, and the libFuzzer build calls
// the functions directly and counts nothing.
#pragma once

// Counts one call of the function (or one outcome) named name.
void fuzzReached(const char* name);

#ifdef GW_FUZZ_REPLAY
#define FUZZ_REACHED(name) fuzzReached(name)
#else
#define FUZZ_REACHED(name) ((void)0)
#endif
