// velkora-publish --key PRIVATE_KEY [--release N] VERSION RELEASE_DIR OUT_DIR
// velkora-publish --unsigned-release VERSION RELEASE_DIR OUT_DIR
// velkora-publish --keygen PRIVATE_KEY PUBLIC_KEYS
//
// Publishes one release for Velkora's self-update: writes OUT_DIR/version.txt
// (the version, no line break), OUT_DIR/VERSION/update.txt (one CR LF line
// "md5|size|name" per file, lowercase digests), OUT_DIR/VERSION/update.sig
// (the release signature) and a copy of every file of RELEASE_DIR under
// OUT_DIR/VERSION/. OUT_DIR is then served as it is, with the program built
// for the address OUT_DIR/version.txt is served at and the public keys.
//
// update.sig ("velkora-release-signature 1"; src/app/update/UpdateSignature.h)
// holds the version, the release number, every file's SHA-256, size and name,
// and an ECDSA P-256 / SHA-256 signature over those bytes as r then s. The
// release number is N when given, else one more than that of the release
// OUT_DIR holds now (1 for the first); it never goes down, since the program
// refuses a release older than the one installed.
//
// --keygen writes a new key pair: the private half (PEM, readable only by its
// owner) for --key, and the public half as a line of 128 hexadecimal digits
// for the build's VELKORA_UPDATE_KEYS file (put two lines there to roll keys
// over). The private key must never enter a repository, a release's folder or
// the published tree: the tool refuses such places.
//
// Refuses a version with white space, a "/" or anything else that would not
// name one folder in an address, and any file name that the program would
// skip or could not fetch (ill-formed UTF-8 among them), naming it, as well as
// the names update.txt and update.sig and any file holding a private key.
// Names in well-formed UTF-8 beyond ASCII are published as they are; the
// program asks for them percent-encoded. Nothing is written when it refuses;
// without a key it refuses unless told --unsigned-release, which programs
// built with keys refuse in turn.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/update/UpdateName.h"
#include "app/update/UpdateSignature.h"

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
    if (velkora::EqualFold(name, velkora::kSignatureFileName)) {
        return "the name is that of the release signature";
    }
    return {};
}

// The digest in lowercase hexadecimal digits, or empty when the file cannot be read.
std::string fileDigest(const fs::path& path, const EVP_MD* md) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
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
    ok = ok && !file.bad() && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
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
    std::string SHA256;
};

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Whether `path` lies inside `folder` (both as they are on disk).
bool isInside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    const fs::path f = fs::weakly_canonical(fs::absolute(folder), ec);
    return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
}

// The working tree of a repository `path` would land in, if any.
std::optional<fs::path> repositoryOf(const fs::path& path) {
    std::error_code ec;
    for (fs::path at = fs::weakly_canonical(fs::absolute(path), ec).parent_path();;
         at = at.parent_path()) {
        if (fs::exists(at / ".git", ec)) {
            return at;
        }
        if (at == at.root_path() || at.empty()) {
            return std::nullopt;
        }
    }
}

// A file that holds a private key in PEM, which has no place in a release.
bool holdsPrivateKey(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string head(4096, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    return head.find("PRIVATE KEY-----") != std::string::npos;
}

bool isP256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                          &length) == 1 &&
           std::strcmp(group, "prime256v1") == 0;
}

// X then Y of the key's point, as the program's keys are written.
std::optional<velkora::UpdateKey> publicPoint(EVP_PKEY* key) {
    unsigned char point[65];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                        sizeof(point), &length) != 1 ||
        length != 65 || point[0] != 4) {
        return std::nullopt;
    }
    velkora::UpdateKey out{};
    std::memcpy(out.data(), point + 1, 64);
    return out;
}

