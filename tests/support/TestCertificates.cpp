/*
 * Generates the certificates by running openssl commands one after another in a fresh folder. The
 * folder is recorded in the object only once the whole chain has succeeded, and that record is
 * what readiness, file paths, later openssl calls and removal at destruction depend on.
 */
#include "support/TestCertificates.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <system_error>
#include <vector>

#include "support/PeerLauncher.h"

namespace qvt::test {

namespace {
// The leading blank lets this be appended straight to a command. With -nodes the keys are written
// unencrypted, so openssl asks for no passphrase.
constexpr char EC[] = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
}

TTestCertificates::TTestCertificates() {
    if (TPeerLauncher::Which("openssl").empty()) {
        FFailure = "no openssl program";
        return;
    }
    char pattern[] = "/tmp/qvt-certs-XXXXXX";
    if (!::mkdtemp(pattern)) {
        FFailure = "no temporary folder";
        return;
    }
    const std::filesystem::path dir = pattern;
    // The server's names, so that clients check it by name or by address.
    if (std::FILE* ext = std::fopen((dir / "srv.ext").c_str(), "w")) {
        std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\n", ext);
        std::fclose(ext);
    }
    const std::string sign = " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2";
    // The order matters: the CA must exist before it signs, and srv.key before it is encrypted.
    // The chain stops at the first failing command, so the failure text describes that one.
    const bool ok =
        Run(dir, std::string("req -x509 -days 2 -subj /CN=qvt-test-CA -addext "
                             "basicConstraints=critical,CA:TRUE -keyout ca.key -out ca.pem") +
                     EC) &&
        Run(dir, std::string("req -subj /CN=localhost -keyout srv.key -out srv.csr") + EC) &&
        Run(dir, "x509 -req -in srv.csr -out srv.pem -extfile srv.ext" + sign) &&
        Run(dir, std::string("pkey -in srv.key -aes256 -passout pass:") + KeyPassword +
                     " -out srv-enc.key") &&
        Run(dir,
            std::string("req -subj /CN=qvt-test-client -keyout client.key -out client.csr") + EC) &&
        Run(dir, "x509 -req -in client.csr -out client.pem" + sign) &&
        Run(dir, std::string("req -x509 -days 2 -subj /CN=qvt-rogue -keyout rogue.key -out "
                             "rogue.pem") +
                     EC);
    if (ok) {
        FDir = dir;
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

TTestCertificates::~TTestCertificates() {
    if (FDir) {
        std::error_code ignored;
        std::filesystem::remove_all(*FDir, ignored);
    }
}

// A failing command here replaces the failure text but leaves the object ready, and a later
// success does not clear that text.
bool TTestCertificates::OpenSSL(const std::string& arguments) {
    return FDir && Run(*FDir, arguments);
}

std::string TTestCertificates::File(const std::string& name) const {
    return FDir ? (*FDir / name).string() : std::string();
}

// Takes the folder as a parameter because the constructor calls it before the member is set.
// Arguments are split at whitespace with no quoting, so no single argument can contain a blank.
bool TTestCertificates::Run(const std::filesystem::path& dir, const std::string& arguments) {
    TPeerCommand command;
    command.Argv = {"openssl"};
    std::istringstream words(arguments);
    for (std::string word; words >> word;)
        command.Argv.push_back(word);
    command.WorkDir = dir;
    TPeerLauncher run(command);
    const auto code = run.WaitForExit(std::chrono::seconds(60));
    if (code != 0) FFailure = "openssl " + arguments + ":\n" + run.Transcript();
    return code == 0;
}

}  // namespace qvt::test
