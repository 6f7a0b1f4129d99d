// velkora-test-trust add|remove CERT.pem: puts a test certificate authority
// into, or takes it out of, the "Root" store of the Wine prefix the helper runs
// in, so that HTTPS tests can trust a server made at test time without the
// machine's own store ever knowing the authority.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole file and decodes the Base64 text between its PEM header lines into DER bytes, in
// two calls: the first, with no buffer, only reports the size needed, and the second fills the
// buffer. Returns empty on an empty or unreadable file or a failed decode, which wmain treats as
// an error.
std::vector<BYTE> readPemAsDer(const wchar_t* path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string pem = text.str();
    DWORD size = 0;
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        return {};
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
        return {};
    }
    // The second call stores the count it actually wrote in size, so the vector is trimmed to that
    // count.
    der.resize(size);
    return der;
}

// Exits 0 and prints the count even when no copy was found, so removing an absent certificate
// counts as success.
int removeFromRoot(const std::vector<BYTE>& der) {
    PCCERT_CONTEXT wanted =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (wanted == nullptr) {
        std::fprintf(stderr, "velkora-test-trust: not a certificate\n");
        return 1;
    }
    HCERTSTORE store = CertOpenSystemStoreW(0, L"Root");
    int removed = 0;
    for (;;) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, wanted, nullptr);
        // Deleting frees the found context, so each pass searches again from the start rather than
        // going on from it. The loop ends when no exact copy is left or a delete fails.
        if (found == nullptr || !CertDeleteCertificateFromStore(found)) {
            break;
        }
        ++removed;
    }
    CertCloseStore(store, 0);
    CertFreeCertificateContext(wanted);
    std::printf("velkora-test-trust: removed %d\n", removed);
    return 0;
}

} // namespace

// Exits 2 on a wrong argument count or an unknown command, and 1 when the certificate cannot be
// read or added. The file is read before the command is checked.
int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velkora-test-trust add|remove CERT.pem\n");
        return 2;
    }
    const std::wstring command = argv[1];
    const std::vector<BYTE> der = readPemAsDer(argv[2]);
    if (der.empty()) {
        std::fprintf(stderr, "velkora-test-trust: cannot read a PEM certificate\n");
        return 1;
    }
    if (command == L"add") {
        if (!CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(),
                                                     static_cast<DWORD>(der.size()))) {
            std::fprintf(stderr, "velkora-test-trust: add failed (%lu)\n", GetLastError());
            return 1;
        }
        std::printf("velkora-test-trust: added\n");
        return 0;
    }
    if (command == L"remove") {
        return removeFromRoot(der);
    }
    std::fprintf(stderr, "velkora-test-trust: unknown command\n");
    return 2;
}