int keygen(const fs::path& privatePath, const fs::path& publicPath) {
    for (const fs::path& path : {privatePath, publicPath}) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            return fail(path.string() + " exists already; a key is never overwritten");
        }
    }
    if (auto repo = repositoryOf(privatePath)) {
        return fail("refusing to write the private key into the repository " + repo->string() +
                    "; keep it outside every working tree");
    }
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        return fail("OpenSSL could not make a P-256 key");
    }
    const auto point = publicPoint(key.get());
    if (!point) {
        return fail("OpenSSL gave no uncompressed public point");
    }
    // Readable by its owner only, from its first byte.
    const mode_t previous = umask(077);
    FILE* file = std::fopen(privatePath.c_str(), "wx");
    umask(previous);
    if (file == nullptr) {
        return fail("cannot create " + privatePath.string());
    }
    const bool written =
        PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (std::fclose(file) != 0 || !written) {
        fs::remove(privatePath);
        return fail("cannot write " + privatePath.string());
    }
    std::ofstream pub(publicPath, std::ios::binary | std::ios::trunc);
    pub << "# Velkora update key, public half (ECDSA P-256, X then Y), for VELKORA_UPDATE_KEYS\n"
        << velkora::HexText(point->data(), point->size()) << "\n";
    if (!pub.flush()) {
        return fail("cannot write " + publicPath.string());
    }
    std::printf("private key: %s (keep it secret, outside every repository and release)\n"
                "public key:  %s (name it in VELKORA_UPDATE_KEYS)\n",
                privatePath.string().c_str(), publicPath.string().c_str());
    return 0;
}

Key readPrivateKey(const fs::path& path, std::string& why) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        why = "cannot open the private key " + path.string();
        return nullptr;
    }
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!key) {
        why = path.string() + " is not a private key in PEM";
    } else if (!isP256(key.get())) {
        why = path.string() + " is not an ECDSA P-256 key";
        key.reset();
    }
    return key;
}

