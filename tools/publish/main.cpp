// velkora-publish VERSION RELEASE_DIR OUT_DIR
//
// Publishes one release for Velkora's self-update: writes OUT_DIR/version.txt
// (the version, no line break), OUT_DIR/VERSION/update.txt (one CR LF line
// "md5|size|name" per file, lowercase digests) and a copy of every file of
// RELEASE_DIR under OUT_DIR/VERSION/. OUT_DIR is then served as it is, with
// the program built for the address OUT_DIR/version.txt is served at.
//
// Refuses a version with white space, a "/" or anything else that would not
// name one folder in an address, and any file name that the program would
// skip or could not fetch (ill-formed UTF-8 among them), naming it. Names in
// well-formed UTF-8 beyond ASCII are published as they are; the program asks
// for them percent-encoded. Nothing is written when it refuses.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/update/UpdateName.h"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "velkora-publish: %s\n", text.c_str());
    return 1;
}

// Empty when the version can name the release folder; otherwise why not.
std::string checkVersion(const std::string& version) {
    if (version.empty() || version == "." || version == "..") {
        return "the version \"" + version + "\" cannot name a folder";
    }
    for (unsigned char c : version) {
        if (c <= 0x20 || c == 0x7F) {
            return "the version holds white space or a control character";
        }
        if (c == '/' || c == '\\') {
            return "the version holds a \"/\" or \"\\\"";
        }
        if (c == '?' || c == '#' || c == '%' || c == ':' || c == '|' || c == '"' || c == '<' ||
            c == '>' || c == '*') {
            return std::string("the version holds \"") + static_cast<char>(c) +
                   "\", which has a meaning in an address or a file name";
        }
        if (c >= 0x80) {
            return "the version holds a character outside ASCII";
        }
    }
    return {};
}

// The client's own rules, and what an address cannot carry as it is.
std::string checkName(const std::string& name) {
    std::string why = velkora::CheckUpdateName(name, velkora::NameRules::Windows);
    if (!why.empty()) {
        return why;
    }
    for (unsigned char c : name) {
        if (c == '#' || c == '%' || c == ' ') {
            return std::string("the name holds \"") + static_cast<char>(c) +
                   "\", which an address would change";
        }
    }
    if (name == "update.txt") {
        return "the name is that of the file list itself";
    }
    return {};
}

// 32 lowercase hexadecimal digits, or empty when the file cannot be read.
std::string fileMD5(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return {};
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    while (ok && file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(file.gcount());
        ok = got == 0 || EVP_DigestUpdate(ctx, buffer.data(), got) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok = ok && !file.bad() && EVP_DigestFinal_ex(ctx, digest, &size) == 1 && size == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

struct Entry {
    fs::path Source;
    std::string Name; // relative, "/"-separated
    std::string MD5;
    std::uintmax_t Size = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: velkora-publish VERSION RELEASE_DIR OUT_DIR\n");
        return 2;
    }
    const std::string version = argv[1];
    const fs::path release = argv[2];
    const fs::path out = argv[3];
    if (std::string why = checkVersion(version); !why.empty()) {
        return fail(why);
    }
    std::error_code ec;
    if (!fs::is_directory(release, ec)) {
        return fail(release.string() + " is not a folder");
    }

    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(release, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory()) {
            continue;
        }
        const std::string name = it->path().lexically_relative(release).generic_string();
        if (!it->is_regular_file()) {
            return fail("\"" + name + "\" is not a regular file");
        }
        if (std::string why = checkName(name); !why.empty()) {
            return fail("refusing \"" + name + "\": " + why);
        }
        Entry entry{it->path(), name, fileMD5(it->path()), it->file_size()};
        if (entry.MD5.empty()) {
            return fail("cannot read \"" + name + "\"");
        }
        if (entry.Size > 0x7FFFFFFFu) {
            return fail("\"" + name + "\" is larger than 2 GiB, which the file list cannot state");
        }
        entries.push_back(std::move(entry));
    }
    if (ec) {
        return fail("cannot list " + release.string() + ": " + ec.message());
    }
    if (entries.empty()) {
        return fail(release.string() + " holds no files");
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    // Names the Windows client would take for one file: it ignores letter
    // case (Unicode simple case folding) and would use only the first.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (velkora::SameUpdateName(entries[i].Name, entries[j].Name)) {
                return fail("refusing \"" + entries[i].Name + "\": it differs from \"" +
                            entries[j].Name + "\" only in letter case");
            }
        }
    }

    const fs::path folder = out / version;
    fs::create_directories(folder, ec);
    if (ec) {
        return fail("cannot create " + folder.string() + ": " + ec.message());
    }
    std::string list;
    for (const Entry& e : entries) {
        const fs::path target = folder / fs::path(e.Name);
        fs::create_directories(target.parent_path(), ec);
        if (ec || !fs::copy_file(e.Source, target, fs::copy_options::overwrite_existing, ec)) {
            return fail("cannot copy \"" + e.Name + "\": " + ec.message());
        }
        list += e.MD5 + "|" + std::to_string(e.Size) + "|" + e.Name + "\r\n";
    }
    {
        std::ofstream file(folder / "update.txt", std::ios::binary | std::ios::trunc);
        file << list;
        if (!file.flush()) {
            return fail("cannot write " + (folder / "update.txt").string());
        }
    }
    // The version file last: a client that reads it finds the release complete.
    {
        std::ofstream file(out / "version.txt", std::ios::binary | std::ios::trunc);
        file << version;
        if (!file.flush()) {
            return fail("cannot write " + (out / "version.txt").string());
        }
    }
    std::printf("published %s: %zu files in %s\n", version.c_str(), entries.size(),
                folder.string().c_str());
    return 0;
}
