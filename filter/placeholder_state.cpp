/*
 * Encodes an item's placeholder record into a little-endian byte layout and decodes it again, and
 * reads or writes that record as an extended attribute, either through a descriptor or through a
 * path without following a final symlink. RangeSet keeps the locally present byte spans merged, so
 * each disjoint span is stored once; the encoder drops the spans once a file is hydrated. Reads go
 * through readWith, which retries with a larger buffer when the attribute has outgrown it.
 * decodeRead then turns a missing attribute into "not present" and an undecodable one into EIO. A
 * second attribute holds the synced size and modification time as two 64-bit values.
 */
#include "filter/placeholder_state.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace skyfold {

// Merges [start, end) into the sorted list in one pass. Ranges wholly before it are copied, ranges
// that overlap or touch it widen start and end, and the widened range goes in before the first
// range wholly after it. Touching counts because r.second == start is not below start. So with
// {[0,10),[20,30)}, adding [10,20) widens to [0,20), then to [0,30), and leaves {[0,30)}.
void RangeSet::add(std::int64_t start, std::int64_t end) {
    // Empty or inverted spans leave the set unchanged.
    if (start >= end) return;
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    merged.reserve(ranges_.size() + 1);
    bool placed = false;
    for (const auto& r : ranges_) {
        if (r.second < start) {
            merged.push_back(r);
        } else if (r.first > end) {
            if (!placed) {
                merged.emplace_back(start, end);
                placed = true;
            }
            merged.push_back(r);
        } else {
            start = std::min(start, r.first);
            end = std::max(end, r.second);
        }
    }
    // When no stored range lies after the new one, it goes last, which keeps the list sorted.
    if (!placed) merged.emplace_back(start, end);
    ranges_ = std::move(merged);
}

// Ranges are disjoint and non-adjacent, so a span is local only when a single stored range holds
// all of it, and one range is checked at a time.
bool RangeSet::covers(std::int64_t start, std::int64_t end) const {
    // An empty span counts as covered even when nothing is local.
    if (start >= end) return true;
    for (const auto& r : ranges_) {
        if (r.first <= start && r.second >= end) return true;
    }
    return false;
}

// Half-open overlap test: [0,10) and [10,20) do not intersect.
bool RangeSet::intersects(std::int64_t start, std::int64_t end) const {
    for (const auto& r : ranges_) {
        if (r.first < end && start < r.second) return true;
    }
    return false;
}

bool PlaceholderState::hasCloudIdentity() const {
    if (identity.empty()) return false;
    // A single UTF-16 unit of two zero bytes counts as no identity, as does an empty string.
    return !(identity.size() == 2 && identity[0] == 0 && identity[1] == 0);
}

