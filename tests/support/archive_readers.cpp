/*
 * Test helpers that inspect zip archives with outside tools. python_zip_facts runs an embedded
 * Python script that opens the archive with zipfile, also reads each local header by hand, and
 * prints JSON that is copied into ZipFacts. The other helpers build command lines for 7-Zip, unzip
 * and bsdtar, list entry names from 7-Zip's technical listing, and build an archive with one
 * password-protected entry using zip.
 */
#include "support/archive_readers.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tavorel::test {

namespace {

// Takes the archive path and "1" or "0" for the data check. For each entry it reads the local
// header's 30 fixed bytes at header_offset, then the raw name and the extra fields. Each extra
// field is a little-endian 2-byte id and 2-byte length, and fewer than 4 remaining bytes end the
// walk. end_of_last_entry is the furthest header-plus-data end. The data check is skipped when any
// entry has flag bit 0 set, and any exception still prints JSON with opened false.
const char* ZIP_FACTS_SCRIPT = R"PY(
import json, struct, sys, zipfile
path, check = sys.argv[1], sys.argv[2] == "1"
def extra_fields(raw):
    fields, p = [], 0
    while p + 4 <= len(raw):
        hid, ln = struct.unpack("<HH", raw[p:p + 4])
        fields.append((hid, raw[p + 4:p + 4 + ln]))
        p += 4 + ln
    return fields
out = {"entries": []}
try:
    with open(path, "rb") as f:
        data_size = f.seek(0, 2)
        f.seek(max(0, data_size - 98))
        tail = f.read()
        out["zip64_end_record"] = b"PK\x06\x06" in tail and b"PK\x06\x07" in tail
        out["file_size"] = data_size
        with zipfile.ZipFile(path) as z:
            end = 0
            for i in z.infolist():
                e = {"name": i.filename, "external_attr": i.external_attr, "flag_bits": i.flag_bits,
                     "compress_type": i.compress_type, "create_system": i.create_system,
                     "file_size": i.file_size, "compress_size": i.compress_size,
                     "header_offset": i.header_offset, "date_time": list(i.date_time),
                     "central_extra_ids": [h for h, _ in extra_fields(i.extra)]}
                f.seek(i.header_offset)
                sig, ver, flag, meth, t, d, crc, cs, us, nl, el = struct.unpack("<IHHHHHIIIHH", f.read(30))
                e["raw_name_hex"] = f.read(nl).hex()
                local = extra_fields(f.read(el))
                e["local_extra_ids"] = [h for h, _ in local]
                e["local_crc"] = crc
                for h, body in local:
                    if h == 1 and len(body) >= 16:
                        e["local_zip64_uncompressed"], e["local_zip64_compressed"] = struct.unpack("<QQ", body[:16])
                    if h == 0x9901 and len(body) == 7:
                        e["aes_version"], _, e["aes_strength"], e["aes_method"] = struct.unpack("<H2sBH", body)
                end = max(end, i.header_offset + 30 + nl + el + i.compress_size)
                out["entries"].append(e)
            out["end_of_last_entry"] = end
            out["opened"] = True
            if check and not any(i.flag_bits & 1 for i in z.infolist()):
                out["bad_entry"] = z.testzip()
except Exception as ex:
    out["opened"] = False
    out["error"] = repr(ex)
print(json.dumps(out))
)PY";

}  // namespace

