#include "control/TolvMain.h"

int main(int argc, char** argv) { return ATolvMain::main(argc, argv); }
