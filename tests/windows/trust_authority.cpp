// selvora-trust-authority add|remove CA.pem: puts a certificate authority into
// the current user's root store, or takes it out again, as a user who trusts
// it does, so that the Windows programs under test trust the tests' own
// authority through the system's trust and no switch of theirs. Under Wine
// the store lives in the prefix's registry.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const bool add = argc == 3 && std::strcmp(argv[1], "add") == 0;
  const bool remove = argc == 3 && std::strcmp(argv[1], "remove") == 0;
  if (!add && !remove) {
    std::fprintf(stderr, "usage: selvora-trust-authority add|remove CA.pem\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (pem.empty() ||
      !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "selvora-trust-authority: no PEM certificate in %s\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  // The user's own root store in the registry (the "Root" of
  // CertOpenSystemStore is a view that also holds the system's roots).
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return 1;
  bool done = false;
  if (add) {
    done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
  } else if (PCCERT_CONTEXT wanted =
                 CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size)) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, wanted, nullptr);
    done = found != nullptr && CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(wanted);
  }
  if (!done) {
    std::fprintf(stderr, "selvora-trust-authority: the root store refused it (%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
  }
  CertCloseStore(store, 0);
  return done ? 0 : 1;
}
