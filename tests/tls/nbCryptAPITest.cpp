// The certificate and key functions: the distinguished-name parser, container names, and the
// key containers on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tls/nbTlsTestSupport.h"
#include "tls/nbCryptAPI.h"
#include "tls/nbSspi.h"

namespace nb {
namespace {

// The parsed name written back as "KEY=value" parts, "+" inside a part and "," between.
std::string Shape(const std::vector<TnbNameRdn>& rdns) {
    std::string text;
    for (const TnbNameRdn& rdn : rdns) {
        if (!text.empty())
            text += ",";
        for (std::size_t i = 0; i < rdn.size(); ++i)
            text += (i ? "+" : "") + rdn[i].Key + "=" + rdn[i].Value;
    }
    return text;
}

TEST(ParseX500Name, SubjectFormsAndRefusals) {
    struct TCase {
        const char* Text;
        const char* Shape;  // nullptr: refused
    };
    const TCase cases[] = {
        {"CN=Norbit FTP Server, O=Norbit, E=ftp@example.com",
         "CN=Norbit FTP Server,O=Norbit,E=ftp@example.com"},
        {"CN=a;O=b", "CN=a,O=b"},
        {"  cn = spaced  ,  ou=x ", "cn=spaced,ou=x"},
        {"CN=a+OU=b, C=DE", "CN=a+OU=b,C=DE"},
        {"CN=\"Smith, John\", O=\"Say \"\"hi\"\"\"", "CN=Smith, John,O=Say \"hi\""},
        {"CN=\"a+b;c\"", "CN=a+b;c"},
        {"L=Berlin, S=Berlin, ST=BE, STREET=Main 1, DC=example, DC=com",
         "L=Berlin,S=Berlin,ST=BE,STREET=Main 1,DC=example,DC=com"},
        {"CN=", "CN="},
        {"", nullptr},
        {"   ", nullptr},
        {"CN", nullptr},
        {"XX=a", nullptr},
        {"CN=a,", nullptr},
        {"CN=a,,O=b", nullptr},
        {"=a", nullptr},
        {"CN=\"open", nullptr},
        {"CN=\"a\" b", nullptr},
        {"CN=a\"b", nullptr},
        {"CN=a=b", nullptr},
        {"CN=a+", nullptr},
    };
    for (const TCase& c : cases) {
        const auto parsed = ParseX500Name(c.Text);
        if (!c.Shape) {
            EXPECT_FALSE(parsed) << c.Text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.Text;
        EXPECT_EQ(Shape(*parsed), c.Shape) << c.Text;
    }
}

TEST(CertStrToNameW, EncodesInOrderAndRefusesValuesTheAttributeCannotHold) {
    TnbByteArray der;
    ASSERT_TRUE(CertStrToNameW(nbCertEncoding, "CN=a+OU=b, O=c, C=DE", CERT_X500_NAME_STR, der));
    const unsigned char* cursor = der.data();
    TnbX509NamePtr name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(name);
    char line[256];
    X509_NAME_oneline(name.get(), line, sizeof line);
    EXPECT_STREQ(line, "/CN=a+OU=b/O=c/C=DE");
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name.get(), 1)), 0) << "CN and OU share";
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name.get(), 2)), 1);

    for (const char* bad : {"CN=a,", "C=DEU", "E=m\xC3\xBC@example.com"}) {
        SetLastError(0);
        EXPECT_FALSE(CertStrToNameW(nbCertEncoding, bad, CERT_X500_NAME_STR, der)) << bad;
        EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_X500_STRING) << bad;
    }
}

TEST(EncodeContainerName, NoNameLeavesTheKeyDirectory) {
    struct TCase {
        std::string Name;
        std::string Encoded;  // empty: refused
    };
    const TCase cases[] = {
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        {"my.key_1", "my.key_1"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"../escape", "..%2Fescape"},
        {"a/b", "a%2Fb"},
        {"/etc/passwd", "%2Fetc%2Fpasswd"},
        {std::string("a\0b", 3), "a%00b"},
        {"100%", "100%25"},
        {"sp ace", "sp%20ace"},
        {std::string(255, 'k'), std::string(255, 'k')},
        {std::string(256, 'k'), ""},
        {std::string(100, '/'), ""},  // 300 bytes encoded
    };
    for (const TCase& c : cases) {
        const std::string encoded = EncodeContainerName(c.Name);
        EXPECT_EQ(encoded, c.Encoded) << c.Name;
        EXPECT_EQ(encoded.find('/'), std::string::npos);
    }
}

