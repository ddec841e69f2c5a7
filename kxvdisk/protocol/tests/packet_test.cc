// Local packet codec: builders, readers, exact sizes, bounds and stream reading.
#include <kxvdisk/packet.h>

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Goes through memcpy because many wire offsets, such as 10 for a 4-byte field, are not aligned
// for T.
template <typename T> T at(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void put(uint8_t *p, T v) { std::memcpy(p, &v, sizeof v); }

// An empty value may carry a null data pointer, so the length is tested before a std::string is
// made from it.
std::string str(const string_value &v) { return v.length ? std::string(v.data, v.length) : std::string(); }

string_value sv(const char *s) {
    string_value v;
    set_string_value(&v, s);
    return v;
}

// Shared by the tests, so bytes of an earlier packet can still lie behind the current one. The 16
// spare bytes leave room to look or write just past a packet.
uint8_t buf[PACKET_MAX_SIZE + 16];

TEST(StringValue, FromCStringAndWire) {
    string_value v{};
    // The result is the size on the wire: a 4-byte length plus 3 characters, with no terminator.
    EXPECT_EQ(set_string_value(&v, "abc"), 7u);
    EXPECT_EQ(v.length, 3u);
    // A null C string returns 0, while an empty one returns 4 below; both leave length 0 and null
    // data.
    EXPECT_EQ(set_string_value(&v, nullptr), 0u);
    EXPECT_EQ(v.length, 0u);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(get_string_size(&v), 4u);   // an absent string still costs 4 bytes
    EXPECT_EQ(set_string_value(&v, ""), 4u);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(set_string_value(nullptr, "x"), 0u);
    EXPECT_EQ(get_string_size(nullptr), 0u);
    // A length without data must count as empty, or a builder would reserve 5 bytes it has nothing
    // to fill with.
    string_value odd{5, nullptr};
    EXPECT_EQ(get_string_size(&odd), 4u);

    uint8_t out[16];
    v = sv("hello");
    // "hello" needs 4 + 5 = 9 bytes, so a capacity of 8 must give 0 instead of a cut string.
    EXPECT_EQ(copy_string(&v, out, 8), 0u);
    ASSERT_EQ(copy_string(&v, out, 9), 9u);
    EXPECT_EQ(at<uint32_t>(out), 5u);
    EXPECT_EQ(std::memcmp(out + 4, "hello", 5), 0);
    string_value r{};
    EXPECT_EQ(set_string_data(&r, out), 9u);
    EXPECT_EQ(str(r), "hello");
    EXPECT_EQ(r.data, reinterpret_cast<const char *>(out + 4));   // points into the buffer
    EXPECT_EQ(set_string_data(&r, nullptr), 0u);
    EXPECT_EQ(r.length, 0u);
    put<uint32_t>(out, 0);
    EXPECT_EQ(set_string_data(&r, out), 4u);
    EXPECT_EQ(r.data, nullptr);
    // Bounded: a declared length past the available bytes is refused.
    put<uint32_t>(out, 5);
    // Of the 8 bytes, 4 hold the length and only 4 remain for the 5 declared characters.
    EXPECT_EQ(set_string_data_bounded(&r, out, 8), 0u);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(set_string_data_bounded(&r, out, 9), 9u);
    // Adding 4 to this length in 32 bits wraps to 3, which would seem to fit in 16, so the bound
    // check has to withstand the overflow.
    put<uint32_t>(out, 0xFFFFFFFFu);
    EXPECT_EQ(set_string_data_bounded(&r, out, 16), 0u);
    // Three bytes cannot even hold the length field.
    EXPECT_EQ(set_string_data_bounded(&r, out, 3), 0u);
}

TEST(MountPair, CopyAndRead) {
    // Two strings back to back, 4 + 6 and 4 + 9 bytes, make 23; the capacities 22 and 23 below
    // test both sides of that limit.
    mount_pair p{sv("/mnt/x"), sv("/dev/nbd0")};
    EXPECT_EQ(get_mount_pair_size(&p), 4u + 6 + 4 + 9);
    uint8_t out[64];
    EXPECT_EQ(copy_mount_pair(&p, out, 22), 0u);
    ASSERT_EQ(copy_mount_pair(&p, out, 23), 23u);
    mount_pair r{};
    EXPECT_EQ(set_mount_pair_data(&r, out), 23u);
    EXPECT_EQ(str(r.mount_point), "/mnt/x");
    EXPECT_EQ(str(r.device), "/dev/nbd0");
    // A null source must also clear the pair that was filled just before, not leave the old
    // strings in it.
    EXPECT_EQ(set_mount_pair_data(&r, nullptr), 0u);
    EXPECT_EQ(r.mount_point.length + r.device.length, 0u);
    EXPECT_EQ(set_mount_pair_data_bounded(&r, out, 22), 0u);
    EXPECT_EQ(set_mount_pair_data_bounded(&r, out, 23), 23u);
}

// A request whose strings all differ, so a reader that lands on the wrong one is noticed. The
// provider is absent on purpose: the readers must step over a bare 4-byte length in the middle.
// Address and port are given in network order, the other numbers in host order.
mount_request sample_mount() {
    mount_request r{};
    r.core_address = inet_addr("10.1.2.3");
    r.core_port = htons(9012);
    r.epoch = 0x1122334455667788ull;
    r.start_epoch = 42;
    r.flags = 0xD;
    r.image_file = sv("img.tevo");
    r.mount_point = sv("/mnt/rp");
    r.provider = sv(nullptr);
    r.domain = sv("DOM");
    r.login = sv("user");
    r.password = sv("pw");
    return r;
}

TEST(MountRequest, LayoutAndReaders) {
    mount_request r = sample_mount();
    size_t len = get_mount_request_len(&r);
    // The 34 fixed bytes are followed by six strings, each 4 bytes plus its text: 48 bytes here,
    // 82 in all.
    EXPECT_EQ(len, 34u + 12 + 11 + 4 + 7 + 8 + 6);
    EXPECT_EQ(create_mount_request(&r, buf, len - 1), 0u);
    ASSERT_EQ(create_mount_request(&r, buf, sizeof buf), len);
    // The builder also fills in the header of the caller's record, which is why it takes a
    // non-const pointer.
    EXPECT_EQ(r.header.type, PACKET_MOUNT_REQUEST);
    EXPECT_EQ(r.header.length, len);
    EXPECT_EQ(at<uint64_t>(buf), len);
    EXPECT_EQ(at<uint16_t>(buf + 8), 0);
    // The address must appear in the order it is written, whatever the host's byte order.
    const uint8_t addr[] = {10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(buf + 10, addr, 4), 0);
    const uint8_t port[] = {0x23, 0x34};   // 9012 in network order
    EXPECT_EQ(std::memcmp(buf + 14, port, 2), 0);
    EXPECT_EQ(at<uint64_t>(buf + 16), 0x1122334455667788ull);
    EXPECT_EQ(at<uint64_t>(buf + 24), 42u);
    EXPECT_EQ(at<uint16_t>(buf + 32), 0xD);
    // The first string begins at 34 with its length, so its characters begin at 38.
    EXPECT_EQ(at<uint32_t>(buf + 34), 8u);
    EXPECT_EQ(std::memcmp(buf + 38, "img.tevo", 8), 0);

    EXPECT_EQ(str(get_image_file(buf)), "img.tevo");
    EXPECT_EQ(str(get_mount_point(buf)), "/mnt/rp");
    EXPECT_EQ(get_provider(buf).length, 0u);
    EXPECT_EQ(get_provider(buf).data, nullptr);
    EXPECT_EQ(str(get_domain(buf)), "DOM");
    EXPECT_EQ(str(get_login(buf)), "user");
    EXPECT_EQ(str(get_password(buf)), "pw");
    // The packet ends with the password, so the optional block size is absent and reads as 0.
    EXPECT_EQ(get_max_nbd_block_size(buf), 0u);
    mount_request f = get_mount_request_fields(buf);
    EXPECT_EQ(f.core_address, r.core_address);
    EXPECT_EQ(f.core_port, r.core_port);
    EXPECT_EQ(f.epoch, r.epoch);
    EXPECT_EQ(f.flags, 0xD);
    EXPECT_EQ(str(f.password), "pw");
}

// The block size is an optional 4-byte value behind the last string. Its bytes are placed in the
// buffer first and only the declared packet length changes, which shows that the reader goes by
// that length and not by what happens to lie in memory.
TEST(MountRequest, OptionalBlockSize) {
    mount_request r = sample_mount();
    size_t len = create_mount_request(&r, buf, sizeof buf);
    ASSERT_GT(len, 0u);
    // 3 spare bytes are not enough; 4 carry the value.
    put<uint32_t>(buf + len, 1024);
    put<uint64_t>(buf, len + 3);
    EXPECT_EQ(get_max_nbd_block_size(buf), 0u);
    put<uint64_t>(buf, len + 4);
    EXPECT_EQ(get_max_nbd_block_size(buf), 1024u);
    // The extra bytes must not disturb the strings in front of them.
    EXPECT_EQ(str(get_password(buf)), "pw");
}

TEST(MountRequest, EmptyStringsAndNullRecord) {
    mount_request r{};
    // Each of the six empty strings still takes its 4-byte length: 34 + 24 = 58.
    EXPECT_EQ(get_mount_request_len(&r), 34u + 6 * 4);
    ASSERT_EQ(create_mount_request(&r, buf, sizeof buf), 58u);
    // All six readers share one signature, which lets the braced list deduce a single function
    // pointer type.
    for (auto get : {get_image_file, get_mount_point, get_provider, get_domain, get_login, get_password})
        EXPECT_EQ(get(buf).length, 0u);
    EXPECT_EQ(get_mount_request_len(nullptr), 0u);
    EXPECT_EQ(create_mount_request(nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(create_mount_request(&r, nullptr, 100), 0u);
    EXPECT_EQ(get_mount_point(nullptr).length, 0u);
    EXPECT_EQ(get_max_nbd_block_size(nullptr), 0u);
}

// Damages a valid packet in several places and expects empty results, never a view that reaches
// outside the packet.
TEST(MountRequest, StringsRunningPastThePacketAreRejected) {
    mount_request r = sample_mount();
    size_t len = create_mount_request(&r, buf, sizeof buf);
    // The password's length claims more bytes than the packet has.
    size_t pw_at = len - 6;
    // The password field starts at 82 - 6 = 76. With 3 characters claimed it would end at 76 + 4 +
    // 3 = 83, one byte past the packet.
    put<uint32_t>(buf + pw_at, 3);
    EXPECT_EQ(get_password(buf).length, 0u);
    EXPECT_EQ(str(get_login(buf)), "user");
    // The block size is found by stepping over the password, so it is lost along with it.
    EXPECT_EQ(get_max_nbd_block_size(buf), 0u);
    // The image file's: everything behind it is unreachable.
    put<uint32_t>(buf + 34, 5000);
    EXPECT_EQ(get_image_file(buf).length, 0u);
    EXPECT_EQ(get_mount_point(buf).length, 0u);
    EXPECT_EQ(get_password(buf).length, 0u);
    // A declared packet length above the maximum makes the packet unreadable.
    create_mount_request(&r, buf, sizeof buf);
    // The packet is built afresh just before, so the excessive length is the only thing wrong with
    // it.
    put<uint64_t>(buf, PACKET_MAX_SIZE + 1);
    EXPECT_EQ(get_mount_point(buf).length, 0u);
    // A header shorter than the fixed fields.
    put<uint64_t>(buf, 20);
    // A declared length of 20 ends inside the 34 fixed bytes, so no string can begin within the
    // packet.
    EXPECT_EQ(get_image_file(buf).length, 0u);
}

// Both packets are a bare header followed by one pair of strings, so their sizes are 10 plus the
// size of the pair.
TEST(PairPackets, MountResponseAndUmountRequest) {
    mount_response mr{};
    mr.pair = {sv("/mnt/a"), sv("/dev/nbd3")};
    size_t len = get_mount_response_len(&mr);
    EXPECT_EQ(len, 10u + 10 + 13);
    EXPECT_EQ(create_mount_response(&mr, buf, len - 1), 0u);
    ASSERT_EQ(create_mount_response(&mr, buf, len), len);
    EXPECT_EQ(get_packet_type(buf), PACKET_MOUNT_RESPONSE);
    mount_pair p = get_mount_pair(buf);
    EXPECT_EQ(str(p.mount_point), "/mnt/a");
    EXPECT_EQ(str(p.device), "/dev/nbd3");

    umount_request ur{};
    // The device is left empty but keeps its 4-byte length, giving 10 + 10 + 4 = 24.
    ur.pair = {sv("/mnt/a"), sv("")};
    len = get_umount_request_len(&ur);
    EXPECT_EQ(len, 10u + 10 + 4);
    ASSERT_EQ(create_umount_request(&ur, buf, sizeof buf), len);
    EXPECT_EQ(get_packet_type(buf), PACKET_UMOUNT_REQUEST);
    p = get_umount_pair(buf);
    EXPECT_EQ(str(p.mount_point), "/mnt/a");
    EXPECT_EQ(p.device.length, 0u);
}

// Covers packets that end in a single string. The string starts at 10 behind a bare header, but at
// 14 in the error response, where the code comes first.
TEST(StringPackets, UmountResponseErrorVolumeInfoAndTevoRequests) {
    umount_response u{};
    u.message = sv("OK");
    ASSERT_EQ(create_umount_response(&u, buf, sizeof buf), 16u);
    EXPECT_EQ(get_packet_type(buf), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(str(get_umount_message(buf)), "OK");

    error_response e{};
    e.code = ERR_ALL_WORKERS_BUSY;
    e.message = sv("dispatcher: all translator workers are busy");
    size_t len = get_error_response_len(&e);
    // 14 fixed bytes, a 4-byte length and 43 characters make 61.
    EXPECT_EQ(len, 14u + 4 + 43);
    EXPECT_EQ(create_error_response(&e, buf, len - 1), 0u);
    ASSERT_EQ(create_error_response(&e, buf, len), len);
    EXPECT_EQ(at<uint32_t>(buf + 10), 0xF005u);
    EXPECT_EQ(get_error_code(buf), 0xF005u);
    EXPECT_EQ(str(get_error_message(buf)), "dispatcher: all translator workers are busy");

    volume_info_request v{};
    v.mount_point = sv("/m");
    ASSERT_EQ(create_volume_info_request(&v, buf, sizeof buf), 16u);
    EXPECT_EQ(get_packet_type(buf), PACKET_VOLUME_INFO_REQUEST);
    EXPECT_EQ(str(get_mount_point_vir(buf)), "/m");

    tevo_header_request t{};
    t.mount_point = sv(nullptr);
    // An absent mount point leaves the header and an empty length: 10 + 4 = 14.
    ASSERT_EQ(create_tevo_header_request(&t, buf, sizeof buf), 14u);
    EXPECT_EQ(get_packet_type(buf), PACKET_TEVO_HEADER_REQUEST);
    EXPECT_EQ(get_mount_point_thr(buf).length, 0u);
}

// Runs the same checks on each packet type that has no body; a new one needs only another row in
// the table.
TEST(HeaderOnlyPackets, TenBytesEach) {
    struct {
        size_t (*create)(empty_packet *, void *, size_t);
        size_t (*len)(const empty_packet *);
        uint16_t type;
    } cases[] = {
        {create_list_request, get_list_request_len, PACKET_LIST_REQUEST},
        {create_shutdown_request, get_shutdown_request_len, PACKET_SHUTDOWN_REQUEST},
        {create_shutdown_response, get_shutdown_response_len, PACKET_SHUTDOWN_RESPONSE},
        {create_wait_nbd_shutdown_request, get_wait_nbd_shutdown_request_len, PACKET_WAIT_NBD_SHUTDOWN_REQUEST},
        {create_wait_nbd_shutdown_response, get_wait_nbd_shutdown_response_len, PACKET_WAIT_NBD_SHUTDOWN_RESPONSE},
    };
    for (auto &c : cases) {
        empty_packet p{};
        EXPECT_EQ(c.len(&p), 10u);
        EXPECT_EQ(c.len(nullptr), 0u);
        // One byte less than the header must be refused, even though there is no body to write.
        EXPECT_EQ(c.create(&p, buf, 9), 0u);
        ASSERT_EQ(c.create(&p, buf, 10), 10u);
        EXPECT_EQ(at<uint64_t>(buf), 10u);
        EXPECT_EQ(get_packet_type(buf), c.type);
        EXPECT_EQ(p.header.type, c.type);
    }
}

// Entries differ in size, so entry N can only be found by stepping over those in front of it. The
// tests cover an empty list, mixed entries, an index equal to the count and a count that is too
// high.
TEST(ListResponse, EmptyAndEntries) {
    list_response l{};
    EXPECT_EQ(get_list_response_len(&l), 12u);
    ASSERT_EQ(create_list_response(&l, buf, sizeof buf), 12u);
    EXPECT_EQ(get_list_count(buf), 0u);
    EXPECT_EQ(get_mount_pair_by_index(buf, 0).mount_point.length, 0u);

    // The empty mount point in the middle entry checks that the walk still steps over its 4-byte
    // length.
    mount_pair e[3] = {{sv("/a"), sv("/dev/nbd0")}, {sv(""), sv("/dev/nbd1")}, {sv("/ccc"), sv("/dev/nbd2")}};
    l.count = 3;
    l.entries = e;
    size_t len = get_list_response_len(&l);
    // 12 fixed bytes plus entries of 19, 17 and 21 bytes make 69.
    EXPECT_EQ(len, 12u + (6 + 13) + (4 + 13) + (8 + 13));
    EXPECT_EQ(create_list_response(&l, buf, len - 1), 0u);
    ASSERT_EQ(create_list_response(&l, buf, len), len);
    EXPECT_EQ(get_list_count(buf), 3u);
    EXPECT_EQ(str(get_mount_pair_by_index(buf, 0).mount_point), "/a");
    EXPECT_EQ(str(get_mount_pair_by_index(buf, 1).device), "/dev/nbd1");
    EXPECT_EQ(str(get_mount_pair_by_index(buf, 2).mount_point), "/ccc");
    EXPECT_EQ(str(get_mount_pair_by_index(buf, 2).device), "/dev/nbd2");
    EXPECT_EQ(get_mount_pair_by_index(buf, 3).device.length, 0u);
    // A count larger than the entries present: the missing ones read as empty.
    put<uint16_t>(buf + 10, 9);
    // Index 5 is below the patched count of 9, so only the packet's declared length can stop the
    // walk after the third entry.
    EXPECT_EQ(get_mount_pair_by_index(buf, 5).mount_point.length, 0u);
    l.entries = nullptr;
    // The count is still 3 while the array is null, so no length can be given.
    EXPECT_EQ(get_list_response_len(&l), 0u);
}

// Gives neighbouring fields different values, so that a swap or a shifted offset shows up.
TEST(VolumeInfoResponse, Layout) {
    volume_info_response v{};
    v.epoch = 7;
    v.start_epoch = 8;
    v.core_address = inet_addr("127.0.0.1");
    v.core_port = htons(5555);
    v.flags = 3;
    v.constant = 0;   // written as 1 whatever the record says
    for (int i = 0; i < 16; i++)
        v.identifier[i] = static_cast<uint8_t>(0xA0 + i);
    v.mount_point = sv("/mnt/v");
    v.image_file = sv("f.img");
    size_t len = get_volume_info_response_len(&v);
    // 43 fixed bytes, then 4 + 6 and 4 + 5 for the strings: 62 in all.
    EXPECT_EQ(len, 43u + 10 + 9);
    ASSERT_EQ(create_volume_info_response(&v, buf, len), len);
    EXPECT_EQ(at<uint32_t>(buf + 10), 7u);
    EXPECT_EQ(at<uint32_t>(buf + 14), 8u);
    // The first byte is 127 and the last is 1, so the address is stored in network order.
    EXPECT_EQ(buf[18], 127);
    EXPECT_EQ(buf[21], 1);
    EXPECT_EQ(at<uint16_t>(buf + 22), htons(5555));
    EXPECT_EQ(at<uint16_t>(buf + 24), 3);
    EXPECT_EQ(buf[26], 1);
    EXPECT_EQ(buf[27], 0xA0);
    // The 16 identifier bytes run from 27 to 42, so the last one is 0xA0 + 15 = 0xAF.
    EXPECT_EQ(buf[42], 0xAF);
    EXPECT_EQ(str(get_mount_point_viresp(buf)), "/mnt/v");
    EXPECT_EQ(str(get_image_file_viresp(buf)), "f.img");
    volume_info_response f = get_volume_info_fields(buf);
    EXPECT_EQ(f.core_port, htons(5555));
    EXPECT_EQ(std::memcmp(f.identifier, v.identifier, 16), 0);
    EXPECT_EQ(create_volume_info_response(&v, buf, len - 1), 0u);
}

TEST(TevoHeaderResponse, Always3852Bytes) {
    // Fills the buffer with a non-zero pattern first; any reserved byte the builder forgets to
    // clear then shows up as 0xEE.
    std::memset(buf, 0xEE, sizeof buf);
    tevo_header_response t{};
    // Eight different bytes, so a truncated or misplaced size cannot pass for the right one.
    t.size = 0x0102030405060708ull;
    EXPECT_EQ(get_tevo_header_response_len(&t), 3852u);
    EXPECT_EQ(create_tevo_header_response(&t, buf, 3851), 0u);
    ASSERT_EQ(create_tevo_header_response(&t, buf, sizeof buf), 3852u);
    EXPECT_EQ(at<uint64_t>(buf), 3852u);
    EXPECT_EQ(get_packet_type(buf), PACKET_TEVO_HEADER_RESPONSE);
    EXPECT_EQ(at<uint64_t>(buf + 66), 0x0102030405060708ull);
    EXPECT_EQ(get_tevo_header_size(buf), 0x0102030405060708ull);
    for (size_t i = 10; i < 3852; i++) {
        // Skips bytes 66 to 73, which hold the size; everything else behind the header must be
        // zero.
        if (i < 66 || i >= 74) {
            ASSERT_EQ(buf[i], 0) << i;
        }
    }
    EXPECT_EQ(buf[3852], 0xEE);   // nothing written behind the packet
}

TEST(ModifiedBlocksRequest, Layout) {
    modified_blocks_request m{};
    m.block_count = 1000;
    m.restart = 1;
    m.mount_point = sv("/mnt/m");
    size_t len = get_modified_blocks_request_len(&m);
    // 15 fixed bytes plus a string of 4 + 6 make 25. The restart byte at 14 is the last fixed one.
    EXPECT_EQ(len, 15u + 10);
    ASSERT_EQ(create_modified_blocks_request(&m, buf, len), len);
    EXPECT_EQ(at<uint32_t>(buf + 10), 1000u);
    EXPECT_EQ(buf[14], 1);
    EXPECT_EQ(str(get_mount_point_mbr(buf)), "/mnt/m");
    auto f = get_modified_blocks_fields(buf);
    EXPECT_EQ(f.block_count, 1000u);
    EXPECT_EQ(f.restart, 1);
    EXPECT_EQ(create_modified_blocks_request(&m, buf, len - 1), 0u);
}

// The message alone is as long as the largest packet, so with the 14 fixed bytes and its 4-byte
// length it cannot fit.
TEST(Builders, PacketsLongerThanTheBufferAreNotBuilt) {
    std::string big(PACKET_MAX_SIZE, 'x');
    error_response e{};
    e.message = sv(big.c_str());
    EXPECT_EQ(create_error_response(&e, buf, PACKET_MAX_SIZE), 0u);
}

// The 8-byte output holds 7 characters and the terminator. An eighth character must give -1 and an
// empty string, so a caller that ignores the result does not go on with a truncated path.
TEST(StringValue, ToCString) {
    char out[8];
    string_value v = sv("1234567");
    EXPECT_EQ(string_value_to_cstr(&v, out, sizeof out), 0);
    EXPECT_STREQ(out, "1234567");
    v = sv("12345678");
    EXPECT_EQ(string_value_to_cstr(&v, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    v = sv(nullptr);
    EXPECT_EQ(string_value_to_cstr(&v, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

// ---- reading from a stream ----------------------------------------------------
struct Pipe {
    // Tests read from fd[0] and feed fd[1]; -1 in fd[1] means that end is already closed.
    int fd[2];
    Pipe() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pipe() {
        close(fd[0]);
        // Closing the same number twice could hit an unrelated descriptor that has since been
        // given that number.
        if (fd[1] >= 0)
            close(fd[1]);
    }
    // ASSERT_EQ can only be used in a function returning void, and a failure leaves this function,
    // not the calling test.
    void send(const void *p, size_t n) { ASSERT_EQ(write(fd[1], p, n), static_cast<ssize_t>(n)); }
    // Lets the reader see end of stream once it has taken the bytes already sent.
    void hangup() {
        close(fd[1]);
        fd[1] = -1;
    }
};

// Sends 82 bytes in pieces of 7, the last one of 5. The first piece ends inside the 10-byte
// header, so both header and body have to be put together from several reads.
TEST(ReadPacket, WholePacketInPieces) {
    mount_request r = sample_mount();
    uint8_t src[PACKET_MAX_SIZE];
    size_t len = create_mount_request(&r, src, sizeof src);
    Pipe p;
    std::thread t([&] {
        for (size_t i = 0; i < len; i += 7) {
            p.send(src + i, std::min<size_t>(7, len - i));
            // The pause makes it likely that the reader really meets a partly arrived packet.
            usleep(200);
        }
    });
    size_t got = 0;
    EXPECT_EQ(read_packet(p.fd[0], buf, PACKET_MAX_SIZE, &got), PACKET_READ_OK);
    // The thread uses p and src by reference and must end before they go out of scope. The check
    // above is an EXPECT, so a failure there still reaches this join.
    t.join();
    EXPECT_EQ(got, len);
    EXPECT_EQ(std::memcmp(buf, src, len), 0);
}

// The 4 bytes behind the header act as a marker: reading them back directly from the socket proves
// that read_packet took exactly 10 bytes.
TEST(ReadPacket, OverlongLengthRefusedBeforeTheBody) {
    Pipe p;
    uint8_t h[PACKET_HEADER_SIZE + 4];
    put<uint64_t>(h, PACKET_MAX_SIZE + 1);
    put<uint16_t>(h + 8, PACKET_MOUNT_REQUEST);
    put<uint32_t>(h + 10, 0xABCDEF01u);
    p.send(h, sizeof h);
    size_t got = 0;
    EXPECT_EQ(read_packet(p.fd[0], buf, PACKET_MAX_SIZE, &got), PACKET_READ_BAD_LENGTH);
    EXPECT_EQ(got, 10u);
    uint32_t next = 0;
    ASSERT_EQ(read(p.fd[0], &next, 4), 4);   // the body is still unread in the stream
    EXPECT_EQ(next, 0xABCDEF01u);
    // Exactly the maximum is accepted.
    std::vector<uint8_t> max(PACKET_MAX_SIZE, 0);
    put<uint64_t>(max.data(), PACKET_MAX_SIZE);
    // One thread writes everything before it starts to read, so the socket's buffer must hold a
    // whole packet of maximum size.
    p.send(max.data(), max.size());
    EXPECT_EQ(read_packet(p.fd[0], buf, PACKET_MAX_SIZE, &got), PACKET_READ_OK);
    EXPECT_EQ(got, size_t(PACKET_MAX_SIZE));
    // A header declaring 0 to 9 bytes is a whole packet by itself: nothing
    // more is read.
    for (uint64_t declared : {0, 1, 9}) {
        // For a declared 0, subtracting the header size would wrap to a huge unsigned count, so
        // read_packet has to return before it computes the rest.
        put<uint64_t>(h, declared);
        put<uint32_t>(h + 10, 0x5A5A5A5Au);
        p.send(h, sizeof h);
        EXPECT_EQ(read_packet(p.fd[0], buf, PACKET_MAX_SIZE, &got), PACKET_READ_OK) << declared;
        EXPECT_EQ(got, 10u);
        ASSERT_EQ(read(p.fd[0], &next, 4), 4);
        EXPECT_EQ(next, 0x5A5A5A5Au);
    }
}

TEST(ReadPacket, ShortHeaderAndShortBody) {
    {
        Pipe p;
        p.send("abc", 3);
        p.hangup();
        size_t got = 0;
        // The stream ends after 3 of 10 header bytes; the count still tells the caller how much
        // arrived, and 0 would mean a clean end between packets.
        EXPECT_EQ(read_packet(p.fd[0], buf, PACKET_MAX_SIZE, &got), PACKET_READ_HEADER_SHORT);
        EXPECT_EQ(got, 3u);
    }
    {
        Pipe p;
        uint8_t h[12];
        // Declares 40 bytes, so 30 should follow the header, but only 2 do; the count becomes 10 +
        // 2 = 12.
        put<uint64_t>(h, 40);
        put<uint16_t>(h + 8, 1);
        p.send(h, sizeof h);
        p.hangup();
        size_t got = 0;
        EXPECT_EQ(read_packet(p.fd[0], buf, PACKET_MAX_SIZE, &got), PACKET_READ_BODY_ERROR);
        EXPECT_EQ(got, 12u);
    }
    // An invalid descriptor fails in the header read, and a null count pointer has to be accepted
    // on that path too.
    EXPECT_EQ(read_packet(-1, buf, PACKET_MAX_SIZE, nullptr), PACKET_READ_HEADER_ERROR);
}

// With the other end closed, a plain write would raise SIGPIPE and by default end the whole test
// program. Reaching the check at all therefore proves as much as the -1 does.
TEST(WritePacket, PeerGoneFailsWithoutSignal) {
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    close(s[1]);
    EXPECT_EQ(write_packet(s[0], "0123456789", 10), -1);
    close(s[0]);
}

} // namespace
