/*
 * Tests the TLS layer from the outside, first in process and then over real sockets. The early
 * tests set options and a context and read the result back; the later ones run handshakes over
 * loopback, against the openssl program or between two handlers of our own. A server handler is
 * given its files and events, then Init makes its context, Accept wraps a connected socket and
 * AfterAccept runs the server's handshake while ConnectClient runs the client's. The API
 * generation is process-wide state, so a test that changes it must put it back. Certificates are
 * made once for the TlsFiles tests and shared by them through one temporary directory.
 */
#include "tls/qvtIdSSLOpenSSL.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/PeerLauncher.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TPeerCommand;
using test::TPeerLauncher;

// Every test runs under the 1.1 generation unless it says otherwise; the
// first load fixes the version number that the maximum version depends on.
class TApiEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once, before the first test. A fatal failure here stops the run before
    // any test starts. The generation is chosen before the load, since the load already depends on
    // it.
    void SetUp() override {
        SetOpenSSLAPI(oslAPI_1_1);
        ASSERT_TRUE(LoadOpenSSLLibrary());
    }
};
// The initialiser registers the environment during static initialisation, before the tests are
// run. GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const GEnvironment = ::testing::AddGlobalTestEnvironment(new TApiEnvironment);

// Switches the process-wide API generation for one block. The destructor puts the former value
// back on each way out, including the early return of a fatal assertion, so later tests still find
// the generation the environment set.
class TApiScope {
public:
    // FSaved is initialised before the body runs, so it holds the value from before the switch.
    // Calling SetOpenSSLAPI any earlier would save the new value and restore nothing.
    explicit TApiScope(TwsOpenSSLAPI api) : FSaved(OpenSSLAPI()) { SetOpenSSLAPI(api); }
    ~TApiScope() { SetOpenSSLAPI(FSaved); }

private:
    TwsOpenSSLAPI FSaved;
};

// --- options ------------------------------------------------------------------------

TEST(TIdSSLOptions, MethodAndVersionsFollowEachOther) {
    // The set of all versions with the negotiable bit cleared. The cast brings the complement back
    // to the type of the set.
    constexpr TIdSSLVersions AllButNegotiable =
        SSLAllVersions & static_cast<TIdSSLVersions>(~SSLVersionBit(sslvSSLv23));
    const TIdSSLVersions tls10to12 =
        SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_1) | SSLVersionBit(sslvTLSv1_2);
    // ByMethod picks the one setter a row calls. With true, Versions is ignored; with false,
    // Method is ignored, which is why those rows can name an unrelated method.
    struct TCase {
        const char* Name;
        bool ByMethod;
        TIdSSLVersion Method;
        TIdSSLVersions Versions;
        TIdSSLVersion ExpectMethod;
        TIdSSLVersions ExpectVersions;
    };
    // A set of one version makes that version the method, and a larger set makes the method
    // sslvSSLv23. The negotiable bit itself is not kept: TLS 1.0 to 1.2 plus sslvSSLv23 reads back
    // as just TLS 1.0 to 1.2, and sslvSSLv23 alone is widened to the other versions.
    const TCase cases[] = {
        {"negotiable method allows all others", true, sslvSSLv23, 0, sslvSSLv23, AllButNegotiable},
        {"one method, one version", true, sslvTLSv1_2, 0, sslvTLSv1_2, SSLVersionBit(sslvTLSv1_2)},
        {"one version sets the method", false, sslvTLSv1, SSLVersionBit(sslvTLSv1_3), sslvTLSv1_3,
         SSLVersionBit(sslvTLSv1_3)},
        {"several versions mean negotiable", false, sslvTLSv1, tls10to12, sslvSSLv23, tls10to12},
        {"negotiable is dropped from a set", false, sslvTLSv1,
         static_cast<TIdSSLVersions>(tls10to12 | SSLVersionBit(sslvSSLv23)), sslvSSLv23, tls10to12},
        {"only negotiable means all others", false, sslvTLSv1, SSLVersionBit(sslvSSLv23),
         sslvSSLv23, AllButNegotiable},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TIdSSLOptions options;
        if (row.ByMethod) {
            options.SetMethod(row.Method);
        } else {
            options.SetSSLVersions(row.Versions);
        }
        EXPECT_EQ(options.Method(), row.ExpectMethod);
        EXPECT_EQ(options.SSLVersions(), row.ExpectVersions);
        // Assign has to carry both halves of the pair. The copy starts from the defaults, so a
        // half that was left out would show as a mismatch unless the row happens to expect the
        // default.
        TIdSSLOptions copy;
        copy.Assign(options);
        EXPECT_EQ(copy.Method(), row.ExpectMethod);
        EXPECT_EQ(copy.SSLVersions(), row.ExpectVersions);
    }
}

// --- version rules of a prepared context ------------------------------------------------

TEST(SSLProtocolVersion, NamesOpenSSLsNumberForEachSingleVersion) {
    // sslvSSLv2 and the negotiable method give 0. As a protocol bound OpenSSL reads 0 as "no bound
    // of ours", so the value is no version number and must not be compared as one.
    const std::pair<TIdSSLVersion, int> rows[] = {
        {sslvSSLv2, 0},
        {sslvSSLv23, 0},
        {sslvSSLv3, SSL3_VERSION},
        {sslvTLSv1, TLS1_VERSION},
        {sslvTLSv1_1, TLS1_1_VERSION},
        {sslvTLSv1_2, TLS1_2_VERSION},
        {sslvTLSv1_3, TLS1_3_VERSION},
    };
    for (const auto& [version, protocol] : rows) {
        SCOPED_TRACE(static_cast<int>(version));
        EXPECT_EQ(SSLProtocolVersion(version), protocol);
    }
}