namespace {

// Two forms of one layout: SKP1 keeps the identity's bytes as given; SKP2 keeps an identity
// of UTF-16LE units that are all ASCII as one byte per unit. A cloud id's record then stays
// small enough to live inside the inode on ext4 (no attribute block per item), which makes
// creating and looking up placeholders markedly cheaper. Both forms are read.
constexpr char kMagic[4] = {'S', 'K', 'P', '1'};
constexpr char kMagicPacked[4] = {'S', 'K', 'P', '2'};
constexpr std::uint8_t kPlaceholder = 1, kInSync = 2, kPopulation = 4, kHydrated = 8;
// The header is 16 bytes: magic (4), flags (1), pin (1), two zero bytes, then identity length and
// range count as u32 at offsets 8 and 12. The identity starts at offset 16.
constexpr std::size_t kHeader = 4 + 1 + 1 + 2 + 4 + 4;

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putI64(std::string& out, std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}
// Has no bounds check: callers make sure at + bytes is within the string.
std::uint64_t getLe(const std::string& in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

// True for an even-length identity in which every second byte is zero and every first byte is
// below 0x80. For example, "a\0b\0" packs to "ab". An empty identity is packable.
bool packable(const std::string& identity) {
    if (identity.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < identity.size(); i += 2) {
        if (static_cast<unsigned char>(identity[i]) >= 0x80 || identity[i + 1] != 0) return false;
    }
    return true;
}

StateRead decodeRead(int got, const std::string& buffer) {
    StateRead result;
    if (got < 0) {
        // ENODATA means the item has no record: present stays false and error stays 0.
        if (errno == ENODATA) return result;
        result.error = errno;
        return result;
    }
    // Only the first `got` bytes belong to the attribute, because the buffer is larger.
    auto decoded = decodePlaceholderState(buffer.substr(0, static_cast<std::size_t>(got)));
    if (!decoded) {
        result.error = EIO;
        return result;
    }
    result.present = true;
    result.state = std::move(*decoded);
    return result;
}

template <typename Getter>
StateRead readWith(Getter get) {
    // Starts with 512 bytes. On ERANGE it asks for the size with a null buffer and retries with 64
    // bytes of slack, since the attribute can grow between the two calls. After four attempts it
    // gives EIO.
    std::string buffer(512, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t got = get(buffer.data(), buffer.size());
        if (got < 0 && errno == ERANGE) {
            ssize_t need = get(nullptr, 0);
            // Passes on the errno of the failed size query.
            if (need < 0) return decodeRead(-1, buffer);
            buffer.assign(static_cast<std::size_t>(need) + 64, '\0');
            continue;
        }
        return decodeRead(static_cast<int>(got), buffer);
    }
    StateRead failed;
    failed.error = EIO;
    return failed;
}

}  // namespace

std::string encodePlaceholderState(const PlaceholderState& s) {
    const bool packed = packable(s.identity);
    std::string identity;
    if (packed) {
        for (std::size_t i = 0; i < s.identity.size(); i += 2) identity.push_back(s.identity[i]);
    } else {
        identity = s.identity;
    }
    std::string out(packed ? kMagicPacked : kMagic, 4);
    std::uint8_t flags = 0;
    if (s.placeholder) flags |= kPlaceholder;
    if (s.inSync) flags |= kInSync;
    if (s.populationEnabled) flags |= kPopulation;
    if (s.hydrated) flags |= kHydrated;
    out.push_back(static_cast<char>(flags));
    out.push_back(static_cast<char>(s.pin));
    out.push_back(0);
    out.push_back(0);
    putU32(out, static_cast<std::uint32_t>(identity.size()));
    // A hydrated file stores no ranges, since every byte is local. Its decoded record then has
    // empty localRanges.
    const auto& ranges = s.hydrated ? std::vector<std::pair<std::int64_t, std::int64_t>>{} : s.localRanges.ranges();
    putU32(out, static_cast<std::uint32_t>(ranges.size()));
    // The identity follows the header, then each range as two i64. For example, identity "a\0"
    // with one range [0,4096) gives SKP2, length 1, count 1, and 16+1+16 = 33 bytes.
    out += identity;
    for (const auto& r : ranges) {
        putI64(out, r.first);
        putI64(out, r.second);
    }
    return out;
}

std::optional<PlaceholderState> decodePlaceholderState(const std::string& in) {
    if (in.size() < kHeader) return std::nullopt;
    const bool packed = std::memcmp(in.data(), kMagicPacked, 4) == 0;
    if (!packed && std::memcmp(in.data(), kMagic, 4) != 0) return std::nullopt;
    PlaceholderState s;
    auto flags = static_cast<std::uint8_t>(in[4]);
    auto pin = static_cast<std::uint8_t>(in[5]);
    // PinState values run only from 0 to 2. Unknown flag bits, by contrast, are ignored.
    if (pin > 2) return std::nullopt;
    s.placeholder = flags & kPlaceholder;
    s.inSync = flags & kInSync;
    s.populationEnabled = flags & kPopulation;
    s.hydrated = flags & kHydrated;
    s.pin = static_cast<PinState>(pin);
    std::uint64_t identityLength = getLe(in, 8, 4);
    std::uint64_t rangeCount = getLe(in, 12, 4);
    // The length must match exactly, so truncated records and records with trailing bytes are both
    // rejected. The sum is computed in 64 bits, so a damaged count cannot wrap.
    if (in.size() != kHeader + identityLength + rangeCount * 16) return std::nullopt;
    s.identity = in.substr(kHeader, identityLength);
    if (packed) {
        std::string units;
        units.reserve(identityLength * 2);
        for (char c : s.identity) {
            // A byte of 0x80 or more cannot come from a packed identity, so the record is treated
            // as damaged.
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            units.push_back(c);
            units.push_back('\0');
        }
        s.identity = std::move(units);
    }
    std::size_t at = kHeader + identityLength;
    for (std::uint64_t i = 0; i < rangeCount; ++i, at += 16) {
        auto start = static_cast<std::int64_t>(getLe(in, at, 8));
        auto end = static_cast<std::int64_t>(getLe(in, at + 8, 8));
        // add() re-merges each range, so stored ranges that overlap or are out of order still
        // yield a valid set, and empty ones are dropped.
        if (start < 0 || end < start) return std::nullopt;
        s.localRanges.add(start, end);
    }
    return s;
}

StateRead readState(int fd) {
    return readWith([fd](char* b, std::size_t n) { return fgetxattr(fd, kStateAttribute, b, n); });
}

StateRead readStateAt(const std::string& path) {
    return readWith([&path](char* b, std::size_t n) { return lgetxattr(path.c_str(), kStateAttribute, b, n); });
}

int writeState(int fd, const PlaceholderState& state) {
    if (!state.placeholder && state.pin == PinState::None) {
        // Removing a record that does not exist counts as success.
        if (fremovexattr(fd, kStateAttribute) != 0 && errno != ENODATA) return errno;
        return 0;
    }
    std::string bytes = encodePlaceholderState(state);
    // Flags of 0 create the attribute or replace it whole.
    return fsetxattr(fd, kStateAttribute, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

int writeStateAt(const std::string& path, const PlaceholderState& state) {
    if (!state.placeholder && state.pin == PinState::None) {
        // As in writeState, but it acts on the path itself rather than on a symlink's target.
        if (lremovexattr(path.c_str(), kStateAttribute) != 0 && errno != ENODATA) return errno;
        return 0;
    }
    std::string bytes = encodePlaceholderState(state);
    return lsetxattr(path.c_str(), kStateAttribute, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

namespace {

// 16 bytes: the size, then modifiedNs, each little-endian.
std::string encodeSyncedVersion(const SyncedVersion& version) {
    std::string bytes;
    putI64(bytes, version.size);
    putI64(bytes, version.modifiedNs);
    return bytes;
}

}  // namespace

int rememberSyncedVersion(int fd, const SyncedVersion& version) {
    const std::string bytes = encodeSyncedVersion(version);
    return fsetxattr(fd, kSyncedVersionAttribute, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

int rememberSyncedVersionAt(const std::string& path, const SyncedVersion& version) {
    const std::string bytes = encodeSyncedVersion(version);
    return lsetxattr(path.c_str(), kSyncedVersionAttribute, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

std::optional<SyncedVersion> readSyncedVersionAt(const std::string& path) {
    std::string bytes(16, '\0');
    // Anything but exactly 16 bytes gives nullopt, including a missing attribute, an error, or a
    // longer value that fails with ERANGE.
    if (lgetxattr(path.c_str(), kSyncedVersionAttribute, bytes.data(), bytes.size()) != 16) return std::nullopt;
    SyncedVersion version;
    version.size = static_cast<std::int64_t>(getLe(bytes, 0, 8));
    version.modifiedNs = static_cast<std::int64_t>(getLe(bytes, 8, 8));
    return version;
}

}  // namespace skyfold
