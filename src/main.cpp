// Entry point only: everything the program does starts in bridge/startup.
#include "app/startup.h"

int main(int argc, char** argv) { return vorna::app::run_main(argc, argv); }