// Each row passes options through a context and reads the outcome back from the library's own
// SSL_CTX, so what is checked is what a handshake would obey and not what the context object
// remembers.
TEST(TIdSSLContext, VersionBoundsFollowTheApiGeneration) {
    struct TCase {
        const char* Name;
        TwsOpenSSLAPI Api;
        TIdSSLVersion Method;
        TIdSSLVersions Versions;  // 0: set by Method
        int Min;
        int Max;
        // Bits that must all be set and bits that must all be clear after the preparation. A 0 in
        // either field checks nothing.
        std::uint64_t OptionsOn;
        std::uint64_t OptionsOff;
    };
    const TIdSSLVersions tls10to12 =
        SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_1) | SSLVersionBit(sslvTLSv1_2);
    // Bounds and option bits work together. For TLS 1.3 under 1.1 the range is TLS 1.0 to 1.3, but
    // the three SSL_OP_NO bits take out 1.0, 1.1 and 1.2, which leaves 1.3 alone. Looking only at
    // the minimum would suggest that TLS 1.0 is allowed. A bound of 0 is OpenSSL's own lowest or
    // highest version.
    const TCase cases[] = {
        {"1.1: negotiable means TLS 1.2 and 1.3", oslAPI_1_1, sslvSSLv23, 0, TLS1_2_VERSION,
         TLS1_3_VERSION, 0, SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3},
        {"1.1: TLS 1.0 to 1.2 never goes below 1.2", oslAPI_1_1, sslvTLSv1, tls10to12,
         TLS1_2_VERSION, TLS1_2_VERSION, 0, 0},
        {"1.1: TLS 1.3 switches the others off", oslAPI_1_1, sslvTLSv1_3, 0, TLS1_VERSION,
         TLS1_3_VERSION, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2,
         SSL_OP_NO_TLSv1_3},
        {"1.1: one version pins it", oslAPI_1_1, sslvTLSv1_1, 0, TLS1_1_VERSION, TLS1_1_VERSION, 0,
         0},
        {"1.0: negotiable keeps the library's bounds, TLS 1.3 included", oslAPI_1_0, sslvSSLv23, 0,
         0, 0, 0, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3},
        {"1.0: a set without TLS 1.3 stays below it", oslAPI_1_0, sslvTLSv1, tls10to12, 0,
         TLS1_2_VERSION, 0, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
        {"1.0: no TLS 1.3, TLS 1.0 instead", oslAPI_1_0, sslvTLSv1_3, 0, TLS1_VERSION, TLS1_VERSION,
         0, 0},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // Lives for one row, so the generation is back to the saved one before the next row makes
        // its own switch.
        TApiScope api(row.Api);
        TIdSSLOptions options;
        options.SetMethod(row.Method);
        // The set comes after the method because the later setter decides both values. The rows
        // with tls10to12 name sslvTLSv1, but after this call the method is sslvSSLv23 and the set
        // has three versions.
        if (row.Versions != 0) options.SetSSLVersions(row.Versions);
        TIdSSLContext context;
        context.Method = options.Method();
        context.SSLVersions = options.SSLVersions();
        // The mode is never assigned in this test; the client kind passed here is what makes it
        // sslmClient.
        context.PrepareContext(sslCtxClient);
        EXPECT_EQ(context.Mode, sslmClient);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context.Handle()), row.Min);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(context.Handle()), row.Max);
        const std::uint64_t set = SSL_CTX_get_options(context.Handle());
        EXPECT_EQ(set & row.OptionsOn, row.OptionsOn);
        EXPECT_EQ(set & row.OptionsOff, 0u);
    }
}

// Under the 1.0 generation SSL 3 has no method to hand out. The context must say so by an
// exception when it is prepared, not later in a handshake.
TEST(TIdSSLContext, RefusesMethodsTheLibraryDoesNotHave) {
    TApiScope api(oslAPI_1_0);
    TIdSSLContext context;
    context.Method = sslvSSLv3;
    context.SSLVersions = SSLVersionBit(sslvSSLv3);
    // A try block instead of EXPECT_THROW, because the text of the exception matters too. FAIL
    // returns from the test, so the mode check below runs only after the expected exception.
    try {
        context.PrepareContext(sslCtxServer);
        FAIL() << "no exception";
    } catch (const EIdOSSLGetMethodError& e) {
        EXPECT_STREQ(e.what(), "Error getting SSL method.");
    }
    int fixed = 0;
    // Clears the mode whatever the failed call left in it. The method is still sslvSSLv3, yet the
    // expected exception is the one about the mode, so an unset mode is reported ahead of an
    // unsupported method.
    context.Mode = sslmUnassigned;
    EXPECT_THROW((void)context.SelectMethod(fixed), EIdOSSLModeNotSet);
}

// --- certificate material made for the run ----------------------------------------------

bool RunOpenSSL(const std::vector<std::string>& args, const fs::path& dir) {
    // The program name goes first and the arguments follow it unchanged, one vector element each.
    // No shell line is put together here, so names and subjects with spaces need no quoting.
    TPeerCommand command;
    command.Argv = {"openssl"};
    command.Argv.insert(command.Argv.end(), args.begin(), args.end());
    // The commands use bare file names such as ca.key, and these resolve against this directory.
    // It is what lets a later command find the output of an earlier one.
    command.WorkDir = dir;
    TPeerLauncher run(command);
    const auto code = run.WaitForExit(std::chrono::seconds(60));
    // A run that did not end in time has no exit code, and an empty optional compares unequal to
    // 0, so it counts as a failure like any other code. The failure is non-fatal: the caller gets
    // false and can stop its own chain.
    if (code != 0) ADD_FAILURE() << "openssl failed:\n" << run.Transcript();
    return code == 0;
}

