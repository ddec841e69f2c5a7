// Request handlers: one per control-device command, and the message loop of a
// connection.
#include "vssd.h"

#include "protocol.h"

#include <kxstandin/sockio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using kxstandin::recv_all;
using kxstandin::send_all;

namespace vssd {

namespace {

// Counts list requests since the daemon started. do_list takes every second one for the follow-up
// call made with a sized record.
unsigned g_list_calls = 0;

// Checks the whole record before it creates anything, so a refused attach leaves g_devices as it
// was. The map is keyed by the canonical path, which makes two names of one block device count as
// a duplicate and give EEXIST.
int do_attach(std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_attach_request *>(rec.data());
    std::string path;
    int rc = canonical_block(r->hdr.device, path);
    if (rc)
        return rc;
    if (g_devices.count(path))
        return EEXIST;
    if (r->fs_type == 0 || r->fs_type > 6)
        return EINVAL;
    // Regions begin at byte 152 and take 16 bytes each, so a 528-byte record has room for (528 -
    // 152) / 16 = 23. The count must fit both the bytes received and the size the header states.
    // The 16ull keeps a large count from wrapping in 32 bits.
    uint64_t room = (rec.size() - 152) / 16;
    if (r->region_count > room || 152 + 16ull * r->region_count > r->hdr.size)
        return EINVAL;
    auto d = std::make_unique<Device>();
    d->path = path;
    d->fs_type = r->fs_type;
    d->fs_flag = r->fs_flag;
    for (uint32_t i = 0; i < r->region_count; i++)
        d->regions.push_back(r->regions[i]);
    logf("attach %s fs %u flag %u regions %u", path.c_str(), r->fs_type, r->fs_flag, r->region_count);
    g_devices[path] = std::move(d);
    return 0;
}

// Refused while a snapshot exists, since erasing the map entry destroys the Device that owns it.
// After the erase d dangles and must not be used again.
int do_detach(Device *d, std::vector<char> &) {
    if (d->snap)
        return SNAPCTL_E_IN_PROGRESS;
    g_devices.erase(d->path);
    return 0;
}

int do_info(Device *d, std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_info_request *>(rec.data());
    fill_info(*d, r->filesystem, &r->flags);
    return 0;
}

// Serves a two-step protocol: a caller with a minimal record learns the device count, then asks
// again with a record large enough for the entries. Both steps return 0, so the caller has to
// compare the count with the room it supplied.
int do_list(std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_list_request *>(rec.data());
    // Twelve bytes of head plus 516 per device: one device needs exactly 528, three need 1560. The
    // floor of 528 is the smallest record handle_ioctl accepts.
    const uint64_t need = std::max<uint64_t>(528, 12 + 516ull * g_devices.size());
    const bool sized_call = (g_list_calls++ % 2) == 1;
    // Makes a sized call fail with EAGAIN as often as g_list_eagain says, which exercises the
    // caller's retry. The counter drops on each forced failure, so the retries succeed in the end.
    if (sized_call && g_list_eagain > 0) {
        g_list_eagain--;
        return EAGAIN;
    }
    if (r->size < need) {
        // A record sized for an older count: the list changed in between.
        if (r->size > 528)
            return EAGAIN;
        // Only the count is filled in here. With two devices and a 528-byte record the reply says
        // 2 and carries no entries.
        r->count = uint32_t(g_devices.size());
        return 0;
    }
    uint32_t i = 0;
    for (auto &[k, d] : g_devices) {
        fill_info(*d, r->entries[i].filesystem, &r->entries[i].flags);
        i++;
    }
    r->count = i;
    return 0;
}

// Makes a full copy of the device and presents it through a loop device, whose name goes back in
// the record. d->snap is set only once the loop device is attached, so a failure on the way leaves
// the device without a snapshot.
int do_snapshot_start(Device *d, std::vector<char> &rec) {
    int rc;
    auto *r = reinterpret_cast<snapctl_snapshot_request *>(rec.data());
    if (d->snap)
        return SNAPCTL_E_IN_PROGRESS;
    if (g_require_stores) {
        if (!d->stores[0].mapped)
            return SNAPCTL_E_NO_CHLOG;
        if (!d->stores[1].mapped)
            return SNAPCTL_E_NO_DATA;
    }
    // A nonzero flag asks for an incremental snapshot, which needs the baseline that an earlier
    // completed snapshot left behind.
    if (r->flag && d->baseline.empty())
        return SNAPCTL_E_DIRTY;
    // The probe must run before FrozenForCopy, or it would report this function's own freeze
    // instead of the state the caller left.
    note_frozen(*d, "start");
    auto snap = std::make_unique<LoopDev>();
    {
        // Lives only for this block, so the file system is thawed as soon as the copy ends,
        // whether or not it succeeded.
        FrozenForCopy quiesced(d->path);
        rc = copy_device(d->path, snap->copy);
    }
    if (rc)
        return rc;
    if (g_blank_snapshot) {
        Fd c(open(snap->copy.c_str(), O_RDWR | O_CLOEXEC));
        struct stat st;
        // Cutting the file to zero and growing it back to its old size leaves a hole that reads as
        // zeros, so the snapshot keeps its length but loses its content.
        if (!c || fstat(c.get(), &st) != 0 || ftruncate(c.get(), 0) != 0 || ftruncate(c.get(), st.st_size) != 0)
            return EIO;
    }
    rc = loop_attach(snap->copy, *snap);
    if (rc)
        return rc;
    d->snap = std::move(snap);
    d->incremental = r->flag != 0;
    memset(r->name, 0, sizeof r->name);
    snprintf(r->name, sizeof r->name, "loop%d", d->snap->nr);
    // An empty log makes the next do_chlog compute the changes afresh for this snapshot.
    d->chlog.clear();
    logf("snapshot of %s on %s", d->path.c_str(), r->name);
    return 0;
}

// A zero flag completes the snapshot and keeps its copy as the new baseline; any other value
// cancels it and leaves the old baseline in place. Both paths drop the snapshot and its change
// log.
int do_snapshot_end(Device *d, std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_snapshot_request *>(rec.data());
    if (!d->snap)
        return SNAPCTL_E_NO_SNAPSHOT;
    note_frozen(*d, r->flag ? "cancel" : "complete");
    // Saved first because the completing branch empties the snapshot's own path before release(),
    // while the baseline still needs the name.
    std::string copy = d->snap->copy;
    if (r->flag == 0) {
        // Completed: its content becomes the base of the next change log.
        d->snap->copy.clear();
        d->snap->release();
        if (!d->baseline.empty())
            unlink(d->baseline.c_str());
        d->baseline = copy;
    } else {
        d->snap->release();
    }
    d->snap.reset();
    d->incremental = false;
    d->chlog.clear();
    return 0;
}

int do_snapshot_get(Device *d, std::vector<char> &rec) {
    if (!d->snap)
        return SNAPCTL_E_NO_SNAPSHOT;
    auto *r = reinterpret_cast<snapctl_snapshot_get_request *>(rec.data());
    memset(r->name, 0, sizeof r->name);
    snprintf(r->name, sizeof r->name, "loop%d", d->snap->nr);
    return 0;
}

// Returns the change log in pages. A start of 0 computes the log anew, while a later start
// continues in the log already held, so that all pages come from one computation. A count of 0
// asks only for the number of extents.
int do_chlog(Device *d, std::vector<char> &rec) {
    int rc;
    if (g_require_stores) {
        if (!d->stores[0].mapped)
            return SNAPCTL_E_NO_CHLOG;
        // One byte of change-log store per sector of the device.
        Fd devfd(open(d->path.c_str(), O_RDONLY | O_CLOEXEC));
        // Both sides are in bytes. A 1 GiB device has 2097152 sectors and so needs 2097152 bytes
        // of store, which is 4096 sectors.
        if (devfd && d->stores[0].sectors() * 512 < device_bytes(devfd.get()) / 512)
            return SNAPCTL_E_CHLOG_FULL;
    }
    auto *r = reinterpret_cast<snapctl_chlog_request *>(rec.data());
    // handle_ioctl has already refused sizes under 528, so the subtraction cannot wrap.
    const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 152) / 16;
    if (r->count > room)
        return EINVAL;
    if (r->start == 0 || d->chlog.empty()) {
        rc = compute_chlog(*d);
        if (rc)
            return rc;
    }
    if (r->count == 0) {
        r->count = uint32_t(std::min<uint64_t>(d->chlog.size(), UINT32_MAX));
        return 0;
    }
    uint32_t n = 0;
    for (auto &e : d->chlog) {
        // The start names the last extent the caller has seen. With extents at 8, 64 and 200 and a
        // count of 2, the first page holds 8 and 64, and a request with start 64 then gets 200.
        // This needs d->chlog in ascending order. g_chlog_repeat turns the skipping off, so a
        // later page repeats the first.
        if (r->start != 0 && e.start <= r->start && !g_chlog_repeat)
            continue;
        if (n == r->count)
            break;
        r->entries[n++] = e;
    }
    r->count = n;
    return 0;
}

// Collects a store's extents over a series of requests: FIRST opens it, CONT adds to it and LAST
// closes it, and one request may be both first and last. Extents wait in s.pending and reach
// s.extents only when LAST passes its checks, so do_get_map does not show a half-sent series.
int do_store_map(Device *d, std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_store_map_request *>(rec.data());
    if (r->kind > 2)
        return EINVAL;
    const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 152) / 16;
    if (r->count > room)
        return EINVAL;
    Store &s = d->stores[r->kind];
    if (r->map_flags & SNAPCTL_MAP_FIRST) {
        if (s.mapped)
            return EEXIST;
        // Checked before the store is touched, so a wrong parameter does not disturb a series
        // already in progress.
        if (r->kind == SNAPCTL_STORE_DATA && r->store_param != SNAPCTL_DATA_STORE_PARAM)
            return EINVAL;
        // A new FIRST discards whatever an unfinished series had gathered.
        s.pending.clear();
        s.in_series = true;
        s.param = r->store_param;
        s.series.clear();
    } else if (!(r->map_flags & SNAPCTL_MAP_CONT) || !s.in_series) {
        return EINVAL;
    }
    for (uint32_t i = 0; i < r->count; i++)
        s.pending.push_back(r->entries[i]);
    if (!s.series.empty())
        s.series += ',';
    // Keeps a trace of flags:count pairs joined by commas, which do_dump prints once the series
    // has ended.
    s.series += std::to_string(r->map_flags);
    s.series += ':';
    s.series += std::to_string(r->count);
    if (r->map_flags & SNAPCTL_MAP_LAST) {
        s.in_series = false;
        s.last_series = s.series;
        uint64_t sectors = 0;
        for (auto &e : s.pending)
            sectors += e.length;
        // A data store needs at least 2048 sectors in a multiple of 8: 2048 and 2056 pass, 2052
        // does not. After a refusal the series is closed and the store still unmapped, so the
        // caller must begin again with FIRST.
        if (r->kind == SNAPCTL_STORE_DATA && (sectors < 2048 || sectors % 8)) {
            s.pending.clear();
            return SNAPCTL_E_DATA_SIZE;
        }
        s.extents = std::move(s.pending);
        s.pending.clear();
        s.mapped = true;
        logf("%s: store %u mapped, %zu extents, %llu sectors, flags %u", d->path.c_str(), r->kind, s.extents.size(),
             (unsigned long long)sectors, r->map_flags);
    }
    return 0;
}

