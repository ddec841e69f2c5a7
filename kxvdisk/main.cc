/*
 * Runs the service entry point and exits with its return value.
 */
#include "service.h"

#include <cstdlib>

int main(int argc, char **argv) { std::exit(kxvdisk_main(argc, argv)); }
