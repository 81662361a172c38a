// Puts a CA certificate (DER) into the machine's root store, as an administrator does with
// certutil -addstore Root: the installed program's trust check adds its test CA this way, in a
// Wine prefix of its own, so what the program trusts changes only when this has run.
//   add_root.exe FILE.der
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: add_root FILE.der\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    static BYTE der[65536];
    const size_t n = fread(der, 1, sizeof der, f);
    fclose(f);
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (root == NULL) {
        fprintf(stderr, "cannot open the root store: %lu\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, (DWORD)n,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    if (!added) {
        fprintf(stderr, "cannot add %s: %lu\n", argv[1], GetLastError());
    }
    CertCloseStore(root, 0);
    return added ? 0 : 1;
}
