/*
 * Hands the process arguments to snapcopy_main and exits with its status.
 */
#include "copy.h"

int main(int argc, char **argv) { return snapcopy_main(argc, argv); }
