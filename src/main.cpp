// Entry point only: everything the program does starts in bridge/startup.
#include "bridge/startup.h"

int main(int argc, char** argv) { return vorna::bridge::run_main(argc, argv); }