// Drops the data store alone; the other two kinds stay mapped. The fresh Store also clears the
// series trace and lets a new FIRST through.
int do_store_unmap(Device *d, std::vector<char> &) {
    if (d->snap)
        return SNAPCTL_E_IN_PROGRESS;
    Store &s = d->stores[SNAPCTL_STORE_DATA];
    if (!s.mapped)
        return SNAPCTL_E_NO_DATA;
    s = Store{};
    return 0;
}

int do_get_map(Device *d, std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_get_map_request *>(rec.data());
    if (r->kind > 2)
        return EINVAL;
    const Store &s = d->stores[r->kind];
    const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 152) / 16;
    // Reports the full number even when fewer fit. With 30 extents and a 528-byte record, 23 are
    // copied and the count says 30, which tells the caller to ask again with more room.
    r->count = uint32_t(s.extents.size());
    for (uint64_t i = 0; i < s.extents.size() && i < room; i++)
        r->entries[i] = s.extents[i];
    return 0;
}

// Finds where a file lies on disk by marks written into it. BEGIN notes the marks already there,
// mark_scan gathers new ones while the caller writes, WRITTEN turns them into extents, and FETCH
// hands these over and ends the search. ABANDON ends it from any point.
int do_file_mark(Device *d, std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_file_mark_request *>(rec.data());
    switch (r->phase) {
    case SNAPCTL_MARK_PHASE_BEGIN:
        if (d->marking)
            return EBUSY;
        d->marking = true;
        d->premarked = scan_marks(d->path);
        d->marked.clear();
        d->mark_result.clear();
        return 0;
    case SNAPCTL_MARK_PHASE_WRITTEN: {
        if (!d->marking)
            return EINVAL;
        const uint64_t s0 = part_start(d->path);
        d->mark_result.clear();
        for (uint64_t s : d->marked) {
            // Joins neighbouring sectors into one extent and shifts them by the partition's start.
            // With s0 = 2048, sectors 10, 11, 12 and 20 become 2058+3 and 2068+1. Only the last
            // extent is compared, so the sectors must come in ascending order.
            if (!d->mark_result.empty() && d->mark_result.back().start + d->mark_result.back().length == s + s0)
                d->mark_result.back().length++;
            else
                d->mark_result.push_back({s + s0, 1});
        }
        if (d->mark_result.empty()) {
            d->marking = false;
            return EIO; // nothing of the file reached the disk
        }
        r->count = uint32_t(d->mark_result.size());
        return 0;
    }
    case SNAPCTL_MARK_PHASE_FETCH: {
        if (!d->marking)
            return EINVAL;
        // Extents start at byte 144 in this record, not 152, so 528 bytes hold 24. A record that
        // is too small leaves the search open, and the caller can fetch again with the count
        // WRITTEN gave.
        const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 144) / 16;
        if (d->mark_result.size() > room)
            return EINVAL;
        for (size_t i = 0; i < d->mark_result.size(); i++)
            r->entries[i] = d->mark_result[i];
        r->count = uint32_t(d->mark_result.size());
        d->marking = false;
        return 0;
    }
    case SNAPCTL_MARK_PHASE_ABANDON:
        d->marking = false;
        d->marked.clear();
        d->mark_result.clear();
        return 0;
    default:
        return EINVAL;
    }
}