TEST(KeyStoreDirectory, EnvironmentDecidesTheLocation) {
    const std::string keys = getenv("NORBIT_KEYS_DIR");
    EXPECT_EQ(KeyStoreDirectory(), keys);
    ::unsetenv("NORBIT_KEYS_DIR");
    ::setenv("XDG_DATA_HOME", "/nonexistent/data", 1);
    EXPECT_EQ(KeyStoreDirectory(), "/nonexistent/data/NorbitFtpServerSSL/keys");
    ::unsetenv("XDG_DATA_HOME");
    const std::string home = getenv("HOME");
    EXPECT_EQ(KeyStoreDirectory(), home + "/.local/share/NorbitFtpServerSSL/keys");
    ::setenv("NORBIT_KEYS_DIR", keys.c_str(), 1);
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(KeyContainers, ModesAtomicWriteAndRefusals) {
    const std::string name = "modes-test";
    const std::string dir = test::TestKeysDir() + "/" + name;
    HCRYPTPROV prov;
    ASSERT_TRUE(CryptAcquireContextA(prov, name, "", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key;
    // 1024 bits keeps the test quick; the store itself asks for 2048.
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, key));
    EXPECT_EQ(ModeOf(test::TestKeysDir()), 0700u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir + "/key.pem"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/key.pem.tmp"));
    const std::string pem = [&] {
        FILE* f = std::fopen((dir + "/key.pem").c_str(), "r");
        char head[40] = {};
        std::fread(head, 1, sizeof head - 1, f);
        std::fclose(f);
        return std::string(head);
    }();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "PKCS#8";

    HCRYPTPROV again;
    EXPECT_FALSE(CryptAcquireContextA(again, name, "", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);

    struct TCase {
        const char* What;
        std::function<void()> Spoil;
        std::function<void()> Mend;
        std::int32_t Code;
    };
    const std::string file = dir + "/key.pem";
    const TCase cases[] = {
        {"container open to the group", [&] { ::chmod(dir.c_str(), 0750); },
         [&] { ::chmod(dir.c_str(), 0700); }, NTE_KEYSET_ENTRY_BAD},
        {"key file readable by others", [&] { ::chmod(file.c_str(), 0644); },
         [&] { ::chmod(file.c_str(), 0600); }, NTE_KEYSET_ENTRY_BAD},
        {"key file replaced by a link",
         [&] {
             ::rename(file.c_str(), (file + ".real").c_str());
             ::symlink((file + ".real").c_str(), file.c_str());
         },
         [&] { ::rename((file + ".real").c_str(), file.c_str()); }, NTE_KEYSET_ENTRY_BAD},
        {"key file missing", [&] { ::rename(file.c_str(), (file + ".away").c_str()); },
         [&] { ::rename((file + ".away").c_str(), file.c_str()); }, NTE_NO_KEY},
    };
    for (const TCase& c : cases) {
        c.Spoil();
        HCRYPTKEY read;
        SetLastError(0);
        const bool opened = CryptAcquireContextA(again, name, "", PROV_RSA_FULL, 0) &&
                            CryptGetUserKey(again, AT_KEYEXCHANGE, read);
        EXPECT_FALSE(opened) << c.What;
        EXPECT_EQ(GetLastError(), c.Code) << c.What;
        c.Mend();
    }
    HCRYPTKEY read;
    ASSERT_TRUE(CryptAcquireContextA(again, name, "", PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptGetUserKey(again, AT_KEYEXCHANGE, read));
    EXPECT_EQ(EVP_PKEY_eq(read.get(), key.get()), 1);

    ASSERT_TRUE(CryptAcquireContextA(again, name, "", PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(CryptAcquireContextA(again, name, "", PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    EXPECT_FALSE(CryptAcquireContextA(again, "..", "", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET_PARAM);
}

TEST(KeyContainers, ErrnoMapsToKeyStoreCodes) {
    struct TCase {
        int Errno;
        std::int32_t Code;
    };
    const TCase cases[] = {{ENOENT, NTE_BAD_KEYSET},
                           {EEXIST, NTE_EXISTS},
                           {EACCES, NTE_PERM},
                           {EPERM, NTE_PERM},
                           {ENOSPC, NTE_NO_MEMORY},
                           {ELOOP, NTE_KEYSET_ENTRY_BAD},
                           {ENAMETOOLONG, NTE_BAD_KEYSET_PARAM},
                           {EIO, NTE_FAIL}};
    for (const TCase& c : cases)
        EXPECT_EQ(KeyStoreErrorCode(c.Errno), c.Code) << c.Errno;
}

}  // namespace
}  // namespace nb
