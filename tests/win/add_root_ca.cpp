// Test helper for the wine smoke test: adds one DER certificate to the
// LocalMachine ROOT store of the current (wine) prefix, so that the system's
// chain check (the SChannel session's) accepts the smoke test's local HTTPS
// server.
//   add_root_ca.exe ca.der
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: add_root_ca.exe CERT.der\n", stderr);
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> der;
  unsigned char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) der.insert(der.end(), buf, buf + n);
  std::fclose(f);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    std::fprintf(stderr, "cannot open the ROOT store: %lu\n", GetLastError());
    return 1;
  }
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD err = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    std::fprintf(stderr, "cannot add the certificate: %lu\n", err);
    return 1;
  }
  return 0;
}