// Runs for OP_MARK_SCAN, which names no device, so all devices with an open search are scanned.
// Marks found at BEGIN are left out, since they come from earlier data. Results add up over
// several scans.
void mark_scan() {
    for (auto &[k, d] : g_devices) {
        if (!d->marking)
            continue;
        for (uint64_t s : scan_marks(d->path))
            if (!d->premarked.count(s))
                d->marked.insert(s);
    }
}

int do_dump(Device *d, std::vector<char> &) {
    std::string log = g_state_dir + "/dump.log";
    FILE *f = fopen(log.c_str(), "ae");
    if (!f)
        return errno;
    // The temporary string behind c_str() lives until the end of the full expression, so it is
    // still valid inside fprintf.
    fprintf(f, "device %s fs_type %u fs_flag %u flags 0x%x snapshot %s regions", d->path.c_str(), d->fs_type,
            d->fs_flag, d->flags(), d->snap ? ("loop" + std::to_string(d->snap->nr)).c_str() : "-");
    for (auto &r : d->regions)
        fprintf(f, " %llu+%llu", (unsigned long long)r.start, (unsigned long long)r.length);
    for (int k = 0; k < 3; k++)
        fprintf(f, " store%d %s %zu extents %llu sectors series [%s]", k, d->stores[k].mapped ? "mapped" : "unmapped",
                d->stores[k].extents.size(), (unsigned long long)d->stores[k].sectors(),
                d->stores[k].last_series.c_str());
    fprintf(f, " frozen [%s]", d->frozen.c_str());
    fputc('\n', f);
    fclose(f);
    return 0;
}

