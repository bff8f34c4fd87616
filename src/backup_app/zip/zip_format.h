#pragma once

#include <cstdint>

// The numbers of the ZIP format (PKWARE's APPNOTE and WinZip's AES extension) that the writer,
// the reader and the end-record search share.
namespace tavorel::zip::zip_format {

inline constexpr std::uint32_t LOCAL_HEADER_SIG = 0x04034b50;
inline constexpr std::uint32_t CENTRAL_HEADER_SIG = 0x02014b50;
inline constexpr std::uint32_t ZIP64_END_SIG = 0x06064b50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
inline constexpr std::uint32_t END_SIG = 0x06054b50;

inline constexpr std::uint16_t FLAG_ENCRYPTED = 1 << 0;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1 << 3;
inline constexpr std::uint16_t FLAG_UTF8 = 1 << 11;

inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATED = 8;
inline constexpr std::uint16_t METHOD_AES = 99;

inline constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
inline constexpr std::uint16_t EXTRA_AES = 0x9901;
// Info-ZIP's extended timestamp: a flags byte, then 32-bit signed seconds since 1970 UTC for each
// time the flags name, in this order; the central directory's copy holds the modification time
// alone.
inline constexpr std::uint16_t EXTRA_UNIX_TIME = 0x5455;
inline constexpr unsigned char UNIX_TIME_MODIFIED = 1 << 0;

}  // namespace tavorel::zip::zip_format
