/*
 * Extracts modification times, Zip64 values and AES parameters from a zip record's extra field.
 * The lookups walk its blocks with callbacks whose return value says whether to go on. Zip64 and
 * AES take the first block of their id through ExtraBlock, while the time lookup watches for two
 * ids in one walk.
 */
#include "zip/AbZipExtra.h"

#include "common/AbZipAes.h"

namespace {

uint64_t LittleEndian64(std::string_view Bytes, size_t At) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // The caller must have checked that eight bytes lie at At.
    return (uint64_t(AbZipLittleEndian(Bytes, At + 4, 4)) << 32) | AbZipLittleEndian(Bytes, At, 4);
}

// The body of the extra field's first block of Id; none when it has none, or when a block
// before it runs past the field.
std::optional<std::string_view> ExtraBlock(std::string_view Extra, uint16_t Id) {
    std::optional<std::string_view> Found;
    AbZipExtraBlocks(Extra, [&](uint16_t BlockId, std::string_view Body) {
        if (BlockId == Id) Found = Body;
        // The first match ends the walk, so a later duplicate is ignored; an empty body still
        // counts as found.
        return !Found;
    });
    return Found;
}

// The mtime of an NTFS block's body: four reserved bytes, then tags of their own length.
std::optional<TAbZipUtcTime> NtfsModTime(std::string_view Body) {
    constexpr uint64_t TicksPerSecond = 10000000;
    constexpr int64_t SecondsFrom1601To1970 = 11644473600;
    if (Body.size() < 4) return std::nullopt;
    std::optional<TAbZipUtcTime> Time;
    AbZipExtraBlocks(Body.substr(4), [&](uint16_t Tag, std::string_view Value) {
        if (Tag != 1 || Value.size() < 8) return true;
        // 116444736010000005 ticks give 11644473601 seconds since 1601, so Unix second 1, and 5
        // ticks left over, so 500 ns.
        const uint64_t Ticks = LittleEndian64(Value, 0);
        // A zero FILETIME is a time nobody set.
        if (Ticks != 0)
            Time = TAbZipUtcTime{static_cast<int64_t>(Ticks / TicksPerSecond) - SecondsFrom1601To1970,
                                 static_cast<uint32_t>(Ticks % TicksPerSecond) * 100};
        // The first tag 1 of sufficient length settles the result, even when its time is zero.
        return false;
    });
    return Time;
}

}  // namespace

std::optional<TAbZipUtcTime> AbZipExtraModTime(std::string_view Extra) {
    std::optional<TAbZipUtcTime> Ntfs, Extended;
    AbZipExtraBlocks(Extra, [&](uint16_t Id, std::string_view Body) {
        if (Id == 0x000A) {
            // The finer of the two: taken as soon as it is found.
            Ntfs = NtfsModTime(Body);
        } else if (Id == 0x5455 && !Extended && Body.size() >= 5 && (static_cast<uint8_t>(Body[0]) & 0x01)) {
            // The cast to a signed type keeps times before 1970: 0xFFFFFFFF becomes -1.
            Extended = TAbZipUtcTime{static_cast<int32_t>(AbZipLittleEndian(Body, 1, 4)), 0};
        }
        // An extended time does not end the walk, because an NTFS block may still follow.
        return !Ntfs;
    });
    return Ntfs ? Ntfs : Extended;
}

TAbZip64Block AbZipReadZip64Block(std::string_view Extra, const TAbZip64Want& Want, TAbZip64Fields& Fields) {
    const auto Body = ExtraBlock(Extra, 0x0001);
    if (!Body) return TAbZip64Block::Absent;
    size_t At = 0;
    // An unwanted value takes up no bytes: with only CompressedSize and RelativeOffset wanted,
    // they are read at 0 and 8.
    auto Take64 = [&](bool Wanted, uint64_t& Value) {
        if (!Wanted) return true;
        if (Body->size() - At < 8) return false;
        Value = LittleEndian64(*Body, At);
        At += 8;
        return true;
    };
    // The order of these calls is the block's layout. On Short, values taken earlier stay set in
    // Fields.
    if (!Take64(Want.UncompressedSize, Fields.UncompressedSize) ||
        !Take64(Want.CompressedSize, Fields.CompressedSize) || !Take64(Want.RelativeOffset, Fields.RelativeOffset))
        return TAbZip64Block::Short;
    if (Want.DiskNumberStart) {
        if (Body->size() - At < 4) return TAbZip64Block::Short;
        Fields.DiskNumberStart = AbZipLittleEndian(*Body, At, 4);
    }
    return TAbZip64Block::Read;
}

std::optional<TAbZipAesInfo> AbZipExtraAes(std::string_view Extra) {
    const auto Body = ExtraBlock(Extra, 0x9901);
    // Seven bytes cover the version at 0, the vendor at 2, the strength at 4 and the method at 5.
    if (!Body || Body->size() < 7) return std::nullopt;
    TAbZipAesInfo Info;
    Info.Version = static_cast<uint16_t>(AbZipLittleEndian(*Body, 0, 2));
    Info.Strength = static_cast<uint8_t>((*Body)[4]);
    Info.Method = static_cast<uint16_t>(AbZipLittleEndian(*Body, 5, 2));
    if (Body->substr(2, 2) != "AE" || (Info.Version != 1 && Info.Version != 2) ||
        TAbAesDecoder::KeySizeOf(Info.Strength) == 0)
        return std::nullopt;
    return Info;
}
