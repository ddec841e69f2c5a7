// main() of kernel test binaries (label "kernel"). Outside the test VM no case
// runs: the binary reports the skip with its reason in the form CTest reads
// as skipped (a skip from a global environment would read as passed). Inside
// the VM each case runs in its own mount namespace, as system tests do.
#include "kxtest/kxtest.h"

#include <cstdio>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!kxtest::in_test_vm() && !GTEST_FLAG_GET(list_tests)) {
        std::printf("[  SKIPPED ] %s\n", kxtest::test_vm_skip_reason().c_str());
        return 0;
    }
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
