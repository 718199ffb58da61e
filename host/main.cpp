/*
 * Process entry that hands argc and argv unchanged to skyfoldMain.
 */
#include "host/entry_point.h"

int main(int argc, char** argv) { return skyfold::skyfoldMain(argc, argv); }