// Copies one block device onto another, up to the smaller of the two sizes. The target may be
// attached, but not while it has a snapshot.
int do_restore(std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_restore_request *>(rec.data());
    std::string src, dst;
    int rc = canonical_block(r->hdr.device, src);
    if (rc)
        return rc;
    if ((rc = canonical_block(r->target, dst)))
        return rc;
    if (src == dst)
        return EINVAL;
    auto it = g_devices.find(dst);
    if (it != g_devices.end() && it->second->snap)
        return SNAPCTL_E_IN_PROGRESS;
    Fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open(dst.c_str(), O_WRONLY | O_CLOEXEC));
    if (!in || !out)
        return errno;
    const uint64_t size = std::min(device_bytes(in.get()), device_bytes(out.get()));
    std::vector<char> buf(1 << 20);
    for (uint64_t off = 0; off < size; off += buf.size()) {
        // The last piece may be shorter: 2.5 MiB is copied as 1, 1 and 0.5 MiB.
        size_t n = size_t(std::min<uint64_t>(buf.size(), size - off));
        if (!pread_all(in.get(), buf.data(), n, off) || !pwrite_all(out.get(), buf.data(), n, off))
            return errno ? errno : EIO;
    }
    // Success is reported only after the data has been flushed, so a late write error still
    // reaches the caller.
    if (fsync(out.get()) != 0)
        return errno;
    logf("restored %s onto %s", src.c_str(), dst.c_str());
    return 0;
}

