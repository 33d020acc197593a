/*
 * Passes the command line to quorbMain, whose result becomes the exit status.
 */
#include "quorb/Quorb.h"

int main(int argc, char** argv) { return quorbMain(argc, argv); }
