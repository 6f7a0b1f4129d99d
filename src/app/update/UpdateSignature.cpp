/*
 * Parses and writes the release signature file. ReadReleaseSignature drives a Reader through the
 * fixed order of magic, version, release number, any number of file lines and the signature line,
 * and keeps the bytes before the word "signature" as the signed part. Reader methods move one
 * shared position forward and keep only the first failure reason, which becomes the returned
 * error. WriteSignedPart and WriteSignatureLine produce the same form, CompareSignedNames matches
 * the signed names against update.txt's list, and ReadUpdateKeys decodes the built-in keys.
 */
#include "app/update/UpdateSignature.h"

#include <optional>

namespace velkora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1; // capitals too: the publisher writes lowercase, so one text per value
}

// Reads the signature file front to back; every step either takes exactly
// what the form allows or records why not.
class Reader {
public:
    explicit Reader(std::string_view text) : mText(text) {}

    std::size_t Position() const { return mAt; }
    bool AtEnd() const { return mAt == mText.size(); }
    const std::string& Why() const { return mWhy; }

    // Keeps the first reason only, so a later general message cannot replace a specific one;
    // returning false lets a check end with return Fail(...).
    bool Fail(std::string why) {
        if (mWhy.empty()) {
            mWhy = std::move(why);
        }
        return false;
    }

    // On a mismatch nothing is consumed and no reason is set, so a caller can test for an optional
    // word such as "file " and go on.
    bool Literal(std::string_view word) {
        if (mText.substr(mAt, word.size()) != word) {
            return false;
        }
        mAt += word.size();
        return true;
    }

    // A decimal number without sign or leading zero, at most `max`, ended by
    // `end`.
    std::optional<std::uint64_t> Number(std::uint64_t max, char end, const char* what) {
        const std::size_t start = mAt;
        std::uint64_t value = 0;
        while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9') {
            const auto digit = static_cast<std::uint64_t>(mText[mAt] - '0');
            // Checks before multiplying that value * 10 + digit stays within max: with max 4096,
            // value 409 and digit 7 give (4096 - 7) / 10 = 408, so it fails, while digit 6 gives
            // 409 and 4096 is accepted.
            if (value > (max - digit) / 10) {
                Fail(std::string(what) + " is beyond " + std::to_string(max));
                return std::nullopt;
            }
            value = value * 10 + digit;
            ++mAt;
        }
        // A sign or any other non-digit leaves no digits and ends here, so "+5" and "-5" are
        // refused.
        if (mAt == start) {
            Fail(std::string(what) + " is not a decimal number");
            return std::nullopt;
        }
        // Only "0" itself may start with a zero; "007" is refused once its digits are read.
        if (mText[start] == '0' && mAt - start > 1) {
            Fail(std::string(what) + " has a leading zero");
            return std::nullopt;
        }
        if (!Literal(std::string_view(&end, 1))) {
            Fail(std::string(what) + " is not followed by " +
                 (end == '\n' ? "a line end" : "a space"));
            return std::nullopt;
        }
        return value;
    }

    // "<length> <bytes>\n".
    std::optional<std::string> Text(const char* what) {
        const auto length = Number(kMaxSignedTextLength, ' ', what);
        if (!length) {
            return std::nullopt;
        }
        if (*length == 0) {
            Fail(std::string(what) + " is empty");
            return std::nullopt;
        }
        // The subtraction cannot wrap because the position never passes the end; the bytes taken
        // may hold spaces and line breaks, and the line end must follow right after them.
        if (*length > mText.size() - mAt) {
            Fail(std::string(what) + " runs past the end of the file");
            return std::nullopt;
        }
        std::string value(mText.substr(mAt, *length));
        mAt += *length;
        if (!Literal("\n")) {
            Fail(std::string(what) + " is not followed by a line end");
            return std::nullopt;
        }
        return value;
    }

    // Exactly 2 * size lowercase hexadecimal digits, then `end`.
    bool Hex(std::uint8_t* out, std::size_t size, char end, const char* what) {
        // The length is checked before any digit is read, so the indexing below stays inside the
        // text; the position moves only after every pair has decoded.
        if (mText.size() - mAt < size * 2) {
            return Fail(std::string(what) + " is cut short");
        }
        for (std::size_t i = 0; i < size; ++i) {
            const int high = hexValue(mText[mAt + 2 * i]);
            const int low = hexValue(mText[mAt + 2 * i + 1]);
            if (high < 0 || low < 0) {
                return Fail(std::string(what) + " is not " + std::to_string(size * 2) +
                            " lowercase hexadecimal digits");
            }
            // Two digits per byte, high first: "a5" becomes 10 * 16 + 5 = 165.
            out[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
        mAt += size * 2;
        if (!Literal(std::string_view(&end, 1))) {
            return Fail(std::string(what) + " is not " + std::to_string(size * 2) +
                        " hexadecimal digits followed by " +
                        (end == '\n' ? "a line end" : "a space"));
        }
        return true;
    }

private:
    std::string_view mText;
    std::size_t mAt = 0;
    std::string mWhy;
};

// Mirrors Reader::Text: "1.2" becomes "3 1.2\n".
void putText(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ' ';
    out += text;
    out += '\n';
}

} // namespace