// Only checks that the device name at offset 8 resolves to a block device; nothing is reset.
int do_restore_reset(std::vector<char> &rec) {
    std::string dst;
    return canonical_block(rec.data() + 8, dst);
}

// Checks the record's real length before reading its header, then the command group, the version
// and the stated size. The handlers rely on this: they subtract their header lengths and cast the
// record without checking for 528 bytes again.
int handle_ioctl(uint32_t command, std::vector<char> &rec) {
    if (rec.size() < 528)
        return EINVAL;
    auto *h = reinterpret_cast<snapctl_request_header *>(rec.data());
    if ((command & 0xFFFFFF00u) != BLKSNAP_IOC_BASE)
        return ENOTTY;
    if (h->version != SNAPCTL_IOCTL_VERSION)
        return SNAPCTL_E_VERSION;
    if (h->size < 528 || h->size > rec.size())
        return EINVAL;
    // Commands on an attached device find it first; the others name their own.
    static const struct {
        uint32_t command;
        int (*on_record)(std::vector<char> &rec);
        int (*on_device)(Device *d, std::vector<char> &rec);
    } commands[] = {
        {BLKSNAP_IOC_ATTACH, do_attach, nullptr},
        {BLKSNAP_IOC_DETACH, nullptr, do_detach},
        {BLKSNAP_IOC_INFO, nullptr, do_info},
        {BLKSNAP_IOC_LIST, do_list, nullptr},
        {BLKSNAP_IOC_SNAPSHOT_START, nullptr, do_snapshot_start},
        {BLKSNAP_IOC_SNAPSHOT_END, nullptr, do_snapshot_end},
        {BLKSNAP_IOC_SNAPSHOT_GET, nullptr, do_snapshot_get},
        {BLKSNAP_IOC_CHLOG, nullptr, do_chlog},
        {BLKSNAP_IOC_STORE_MAP, nullptr, do_store_map},
        {BLKSNAP_IOC_STORE_UNMAP, nullptr, do_store_unmap},
        {BLKSNAP_IOC_FILE_MARK, nullptr, do_file_mark},
        {BLKSNAP_IOC_STORE_GET_MAP, nullptr, do_get_map},
        {BLKSNAP_IOC_DUMP, nullptr, do_dump},
        {BLKSNAP_IOC_RESTORE, do_restore, nullptr},
        {BLKSNAP_IOC_RESTORE_RESET, do_restore_reset, nullptr},
    };
    for (const auto &c : commands) {
        if (c.command != command)
            continue;
        if (c.on_record)
            return c.on_record(rec);
        int rc;
        Device *d = find(rec.data() + 8, rc);
        return d ? c.on_device(d, rec) : rc;
    }
    return ENOTTY;
}

} // namespace

// Handles one message and its reply; false means the stream can't be continued. A failed command
// is not such a case: its error travels in the reply and the connection goes on. The record is
// sent back whole even then, as the handlers write their answers into it.
bool serve(int fd) {
    vss::MsgHeader h;
    // The length is checked before the vector is allocated, so a bad header cannot ask for more
    // than kMaxRecord.
    if (!recv_all(fd, &h, sizeof h) || h.magic != vss::kMagic || h.length > vss::kMaxRecord)
        return false;
    std::vector<char> rec(h.length);
    if (h.length && !recv_all(fd, rec.data(), h.length))
        return false;
    int result = 0;
    if (h.op == vss::OP_IOCTL)
        result = handle_ioctl(h.command, rec);
    else if (h.op == vss::OP_MARK_SCAN)
        mark_scan();
    else
        result = EINVAL;
    vss::ReplyHeader r{vss::kMagic, result, uint32_t(rec.size()), 0};
    return send_all(fd, &r, sizeof r) && (rec.empty() || send_all(fd, rec.data(), rec.size()));
}

} // namespace vssd
