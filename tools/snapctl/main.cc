/*
 * Passes the arguments on and exits with the status snapctl_main returns.
 */
#include "cli.h"

int main(int argc, char **argv) { return snapctl_main(argc, argv); }
