/*
 * Builds an uncompressed ZIP archive in one string. add appends a local header and the raw bytes,
 * and records the entry's name, CRC-32, size and header offset. finish appends one
 * central-directory record per entry, then the end record, and moves the buffer out. All add calls
 * must come before the single finish.
 */
#include "emulator/zip_writer.h"

#include <zlib.h>

namespace skyfold::emulator {
namespace {

// ZIP fields are little-endian, so the low byte comes first.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Every entry gets the same fixed timestamp, so identical input gives identical archive bytes.
constexpr std::uint32_t kDosTime = 0;                         // 00:00:00
constexpr std::uint32_t kDosDate = (46 << 9) | (1 << 5) | 1;  // 2026-01-01

}  // namespace

void ZipWriter::add(std::string_view name, std::string_view content) {
    // The offset is data_.size() taken before the header is written: the start of this entry's
    // local header, which the central directory points back to. All sizes and offsets are 32-bit,
    // with no ZIP64 fields.
    Entry e{std::string(name),
            static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))),
            static_cast<std::uint32_t>(content.size()), static_cast<std::uint32_t>(data_.size())};
    put32(data_, 0x04034b50);
    put16(data_, 10);      // version needed
    put16(data_, 0x0800);  // UTF-8 names
    // Method 0 (stored) means the compressed and uncompressed sizes are both e.size.
    put16(data_, 0);       // stored
    put16(data_, kDosTime);
    put16(data_, kDosDate);
    put32(data_, e.crc);
    put32(data_, e.size);
    put32(data_, e.size);
    put16(data_, static_cast<std::uint32_t>(e.name.size()));
    put16(data_, 0);
    data_.append(e.name);
    data_.append(content);
    entries_.push_back(std::move(e));
}

std::string ZipWriter::finish() {
    // The central directory begins right after the last entry's data, and the end record stores
    // this offset.
    const auto directoryStart = static_cast<std::uint32_t>(data_.size());
    for (const auto& e : entries_) {
        put32(data_, 0x02014b50);
        put16(data_, 20);  // made by
        put16(data_, 10);  // needed
        put16(data_, 0x0800);
        put16(data_, 0);
        put16(data_, kDosTime);
        put16(data_, kDosDate);
        put32(data_, e.crc);
        put32(data_, e.size);
        put32(data_, e.size);
        put16(data_, static_cast<std::uint32_t>(e.name.size()));
        put16(data_, 0);  // extra
        put16(data_, 0);  // comment
        put16(data_, 0);  // disk
        put16(data_, 0);  // internal attributes
        put32(data_, 0);  // external attributes
        put32(data_, e.offset);
        data_.append(e.name);
    }
    const auto directorySize = static_cast<std::uint32_t>(data_.size()) - directoryStart;
    put32(data_, 0x06054b50);
    put16(data_, 0);
    put16(data_, 0);
    // The entry count is written twice: once for this disk and once in total.
    put16(data_, static_cast<std::uint32_t>(entries_.size()));
    put16(data_, static_cast<std::uint32_t>(entries_.size()));
    put32(data_, directorySize);
    put32(data_, directoryStart);
    put16(data_, 0);
    return std::move(data_);
}

}  // namespace skyfold::emulator
