// main() of system test binaries. As root, the whole binary runs in its own
// mount namespace, so mounts a test makes (tmpfs over /etc, a private /dev,
// file systems on loop devices) are invisible outside and vanish with it.
#include "kxtest/kxtest.h"

#include <cstdio>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (kxtest::is_root()) {
        try {
            kxtest::enter_private_mount_namespace();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "kxtest: %s\n", e.what());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
