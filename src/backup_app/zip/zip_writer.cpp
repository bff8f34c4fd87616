#include "backup_app/zip/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <future>
#include <vector>

#ifdef TAVOREL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include "backup_app/core/errors.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/crypto.h"
#include "backup_app/platform/local_clock.h"
#include "backup_app/platform/native_file.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/winzip_aes.h"
#include "backup_app/zip/zip_format.h"

namespace fs = std::filesystem;

namespace tavorel::zip {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The range of the second byte is what rules out overlong forms, surrogates and values past
    // U+10FFFF (RFC 3629, section 4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = utf8_sequence_length(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

ZipDateTime zip_local_date_time(std::int64_t unix_seconds) {
    constexpr ZipDateTime first{1980, 1, 1, 0, 0, 0};
    constexpr ZipDateTime last{2107, 12, 31, 23, 59, 58};
    // Past every time zone's 2107 and before any 1980, without asking the system about years it
    // may not know (Windows' local time ends with the year 3000 and does not start before 1970).
    constexpr std::int64_t AFTER_2107 = 4354819200 + 14 * 3600;  // 2108-01-01 00:00 UTC+14
    constexpr std::int64_t BEFORE_1980 = 315532800 - 14 * 3600;  // 1980-01-01 00:00 UTC-14
    if (unix_seconds >= AFTER_2107) return last;
    if (unix_seconds < BEFORE_1980) return first;
    const std::tm local = platform::local_tm(static_cast<std::time_t>(unix_seconds));
    const ZipDateTime t{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour,        local.tm_min,     local.tm_sec - local.tm_sec % 2};
    if (t.year < 1980) return first;
    if (t.year > 2107) return last;
    return t;
}

namespace {

using namespace zip_format;


constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t VERSION_AES = 51;
// Made by a Unix host (upper byte 3), so readers take the upper 16 bits of the external
// attributes as permission bits; format version 6.3.
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 63;


// WinZip AES. We write AE-2: the CRC-32 field stays 0 and integrity rests on the HMAC-SHA1
// authentication code, so the archive leaks no checksum of the plain text (which for small files
// would help guessing their content). Each entry gets its own random salt from the operating
// system and its own keys, derived once per entry with PBKDF2-HMAC-SHA1 (1000 iterations) into
// 32 bytes of AES key, 32 bytes of HMAC key and a 2-byte password verifier. The cipher is AES-256
// in the counter form WinZip prescribes: a 16-byte little-endian counter starting at 1.
constexpr std::uint16_t AES_VERSION_AE2 = 2;
constexpr unsigned char AES_STRENGTH_256 = 3;
constexpr std::size_t AES_KEY_SIZE = WINZIP_AES_KEY_SIZE;
constexpr std::size_t AES_VERIFIER_SIZE = WINZIP_AES_VERIFIER_SIZE;
constexpr std::size_t AES_AUTH_CODE_SIZE = 10;

constexpr std::size_t OUTPUT_BUFFER_SIZE = 1024 * 1024;

void put16(std::vector<unsigned char>& v, std::uint16_t x) {
    v.push_back(static_cast<unsigned char>(x));
    v.push_back(static_cast<unsigned char>(x >> 8));
}
void put32(std::vector<unsigned char>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}
void put64(std::vector<unsigned char>& v, std::uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}
void store32(unsigned char* p, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(x >> (8 * i));
}
void store64(unsigned char* p, std::uint64_t x) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(x >> (8 * i));
}

std::uint16_t dos_time(const ZipDateTime& t) {
    return static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
}
std::uint16_t dos_date(const ZipDateTime& t) {
    if (t.year < 1980) return (1 << 5) | 1;  // the format cannot go earlier than 1980-01-01
    return static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

[[noreturn]] void crypto_failure() { throw core::BackupError("Falha na criptografia do arquivo ZIP."); }

// Writes all of `data` at `at`; returns 0 or the system's code of the failure.
int pwrite_all(platform::NativeFile* file, const unsigned char* data, std::size_t n, std::uint64_t at) {
    return file->write_all_at(data, n, at);
}

// Buffered output with a known file offset. A full buffer is written by a helper thread while the
// next one fills, so copying into the page cache overlaps reading and compressing. Writes go
// through pwrite at explicit offsets. A failed write leaves a hole in the archive that nothing can
// mend, so the first failure sticks: every later call fails with it and nothing piles up in memory.
class Output {
public:
    Output(platform::NativeFile& file, fs::path path)
        : file_(&file), path_(std::move(path)), buf_(OUTPUT_BUFFER_SIZE), spare_(OUTPUT_BUFFER_SIZE) {}
    ~Output() {
        if (inflight_.valid()) inflight_.wait();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::uint64_t offset() const { return start_ + len_; }
    std::size_t room() const { return buf_.size() - len_; }
    unsigned char* tail() { return buf_.data() + len_; }
    void commit(std::size_t n) { len_ += n; }

    void append(const void* data, std::size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        while (n > 0) {
            if (room() == 0) flush();
            std::size_t m = std::min(n, room());
            std::memcpy(tail(), p, m);
            len_ += m;
            p += m;
            n -= m;
        }
    }

    // Headers are never split across a flush, so a header still in the buffer is there whole.
    void append_whole(const std::vector<unsigned char>& bytes) {
        if (bytes.size() > room()) flush();
        append(bytes.data(), bytes.size());
    }

    // Hands the buffer to the helper thread (after the previous write has finished).
    void flush() {
        settle();
        if (len_ == 0) return;
        std::swap(buf_, spare_);
        const unsigned char* data = spare_.data();
        const std::size_t n = len_;
        const std::uint64_t at = start_;
        platform::NativeFile* file = file_;
        inflight_ = std::async(std::launch::async, [=] { return pwrite_all(file, data, n, at); });
        start_ += len_;
        len_ = 0;
    }

    // Overwrites bytes written earlier (a local header's sizes).
    void patch(std::uint64_t at, const unsigned char* data, std::size_t n) {
        if (failure_ != 0 || at < start_) settle();
        if (at >= start_) {
            std::memcpy(buf_.data() + (at - start_), data, n);
            return;
        }
        if (int error = pwrite_all(file_, data, n, at)) fail(error);
    }

    // Forgets everything from `at` on. When part of it already reached the file and the file
    // cannot be cut, the bytes stay there, unreferenced, and writing goes on after them.
    void truncate_to(std::uint64_t at) noexcept {
        if (wait() != 0) return;
        if (at >= start_) {
            len_ = static_cast<std::size_t>(at - start_);
            return;
        }
        len_ = 0;
        if (file_->truncate(at) == 0) start_ = at;
    }

    // Writes everything out and cuts anything beyond the end.
    void finish() {
        flush();
        settle();
        if (int error = file_->truncate(start_)) fail(error);
    }

private:
    // Waits for the helper's write; returns the first failure of any write so far.
    int wait() noexcept {
        if (inflight_.valid()) {
            const int error = inflight_.get();
            if (failure_ == 0) failure_ = error;
        }
        return failure_;
    }

    void settle() {
        if (int error = wait()) throw core::FileSystemError(error, platform::utf8_text(path_));
    }

    [[noreturn]] void fail(int error) {
        failure_ = error;
        throw core::FileSystemError(error, platform::utf8_text(path_));
    }

    platform::NativeFile* file_;
    fs::path path_;
    std::vector<unsigned char> buf_;
    std::vector<unsigned char> spare_;
    std::size_t len_ = 0;
    std::uint64_t start_ = 0;
    std::future<int> inflight_;
    int failure_ = 0;
};

// The entry's authentication code, with the system's failures turned into the archive's message.
class HmacSha1 {
public:
    void start(const unsigned char* key, std::size_t size) { guarded([&] { mac_.start(key, size); }); }
    void update(const unsigned char* data, std::size_t n) { guarded([&] { mac_.update(data, n); }); }
    void finish(unsigned char* out20) { guarded([&] { mac_.finish(out20); }); }

private:
    template <class F>
    static void guarded(F&& f) {
        try {
            f();
        } catch (const platform::CryptoError&) {
            crypto_failure();
        }
    }

    platform::HmacSha1 mac_;
};

// What the central directory needs of one entry. A million entries must not cost a string object
// each, so the names live one after the other in the writer's block of names.
struct CentralRecord {
    std::uint64_t name_at;  // in Impl::names, or the name's number in the shared names
    bool shared_name;
    std::uint16_t name_size;
    std::uint16_t flags;
    std::uint16_t method;  // as stored in the header (99 for AES)
    std::uint16_t actual_method;
    std::uint16_t time;
    std::uint16_t date;
    std::uint32_t utc_time;  // for the extended timestamp field, when has_utc_time
    std::uint32_t crc;
    std::uint64_t compressed;
    std::uint64_t uncompressed;
    std::uint64_t offset;
    std::uint32_t external_attributes;
    bool encrypted;
    bool has_utc_time;
};

// The extended timestamp field, the same in the local header and the central directory since
// only the modification time is written.
constexpr std::uint16_t UNIX_TIME_EXTRA_SIZE = 9;
std::uint16_t unix_time_extra_size(const CentralRecord& r) { return r.has_utc_time ? UNIX_TIME_EXTRA_SIZE : 0; }
void put_unix_time_extra(std::vector<unsigned char>& v, const CentralRecord& r) {
    if (!r.has_utc_time) return;
    put16(v, EXTRA_UNIX_TIME);
    put16(v, UNIX_TIME_EXTRA_SIZE - 4);
    v.push_back(UNIX_TIME_MODIFIED);
    put32(v, r.utc_time);
}

std::vector<unsigned char> aes_extra(std::uint16_t actual_method) {
    std::vector<unsigned char> v;
    put16(v, EXTRA_AES);
    put16(v, 7);
    put16(v, AES_VERSION_AE2);
    v.push_back('A');
    v.push_back('E');
    v.push_back(AES_STRENGTH_256);
    put16(v, actual_method);
    return v;
}

// Tells data that Deflate cannot shrink (already compressed or encrypted files: photos, videos,
// archives) from data it can, cheaply enough to run on every block. Such data goes into Deflate's
// stored blocks instead of through the compressor, which would spend most of its time on it and
// still make it a little larger.
class CompressibilityProbe {
public:
    // Below this a segment is always compressed: the estimate means little and the cost is small.
    static constexpr std::size_t MIN_SIZE = 1024;

    bool incompressible(const unsigned char* data, std::size_t size) {
        if (size < MIN_SIZE) return false;
        // First the byte histogram of a few slices spread over the data: data whose bytes are far
        // from evenly spread compresses at least by its Huffman coding. The empirical entropy of a
        // short uniform sample falls short of 8 bits by about 255 / (2 n ln 2), which is added back.
        std::uint32_t counts[4][256] = {};
        std::size_t counted = 0;
        auto count = [&](const unsigned char* p, std::size_t len) {
            std::size_t i = 0;
            for (; i + 4 <= len; i += 4) {
                ++counts[0][p[i]];
                ++counts[1][p[i + 1]];
                ++counts[2][p[i + 2]];
                ++counts[3][p[i + 3]];
            }
            for (; i < len; ++i) ++counts[0][p[i]];
            counted += len;
        };
        if (size <= SLICES * SLICE_SIZE) {
            count(data, size);
        } else {
            for (std::size_t k = 0; k < SLICES; ++k) count(data + (size - SLICE_SIZE) * k / (SLICES - 1), SLICE_SIZE);
        }
        const double n = static_cast<double>(counted);
        double entropy = 0;
        for (int b = 0; b < 256; ++b) {
            std::uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
            if (c) entropy -= c * std::log2(c / n);
        }
        entropy = entropy / n + 255.0 / (2.0 * n * std::log(2.0));
        if (entropy < ENTROPY_LIMIT) return false;
        // Evenly spread bytes can still repeat whole strings (a random block written twice);
        // a search for repeats in a sample from the middle finds those.
        const std::size_t sample = std::min(size, SAMPLE_SIZE);
        return !repeats_in(data + (size - sample) / 2, sample);
    }

private:
    // True when strings of 8 bytes or more seen earlier in `data` cover at least 2% of it: what
    // Deflate's matches would save. Each 4-byte prefix is hashed to the last place it was seen.
    bool repeats_in(const unsigned char* data, std::size_t size) {
        std::memset(last_seen_, 0, sizeof last_seen_);
        std::size_t covered = 0;
        for (std::size_t i = 0; i + MIN_REPEAT <= size;) {
            std::uint32_t prefix;
            std::memcpy(&prefix, data + i, 4);
            const std::uint32_t slot = (prefix * 2654435761u) >> (32 - HASH_BITS);
            const std::uint32_t seen = last_seen_[slot];
            last_seen_[slot] = static_cast<std::uint32_t>(i + 1);
            if (seen != 0 && std::memcmp(data + seen - 1, data + i, MIN_REPEAT) == 0) {
                std::size_t length = MIN_REPEAT;
                while (i + length < size && data[seen - 1 + length] == data[i + length]) ++length;
                covered += length;
                i += length;
            } else {
                ++i;
            }
        }
        return covered * 50 >= size;
    }

    static constexpr std::size_t MIN_REPEAT = 8;
    static constexpr int HASH_BITS = 12;
    std::uint32_t last_seen_[1u << HASH_BITS];

    static constexpr std::size_t SAMPLE_SIZE = 4096;
    static constexpr std::size_t SLICES = 4;
    static constexpr std::size_t SLICE_SIZE = 4096;
    static constexpr double ENTROPY_LIMIT = 7.97;
};

// Writes `data` as Deflate stored blocks (none of them final); the stream must be on a byte
// boundary. Each block costs 5 bytes per 65,535 of data.
template <class Emit>
void emit_stored_blocks(const unsigned char* data, std::size_t size, Emit&& emit) {
    constexpr std::size_t STORED_MAX = 65535;
    while (size > 0) {
        const std::size_t n = std::min(size, STORED_MAX);
        const unsigned char header[5] = {0x00,  // BFINAL 0, BTYPE 00, then the padding to the byte
                                         static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                         static_cast<unsigned char>(~n), static_cast<unsigned char>(~n >> 8)};
        emit(header, sizeof header);
        emit(data, n);
        data += n;
        size -= n;
    }
}

}  // namespace

#ifdef TAVOREL_HAVE_LIBDEFLATE

// libdeflate compresses a buffer known whole about twice as fast as zlib at the same level and
// a little smaller, since it sees the whole input before choosing its blocks.
struct WholeBufferDeflater::Impl {
    Impl() : compressor(libdeflate_alloc_compressor(6)) {
        if (!compressor) throw core::BackupError("Falha ao iniciar a compressão do arquivo ZIP.");
    }
    ~Impl() { libdeflate_free_compressor(compressor); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Replaces `out` with the raw Deflate stream of `data`.
    void compress(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out) {
        scratch.resize(libdeflate_deflate_compress_bound(compressor, size));
        const std::size_t n = libdeflate_deflate_compress(compressor, data, size, scratch.data(), scratch.size());
        if (n == 0) throw core::BackupError("Falha na compressão do arquivo ZIP.");
        out.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    }

    libdeflate_compressor* compressor;
    CompressibilityProbe probe;
    std::vector<unsigned char> scratch;
};

#else

// zlib at its default level (6, as libdeflate above), one complete stream per call.
struct WholeBufferDeflater::Impl {
    Impl() {
        std::memset(&zs, 0, sizeof zs);
        if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw core::BackupError("Falha ao iniciar a compressão do arquivo ZIP.");
    }
    ~Impl() { deflateEnd(&zs); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void compress(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out) {
        if (deflateReset(&zs) != Z_OK) throw core::BackupError("Falha na compressão do arquivo ZIP.");
        scratch.resize(deflateBound(&zs, static_cast<uLong>(size)));
        zs.next_in = const_cast<unsigned char*>(data);
        zs.avail_in = static_cast<uInt>(size);
        zs.next_out = scratch.data();
        zs.avail_out = static_cast<uInt>(scratch.size());
        if (::deflate(&zs, Z_FINISH) != Z_STREAM_END) throw core::BackupError("Falha na compressão do arquivo ZIP.");
        out.assign(scratch.begin(), scratch.end() - static_cast<std::ptrdiff_t>(zs.avail_out));
    }

    z_stream zs;
    CompressibilityProbe probe;
    std::vector<unsigned char> scratch;
};

#endif

WholeBufferDeflater::WholeBufferDeflater() : impl_(std::make_unique<Impl>()) {}
WholeBufferDeflater::~WholeBufferDeflater() = default;

void WholeBufferDeflater::deflate(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out) {
    if (size > MAX_SIZE) throw core::BackupError("Falha na compressão do arquivo ZIP.");
    out.clear();
    if (impl_->probe.incompressible(data, size)) {
        out.reserve(size + size / 65535 * 5 + 7);
        emit_stored_blocks(data, size, [&](const unsigned char* p, std::size_t n) { out.insert(out.end(), p, p + n); });
        out.insert(out.end(), {0x03, 0x00});  // an empty final block with fixed codes
        return;
    }
    // Compressed into scratch space and copied out at its exact size, so a queue of results holds
    // no room reserved for the worst case.
    impl_->compress(data, size, out);
}

std::uint32_t zip_crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
#ifdef TAVOREL_HAVE_LIBDEFLATE
    // libdeflate's CRC-32 folds with carry-less multiplication, several times faster than zlib's.
    return libdeflate_crc32(crc, data, size);
#else
    return static_cast<std::uint32_t>(crc32_z(crc, data, size));
#endif
}

struct ZipWriter::Impl {
    Impl(platform::NativeFile f, fs::path p) : path(std::move(p)), file(std::move(f)), out(file, path) {
        std::memset(&zs, 0, sizeof zs);
        if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw core::BackupError("Falha ao iniciar a compressão do arquivo ZIP.");
    }
    ~Impl() {
        deflateEnd(&zs);
    }

    // Large writes are deflated in two pieces at once, one on a helper thread. Each piece is a
    // separate run of the compressor primed with the 32 KiB of input before it and closed with a
    // sync flush on a byte boundary, so the pieces joined make one valid Deflate stream.
    static constexpr std::size_t PARALLEL_MIN = 256 * 1024;
    static constexpr std::size_t WINDOW = 32 * 1024;

    class Piece {
    public:
        Piece() {
            std::memset(&zs_, 0, sizeof zs_);
            if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw core::BackupError("Falha ao iniciar a compressão do arquivo ZIP.");
        }
        ~Piece() { deflateEnd(&zs_); }
        Piece(const Piece&) = delete;
        Piece& operator=(const Piece&) = delete;

        // Deflates `data` after the dictionary `dict`, ending on a sync flush. Thread-safe per object.
        const std::vector<unsigned char>& run(const unsigned char* dict, std::size_t dict_size,
                                              const unsigned char* data, std::size_t size) {
            if (deflateReset(&zs_) != Z_OK ||
                (dict_size > 0 && deflateSetDictionary(&zs_, dict, static_cast<uInt>(dict_size)) != Z_OK))
                throw core::BackupError("Falha na compressão do arquivo ZIP.");
            out_.resize(deflateBound(&zs_, static_cast<uLong>(size)) + 64);
            zs_.next_in = const_cast<unsigned char*>(data);
            zs_.avail_in = static_cast<uInt>(size);
            std::size_t used = 0;
            for (;;) {
                zs_.next_out = out_.data() + used;
                zs_.avail_out = static_cast<uInt>(out_.size() - used);
                int rc = deflate(&zs_, Z_SYNC_FLUSH);
                used = out_.size() - zs_.avail_out;
                if (rc != Z_OK && rc != Z_BUF_ERROR) throw core::BackupError("Falha na compressão do arquivo ZIP.");
                if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
                out_.resize(out_.size() * 2);
            }
            out_.resize(used);
            return out_;
        }

    private:
        z_stream zs_;
        std::vector<unsigned char> out_;
    };

    std::unique_ptr<Piece> first_piece, second_piece;
    std::vector<unsigned char> window;  // the last (up to) 32 KiB of the open entry's input
    bool zs_fed = false;       // zs holds input since its last reset
    bool zs_stale = false;     // zs must be reset and primed before it is used again
    bool stream_complete = false;  // the entry's Deflate stream was written whole, final block included

    void remember(const unsigned char* data, std::size_t size) {
        if (size >= WINDOW) {
            window.assign(data + size - WINDOW, data + size);
            return;
        }
        window.insert(window.end(), data, data + size);
        if (window.size() > WINDOW) window.erase(window.begin(), window.end() - WINDOW);
    }

    void deflate_parallel(const unsigned char* data, std::size_t size) {
        if (zs_fed) {
            deflate_into_output(Z_SYNC_FLUSH);  // what the stream holds goes out first
            zs_fed = false;
        }
        if (!first_piece) first_piece = std::make_unique<Piece>();
        if (!second_piece) second_piece = std::make_unique<Piece>();
        std::size_t half = size / 2;
        auto second = std::async(std::launch::async, [&] {
            return &second_piece->run(data + half - WINDOW, WINDOW, data + half, size - half);
        });
        const std::vector<unsigned char>* a = nullptr;
        try {
            a = &first_piece->run(window.data(), window.size(), data, half);
        } catch (...) {
            second.wait();
            throw;
        }
        const std::vector<unsigned char>* b = second.get();
        emit(a->data(), a->size());
        emit(b->data(), b->size());
        zs_stale = true;
    }

    // Data is judged in segments of this size; a run of like segments goes to the compressor or
    // into stored blocks as a whole.
    static constexpr std::size_t SEGMENT = 128 * 1024;
    CompressibilityProbe probe;
    std::vector<char> verdicts;

    void deflate_chunk(const unsigned char* data, std::size_t size) {
        verdicts.clear();
        for (std::size_t at = 0; at < size; at += SEGMENT) {
            const std::size_t n = std::min(SEGMENT, size - at);
            // A short tail follows the segment before it rather than forcing a switch.
            if (n < CompressibilityProbe::MIN_SIZE && !verdicts.empty())
                verdicts.push_back(verdicts.back());
            else
                verdicts.push_back(probe.incompressible(data + at, n));
        }
        for (std::size_t first = 0; first < verdicts.size();) {
            std::size_t last = first + 1;
            while (last < verdicts.size() && verdicts[last] == verdicts[first]) ++last;
            const unsigned char* run = data + first * SEGMENT;
            const std::size_t run_size = std::min(size, last * SEGMENT) - first * SEGMENT;
            if (verdicts[first])
                store_run(run, run_size);
            else if (run_size >= PARALLEL_MIN)
                deflate_parallel(run, run_size);
            else
                deflate_streaming(run, run_size);
            remember(run, run_size);
            first = last;
        }
    }

    void store_run(const unsigned char* data, std::size_t size) {
        if (zs_fed) {
            deflate_into_output(Z_SYNC_FLUSH);  // ends on a byte boundary, as stored blocks need
            zs_fed = false;
        }
        emit_stored_blocks(data, size, [this](const unsigned char* p, std::size_t n) { emit(p, n); });
        zs_stale = true;
    }

    void deflate_streaming(const unsigned char* data, std::size_t size) {
        if (zs_stale) {
            if (deflateReset(&zs) != Z_OK ||
                (!window.empty() && deflateSetDictionary(&zs, window.data(), static_cast<uInt>(window.size())) != Z_OK))
                throw core::BackupError("Falha na compressão do arquivo ZIP.");
            zs_stale = false;
        }
        zs.next_in = const_cast<unsigned char*>(data);
        zs.avail_in = static_cast<uInt>(size);
        deflate_into_output(Z_NO_FLUSH);
        zs_fed = true;
    }

    fs::path path;
    platform::NativeFile file;
    Output out;
    z_stream zs;
    std::vector<CentralRecord> entries;
    std::string names;  // every closed entry's name that is not shared, and the open one's last
    const EntryNames* shared_names = nullptr;
    std::string comment;  // the archive's comment, after the end record
    bool closed = false;

    std::unique_ptr<WinZipAesKeySource> keys;  // derived ahead on their own thread
    bool encrypt = false;
    std::unique_ptr<WinZipAesCtr> cipher;
    std::unique_ptr<HmacSha1> hmac;

    // The open entry.
    bool open = false;
    CentralRecord current{};
    std::uint64_t sizes_at = 0;  // where the local header's ZIP64 sizes lie
    std::uint32_t crc = 0;

    // Encrypts (when wanted) and authenticates bytes that just entered the output buffer.
    void seal(unsigned char* data, std::size_t n) {
        if (current.encrypted) {
            cipher->apply(data, n);
            hmac->update(data, n);
        }
        current.compressed += n;
    }

    void emit(const unsigned char* data, std::size_t n) {
        while (n > 0) {
            if (out.room() == 0) out.flush();
            std::size_t m = std::min(n, out.room());
            unsigned char* dst = out.tail();
            std::memcpy(dst, data, m);
            seal(dst, m);
            out.commit(m);
            data += m;
            n -= m;
        }
    }

    // Runs the compressor straight into the output buffer.
    void deflate_into_output(int flush) {
        for (;;) {
            if (out.room() == 0) out.flush();
            unsigned char* dst = out.tail();
            std::size_t room = std::min<std::size_t>(out.room(), 1u << 30);
            zs.next_out = dst;
            zs.avail_out = static_cast<uInt>(room);
            int rc = deflate(&zs, flush);
            std::size_t produced = room - zs.avail_out;
            seal(dst, produced);
            out.commit(produced);
            if (rc == Z_STREAM_END) return;
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw core::BackupError("Falha na compressão do arquivo ZIP.");
            if (flush != Z_FINISH && zs.avail_in == 0 && zs.avail_out != 0) return;
        }
    }
};

ZipWriter::ZipWriter(const fs::path& path, const EntryNames* shared_names) {
    int error = 0;
    platform::NativeFile file = platform::NativeFile::open(core::_as_given(path), platform::OpenFor::write_new, error);
    if (error != 0) throw core::FileSystemError(error, platform::utf8_text(path));
    impl_ = std::make_unique<Impl>(std::move(file), path);
    impl_->shared_names = shared_names;
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::set_password(const std::string& password) {
    try {
        if (!impl_->cipher) impl_->cipher = std::make_unique<WinZipAesCtr>();
        if (!impl_->hmac) impl_->hmac = std::make_unique<HmacSha1>();
    } catch (const platform::CryptoError&) {
        crypto_failure();
    }
    impl_->keys.reset();
    impl_->keys = std::make_unique<WinZipAesKeySource>(password);
    impl_->encrypt = true;
}

void ZipWriter::set_comment(std::string comment) {
    if (comment.size() > 0xFFFF) throw core::BackupError("Comentário longo demais para o arquivo ZIP.");
    impl_->comment = std::move(comment);
}

bool ZipWriter::entry_open() const { return impl_->open; }
std::size_t ZipWriter::entry_count() const { return impl_->entries.size(); }
const fs::path& ZipWriter::path() const { return impl_->path; }

void ZipWriter::open_entry(const ZipEntryInfo& info) { open_entry(info, impl_->encrypt); }

void ZipWriter::open_entry(const ZipEntryInfo& info, bool encrypt) {
    Impl& m = *impl_;
    if (m.closed) throw core::BackupError("O arquivo ZIP já foi fechado.");
    if (m.open) throw core::BackupError("Já existe uma entrada aberta no arquivo ZIP.");
    if (info.name.size() > 0xFFFF) throw ZipEntryNameError("Nome longo demais para o arquivo ZIP: " + info.name);

    CentralRecord r{};
    r.shared_name = m.shared_names != nullptr && info.name_id.has_value();
    r.name_at = r.shared_name ? *info.name_id : m.names.size();
    r.name_size = static_cast<std::uint16_t>(info.name.size());
    r.encrypted = encrypt;
    r.actual_method = static_cast<std::uint16_t>(info.method);
    r.method = r.encrypted ? METHOD_AES : r.actual_method;
    const bool utf8_flag = !is_ascii(info.name) && is_utf8(info.name);
    r.flags = static_cast<std::uint16_t>((utf8_flag ? FLAG_UTF8 : 0) | (r.encrypted ? FLAG_ENCRYPTED : 0));
    const ZipDateTime local = zip_local_date_time(info.modified);
    r.time = dos_time(local);
    r.date = dos_date(local);
    // A time the signed 32-bit field cannot hold (before 1970, after January 2038) is left to the
    // MS-DOS fields: tools read such a field as signed or as unsigned.
    r.has_utc_time = info.modified >= 0 && info.modified <= 0x7FFFFFFF;
    r.utc_time = static_cast<std::uint32_t>(r.has_utc_time ? info.modified : 0);
    r.external_attributes = info.external_attributes;
    r.offset = m.out.offset();

    // Keys first: a failure here leaves nothing behind in the archive.
    WinZipAesKeys keys{};
    if (r.encrypted) {
        keys = m.keys->next();
        m.cipher->start(keys.derived);
        m.hmac->start(keys.derived + AES_KEY_SIZE, AES_KEY_SIZE);
    }

    // The ZIP64 field comes first: close_entry() finds the sizes at a fixed place after the name.
    const std::vector<unsigned char> crypt_extra = r.encrypted ? aes_extra(r.actual_method) : std::vector<unsigned char>{};
    std::vector<unsigned char> h;
    h.reserve(30 + info.name.size() + 20 + unix_time_extra_size(r) + crypt_extra.size());
    put32(h, LOCAL_HEADER_SIG);
    put16(h, r.encrypted ? VERSION_AES : VERSION_ZIP64);
    put16(h, r.flags);
    put16(h, r.method);
    put16(h, r.time);
    put16(h, r.date);
    put32(h, 0);           // CRC-32, set when the entry is closed
    put32(h, 0xFFFFFFFF);  // sizes live in the ZIP64 extra field
    put32(h, 0xFFFFFFFF);
    put16(h, r.name_size);
    put16(h, static_cast<std::uint16_t>(20 + unix_time_extra_size(r) + crypt_extra.size()));
    h.insert(h.end(), info.name.begin(), info.name.end());
    put16(h, EXTRA_ZIP64);
    put16(h, 16);
    put64(h, 0);  // uncompressed size, set when the entry is closed
    put64(h, 0);  // compressed size, likewise
    put_unix_time_extra(h, r);
    h.insert(h.end(), crypt_extra.begin(), crypt_extra.end());

    try {
        m.out.append_whole(h);
        m.sizes_at = r.offset + 30 + r.name_size + 4;
        if (!r.shared_name)
            m.names += info.name;
        m.current = r;
        m.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        m.open = true;
        if (r.encrypted) {
            // Salt and verifier count as entry data but are not encrypted.
            m.out.append(keys.salt, sizeof keys.salt);
            m.out.append(keys.derived + 2 * AES_KEY_SIZE, AES_VERIFIER_SIZE);
            m.current.compressed = WINZIP_AES_SALT_SIZE + AES_VERIFIER_SIZE;
        }
        // The stream is reset when first used: resetting clears its 128 KiB hash table, a cost
        // entries added whole never need.
        m.zs_stale = true;
        m.window.clear();
        m.stream_complete = false;
        m.zs_fed = false;
    } catch (...) {
        abort_entry();
        throw;
    }
}

void ZipWriter::write(const void* data, std::size_t size) {
    Impl& m = *impl_;
    if (!m.open) throw core::BackupError("Nenhuma entrada aberta no arquivo ZIP.");
    const unsigned char* p = static_cast<const unsigned char*>(data);
    m.current.uncompressed += size;
    while (size > 0) {
        std::size_t chunk = std::min<std::size_t>(size, 1u << 30);
        if (!m.current.encrypted) m.crc = zip_crc32(m.crc, p, chunk);
        if (m.current.actual_method == static_cast<std::uint16_t>(ZipMethod::deflated)) {
            m.deflate_chunk(p, chunk);
        } else {
            m.emit(p, chunk);
        }
        p += chunk;
        size -= chunk;
    }
}

void ZipWriter::close_entry() {
    Impl& m = *impl_;
    if (!m.open) throw core::BackupError("Nenhuma entrada aberta no arquivo ZIP.");
    CentralRecord& r = m.current;
    if (r.actual_method == static_cast<std::uint16_t>(ZipMethod::deflated) && !m.stream_complete) {
        // After pieces, the stream only has to add the final (empty) block.
        if (m.zs_stale && deflateReset(&m.zs) != Z_OK) throw core::BackupError("Falha na compressão do arquivo ZIP.");
        m.zs_stale = false;
        m.zs.next_in = nullptr;
        m.zs.avail_in = 0;
        m.deflate_into_output(Z_FINISH);
    }
    if (r.encrypted) {
        unsigned char mac[20];
        m.hmac->finish(mac);
        m.out.append(mac, AES_AUTH_CODE_SIZE);
        r.compressed += AES_AUTH_CODE_SIZE;
        r.crc = 0;  // AE-2
    } else {
        r.crc = m.crc;
    }

    unsigned char crc_field[4];
    store32(crc_field, r.crc);
    unsigned char sizes[16];
    store64(sizes, r.uncompressed);
    store64(sizes + 8, r.compressed);
    m.out.patch(r.offset + 14, crc_field, sizeof crc_field);
    m.out.patch(m.sizes_at, sizes, sizeof sizes);

    m.entries.push_back(r);
    m.open = false;
}

void ZipWriter::add_deflated_entry(const ZipEntryInfo& info, const unsigned char* deflated, std::size_t deflated_size,
                                   std::uint64_t size, std::uint32_t crc) {
    Impl& m = *impl_;
    ZipEntryInfo whole = info;
    whole.method = ZipMethod::deflated;
    open_entry(whole);
    try {
        m.emit(deflated, deflated_size);
        m.current.uncompressed = size;
        m.crc = crc;
        m.stream_complete = true;
        close_entry();
    } catch (...) {
        abort_entry();
        throw;
    }
}

void ZipWriter::add_folder_entry(const ZipEntryInfo& info) {
    if (info.name.empty() || info.name.back() != '/')
        throw core::BackupError("Nome de pasta sem \"/\" final no arquivo ZIP: " + info.name);
    ZipEntryInfo folder = info;
    folder.name_id.reset();
    folder.method = ZipMethod::stored;
    folder.expected_size = 0;
    open_entry(folder, false);
    try {
        close_entry();
    } catch (...) {
        abort_entry();
        throw;
    }
}

void ZipWriter::abort_entry() noexcept {
    Impl& m = *impl_;
    if (!m.open) return;
    m.open = false;
    if (!m.current.shared_name)
        m.names.resize(m.current.name_at);
    m.out.truncate_to(m.current.offset);
}

void ZipWriter::close() {
    Impl& m = *impl_;
    if (m.closed) return;
    abort_entry();

    const std::uint64_t cd_offset = m.out.offset();
    std::vector<unsigned char> h;
    for (const CentralRecord& r : m.entries) {
        h.clear();
        put32(h, CENTRAL_HEADER_SIG);
        put16(h, VERSION_MADE_BY);
        put16(h, r.encrypted ? VERSION_AES : VERSION_ZIP64);
        put16(h, r.flags);
        put16(h, r.method);
        put16(h, r.time);
        put16(h, r.date);
        put32(h, r.crc);
        put32(h, 0xFFFFFFFF);
        put32(h, 0xFFFFFFFF);
        put16(h, r.name_size);
        put16(h, static_cast<std::uint16_t>(28 + unix_time_extra_size(r) + (r.encrypted ? 11 : 0)));
        put16(h, 0);  // comment
        put16(h, 0);  // disk number
        put16(h, 0);  // internal attributes
        put32(h, r.external_attributes);
        put32(h, 0xFFFFFFFF);  // local header offset, in the ZIP64 extra field
        if (r.shared_name) {
            const std::string name = m.shared_names->name(r.name_at);
            if (name.size() != r.name_size)
                throw core::BackupError("Nome de entrada alterado no arquivo ZIP.");
            h.insert(h.end(), name.begin(), name.end());
        } else {
            h.insert(h.end(), m.names.begin() + static_cast<std::ptrdiff_t>(r.name_at),
                     m.names.begin() + static_cast<std::ptrdiff_t>(r.name_at + r.name_size));
        }
        put16(h, EXTRA_ZIP64);
        put16(h, 24);
        put64(h, r.uncompressed);
        put64(h, r.compressed);
        put64(h, r.offset);
        put_unix_time_extra(h, r);
        if (r.encrypted) {
            auto extra = aes_extra(r.actual_method);
            h.insert(h.end(), extra.begin(), extra.end());
        }
        m.out.append_whole(h);
    }
    const std::uint64_t cd_end = m.out.offset();
    const std::uint64_t cd_size = cd_end - cd_offset;
    const std::uint64_t count = m.entries.size();

    h.clear();
    const bool zip64_end = count >= 0xFFFF || cd_offset >= 0xFFFFFFFF || cd_size >= 0xFFFFFFFF;
    if (zip64_end) {
        put32(h, ZIP64_END_SIG);
        put64(h, 44);
        put16(h, VERSION_MADE_BY);
        put16(h, VERSION_ZIP64);
        put32(h, 0);
        put32(h, 0);
        put64(h, count);
        put64(h, count);
        put64(h, cd_size);
        put64(h, cd_offset);
        put32(h, ZIP64_LOCATOR_SIG);
        put32(h, 0);
        put64(h, cd_end);
        put32(h, 1);
    }
    put32(h, END_SIG);
    put16(h, 0);
    put16(h, 0);
    put16(h, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put16(h, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, 0xFFFFFFFF)));
    put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, 0xFFFFFFFF)));
    put16(h, static_cast<std::uint16_t>(m.comment.size()));
    h.insert(h.end(), m.comment.begin(), m.comment.end());
    m.out.append_whole(h);

    m.out.finish();
    m.closed = true;
    if (int error = m.file.close()) throw core::FileSystemError(error, platform::utf8_text(m.path));
}

}  // namespace tavorel::zip