std::string HexText(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

std::string WriteSignedPart(std::string_view version, std::uint64_t release,
                            const std::vector<SignedFile>& files) {
    std::string out(kSignatureMagic);
    out += "version ";
    putText(out, version);
    out += "release " + std::to_string(release) + "\n";
    for (const SignedFile& file : files) {
        // The digest is written as given; the reader takes it back only as 64 lowercase
        // hexadecimal digits.
        out += "file " + file.SHA256 + " " + std::to_string(file.Size) + " ";
        putText(out, file.Name);
    }
    return out;
}

std::string WriteSignatureLine(const ReleaseSignatureBytes& signature) {
    return "signature " + HexText(signature.data(), signature.size()) + "\n";
}

tessel::Result<ReleaseSignature> ReadReleaseSignature(std::string_view text) {
    Reader in(text);
    ReleaseSignature sig;
    // Every failure path has set a reason before calling this, either inside a Reader step or with
    // Fail just above.
    const auto failed = [&in]() -> tessel::Result<ReleaseSignature> {
        return {{}, tessel::Error::New(in.Why())};
    };
    if (!in.Literal(kSignatureMagic)) {
        in.Fail("it does not begin with \"velkora-release-signature 1\"");
        return failed();
    }
    if (!in.Literal("version ")) {
        in.Fail("the version line is missing");
        return failed();
    }
    auto version = in.Text("the version");
    if (!version) {
        return failed();
    }
    sig.Version = std::move(*version);
    if (!in.Literal("release ")) {
        in.Fail("the release line is missing");
        return failed();
    }
    const auto release = in.Number(kMaxReleaseNumber, '\n', "the release number");
    if (!release) {
        return failed();
    }
    if (*release == 0) {
        in.Fail("the release number is 0");
        return failed();
    }
    sig.Release = *release;
    // Zero file lines are allowed; the loop ends at the first line not starting with "file ".
    while (in.Literal("file ")) {
        SignedFile file;
        std::array<std::uint8_t, 32> digest{};
        if (!in.Hex(digest.data(), digest.size(), ' ', "a file's SHA-256")) {
            return failed();
        }
        // Encoding the decoded digest again stores the same lowercase text the file held.
        file.SHA256 = HexText(digest.data(), digest.size());
        const auto size =
            in.Number(static_cast<std::uint64_t>(kMaxSignedFileSize), ' ', "a file's size");
        if (!size) {
            return failed();
        }
        // The size is bounded by kMaxSignedFileSize, so the signed 64-bit cast keeps it.
        file.Size = static_cast<std::int64_t>(*size);
        auto name = in.Text("a file's name");
        if (!name) {
            return failed();
        }
        file.Name = std::move(*name);
        // Duplicates are found under case folding, so "A.txt" after "a.TXT" is refused; each check
        // scans all earlier files.
        if (sig.Find(file.Name) != nullptr) {
            in.Fail("it names \"" + file.Name + "\" twice");
            return failed();
        }
        sig.Files.push_back(std::move(file));
    }
    // The signed bytes end just before "signature ", covering the magic through the last file
    // line.
    const std::size_t signedEnd = in.Position();
    if (!in.Literal("signature ")) {
        in.Fail("a line that is neither a file nor the signature follows the " +
                std::to_string(sig.Files.size()) + " files");
        return failed();
    }
    if (!in.Hex(sig.Signature.data(), sig.Signature.size(), '\n', "the signature")) {
        return failed();
    }
    // Requiring the end here refuses a second signature line or any trailing byte.
    if (!in.AtEnd()) {
        in.Fail("bytes follow the signature");
        return failed();
    }
    sig.SignedBytes = std::string(text.substr(0, signedEnd));
    return {std::move(sig), {}};
}

const SignedFile* ReleaseSignature::Find(std::string_view name) const {
    for (const SignedFile& file : Files) {
        if (EqualFold(file.Name, name)) {
            return &file;
        }
    }
    return nullptr;
}

std::string CompareSignedNames(const ReleaseSignature& signature, const UpdateFileList& list) {
    // Each listed name must be signed, and none may repeat an earlier listed name under folding.
    for (std::size_t i = 0; i < list.Files.size(); ++i) {
        const std::string& name = list.Files[i].FileName;
        if (signature.Find(name) == nullptr) {
            return "update.txt lists \"" + name + "\", which the signature does not name";
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (EqualFold(list.Files[j].FileName, name)) {
                return "update.txt lists \"" + name + "\" twice";
            }
        }
    }
    // Every listed name is signed and none twice: a signed name left over is
    // one the list does not give.
    for (const SignedFile& file : signature.Files) {
        // For signed names {A.txt, B.txt} and a list {a.TXT}: a.TXT passes the first loop, then
        // B.txt is not found in the list and is reported.
        if (list.GetFileInfo(file.Name) == nullptr) {
            return "the signature names \"" + file.Name + "\", which update.txt does not list";
        }
    }
    return {};
}

std::vector<UpdateKey> ReadUpdateKeys(std::string_view hex) {
    std::vector<UpdateKey> keys;
    // Each key is 64 bytes, 128 digits; a text of another length, or one bad digit in any key,
    // gives no keys at all rather than the keys read so far.
    if (hex.size() % 128 != 0) {
        return {};
    }
    for (std::size_t at = 0; at < hex.size(); at += 128) {
        UpdateKey key{};
        for (std::size_t i = 0; i < key.size(); ++i) {
            const int high = hexValue(hex[at + 2 * i]);
            const int low = hexValue(hex[at + 2 * i + 1]);
            if (high < 0 || low < 0) {
                return {};
            }
            key[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
        keys.push_back(key);
    }
    return keys;
}

} // namespace velkora