/// A CA, a server certificate it signed (CN localhost), a self-signed
/// certificate from nobody we trust, an encrypted key and a PKCS#12 bundle.
class TlsFiles : public ::testing::Test {
protected:
    // Runs once before the first test of the fixture. It raises no fatal failure itself: on any
    // problem FDir stays empty, and SetUp then decides for each test between a skip and a failure.
    static void SetUpTestSuite() {
        if (TPeerLauncher::Which("openssl").empty()) return;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qvt-tls-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        const fs::path dir = pattern;
        // Arguments shared by the commands that make a new key. The -nodes option leaves the key
        // unencrypted, so srv.key loads without a password; only srv-enc.key and the PKCS#12
        // bundle need one.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        // The order matters, as later commands read what earlier ones wrote: srv.csr and the CA
        // pair must exist before the CA can sign srv.pem, and srv.key before it is encrypted or
        // bundled. The first failure ends the chain. The rogue certificate is also made out to
        // localhost, so a client can refuse it for its missing signature but not for its name.
        const bool ok =
            RunOpenSSL(
                with({"req", "-x509", "-days", "2", "-subj", "/CN=qvt test CA", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-keyout", "ca.key", "-out", "ca.pem"},
                     ec),
                dir) &&
            RunOpenSSL(
                with({"req", "-subj", "/CN=localhost", "-keyout", "srv.key", "-out", "srv.csr"},
                     ec),
                dir) &&
            RunOpenSSL({"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-CAcreateserial", "-days", "2", "-out", "srv.pem"},
                       dir) &&
            RunOpenSSL(with({"req", "-x509", "-days", "2", "-subj", "/CN=localhost", "-keyout",
                             "rogue.key", "-out", "rogue.pem"},
                            ec),
                       dir) &&
            RunOpenSSL({"pkey", "-in", "srv.key", "-aes256", "-passout", "pass:secret", "-out",
                        "srv-enc.key"},
                       dir) &&
            RunOpenSSL({"pkcs12", "-export", "-in", "srv.pem", "-inkey", "srv.key", "-passout",
                        "pass:secret", "-out", "srv.PFX"},
                       dir) &&
            RunOpenSSL({"x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"}, dir) &&
            RunOpenSSL(with({"req", "-x509", "-days", "2", "-utf8", "-subj",
                             "/O=\xc3\x84"
                             "b/CN=Z\xc3\xbc"
                             "rich",
                             "-keyout", "utf8.key", "-out", "utf8.pem"},
                            ec),
                       dir);
        // Set only when the whole chain succeeded, so a value in FDir means that each file is
        // there.
        if (ok) FDir = dir;
    }
    // Also runs when the set-up gave up early, hence the check. Errors of the removal go into an
    // error code, because an exception from here would turn a leftover directory into a test
    // failure.
    static void TearDownTestSuite() {
        if (FDir) {
            std::error_code ignored;
            fs::remove_all(*FDir, ignored);
            FDir.reset();
        }
    }
    // A machine without the openssl program skips these tests. If the program is there but the
    // files were not made, that is a real failure and is reported as one.
    void SetUp() override {
        if (TPeerLauncher::Which("openssl").empty()) GTEST_SKIP() << "no openssl program";
        ASSERT_TRUE(FDir.has_value()) << "certificate material was not made";
    }
    // Dereferences FDir, so it may be called only in a test whose SetUp has passed.
    static std::string File(const char* name) { return (*FDir / name).string(); }
    /// A server handler with our CA's certificate for localhost and its key.
    static std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> NewServer() {
        // The handler is returned before Init, so a test can still set the method, the events or
        // the verify depth that the context is to be made with. Each caller must call Init itself.
        auto server = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
        server->SSLOptions().CertFile = File("srv.pem");
        server->SSLOptions().KeyFile = File("srv.key");
        return server;
    }

    // Static, because the files outlive the single test object. Empty means that there is no
    // usable material.
    static std::optional<fs::path> FDir;
};
std::optional<fs::path> TlsFiles::FDir;

// Each row uses a new handler and fills in only the settings it is about, leaving the other names
// empty. Init then has one thing to stumble over, and the message shows which step failed.
TEST_F(TlsFiles, FileAndSettingFailuresRaiseTheirMessages) {
    struct TCase {
        const char* Name;
        std::string Cert, Key, Root, DH, Ciphers, Password;
        const char* Message;  // nullptr: loads
    };
    const std::string missing = File("missing.pem");
    const std::string garbage = File("srv.csr");  // not DH parameters
    // A wrong password and a key that belongs to another certificate give the same message, since
    // both come out of the key step. For a PKCS#12 bundle the wrong password shows earlier, as a
    // certificate that could not be loaded. The upper-case .PFX row holds because the extension is
    // matched without regard to case.
    const TCase cases[] = {
        {"PEM pair", File("srv.pem"), File("srv.key"), "", "", "", "", nullptr},
        {"encrypted key, right password", File("srv.pem"), File("srv-enc.key"), "", "", "",
         "secret", nullptr},
        {"upper-case .PFX is PKCS#12", File("srv.PFX"), File("srv.PFX"), "", "", "", "secret",
         nullptr},
        {"root certificates", File("srv.pem"), File("srv.key"), File("ca.pem"), "", "", "",
         nullptr},
        {"missing certificate", missing, "", "", "", "", "", "Could not load certificate."},
        {"encrypted key, wrong password", File("srv.pem"), File("srv-enc.key"), "", "", "", "wrong",
         "Could not load key, check password."},
        {"key of another certificate", File("srv.pem"), File("rogue.key"), "", "", "", "",
         "Could not load key, check password."},
        {"PKCS#12, wrong password", File("srv.PFX"), "", "", "", "", "wrong",
         "Could not load certificate."},
        {"missing root file", "", "", missing, "", "", "", "Could not load root certificate."},
        {"not DH parameters", "", "", "", garbage, "", "", "Could not load DH Parameters."},
        {"unknown ciphers", "", "", "", "", "NO-SUCH-CIPHER", "", "SetCipher failed."},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        auto server = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
        server->SSLOptions().CertFile = row.Cert;
        server->SSLOptions().KeyFile = row.Key;
        server->SSLOptions().RootCertFile = row.Root;
        server->SSLOptions().DHParamsFile = row.DH;
        server->SSLOptions().CipherList = row.Ciphers;
        // Set before Init because the password is asked for while the key or bundle is loaded. The
        // lambda refers to row and must not outlive this pass of the loop; the handler that holds
        // it is released at the end of the pass.
        server->OnGetPasswordEx = [&](void*, std::string& password, bool) {
            password = row.Password;
        };
        if (!row.Message) {
            EXPECT_NO_THROW(server->Init());
            EXPECT_NE(server->SSLContext(), nullptr);
            continue;
        }
        // One catch of EIdOpenSSLError serves the failing rows, so the message, not the exact
        // type, is what tells the failures apart. Any other exception leaves the test and fails
        // it.
        try {
            server->Init();
            ADD_FAILURE() << "no exception";
        } catch (const EIdOpenSSLError& e) {
            EXPECT_STREQ(e.what(), row.Message);
        }
    }
}

// --- real peers ----------------------------------------------------------------------------

struct TClientEnd {
    // Shared with the handler, which gets a copy of the pointer, so the handler's socket does not
    // outlive its io_context.
    std::shared_ptr<asio::io_context> Io = std::make_shared<asio::io_context>();
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> Handler;

