/*
 * Hands the command line to kestoMain, whose result becomes the exit status.
 */
#include "Kesto.h"

int main(int argc, char** argv) { return kestoMain(argc, argv); }
