/*
 * Reads the entries of a ZIP archive and streams their contents through checks. The constructor
 * opens the file, finds the end records and parses the whole central directory into ZipReaderEntry
 * values, along with a sorted list of local header offsets. read checks an entry's local header
 * against the directory and against its neighbours, and derives WinZip AES keys for encrypted
 * entries. It then decodes stored or deflated data into the caller's sink, checking size, CRC-32
 * and the authentication code. Impl holds the file, the zlib stream, the AES and HMAC state and
 * two block buffers that every read reuses, so reads on one reader must not overlap.
 */
#include "backup_app/zip/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#ifdef TAVOREL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/crypto.h"
#include "backup_app/platform/native_file.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/winzip_aes.h"
#include "backup_app/zip/zip_end_record.h"
#include "backup_app/zip/zip_format.h"

namespace fs = std::filesystem;

namespace tavorel::zip {

namespace {

using namespace zip_format;

constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
// An AES entry stores its salt and a 2-byte password verifier before the data, and a 10-byte
// authentication code after it.
constexpr std::size_t AES_VERIFIER_SIZE = 2;
constexpr std::size_t AES_AUTH_CODE_SIZE = 10;
// Entries up to this size are read and inflated in one piece.
constexpr std::uint64_t WHOLE_ENTRY_MAX = 1024 * 1024;

// Used for faults in the directory as a whole. Faults in a single entry throw ZipEntryError
// instead.
[[noreturn]] void damaged_directory(const fs::path& archive, const char* what) {
    throw core::BackupError("Arquivo ZIP danificado (" + std::string(what) +
                      "): " + platform::utf8_text(archive));
}

// WinZip AES strengths 1, 2 and 3 give 16-, 24- and 32-byte keys with 8-, 12- and 16-byte salts.
// derive_keys refuses other strengths before these are called.
std::size_t aes_key_size(int strength) {
    return strength == 1 ? 16 : strength == 2 ? 24 : 32;
}
std::size_t aes_salt_size(int strength) {
    return strength == 1 ? 8 : strength == 2 ? 12 : 16;
}

// Walks the extra fields of a header.
template <class F>
void for_each_extra(const unsigned char* p, std::size_t size, F&& f) {
    std::size_t at = 0;
    // Each field is a 2-byte id and a 2-byte length followed by its data. A field whose length
    // runs past the area ends the walk silently, and the fields before it still count.
    while (at + 4 <= size) {
        const std::uint16_t id = zip_get16(p + at);
        const std::uint16_t len = zip_get16(p + at + 2);
        if (at + 4 + len > size)
            return;
        f(id, p + at + 4, len);
        at += 4 + std::size_t{len};
    }
}

// A raw Deflate stream (negative window bits, so no zlib header), created once per reader and
// reset for each entry. `ready` keeps the destructor from ending a stream that never started.
struct Inflater {
    z_stream zs{};
    bool ready = false;
    Inflater() {
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
            throw core::BackupError("Falha ao iniciar o zlib.");
        ready = true;
    }
    ~Inflater() {
        if (ready)
            inflateEnd(&zs);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

bool ZipReaderEntry::is_folder() const {
    constexpr std::uint32_t DOS_FOLDER = 0x10;
    // A trailing slash marks a folder. Otherwise the DOS folder attribute counts only when the
    // entry holds no data.
    if (!name.empty() && name.back() == '/')
        return true;
    return (external_attributes & DOS_FOLDER) != 0 && size == 0;
}

bool ZipReaderEntry::is_link() const {
    // A high byte of 3 in version_made_by marks a Unix host, whose file mode sits in the upper 16
    // bits of the external attributes. A file-type field equal to the symbolic-link type marks a
    // link.
    constexpr std::uint32_t TYPE_MASK = 0170000, TYPE_LINK = 0120000;
    return (version_made_by >> 8) == 3 && ((external_attributes >> 16) & TYPE_MASK) == TYPE_LINK;
}

ZipDateTime ZipReaderEntry::date_time() const {
    // Each part is taken from its bit field of the DOS date and time. Seconds are stored halved,
    // so a stored 15 reads as 30.
    return {1980 + (dos_date >> 9), (dos_date >> 5) & 15, dos_date & 31,
            dos_time >> 11,         (dos_time >> 5) & 63, (dos_time & 31) * 2};
}

// derived holds the AES key, then the HMAC key, then the verifier. It is sized for 32-byte keys,
// and only 2 * key_size + 2 bytes are filled.
struct AesKeys {
    std::size_t key_size = 0;
    std::size_t salt_size = 0;
    unsigned char derived[2 * 32 + AES_VERIFIER_SIZE] = {};
    bool verifier_matches = false;
};

struct ZipReader::Impl {
    fs::path path;
    platform::NativeFile file;
    ZipEndRecord end;
    std::vector<ZipReaderEntry> entries;
    // Every entry's local header offset, sorted: an entry's data must end before the next header.
    std::vector<std::uint64_t> header_offsets;
    // Set by set_password. kdf keeps the password's precomputed state for every entry's
    // derivation.
    std::optional<std::string> password;
    std::unique_ptr<Pbkdf2HmacSha1> kdf;
    WinZipAesCtr aes;
    platform::HmacSha1 mac;
    Inflater inflater;
    std::vector<unsigned char> in_buf = std::vector<unsigned char>(core::BLOCK_SIZE);
    std::vector<unsigned char> out_buf = std::vector<unsigned char>(core::BLOCK_SIZE);
#ifdef TAVOREL_HAVE_LIBDEFLATE
    libdeflate_decompressor* whole = libdeflate_alloc_decompressor();
    ~Impl() {
        libdeflate_free_decompressor(whole);
    }
#endif

    void read_directory();
    AesKeys derive_keys(const ZipReaderEntry& e, std::uint64_t start);
    std::uint64_t data_start(const ZipReaderEntry& e);
    // Unlike zip_read_exact, which returns false, a short read here throws ZipEntryError and
    // blames the entry rather than the directory.
    void read_exact(void* buffer, std::size_t size, std::uint64_t at) {
        if (!zip_read_exact(file, buffer, size, at, path))
            throw ZipEntryError("dados truncados");
    }
};

void ZipReader::Impl::read_directory() {
    // Bounded by the end record, which was checked to lie past the directory.
    std::vector<unsigned char> dir(static_cast<std::size_t>(end.directory_size));
    if (!zip_read_exact(file, dir.data(), dir.size(), end.directory_offset, path))
        damaged_directory(path, "diretório central truncado");
    // The reservation is capped by how many 46-byte headers fit in the directory, so a large
    // recorded entry count cannot force a huge allocation.
    entries.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(end.entry_count, dir.size() / CENTRAL_HEADER_SIZE)));
    std::size_t at = 0;
    while (at < dir.size()) {
        if (dir.size() - at < CENTRAL_HEADER_SIZE || zip_get32(&dir[at]) != CENTRAL_HEADER_SIG)
            damaged_directory(path, "diretório central ilegível");
        const unsigned char* h = &dir[at];
        const std::size_t name_len = zip_get16(h + 28), extra_len = zip_get16(h + 30),
                          comment_len = zip_get16(h + 32);
        // The left side cannot underflow, because the test above ensured that at least 46 bytes
        // remain.
        if (dir.size() - at - CENTRAL_HEADER_SIZE < name_len + extra_len + comment_len)
            damaged_directory(path, "diretório central ilegível");
        ZipReaderEntry e;
        e.version_made_by = zip_get16(h + 4);
        e.flags = zip_get16(h + 8);
        e.method = zip_get16(h + 10);
        e.dos_time = zip_get16(h + 12);
        e.dos_date = zip_get16(h + 14);
        e.crc = zip_get32(h + 16);
        e.compressed_size = zip_get32(h + 20);
        e.size = zip_get32(h + 24);
        e.external_attributes = zip_get32(h + 38);
        e.local_header_offset = zip_get32(h + 42);
        e.name.assign(reinterpret_cast<const char*>(h + CENTRAL_HEADER_SIZE), name_len);
        // A 32-bit field of all ones means its real value is in the ZIP64 extra field. zip64_ok
        // stays false until that field supplies every such value.
        const bool need_size = e.size == MAX32, need_csize = e.compressed_size == MAX32,
                   need_offset = e.local_header_offset == MAX32;
        bool zip64_ok = !(need_size || need_csize || need_offset);
        for_each_extra(h + CENTRAL_HEADER_SIZE + name_len, extra_len,
                       [&](std::uint16_t id, const unsigned char* p, std::size_t len) {
                           if (id == EXTRA_ZIP64) {
                               // Only the fields whose 32-bit value overflowed are present, in this
                               // order.
                               std::size_t off = 0;
                               auto take = [&](std::uint64_t& v) {
                                   if (off + 8 > len)
                                       return false;
                                   v = zip_get64(p + off);
                                   off += 8;
                                   return true;
                               };
                               // Short-circuiting reads the fields in the fixed order size,
                               // compressed size, offset. When only the offset overflowed, the
                               // first 8 bytes are the offset.
                               zip64_ok = (!need_size || take(e.size)) &&
                                          (!need_csize || take(e.compressed_size)) &&
                                          (!need_offset || take(e.local_header_offset));
                           } else if (id == EXTRA_UNIX_TIME && len >= 5 &&
                                      (p[0] & UNIX_TIME_MODIFIED)) {
                               // The signed cast lets times before 1970 come out negative.
                               e.modified = static_cast<std::int32_t>(zip_get32(p + 1));
                           } else if (id == EXTRA_AES && len >= 7) {
                               e.aes_version = zip_get16(p);
                               e.aes_strength = p[4];
                               // An AES entry's header records method 99, and the real compression
                               // method is in this extra field. Putting it into e.method lets read
                               // see stored or deflated.
                               e.method = zip_get16(p + 5);
                           }
                       });
        if (!zip64_ok)
            damaged_directory(path, "diretório central ilegível");
        entries.push_back(std::move(e));
        at += CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
    }
    // The 16-bit count of an archive without ZIP64 records wraps; 7-Zip and zip write it modulo.
    if (end.zip64 ? entries.size() != end.entry_count
                  : (entries.size() & 0xFFFF) != end.entry_count)
        damaged_directory(path, "número de entradas não confere");
    // Sorted offsets let data_start find the header that follows an entry by binary search.
    header_offsets.reserve(entries.size());
    for (const auto& e : entries) header_offsets.push_back(e.local_header_offset);
    std::sort(header_offsets.begin(), header_offsets.end());
}

std::uint64_t ZipReader::Impl::data_start(const ZipReaderEntry& e) {
    unsigned char h[LOCAL_HEADER_SIZE];
    if (!zip_read_exact(file, h, sizeof h, e.local_header_offset, path) ||
        zip_get32(h) != LOCAL_HEADER_SIG)
        throw ZipEntryError("cabeçalho local ilegível");
    // The local header's name and extra lengths can differ from the directory's, so the data start
    // is computed from these.
    const std::size_t name_len = zip_get16(h + 26), extra_len = zip_get16(h + 28);
    std::vector<unsigned char> rest(name_len + extra_len);
    read_exact(rest.data(), rest.size(), e.local_header_offset + LOCAL_HEADER_SIZE);
    const std::uint16_t local_method = zip_get16(h + 8);
    const std::uint16_t flags = zip_get16(h + 6);
    const bool name_same =
        std::string_view(reinterpret_cast<const char*>(rest.data()), name_len) == e.name;
    // The local header records method 99 for AES entries, because read_directory replaced e.method
    // with the real method.
    const bool method_same = local_method == (e.aes_version ? METHOD_AES : e.method);
    if (!name_same || !method_same || (flags & FLAG_ENCRYPTED) != (e.flags & FLAG_ENCRYPTED))
        throw ZipEntryError("cabeçalho local não confere com o diretório central");
    if (!(flags & FLAG_DATA_DESCRIPTOR)) {
        // Without a data descriptor the local header carries the real CRC-32 and sizes.
        std::uint64_t size = zip_get32(h + 22), csize = zip_get32(h + 18);
        for_each_extra(rest.data() + name_len, extra_len,
                       [&](std::uint16_t id, const unsigned char* p, std::size_t len) {
                           if (id != EXTRA_ZIP64)
                               return;
                           std::size_t off = 0;
                           // Only overflowed fields are present, size first, as in the directory.
                           // A missing field leaves the all-ones value, which is then compared
                           // against the directory.
                           if (size == MAX32 && off + 8 <= len)
                               size = zip_get64(p + off), off += 8;
                           if (csize == MAX32 && off + 8 <= len)
                               csize = zip_get64(p + off);
                       });
        if (zip_get32(h + 14) != e.crc || size != e.size || csize != e.compressed_size)
            throw ZipEntryError("cabeçalho local não confere com o diretório central");
    }
    const std::uint64_t start = e.local_header_offset + LOCAL_HEADER_SIZE + name_len + extra_len;
    // The data must end by the central directory. Written as a subtraction, the check cannot
    // overflow start + compressed_size.
    if (start > end.directory_offset || end.directory_offset - start < e.compressed_size)
        throw ZipEntryError("dados além do fim da área de entradas");
    // Entries whose data hold another entry, or share one, would let a small archive unpack to
    // any size; other tools refuse them too.
    const auto next =
        std::upper_bound(header_offsets.begin(), header_offsets.end(), e.local_header_offset);
    // upper_bound points past every copy of this offset, so the element two back equals it only
    // when another entry shares this header. For offsets {0, 0, 500} and an entry at 0, next is at
    // index 2 and index 0 equals 0.
    const bool shared = next - header_offsets.begin() >= 2 && *(next - 2) == e.local_header_offset;
    // The next header must not begin before this entry's data end. Data starting at 80 with 450
    // compressed bytes fails against a header at 500, since 500 - 80 = 420 < 450.
    if (shared ||
        (next != header_offsets.end() && (*next < start || *next - start < e.compressed_size)))
        throw ZipEntryError("dados sobrepostos a outra entrada");
    return start;
}

ZipReader::ZipReader(const fs::path& archive) : impl_(std::make_unique<Impl>()) {
    impl_->path = archive;
    int error = 0;
    // The file is opened through the long-path form of the name, and errors report the name as
    // given.
    impl_->file = platform::NativeFile::open(core::_long(archive), platform::OpenFor::read, error);
    if (!impl_->file.is_open())
        throw core::FileSystemError(error, platform::utf8_text(archive));
    std::uint64_t size = 0;
    if ((error = impl_->file.size(size)))
        throw core::FileSystemError(error, platform::utf8_text(archive));
    auto end = read_zip_end_record(impl_->file, size, archive);
    if (!end)
        throw core::BackupError("Não é um arquivo ZIP ou está truncado: " + platform::utf8_text(archive));
    impl_->end = std::move(*end);
    // The whole directory is parsed here, so a damaged directory fails construction rather than a
    // later read.
    impl_->read_directory();
}

ZipReader::~ZipReader() = default;

const fs::path& ZipReader::path() const {
    return impl_->path;
}
const std::vector<ZipReaderEntry>& ZipReader::entries() const {
    return impl_->entries;
}
const std::string& ZipReader::comment() const {
    return impl_->end.comment;
}

void ZipReader::set_password(const std::string& password) {
    impl_->password = password;
    // The derivation object is rebuilt, so later derive_keys calls use the new password.
    impl_->kdf = std::make_unique<Pbkdf2HmacSha1>(password);
}

bool ZipReader::password_matches(const ZipReaderEntry& entry) {
    if (!entry.encrypted())
        return true;
    // Each call reads the local header and runs a full PBKDF2 derivation. The verifier has only 2
    // bytes, so a wrong password still matches about once in 65,536.
    return impl_->derive_keys(entry, impl_->data_start(entry)).verifier_matches;
}

AesKeys ZipReader::Impl::derive_keys(const ZipReaderEntry& e, std::uint64_t start) {
    Impl& m = *this;
    // aes_version 0 means no AES extra field was seen, so the entry uses some other encryption
    // scheme.
    if (e.aes_version == 0 || e.aes_strength < 1 || e.aes_strength > 3)
        throw ZipEntryError("criptografia não suportada (só WinZip AES)");
    if (!m.password || m.password->empty())
        throw ZipPasswordError(
            "O arquivo está criptografado: defina a senha em TAVOREL_ZIP_PASSWORD.");
    AesKeys k;
    k.key_size = aes_key_size(e.aes_strength);
    k.salt_size = aes_salt_size(e.aes_strength);
    // The payload must at least hold the salt, the verifier and the authentication code. Strength
    // 3 needs 16 + 2 + 10 = 28 bytes.
    if (e.compressed_size < k.salt_size + AES_VERIFIER_SIZE + AES_AUTH_CODE_SIZE)
        throw ZipEntryError("dados truncados");
    // Sized for the largest salt, but only salt_size + 2 bytes are read.
    unsigned char head[16 + AES_VERIFIER_SIZE];
    m.read_exact(head, k.salt_size + AES_VERIFIER_SIZE, start);
    // Two keys of key_size are derived, then the verifier. Strength 1 asks for 16 + 16 + 2 = 34
    // bytes.
    m.kdf->derive(head, k.salt_size, WINZIP_AES_PBKDF2_ITERATIONS, k.derived,
                  2 * k.key_size + AES_VERIFIER_SIZE);
    k.verifier_matches =
        std::memcmp(k.derived + 2 * k.key_size, head + k.salt_size, AES_VERIFIER_SIZE) == 0;
    return k;
}

void ZipReader::read(const ZipReaderEntry& e,
                     const std::function<void(const unsigned char*, std::size_t)>& sink,
                     const core::CancelEvent& cancel_event) {
    Impl& m = *impl_;
    cancel_event.throw_if_set("Cancelado.");
    // Only stored and deflated data are decoded, and other methods fail before any I/O.
    if (e.method != METHOD_STORED && e.method != METHOD_DEFLATED)
        throw ZipEntryError("método de compressão não suportado (" + std::to_string(e.method) +
                            ")");
    // data_start checks the local header and any overlap with other entries before any byte is
    // decoded.
    std::uint64_t at = m.data_start(e);
    std::uint64_t payload = e.compressed_size;
    const bool aes = e.encrypted();
    if (aes) {
        const AesKeys k = m.derive_keys(e, at);
        if (!k.verifier_matches)
            throw ZipPasswordError("Senha incorreta para o arquivo ZIP.");
        // The salt and verifier are skipped, and payload also drops the trailing code. Strength 3
        // with 1,000 stored bytes leaves 1,000 - 28 = 972 bytes of ciphertext.
        at += k.salt_size + AES_VERIFIER_SIZE;
        payload -= k.salt_size + AES_VERIFIER_SIZE + AES_AUTH_CODE_SIZE;
        // The counter stream and the HMAC restart for each entry. The HMAC key follows the AES key
        // in derived.
        m.aes.start(k.derived, k.key_size);
        m.mac.start(k.derived + k.key_size, k.key_size);
    }
    // AE-2 leaves the CRC-32 at 0 and rests on the authentication code alone.
    const bool check_crc = !aes || e.aes_version == 1;
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    // Output is counted against the recorded size as it arrives, so an entry that inflates past
    // its claim stops before the sink gets the excess.
    auto emit = [&](const unsigned char* p, std::size_t n) {
        if (n == 0)
            return;
        produced += n;
        if (produced > e.size)
            throw ZipEntryError("tamanho maior que o registrado");
        if (check_crc)
            crc = zip_crc32(crc, p, n);
        sink(p, n);
    };
    // The HMAC covers the ciphertext, so it is updated before the buffer is decrypted in place.
    auto take = [&](unsigned char* buf, std::size_t n) {
        m.read_exact(buf, n, at);
        at += n;
        if (aes) {
            m.mac.update(buf, n);
            m.aes.apply(buf, n);
        }
    };

    bool whole_done = false;
#ifdef TAVOREL_HAVE_LIBDEFLATE
    // A small deflated entry is inflated in one call, which is faster than zlib's stream.
    if (e.method == METHOD_DEFLATED && payload <= WHOLE_ENTRY_MAX && e.size <= WHOLE_ENTRY_MAX) {
        take(m.in_buf.data(), static_cast<std::size_t>(payload));
        std::size_t in_used = 0, out_size = 0;
        const auto r = libdeflate_deflate_decompress_ex(
            m.whole, m.in_buf.data(), static_cast<std::size_t>(payload), m.out_buf.data(),
            static_cast<std::size_t>(e.size), &in_used, &out_size);
        // Success alone is not enough: every input byte must be used and the output must be
        // exactly the recorded size.
        if (r == LIBDEFLATE_SUCCESS && in_used == payload && out_size == e.size) {
            emit(m.out_buf.data(), out_size);
            whole_done = true;
        } else if (!aes) {
            throw ZipEntryError(r == LIBDEFLATE_SUCCESS ? "tamanho não confere"
                                                        : "dados comprimidos danificados");
        } else {
            // The authentication code decides whether the data or the password is at fault.
            unsigned char code[20], stored[AES_AUTH_CODE_SIZE];
            // A code that does not match points to tampering or corruption, while a matching code
            // means the Deflate data themselves are bad.
            m.mac.finish(code);
            m.read_exact(stored, sizeof stored, at);
            if (std::memcmp(code, stored, AES_AUTH_CODE_SIZE) != 0)
                throw ZipEntryError("código de autenticação não confere");
            throw ZipEntryError("dados comprimidos danificados");
        }
    }
#endif
    if (!whole_done && e.method == METHOD_STORED) {
        // Stored data must be exactly the recorded size. They are copied out block by block, with
        // a cancel check before each block.
        if (payload != e.size)
            throw ZipEntryError("tamanho não confere");
        while (payload > 0) {
            cancel_event.throw_if_set("Cancelado.");
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(payload, m.in_buf.size()));
            take(m.in_buf.data(), n);
            payload -= n;
            emit(m.in_buf.data(), n);
        }
    } else if (!whole_done) {
        z_stream& zs = m.inflater.zs;
        // The reset clears the state left by the previous entry.
        inflateReset(&zs);
        bool ended = false;
        while (!ended) {
            cancel_event.throw_if_set("Cancelado.");
            // Input is refilled only after zlib has used up the previous block.
            if (zs.avail_in == 0 && payload > 0) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(payload, m.in_buf.size()));
                take(m.in_buf.data(), n);
                payload -= n;
                zs.next_in = m.in_buf.data();
                zs.avail_in = static_cast<uInt>(n);
            }
            zs.next_out = m.out_buf.data();
            zs.avail_out = static_cast<uInt>(m.out_buf.size());
            const int r = inflate(&zs, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                ended = true;
            } else if (r == Z_BUF_ERROR && zs.avail_in == 0 && payload == 0) {
                throw ZipEntryError("dados comprimidos truncados");
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                throw ZipEntryError("dados comprimidos danificados");
            }
            // Output is emitted after Z_STREAM_END too, because the last call can also produce
            // data.
            emit(m.out_buf.data(), m.out_buf.size() - zs.avail_out);
        }
        // Compressed bytes left over after the end of the stream count as damage.
        if (zs.avail_in != 0 || payload != 0)
            throw ZipEntryError("dados após o fim do fluxo comprimido");
    }
    // Only the first 10 bytes of the 20-byte HMAC-SHA1 are stored and compared. The check comes
    // after all output has reached the sink, so a sink must be ready to discard its data when this
    // throws.
    if (aes) {
        unsigned char code[20], stored[AES_AUTH_CODE_SIZE];
        m.mac.finish(code);
        m.read_exact(stored, sizeof stored, at);
        if (std::memcmp(code, stored, AES_AUTH_CODE_SIZE) != 0)
            throw ZipEntryError("código de autenticação não confere");
    }
    // This catches output shorter than recorded, since longer output has already failed in emit.
    if (produced != e.size)
        throw ZipEntryError("tamanho não confere");
    // AE-2 entries skip this check and rely on the authentication code.
    if (check_crc && crc != e.crc)
        throw ZipEntryError("CRC-32 não confere");
}

}  // namespace tavorel::zip
