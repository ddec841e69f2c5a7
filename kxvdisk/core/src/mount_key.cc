// Mount key: lower-case hexadecimal MD5 of the mount point's bytes.
#include <kxvdisk/core.h>

#include <tomcrypt.h>

// Hashes the bytes with libtomcrypt and writes two digits per digest byte, high half first, so
// 0x3f becomes "3f"; on failure it returns -1 and leaves KEY empty.
extern "C" int kxvd_mount_key(const void *data, size_t len, char key[33]) {
    key[0] = '\0';
    if (register_hash(&md5_desc) == -1)
        return -1;
    int idx = find_hash("md5");
    if (idx < 0)
        return -1;
    unsigned char digest[16];
    unsigned long dlen = sizeof digest;
    static const unsigned char empty = 0;
    // With LEN 0, DATA may be null; hash_memory still gets a valid pointer.
    const unsigned char *in = len ? static_cast<const unsigned char *>(data) : &empty;
    if (hash_memory(idx, in, len, digest, &dlen) != CRYPT_OK || dlen != sizeof digest)
        return -1;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        key[2 * i] = hex[digest[i] >> 4];
        key[2 * i + 1] = hex[digest[i] & 15];
    }
    key[32] = '\0';
    return 0;
}