    // The connect blocks and is tried once, so the server must be listening already. StartServer
    // waits for exactly that before it returns.
    explicit TClientEnd(std::uint16_t port) {
        asio::ip::tcp::socket socket(*Io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        Handler = std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(Io, std::move(socket));
        Handler->SetHost("localhost");
        Handler->SetPassThrough(false);  // TLS from the connect step on
    }
};

/// A connection over loopback: the end `server` accepted (its context made
/// already) and a client handler that offers any version. No TLS has happened yet.
struct TLoopback {
    std::shared_ptr<asio::io_context> Io = std::make_shared<asio::io_context>();
    // Port 0 lets the system choose a free port, and local_endpoint tells which. The acceptor is
    // built from *Io, so Io must stay declared before it.
    asio::ip::tcp::acceptor Acceptor{*Io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> Accepted;
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> Client;

    // Both ends are made in one thread. The blocking connect can finish before accept is called,
    // because the system completes connections for a listening socket and queues them.
    explicit TLoopback(TIdServerIOHandlerSSLOpenSSL& server) {
        asio::ip::tcp::socket clientSocket(*Io);
        clientSocket.connect(Acceptor.local_endpoint());
        asio::ip::tcp::socket serverSocket(*Io);
        Acceptor.accept(serverSocket);
        Accepted = server.Accept(Io, std::move(serverSocket));
        Client = std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(Io, std::move(clientSocket));
        // The method and the pass-through setting are only defaults. The client has no context
        // until its connect step, so a test may still change them between this constructor and
        // Handshake.
        Client->SSLOptions().SetMethod(sslvSSLv23);
        Client->SetPassThrough(false);
    }

    /// Both handshakes, the server's in a thread of its own; what the server raised.
    [[nodiscard]] std::exception_ptr Handshake() {
        std::exception_ptr serverError;
        // The handshakes wait for each other's messages, so run one after the other in one thread
        // they would block for good. An exception that left the thread would end the process; it
        // is caught and handed back as a pointer instead.
        std::thread serverSide([&] {
            try {
                Accepted->AfterAccept();
            } catch (...) {
                serverError = std::current_exception();
            }
        });
        // EXPECT and not ASSERT: leaving here would skip the join, and destroying a thread that
        // was not joined ends the process.
        EXPECT_NO_THROW(Client->ConnectClient());
        // After the join the thread no longer writes serverError or anything its events touched,
        // so the caller can read both without a lock.
        serverSide.join();
        return serverError;
    }
};

/// Reads until the input buffer holds `text` (bounded); the buffer as text.
std::string ReadUntil(TqvtIOHandlerSocket& handler, const std::string& text) {
    // Stops when the text has come, when the connection is gone or when WaitUntil gives up. The
    // result does not say which; the caller has to search it for the text again, as an
    // unsuccessful wait still returns whatever has arrived.
    test::WaitUntil([&] {
        handler.CheckForDataOnSource(100);
        return handler.InputBuffer().AsString().find(text) != std::string::npos ||
               !handler.Connected();
    });
    return handler.InputBuffer().AsString();
}

// Starts s_server for one connection and returns once it is listening. On failure it reports and
// returns null, so callers must check the pointer before they connect. The certificate and key
// have to be full paths, since no working directory is set.
std::unique_ptr<TPeerLauncher> StartServer(std::uint16_t port, const std::string& cert,
                                           const std::string& key, const std::string& alpn) {
    TPeerCommand command;
    command.Argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                    "-cert",   cert,       "-key",    key,
                    "-rev",    "-naccept", "1"};
    // An empty string leaves the option out, so the server has no ALPN list at all; that is not
    // the same as passing an empty list.
    if (!alpn.empty()) {
        command.Argv.push_back("-alpn");
        command.Argv.push_back(alpn);
    }
    auto peer = std::make_unique<TPeerLauncher>(command);
    // Without this wait the client's single connect attempt could come before the port is open and
    // be refused.
    if (!peer->WaitForLine("ACCEPT")) {
        ADD_FAILURE() << "s_server did not start:\n" << peer->Transcript();
        return nullptr;
    }
    return peer;
}

// The client verifies the server against our CA, offers its ALPN list and
// reads and writes through the session (s_server -rev answers each line reversed).
TEST_F(TlsFiles, ClientTalksToAServerAndReadsTheNegotiatedProtocol) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Offer;
        std::string ServerAlpn;
        std::string Expect;
    };
    // In the second row the server puts h2 first but the client offered only http/1.1, so that is
    // the one name in both lists. The third row has a server that would answer h2, which shows
    // that the empty result comes from the client sending nothing.
    const TCase cases[] = {
        {"server prefers h2", {"h2", "http/1.1"}, "h2", "h2"},
        {"only http/1.1 offered", {"http/1.1"}, "h2,http/1.1", "http/1.1"},
        {"empty list sends no ALPN", {}, "h2", ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::uint16_t port = TPeerLauncher::FreePort();
        auto peer = StartServer(port, File("srv.pem"), File("srv.key"), row.ServerAlpn);
        ASSERT_NE(peer, nullptr);
        TClientEnd client(port);
        auto& handler = *client.Handler;
        // One fixed version, so the version text can be compared exactly further down.
        handler.SSLOptions().SetMethod(sslvTLSv1_3);
        handler.SSLOptions().RootCertFile = File("ca.pem");
        handler.SSLOptions().VerifyMode = SSLVerifyBit(sslvrfPeer);
        handler.SSLOptions().VerifyDepth = 2;
        handler.SetALPNProtocols(row.Offer);
        std::vector<int> depths;
        handler.OnVerifyPeer = [&](TIdX509&, bool ok, int depth, int) {
            // Passes the library's verdict on unchanged. The event only records the order in which
            // the certificates are checked.
            depths.push_back(depth);
            return ok;
        };
        ASSERT_NO_THROW(handler.ConnectClient()) << peer->Transcript();
        EXPECT_FALSE(handler.PassThrough());
        EXPECT_EQ(handler.GetALPNProtocol(), row.Expect);
        EXPECT_EQ(handler.GetSSLVersion(), "TLSv1.3");
        // The chain is verified from the top: the CA at depth 1 first, then the server's
        // certificate at depth 0. A single entry would mean that the chain was not built up to our
        // CA.
        EXPECT_EQ(depths, (std::vector<int>{1, 0}));
        const auto cert = handler.SSLSocket()->PeerCert();
        ASSERT_NE(cert, nullptr);
        EXPECT_NE(cert->Subject().OneLine.find("CN=localhost"), std::string::npos);
        // SHA-256 gives 32 bytes. Each takes two hex digits, with a separator between neighbours
        // but none at the end: 32 * 3 - 1 = 95 characters.
        EXPECT_EQ(cert->Fingerprints().SHA256.size(), 32u * 3 - 1);

        // The newline is needed, since the server answers only a complete line. "hello tls" comes
        // back as "slt olleh", which an echo of the sent bytes could not produce.
        handler.Write("hello tls\n");
        EXPECT_NE(ReadUntil(handler, "slt olleh").find("slt olleh"), std::string::npos)
            << peer->Transcript();
        handler.Close();
    }
}

// A verify depth of 0 is no limit of ours: a CA-signed server passes, as the
// library's own default depth would let it.
TEST_F(TlsFiles, VerifyDepthZeroAcceptsACASignedServer) {
    const std::uint16_t port = TPeerLauncher::FreePort();
    auto peer = StartServer(port, File("srv.pem"), File("srv.key"), "");
    ASSERT_NE(peer, nullptr);
    TClientEnd client(port);
    auto& handler = *client.Handler;
    handler.SSLOptions().SetMethod(sslvSSLv23);
    handler.SSLOptions().RootCertFile = File("ca.pem");
    handler.SSLOptions().VerifyMode = SSLVerifyBit(sslvrfPeer);
    // No verify event is set in this test, so the outcome rests on the library's verdict alone and
    // an accepting event cannot hide a refusal.
    handler.SSLOptions().VerifyDepth = 0;
    ASSERT_NO_THROW(handler.ConnectClient()) << peer->Transcript();
    // A client can finish its TLS 1.3 handshake before the server has finished its own. The answer
    // to this line shows that the session works at both ends.
    handler.Write("depth\n");
    EXPECT_NE(ReadUntil(handler, "htped").find("htped"), std::string::npos) << peer->Transcript();
    handler.Close();
}

// Verification refuses a certificate that no trusted CA signed, and the verify
// event has the last word over one that the library accepted.
TEST_F(TlsFiles, VerificationRefusesAnUntrustedServer) {
    struct TCase {
        const char* Name;
        const char* Cert;
        const char* Key;
        bool EventAccepts;
        const char* Host;  // the name the client asks for
    };
    // Each row has one reason to fail. The first has an accepting event, but ok is already false,
    // so false && true stays false. In the second ok is true and the event turns it down. In the
    // third the chain and the event are both fine, and only the name other.example does not match
    // localhost.
    const TCase cases[] = {
        {"self-signed by a stranger", "rogue.pem", "rogue.key", true, "localhost"},
        {"trusted, but the event says no", "srv.pem", "srv.key", false, "localhost"},
        {"trusted, but made out to another host", "srv.pem", "srv.key", true, "other.example"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::uint16_t port = TPeerLauncher::FreePort();
        auto peer = StartServer(port, File(row.Cert), File(row.Key), "");
        ASSERT_NE(peer, nullptr);
        TClientEnd client(port);
        auto& handler = *client.Handler;
        // Replaces the localhost that TClientEnd set. It has to happen before ConnectClient, which
        // checks the certificate against this name.
        handler.SetHost(row.Host);
        handler.SSLOptions().SetMethod(sslvSSLv23);
        handler.SSLOptions().RootCertFile = File("ca.pem");
        handler.SSLOptions().VerifyMode = SSLVerifyBit(sslvrfPeer);
        handler.SSLOptions().VerifyDepth = 2;
        handler.OnVerifyPeer = [&](TIdX509&, bool ok, int, int) { return ok && row.EventAccepts; };
        try {
            handler.ConnectClient();
            ADD_FAILURE() << "handshake succeeded";
        } catch (const EIdOSSLConnectError& e) {
            // The message is the same for any failed connect. Only the library's own error text
            // shows that verification was the cause, and not a lost connection or a server that
            // never came up.
            EXPECT_STREQ(e.what(), "Error connecting with SSL.");
            EXPECT_NE(e.LibraryError().find("certificate verify failed"), std::string::npos)
                << e.LibraryError();
        }
    }
}

// The server handler shares one context, runs the handshake in the caller's
// thread after the accept, and lets OnALPNSelect choose from the client's list.
TEST_F(TlsFiles, ServerAcceptsAClientAndAnswersALPN) {
    struct TCase {
        const char* Name;
        std::string Choice;  // empty: no event
        std::string Expect;  // s_client's report
    };
    const TCase cases[] = {
        {"event picks h2", "h2", "ALPN protocol: h2"},
        {"event picks http/1.1", "http/1.1", "ALPN protocol: http/1.1"},
        {"no event: no ALPN", "", "No ALPN negotiated"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        auto server = NewServer();
        server->SSLOptions().SetMethod(sslvTLSv1_3);
        // Filled by the event during AfterAccept, which runs in this thread, so these variables
        // need no lock.
        std::vector<std::string> offered;
        void* sender = nullptr;
        if (!row.Choice.empty()) {
            server->OnALPNSelect = [&](void* from, const std::vector<std::string>& list,
                                       std::string& protocol) {
                sender = from;
                offered = list;
                protocol = row.Choice;
            };
        }
        ASSERT_NO_THROW(server->Init());

        auto io = std::make_shared<asio::io_context>();
        asio::ip::tcp::acceptor acceptor(*io, {asio::ip::make_address("127.0.0.1"), 0});
        // A blocking accept would hang the test if s_client failed to start. Non-blocking, it
        // returns an error while nobody has connected, and WaitUntil repeats it within its own
        // limit.
        acceptor.non_blocking(true);
        TPeerCommand command;
        // With -verify_return_error a certificate the client cannot verify ends its handshake
        // instead of being merely reported. The ALPN list is in the client's order of preference,
        // and the event must receive it in that order.
        command.Argv = {"openssl",
                        "s_client",
                        "-connect",
                        "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                        "-CAfile",
                        File("ca.pem"),
                        "-verify_return_error",
                        "-servername",
                        "localhost",
                        "-alpn",
                        "h2,http/1.1"};
        // Started after the acceptor has bound and begun to listen, so the client cannot arrive
        // too early.
        TPeerLauncher peer(command);
        asio::ip::tcp::socket socket(*io);
        ASSERT_TRUE(test::WaitUntil([&] {
            asio::error_code error;
            acceptor.accept(socket, error);
            return !error;
        })) << peer.Transcript();
        // Polling was needed for the acceptor alone; the handler is given a socket in blocking
        // mode.
        socket.non_blocking(false);
        auto accepted = server->Accept(io, std::move(socket));
        ASSERT_TRUE(accepted->IsPeer());
        // Accept only wraps the socket. TLS starts in AfterAccept, and pass-through turning from
        // on to off around that call is the visible sign of it.
        EXPECT_TRUE(accepted->PassThrough());
        ASSERT_NO_THROW(accepted->AfterAccept()) << peer.Transcript();
        EXPECT_FALSE(accepted->PassThrough());
        EXPECT_EQ(accepted->SSLContext(), server->SSLContext());
        // The accepted handler dropped its own options for its server's.
        const auto* options =
            dynamic_cast<const TIdSSLOptions_Internal*>(accepted->SSLOptionsPtr().get());
        ASSERT_NE(options, nullptr);
        // The cast gives the address of the server seen through the callback interface, the type
        // that Owner is compared in. Equal pointers mean that the accepted handler's options lead
        // back to this server and not to a copy.
        EXPECT_EQ(options->Owner(), static_cast<IIdSSLOpenSSLCallbackHelper*>(server.get()));
        EXPECT_TRUE(peer.WaitForLine(row.Expect)) << peer.Transcript();
        EXPECT_TRUE(peer.WaitForLine("Verify return code: 0 (ok)")) << peer.Transcript();
        EXPECT_EQ(accepted->GetALPNProtocol(), row.Choice);
        if (!row.Choice.empty()) {
            EXPECT_EQ(offered, (std::vector<std::string>{"h2", "http/1.1"}));
            // The event names the server handler as its source, although the handshake ran on the
            // accepted handler. Code that needs the connection cannot get it from this argument.
            EXPECT_EQ(sender, server.get());
        }

        ASSERT_TRUE(peer.Send("from client\n"));
        EXPECT_NE(ReadUntil(*accepted, "from client").find("from client"), std::string::npos);
        accepted->Write("from server\n");
        EXPECT_TRUE(peer.WaitForLine("from server")) << peer.Transcript();
        // Our close alert ends the peer's session.
        accepted->Close();
        EXPECT_TRUE(peer.WaitForExit().has_value()) << peer.Transcript();
        // Shutdown lets the server's own context go. It comes last, after the connection that
        // shared the context has been closed.
        server->Shutdown();
        EXPECT_EQ(server->SSLContext(), nullptr);
    }
}

// PassThrough means what it says: on, both ends carry the connection plain
// and neither the connect step nor the accept starts TLS; off (set before any
// context exists), they do. Close lets the context go, an own one and a
// shared one alike, and the server keeps its own.
TEST_F(TlsFiles, PassThroughDecidesWhetherTLSStarts) {
    struct TCase {
        const char* Name;
        bool PassThrough;
    };
    const TCase cases[] = {{"pass-through: plain", true}, {"no pass-through: TLS", false}};
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        auto server = NewServer();
        server->SSLOptions().SetMethod(sslvSSLv23);
        ASSERT_NO_THROW(server->Init());
        TLoopback pair(*server);  // the client's pass-through is off already
        EXPECT_FALSE(pair.Client->PassThrough());
        // Both ends have to be switched together. If only one were plain, the other would wait for
        // handshake messages that never come.
        if (row.PassThrough) {
            pair.Client->SetPassThrough(true);
            pair.Accepted->SetPassThrough(true);
        }
        // The same two calls run in both rows. In the plain row they must return without an error
        // and without sending anything, as the text read further down would otherwise not be alone
        // on the wire.
        ASSERT_FALSE(pair.Handshake());
        EXPECT_EQ(pair.Client->PassThrough(), row.PassThrough);
        EXPECT_EQ(pair.Accepted->PassThrough(), row.PassThrough);
        // An empty version text stands for a connection without TLS, so it has to be empty in
        // exactly the row that passes through.
        EXPECT_EQ(pair.Client->GetSSLVersion().empty(), row.PassThrough);
        ASSERT_NE(pair.Client->SSLContext(), nullptr);  // the connect step made it
        pair.Client->Write("over the wire\n");
        EXPECT_NE(ReadUntil(*pair.Accepted, "over the wire").find("over the wire"),
                  std::string::npos);

        pair.Client->Close();
        pair.Accepted->Close();
        EXPECT_EQ(pair.Client->SSLContext(), nullptr);
        EXPECT_EQ(pair.Accepted->SSLContext(), nullptr);
        EXPECT_NE(server->SSLContext(), nullptr);
    }
}

// One reader waits without limit while other threads write: the session's lock
// is never held across a wait, so large writes in both directions get through
// whole and in order.
TEST_F(TlsFiles, WritersAreNotHeldUpByAWaitingReader) {
    auto server = NewServer();
    server->SSLOptions().SetMethod(sslvSSLv23);
    server->Init();
    TLoopback pair(*server);
    auto& accepted = pair.Accepted;
    auto& client = pair.Client;

    ASSERT_FALSE(pair.Handshake());
    ASSERT_FALSE(accepted->PassThrough());

    std::string payload(1 << 20, '\0');
    // The pattern shifts by one at every 251st byte, so it repeats only after 251 * 128 = 32128
    // bytes. A TLS record carries at most 16384, so two neighbouring records in the wrong order,
    // or one sent twice, change the result.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    auto drain = [&](TIdSSLIOHandlerSocketOpenSSL& handler, std::string& into) {
        while (into.size() < payload.size() && handler.Connected()) {
            // A time-out of -1 waits without limit. If the session's lock were held here, both
            // readers would keep it from the start, neither writer could send, and the test would
            // hang instead of failing.
            handler.CheckForDataOnSource(-1);
            // Takes the whole buffer, however much one wait brought in, so the next wait is for
            // new data.
            handler.ReadBytes(into, handler.InputBuffer().Size());
        }
    };
    // Each string belongs to one reader thread until that thread is joined; only then may it be
    // compared.
    std::string atServer;
    std::string atClient;
    // Both readers are waiting before either writer starts.
    std::thread serverReader([&] { drain(*accepted, atServer); });
    std::thread clientReader([&] { drain(*client, atClient); });
    std::thread serverWriter([&] { accepted->Write(payload); });
    // The fourth party is this thread. Both directions are written at once, and each payload is
    // far more than a single record, so reads and writes overlap on both sessions.
    client->Write(payload);
    serverWriter.join();
    serverReader.join();
    clientReader.join();
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print two strings of a megabyte each
    // on a mismatch.
    EXPECT_TRUE(atServer == payload);
    EXPECT_TRUE(atClient == payload);

    // The client's close alert reads as the end of the stream on the server.
    client->Close();
    // The alert needs time to arrive and is noticed only when the server reads, so the check reads
    // and asks again until the wait runs out.
    EXPECT_TRUE(test::WaitUntil([&] {
        accepted->CheckForDataOnSource(100);
        return accepted->ClosedGracefully();
    }));
}

// The status switch is taken when the context is made: a handler assigned
// later hears no handshake state, only the cipher report after it.
TEST_F(TlsFiles, StatusEventsFollowTheHandshake) {
    auto server = NewServer();
    server->SSLOptions().SetMethod(sslvSSLv23);
    std::vector<std::string> serverTypes;
    // Set before Init, in contrast to the client's event below. It runs in the server's handshake
    // thread, and Handshake joins that thread before the list is read.
    server->OnStatusInfoEx = [&](void*, const SSL*, int, int, const std::string& type,
                                 const std::string&) { serverTypes.push_back(type); };
    server->Init();
    TLoopback pair(*server);
    auto& client = pair.Client;
    // Makes the context ahead of the connect step, while no status event is set. Setting the event
    // before this line would let the handshake states through, and the count below would no longer
    // be 1.
    client->CreateContext();
    std::vector<std::string> late;
    client->OnStatusInfo = [&](const std::string& text) { late.push_back(text); };

    ASSERT_FALSE(pair.Handshake());
    // Only the cipher report, which goes to the handler whatever the switch.
    ASSERT_EQ(late.size(), 1u);
    // rfind with position 0 tests for a prefix; what follows depends on the cipher that was
    // negotiated and is not compared.
    EXPECT_EQ(late[0].rfind("Cipher: name = ", 0), 0u) << late[0];
    auto has = [&](const char* type) {
        return std::find(serverTypes.begin(), serverTypes.end(), type) != serverTypes.end();
    };
    EXPECT_TRUE(has("Handshake Start"));
    EXPECT_TRUE(has("Handshake Done"));
    EXPECT_TRUE(has("Accept Loop"));
}

// The session keeps the socket non-blocking, so the owner's send time-out must
// still end a write to a peer that stopped reading.
TEST_F(TlsFiles, SendTimeoutEndsAWriteToAPeerThatDoesNotRead) {
    auto server = NewServer();
    server->SSLOptions().SetMethod(sslvSSLv23);
    server->Init();
    TLoopback pair(*server);
    auto& accepted = pair.Accepted;
    ASSERT_FALSE(pair.Handshake());

    // Set after the handshake, so it bounds only the write that follows.
    accepted->SetSendTimeout(200);
    // 64 MiB, far more than the socket buffers of both ends normally take. A small payload would
    // fit into them, and the write would finish although nobody reads.
    const std::string payload(64u << 20, 'x');
    try {
        accepted->Write(payload);
        ADD_FAILURE() << "the write finished although nobody reads";
    } catch (const EqvtSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ETIMEDOUT);
    }
    // A write that failed part-way closes the handler: nothing may follow it.
    EXPECT_TRUE(accepted->IsClosed());
}