// ECDSA over SHA-256 of `message`, converted from OpenSSL's DER to r then s,
// and checked once with the key's own public half.
std::optional<velkora::ReleaseSignatureBytes> sign(EVP_PKEY* key, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, bytes, message.size()) != 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, bytes, message.size()) != 1) {
        return std::nullopt;
    }
    const unsigned char* at = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
        d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length)), ECDSA_SIG_free);
    if (!parsed) {
        return std::nullopt;
    }
    velkora::ReleaseSignatureBytes out{};
    if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), out.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> check(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
    if (!check || EVP_DigestVerifyInit(check.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(check.get(), der.data(), length, bytes, message.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

// The release OUT_DIR holds now: its signature, or nothing when it has none.
std::optional<velkora::ReleaseSignature> lastRelease(const fs::path& out, std::string& why) {
    std::ifstream versionFile(out / "version.txt", std::ios::binary);
    if (!versionFile) {
        return std::nullopt;
    }
    const std::string version((std::istreambuf_iterator<char>(versionFile)),
                              std::istreambuf_iterator<char>());
    std::ifstream sigFile(out / version / velkora::kSignatureFileName, std::ios::binary);
    if (!sigFile) {
        return std::nullopt;
    }
    const std::string body((std::istreambuf_iterator<char>(sigFile)),
                           std::istreambuf_iterator<char>());
    auto read = velkora::ReadReleaseSignature(body);
    if (read.Err) {
        why = "the last release's signature " +
              (out / version / velkora::kSignatureFileName).string() + " cannot be read (" +
              read.Err.Message() + "); give --release";
        return std::nullopt;
    }
    return std::move(read.Value);
}

std::optional<std::uint64_t> readNumber(const std::string& text) {
    if (text.empty() || text.size() > 19 || (text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > velkora::kMaxReleaseNumber) {
        return std::nullopt;
    }
    return value;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: velkora-publish --key PRIVATE_KEY [--release N] VERSION RELEASE_DIR OUT_DIR\n"
        "       velkora-publish --unsigned-release VERSION RELEASE_DIR OUT_DIR\n"
        "       velkora-publish --keygen PRIVATE_KEY PUBLIC_KEYS\n"
        "Beside update.txt it writes update.sig: \"velkora-release-signature 1\", then the\n"
        "lines \"version <length> <text>\", \"release <N>\", one \"file <sha256> <size>\n"
        "<length> <name>\" per file, and \"signature <128 hex digits>\": ECDSA P-256 over\n"
        "SHA-256 of every byte before that line, as r then s. N grows by one from the\n"
        "release OUT_DIR holds unless given; Velkora refuses a release older than its own.\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--keygen") {
        return args.size() == 3 ? keygen(args[1], args[2]) : usage();
    }
    std::optional<fs::path> keyPath;
    std::optional<std::uint64_t> releaseNumber;
    bool unsigned_ = false;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key" && i + 1 < args.size()) {
            keyPath = args[++i];
        } else if (args[i] == "--release" && i + 1 < args.size()) {
            releaseNumber = readNumber(args[++i]);
            if (!releaseNumber) {
                return fail("the release number \"" + args[i] +
                            "\" is not a whole number from 1 to 2^63 - 1");
            }
        } else if (args[i] == "--unsigned-release") {
            unsigned_ = true;
        } else if (args[i].starts_with("--")) {
            return usage();
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 3 || (keyPath && unsigned_) || (unsigned_ && releaseNumber)) {
        return usage();
    }
    const std::string version = positional[0];
    const fs::path release = positional[1];
    const fs::path out = positional[2];
    if (!keyPath && !unsigned_) {
        return fail("no signing key: give --key PRIVATE_KEY (velkora-publish --keygen makes "
                    "one), or --unsigned-release for a release that Velkora builds with keys "
                    "refuse");
    }
    if (std::string why = checkVersion(version); !why.empty()) {
        return fail(why);
    }
    std::error_code ec;
    if (!fs::is_directory(release, ec)) {
        return fail(release.string() + " is not a folder");
    }
    Key key;
    if (keyPath) {
        if (isInside(*keyPath, release) || isInside(*keyPath, out)) {
            return fail("refusing the private key " + keyPath->string() +
                        ": it lies in the release or the published tree; keep it outside");
        }
        std::string why;
        key = readPrivateKey(*keyPath, why);
        if (!key) {
            return fail(why);
        }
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
        if (holdsPrivateKey(it->path())) {
            return fail("refusing \"" + name + "\": it holds a private key");
        }
        Entry entry{it->path(), name, fileDigest(it->path(), EVP_md5()), it->file_size(),
                    fileDigest(it->path(), EVP_sha256())};
        if (entry.MD5.empty() || entry.SHA256.empty()) {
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

    // Signed before anything is written, so that a refusal writes nothing.
    std::string signatureFile;
    std::uint64_t number = 0;
    if (key) {
        std::string why;
        const auto last = lastRelease(out, why);
        if (!why.empty()) {
            return fail(why);
        }
        number = releaseNumber ? *releaseNumber : (last ? last->Release + 1 : 1);
        if (last &&
            (number < last->Release || (number == last->Release && last->Version != version))) {
            return fail("release " + std::to_string(number) + " would not be newer than release " +
                        std::to_string(last->Release) + " (" + last->Version +
                        ") published here; Velkora refuses it");
        }
        if (number > velkora::kMaxReleaseNumber) {
            return fail("the release number has reached its end");
        }
        std::vector<velkora::SignedFile> files;
        for (const Entry& e : entries) {
            files.push_back({e.Name, static_cast<std::int64_t>(e.Size), e.SHA256});
        }
        signatureFile = velkora::WriteSignedPart(version, number, files);
        const auto signature = sign(key.get(), signatureFile);
        if (!signature) {
            return fail("OpenSSL could not sign the release");
        }
        signatureFile += velkora::WriteSignatureLine(*signature);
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
    const fs::path sigPath = folder / velkora::kSignatureFileName;
    if (key) {
        std::ofstream file(sigPath, std::ios::binary | std::ios::trunc);
        file << signatureFile;
        if (!file.flush()) {
            return fail("cannot write " + sigPath.string());
        }
    } else {
        fs::remove(sigPath, ec);
        std::fprintf(stderr,
                     "velkora-publish: %s is UNSIGNED: Velkora builds with update keys "
                     "refuse it\n",
                     version.c_str());
    }
    // The version file last: a client that reads it finds the release complete.
    {
        std::ofstream file(out / "version.txt", std::ios::binary | std::ios::trunc);
        file << version;
        if (!file.flush()) {
            return fail("cannot write " + (out / "version.txt").string());
        }
    }
    if (key) {
        std::printf("published %s as signed release %llu: %zu files in %s\n", version.c_str(),
                    static_cast<unsigned long long>(number), entries.size(),
                    folder.string().c_str());
    } else {
        std::printf("published %s unsigned: %zu files in %s\n", version.c_str(), entries.size(),
                    folder.string().c_str());
    }
    return 0;
}
