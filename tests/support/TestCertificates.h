// Certificate material made for one test run with the openssl program, in a
// temporary folder that goes with the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qvt::test {

/**
 * A CA; a server certificate it signed for "localhost" and 127.0.0.1
 * (srv.pem, srv.key, and srv-enc.key: the same key encrypted with
 * `KeyPassword`); a client certificate it signed (client.pem, client.key);
 * and a self-signed client certificate nobody trusts (rogue.pem, rogue.key).
 */
class TTestCertificates {
public:
    static constexpr char KeyPassword[] = "secret";

    /// Makes the files; `Ready` says whether that worked (it needs openssl).
    TTestCertificates();
    ~TTestCertificates();
    TTestCertificates(const TTestCertificates&) = delete;
    TTestCertificates& operator=(const TTestCertificates&) = delete;

    [[nodiscard]] bool Ready() const { return FDir.has_value(); }
    /// What went wrong when not ready.
    [[nodiscard]] const std::string& Failure() const { return FFailure; }
    /// Runs the openssl program with `arguments` (split at spaces) in the
    /// folder of the files, for material of a test's own; false (and
    /// `Failure` says why) when it fails or the files are not ready.
    bool OpenSSL(const std::string& arguments);
    /// The full path of one of the files named above.
    [[nodiscard]] std::string File(const std::string& name) const;

private:
    bool Run(const std::filesystem::path& dir, const std::string& arguments);

    std::optional<std::filesystem::path> FDir;
    std::string FFailure;
};

}  // namespace qvt::test