// A peer that connects and never speaks must not hold the accepting thread.
TEST_F(TlsFiles, StalledHandshakeEndsAtTheTimeout) {
    // The client handler exists and its socket is connected, but ConnectClient is never called, so
    // the server waits for a first message that does not come.
    auto server = NewServer();
    server->Init();
    // The client end stays silent.
    TLoopback pair(*server);
    auto& accepted = pair.Accepted;
    // The read time-out also bounds the handshake, so it must be set before AfterAccept. That call
    // runs in this thread; without a limit it would not return.
    accepted->SetReadTimeout(200);
    EXPECT_THROW(accepted->AfterAccept(), EIdOSSLAcceptError);
    EXPECT_TRUE(accepted->IsClosed());
}

// --- certificate display text ------------------------------------------------------------

/// What `openssl x509 <args>` prints after "=" on its line holding `marker`,
/// lower case and without ":".
std::string OpenSSLSays(const std::string& file, const std::vector<std::string>& options,
                        const std::string& marker) {
    // Asks the openssl program for the same value, so the expected text comes from outside our own
    // code.
    TPeerCommand command;
    command.Argv = {"openssl", "x509", "-in", file, "-noout"};
    command.Argv.insert(command.Argv.end(), options.begin(), options.end());
    TPeerLauncher run(command);
    const auto line = run.WaitForLine(marker);
    // No assertion here: the returned text cannot equal a hex string, so the caller's comparison
    // fails and prints the transcript with it.
    if (!line) return "missing: " + run.Transcript();
    // Starts after the first "=". The markers passed in end with one, so it is there. A line like
    // "Fingerprint=AB:CD" becomes "abcd".
    std::string value = line->substr(line->find('=') + 1);
    std::erase(value, ':');
    // tolower is undefined for negative values other than EOF, and char may be signed, hence the
    // detour over unsigned char.
    for (char& c : value)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

// Takes out the colons but leaves the case alone. OpenSSLSays returns lower case, so comparing the
// two also requires our own hex text to be lower case.
std::string Bare(std::string hex) {
    std::erase(hex, ':');
    return hex;
}

TEST_F(TlsFiles, DisplayTextOfACertificateFromPEMOrDER) {
    struct TCase {
        const char* File;
        const char* Subject;
    };
    // The literals are split after \x84 because a hex escape takes in each hex digit that follows,
    // and the next letter, b, is one.
    const TCase cases[] = {
        {"ca.pem", "CN = qvt test CA"},
        {"ca.der", "CN = qvt test CA"},
        {"utf8.pem",
         "O = \xc3\x84"
         "b, CN = Z\xc3\xbc"
         "rich"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.File);
        // Binary mode, because the same code reads DER, where no byte may be changed as if it were
        // a line end.
        std::ifstream in(File(row.File), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        const auto info = TIdX509Info::FromBytes(std::as_bytes(std::span(bytes)));
        ASSERT_TRUE(info.has_value());
        // OpenSSLSays does not name an input format, so for ca.der it is given the PEM file of the
        // same certificate. Both encodings hold the same certificate, so fingerprints and serial
        // number must agree. Making a std::string of one side compares the text and not two
        // pointers.
        const std::string pem = row.File == std::string("ca.der") ? "ca.pem" : row.File;
        const std::string sha256 = Bare(info->Fingerprints.SHA256);
        EXPECT_EQ(sha256,
                  OpenSSLSays(File(pem.c_str()), {"-fingerprint", "-sha256"}, "Fingerprint="));
        EXPECT_EQ(Bare(info->Fingerprints.SHA1),
                  OpenSSLSays(File(pem.c_str()), {"-fingerprint", "-sha1"}, "Fingerprint="));
        EXPECT_EQ(Bare(info->SerialNumber), OpenSSLSays(File(pem.c_str()), {"-serial"}, "serial="));
        const std::vector<std::string> lines = info->DisplayText();
        // Fatal, because the lines below are picked by index. A change in the number or order of
        // the lines has to be followed in those indexes.
        ASSERT_EQ(lines.size(), 13u);
        EXPECT_EQ(lines[0], std::string("Subject: ") + row.Subject);
        EXPECT_EQ(lines[1], std::string("Issuer: ") + row.Subject);  // self-signed
        EXPECT_EQ(lines[2], "Serial number: " + info->SerialNumber);
        EXPECT_EQ(lines[3], "Version: 3");
        EXPECT_TRUE(lines[4].starts_with("Valid from: ") && lines[4].ends_with(" GMT")) << lines[4];
        EXPECT_TRUE(lines[5].starts_with("Valid until: ") && lines[5].ends_with(" GMT"))
            << lines[5];
        EXPECT_EQ(lines[6], "Signature algorithm: ecdsa-with-SHA256");
        EXPECT_EQ(lines[10], "SHA-256 fingerprint: " + info->Fingerprints.SHA256);
        // SHA-512 gives 64 bytes, so 64 * 3 - 1 = 191 characters, with no separator at the end.
        EXPECT_EQ(info->Fingerprints.SHA512.size(), 64u * 3 - 1);
    }
}

TEST(TIdX509Info, BytesWithoutACertificateGiveNothing) {
    const std::string truncated =
        "-----BEGIN CERTIFICATE-----\nMIIBfTCCASOgAwIBAgIU\n-----END CERTIFICATE-----\n";
    // From no bytes at all, through plain text, to a PEM frame with a short body and raw bytes
    // without a frame. Each must give an empty optional; an exception would fail the test as well.
    const std::string inputs[] = {"", "not a certificate", truncated, std::string(5, '\x30')};
    for (const std::string& input : inputs) {
        EXPECT_FALSE(TIdX509Info::FromBytes(std::as_bytes(std::span(input))).has_value()) << input;
    }
}

// --- clones, session reuse and the server name -------------------------------------------

/// A second connection on the pair's listener: the accepted end and the client socket.
struct TSecondConnection {
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> Accepted;
    asio::ip::tcp::socket ClientSocket;

    // Uses the listener of the pair, which stays open after its own accept. The accepted end is
    // wrapped at once, while the client's socket stays here for the caller to move into a handler
    // of its choice.
    TSecondConnection(TLoopback& pair, TIdServerIOHandlerSSLOpenSSL& server)
        : ClientSocket(*pair.Io) {
        ClientSocket.connect(pair.Acceptor.local_endpoint());
        asio::ip::tcp::socket serverSocket(*pair.Io);
        pair.Acceptor.accept(serverSocket);
        Accepted = server.Accept(pair.Io, std::move(serverSocket));
    }

    // The client passed in must have been built from this object's ClientSocket. With any other
    // handler the accepted end would wait for a peer that never speaks, and the join would wait
    // with it.
    void Handshake(TIdSSLIOHandlerSocketOpenSSL& client) {
        std::thread serverSide([&] { EXPECT_NO_THROW(Accepted->AfterAccept()); });
        EXPECT_NO_THROW(client.ConnectClient());
        serverSide.join();
    }
};

TEST_F(TlsFiles, ACloneResumesTheSessionOfItsOrigin) {
    // Both versions are tried because they resume differently: TLS 1.2 settles the session within
    // the handshake, while TLS 1.3 sends its tickets afterwards.
    for (const TIdSSLVersion method : {sslvTLSv1_2, sslvTLSv1_3}) {
        SCOPED_TRACE(method);
        auto server = NewServer();
        server->SSLOptions().SetMethod(method);
        ASSERT_NO_THROW(server->Init());
        TLoopback pair(*server);
        pair.Client->SSLOptions().SetMethod(method);
        std::vector<std::string> status;
        pair.Client->OnStatusInfo = [&](const std::string& text) { status.push_back(text); };
        ASSERT_FALSE(pair.Handshake());
        // The client takes a TLS 1.3 server's session tickets with its first read.
        pair.Accepted->Write("ping\n");
        // Must come before the clone is made. Without this read a TLS 1.3 client has no ticket
        // yet, and the clone would have nothing to resume.
        ASSERT_NE(ReadUntil(*pair.Client, "ping").find("ping"), std::string::npos);
        EXPECT_FALSE(pair.Client->SSLSocket()->SessionReused());

        TSecondConnection second(pair, *server);
        auto clone = pair.Client->Clone(pair.Io, std::move(second.ClientSocket));
        clone->SetPassThrough(false);
        // Drops what the first connection reported, so anything found later was raised by the
        // clone.
        status.clear();
        second.Handshake(*clone);
        EXPECT_TRUE(clone->SSLSocket()->SessionReused());
        EXPECT_TRUE(second.Accepted->SSLSocket()->SessionReused());
        // Only TLS 1.2 is compared, where a resumed session keeps the identifier of the first one.
        // The text form has two digits for each byte and no separators, hence the factor of 2.
        if (method == sslvTLSv1_2) {
            EXPECT_EQ(clone->SSLSocket()->GetSessionID(), pair.Client->SSLSocket()->GetSessionID());
            EXPECT_EQ(clone->SSLSocket()->GetSessionID().size() * 2,
                      clone->SSLSocket()->GetSessionIDAsString().size());
        }
        // The clone's status goes to the handler it was cloned from.
        EXPECT_FALSE(status.empty());

        // A handler of its own starts a full handshake.
        TSecondConnection third(pair, *server);
        // The counter-check: same server, same version, but not made by Clone. If this one resumed
        // too, the reuse above would prove nothing about cloning.
        auto fresh =
            std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(pair.Io, std::move(third.ClientSocket));
        fresh->SSLOptions().SetMethod(method);
        fresh->SetPassThrough(false);
        third.Handshake(*fresh);
        EXPECT_FALSE(fresh->SSLSocket()->SessionReused());
    }
}

TEST_F(TlsFiles, ServerNameComesFromTheURIOrTheProxyAndIsNeverAnAddress) {
    struct TCase {
        const char* Name;
        std::string URIToCheck;
        std::vector<TqvtTCPProxy> Proxies;
        std::string Host;
        std::string ServerName;  // the one chosen
        const char* Sent;        // what the server saw; nullptr: no server name
    };
    // The third proxy is of kind None, which ends the chain where it stands.
    const TqvtTCPProxy first{TqvtProxyKind::HTTP, "first.test", 3128, {}, {}};
    const TqvtTCPProxy last{TqvtProxyKind::SOCKS5, "last.test", 1080, {}, {}};
    const TqvtTCPProxy off{TqvtProxyKind::None, "off.test", 1080, {}, {}};
    const TCase cases[] = {
        {"host name", "", {}, "localhost", "localhost", "localhost"},
        {"IPv4 host", "", {}, "127.0.0.1", "127.0.0.1", nullptr},
        {"IPv6 host", "", {}, "::1", "::1", nullptr},
        {"bracketed IPv6 host", "", {}, "[::1]", "::1", nullptr},
        {"URI first",
         "wss://user@example.test:8443/chat?x",
         {last},
         "localhost",
         "example.test",
         "example.test"},
        {"URI with an IPv6 literal", "https://[::1]:8443/", {}, "localhost", "::1", nullptr},
        {"last proxy of the chain", "", {first, last, off}, "127.0.0.1", "last.test", "last.test"},
        {"switched-off proxy ends the chain",
         "",
         {off, last},
         "localhost",
         "localhost",
         "localhost"},
    };
    auto server = NewServer();
    server->SSLOptions().SetMethod(sslvSSLv23);
    ASSERT_NO_THROW(server->Init());
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TLoopback pair(*server);
        pair.Client->SetHost(row.Host);
        pair.Client->URIToCheck = row.URIToCheck;
        // The chain only influences the name here. The client's socket is already connected to the
        // listener, so these proxies are not contacted.
        pair.Client->ProxyChain = row.Proxies;
        EXPECT_EQ(pair.Client->ServerName(), row.ServerName);
        ASSERT_FALSE(pair.Handshake());
        // Read from the server's session, so it shows what crossed the wire and not what the
        // client meant to send. A null pointer means that no name was sent.
        const char* seen =
            SSL_get_servername(pair.Accepted->SSLSocket()->Handle(), TLSEXT_NAMETYPE_host_name);
        if (row.Sent) {
            ASSERT_NE(seen, nullptr);
            EXPECT_STREQ(seen, row.Sent);
        } else {
            EXPECT_EQ(seen, nullptr) << seen;
        }
    }
}

// --- file-transfer data handlers and the registry ---------------------------------------

TEST_F(TlsFiles, FTPDataHandlersArePeersInBothModes) {
    auto server = NewServer();
    server->SSLOptions().VerifyDepth = 3;
    ASSERT_NO_THROW(server->Init());
    auto io = std::make_shared<asio::io_context>();
    asio::ip::tcp::acceptor acceptor(*io, {asio::ip::make_address("127.0.0.1"), 0});
    // The connections are never accepted; they wait in the listener's queue, which is enough,
    // because this test only looks at how the handlers are set up and exchanges no data.
    auto socket = [&] {
        asio::ip::tcp::socket s(*io);
        s.connect(acceptor.local_endpoint());
        return s;
    };
    const auto port = server->MakeFTPSvrPort(io, socket());
    const auto pasv = server->MakeFTPSvrPasv(io, socket());
    for (const auto& handler : {port, pasv}) {
        EXPECT_TRUE(handler->IsPeer());
        EXPECT_TRUE(handler->PassThrough());
        EXPECT_EQ(handler->SSLOptions().Mode, sslmBoth);
        // The depth and the certificate file were set on the server alone, so finding them here
        // shows that the data handlers take over the server's settings.
        EXPECT_EQ(handler->SSLOptions().VerifyDepth, 3);
        EXPECT_EQ(handler->SSLOptions().CertFile, File("srv.pem"));
    }
    // The two modes differ in the context: the first handler shares the server's from the start,
    // while the second has none until one is made for it.
    EXPECT_EQ(port->SSLContext(), server->SSLContext());
    EXPECT_EQ(pasv->SSLContext(), nullptr);
}

TEST(TIdSSLImplementation, OpenSSLIsRegistered) {
    const auto found = FindSSLImplementation("OpenSSL");
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(FindSSLImplementation("NoSuchTLS").has_value());
    // The registry hands out handlers through a general pointer. The cast gives null for any other
    // type, so a non-null result shows that this implementation was the one registered under the
    // name.
    EXPECT_NE(std::dynamic_pointer_cast<TIdServerIOHandlerSSLOpenSSL>(found->MakeServerIOHandler()),
              nullptr);
    auto io = std::make_shared<asio::io_context>();
    asio::ip::tcp::acceptor acceptor(*io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket socket(*io);
    socket.connect(acceptor.local_endpoint());
    EXPECT_NE(std::dynamic_pointer_cast<TIdSSLIOHandlerSocketOpenSSL>(
                  found->MakeClientIOHandler(io, std::move(socket))),
              nullptr);
}

}  // namespace
}  // namespace qvt
