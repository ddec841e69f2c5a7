// The attached devices, found by the canonical path of their block device.
#include "vssd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vssd {

// Owns the devices. Pointers returned by find are valid only while their entry stays in the map.
std::map<std::string, std::unique_ptr<Device>> g_devices;

namespace {

void set_name(char *field, size_t size, const std::string &v) {
    memset(field, 0, size);
    snprintf(field, size, "%s", v.c_str());
}

} // namespace

int canonical_block(const char *p, std::string &out) {
    // p is a field of 128 bytes that may be full without a terminator, so it is copied and
    // terminated here.
    char dev[129];
    memcpy(dev, p, 128);
    dev[128] = 0;
    if (!dev[0])
        return ENODEV;
    char real[PATH_MAX];
    // Resolves symbolic links, so that different names of one device lead to the same key in
    // g_devices.
    if (!realpath(dev, real))
        return ENODEV;
    struct stat st;
    if (stat(real, &st) != 0)
        return ENODEV;
    if (!S_ISBLK(st.st_mode))
        return ENXIO;
    out = real;
    return 0;
}

// Sets rc in each case: 0 with a device, otherwise an errno value with nullptr.
Device *find(const char *p, int &rc) {
    std::string path;
    rc = canonical_block(p, path);
    if (rc)
        return nullptr;
    auto it = g_devices.find(path);
    if (it == g_devices.end()) {
        rc = ENODEV;
        return nullptr;
    }
    return it->second.get();
}

void fill_info(const Device &d, char *names /* four char[128] */, uint32_t *flags) {
    set_name(names, 128, d.path);
    struct stat st;
    std::string id;
    // If the node has gone, id stays empty and so does its field.
    if (stat(d.path.c_str(), &st) == 0)
        id = "blksnap-" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    set_name(names + 128, 128, id);
    // The third field names the snapshot's loop device and is empty without a snapshot.
    set_name(names + 256, 128, d.snap ? "/dev/loop" + std::to_string(d.snap->nr) : "");
    set_name(names + 384, 128, "");
    uint32_t f = d.flags();
    memcpy(flags, &f, sizeof f);
}

} // namespace vssd
