// The server against real clients: Python's ftplib and curl, each run with a time limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "nbFtpTestClient.h"

namespace nb {
namespace {

using test::TRunningServer;
using test::TTempDir;

bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kFtplibScript = R"PY(
import ftplib, io, sys
port, slow_file = int(sys.argv[1]), sys.argv[2]
data = bytes(range(256)) * 400 + b"\r\n\0\n\r"

ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=20)
assert ftp.getwelcome() == "220 Norbit Internet Suite FTP service", ftp.getwelcome()
ftp.login("user", "secret")
ftp.storbinary("STOR f.bin", io.BytesIO(data))
out = io.BytesIO(); ftp.retrbinary("RETR f.bin", out.write)
assert out.getvalue() == data
out = io.BytesIO(); ftp.retrbinary("RETR f.bin", out.write, rest=1000)
assert out.getvalue() == data[1000:]
ftp.storbinary("STOR f.bin", io.BytesIO(b"TAIL"), rest=len(data) - 2)
assert ftp.size("f.bin") == len(data) + 2
ftp.set_pasv(False)
out = io.BytesIO(); ftp.retrbinary("RETR f.bin", out.write)
assert out.getvalue() == data[:-2] + b"TAIL"
ftp.set_pasv(True)
assert "f.bin" in ftp.nlst()
ftp.mkd("sub"); ftp.cwd("sub"); assert ftp.pwd() == "/sub"; ftp.cwd(".."); ftp.rmd("sub")
ftp.quit()

# A throttled account: abort() in the middle of a download, then the session goes on.
slow = ftplib.FTP()
slow.connect("127.0.0.1", port, timeout=20)
slow.login("slow", "pw")
conn = slow.transfercmd("RETR " + slow_file)
assert len(conn.recv(1024)) > 0
resp = slow.abort()
assert resp.startswith("426"), resp
conn.close()
assert slow.getresp() == "226 Transfer aborted."
assert slow.voidcmd("NOOP") == "200 NOOP command successful."
slow.quit()
print("ftplib OK")
)PY";

TEST(FtpClients, PythonFtplibTransfersResumesAndAborts) {
    if (!HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    TTempDir dir;
    dir.Write("big.dat", test::BinaryContent(4 * 1024 * 1024));
    dir.Write("client.py", kFtplibScript);
    TRunningServer run(dir.Path());
    auto slow = run.server.UserAccounts().AddAccount();
    slow->SetUserName("slow");
    slow->SetPassword("pw");
    slow->SetBitsPerSec(256 * 1024);
    run.Start();
    EXPECT_EQ(RunCommand("timeout 60 python3 " + (dir / "client.py") + " " +
                         std::to_string(run.port) + " big.dat"),
              0);
}

TEST(FtpClients, CurlDownloadsAndUploads) {
    if (!HaveProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    TTempDir dir;
    const std::string content = test::BinaryContent(200000, 21);
    dir.MakeDir("root");
    dir.Write("root/get.bin", content);
    dir.Write("put.bin", content);
    TRunningServer run(dir / "root");
    run.Start();
    const std::string url = "ftp://user:secret@127.0.0.1:" + std::to_string(run.port) + "/";
    EXPECT_EQ(
        RunCommand("timeout 60 curl -sS --max-time 30 " + url + "get.bin -o " + (dir / "got.bin")),
        0);
    EXPECT_TRUE(dir.Read("got.bin") == content);
    EXPECT_EQ(RunCommand("timeout 60 curl -sS --max-time 30 -T " + (dir / "put.bin") + " " + url +
                         "put.bin"),
              0);
    EXPECT_TRUE(dir.Read("root/put.bin") == content);
    EXPECT_EQ(RunCommand("timeout 60 curl -sS --max-time 30 -P 127.0.0.1 " + url + "get.bin -o " +
                         (dir / "active.bin")),
              0);
    EXPECT_TRUE(dir.Read("active.bin") == content);
}

}  // namespace
}  // namespace nb