// Only a nonzero python3 exit is reported as a bare error. A failed open still exits 0 and arrives
// through the opened and error keys.
ZipFacts python_zip_facts(const std::filesystem::path& archive, bool check_data) {
    CommandResult r = run_command({"python3", "-c", ZIP_FACTS_SCRIPT, archive.string(), check_data ? "1" : "0"});
    ZipFacts facts;
    if (r.exit_code != 0) {
        facts.error = "python3 failed: " + r.err;
        return facts;
    }
    // value() falls back to defaults for the keys the script writes only after a successful open.
    auto j = nlohmann::json::parse(r.out);
    facts.opened = j.value("opened", false);
    facts.error = j.value("error", std::string());
    facts.zip64_end_record = j.value("zip64_end_record", false);
    facts.file_size = j.value("file_size", std::uint64_t{0});
    facts.end_of_last_entry = j.value("end_of_last_entry", std::uint64_t{0});
    // testzip returns None when all data checks out, which arrives as JSON null and leaves
    // bad_entry empty.
    if (j.contains("bad_entry") && j["bad_entry"].is_string()) facts.bad_entry = j["bad_entry"].get<std::string>();
    // After a failed open, entries is still the empty list the script started with, so nothing is
    // copied.
    for (const auto& e : j["entries"]) {
        ZipEntryFacts f;
        f.name = e["name"];
        const std::string hex = e["raw_name_hex"];
        // Decodes two hex digits per byte, so "2f" becomes '/'. An odd trailing digit is dropped.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            f.raw_name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        f.external_attr = e["external_attr"];
        f.flag_bits = e["flag_bits"];
        f.compress_type = e["compress_type"];
        f.create_system = e["create_system"];
        f.file_size = e["file_size"];
        f.compress_size = e["compress_size"];
        f.header_offset = e["header_offset"];
        f.date_time = e["date_time"].get<std::vector<int>>();
        f.central_extra_ids = e["central_extra_ids"].get<std::vector<int>>();
        f.local_extra_ids = e["local_extra_ids"].get<std::vector<int>>();
        f.local_crc = e["local_crc"].get<std::uint32_t>();
        // Both zip64 sizes exist only when the local header held an id 1 field of at least 16
        // bytes.
        if (e.contains("local_zip64_uncompressed")) {
            f.local_zip64_uncompressed = e["local_zip64_uncompressed"].get<std::uint64_t>();
            f.local_zip64_compressed = e["local_zip64_compressed"].get<std::uint64_t>();
        }
        // Defaults of 0, 0 and -1 mark an entry whose local header had no 7-byte 0x9901 field.
        f.aes_version = e.value("aes_version", 0);
        f.aes_strength = e.value("aes_strength", 0);
        f.aes_method = e.value("aes_method", -1);
        facts.entries.push_back(std::move(f));
    }
    return facts;
}

// Prefers 7zz over 7z and returns an empty string when neither is found.
std::string seven_zip() {
    if (have_tool("7zz")) return "7zz";
    if (have_tool("7z")) return "7z";
    return {};
}

CommandResult seven_zip_test(const std::filesystem::path& archive, const std::string& password) {
    std::vector<std::string> argv{seven_zip(), "t", "-y", archive.string()};
    // An empty password adds no -p switch. -y answers yes to any prompt.
    if (!password.empty()) argv.push_back("-p" + password);
    return run_command(argv);
}

CommandResult seven_zip_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir,
                                const std::string& password) {
    // 7-Zip takes the output directory joined to -o with no space.
    std::vector<std::string> argv{seven_zip(), "x", "-y", "-o" + out_dir.string(), archive.string()};
    if (!password.empty()) argv.push_back("-p" + password);
    return run_command(argv);
}

CommandResult unzip_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir) {
    // -o overwrites existing files without asking, and -q keeps unzip quiet.
    return run_command({"unzip", "-q", "-o", archive.string(), "-d", out_dir.string()});
}

CommandResult bsdtar_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir) {
    // Created first so that -C has an existing directory to change into.
    std::filesystem::create_directories(out_dir);
    return run_command({"bsdtar", "-xf", archive.string(), "-C", out_dir.string()});
}

std::vector<std::string> seven_zip_names(const std::filesystem::path& archive) {
    // -slt prints one "Key = value" line per property.
    CommandResult r = run_command({seven_zip(), "l", "-slt", "-y", archive.string()});
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    bool in_entries = false;
    while (std::getline(in, line)) {
        // The properties above the dashed line describe the archive itself, including its own Path
        // line, so only lines after it count as entries. substr(7) drops the "Path = " prefix.
        if (line == "----------") in_entries = true;
        if (in_entries && line.starts_with("Path = ")) names.push_back(line.substr(7));
    }
    return names;
}

// Both zip runs start in folder, so entries are stored under their bare names. The first run
// encrypts secreto.txt with -P, and the second appends aberto.txt with no password. A failed run
// returns from this helper with a fatal failure recorded through ASSERT_EQ.
void write_traditionally_encrypted_zip(const std::filesystem::path& folder, const std::filesystem::path& archive) {
    write_file(folder / "secreto.txt", "segredo");
    write_file(folder / "aberto.txt", "aberto");
    ASSERT_EQ(run_command({"zip", "-q", "-P", "senha", archive.string(), "secreto.txt"}, {}, {}, folder).exit_code, 0);
    ASSERT_EQ(run_command({"zip", "-q", archive.string(), "aberto.txt"}, {}, {}, folder).exit_code, 0);
}

}  // namespace tavorel::test
