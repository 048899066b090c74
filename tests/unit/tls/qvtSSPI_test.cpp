/*
 * Drives the TLS client code at three levels against OpenSSL servers: the package functions called
 * directly, the SChannel session functions over a socket pair, and the socket handler over
 * loopback TCP. One set of certificates, made on first use, serves all three, and the fixtures
 * point the certificate store at it before a test body runs. At the lowest level client and server
 * pass byte strings to each other within one thread. The upper levels run the server in a thread
 * that is joined on destruction, so the client end must let that thread finish before the server
 * object goes.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/FileBytes.h"
#include "support/WaitUntil.h"
#include "tls/qvtIdSSLIOHandlerSocketSChannel.h"
#include "tls/qvtSSL_SChannel.h"
#include "tls/qvtSSPI_CertStore.h"
#include "tls/qvtSSPI_Package.h"

namespace qvt::sspi {
namespace {

namespace fs = std::filesystem;

// Keys, a test authority and certificates made with the openssl command;
// the stores live under one folder: MY holds the client certificates, ROOT
// the authority.
class TCertificates {
public:
    // The order of the commands matters: the authority comes first because signing needs its key
    // and certificate, and the files in MY are put together from certificates already signed. The
    // && chain stops at the first command that fails and leaves Ok false, which the fixtures turn
    // into a test failure.
    TCertificates() {
        // The process id in the folder name keeps test programs running at the same time out of
        // each other's files.
        Dir = fs::temp_directory_path() / ("qvt-sspi-" + std::to_string(::getpid()));
        fs::create_directories(Dir / "MY");
        fs::create_directories(Dir / "ROOT");
        // A store directory whose ROOT folder holds no authority, for the case where the same
        // server certificate must become untrusted.
        fs::create_directories(Dir / "EMPTY" / "ROOT");
        const std::string d = Dir.string();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Ok = Run("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
                 "/ROOT/ca.pem -days 30 -subj /CN=qvt-test-ca") &&
             Signed("server", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth") &&
             Signed("client-pem", "extendedKeyUsage=clientAuth") &&
             Signed("client-p12", "extendedKeyUsage=clientAuth") &&
             Signed("server-only", "extendedKeyUsage=serverAuth") &&
             Run("cat " + d + "/client-pem.pem " + d + "/client-pem.key > " + d +
                 "/MY/client.pem") &&
             Run("cat " + d + "/server-only.pem " + d + "/server-only.key > " + d +
                 "/MY/server-only.pem") &&
             Run("openssl pkcs12 -export -in " + d + "/client-p12.pem -inkey " + d +
                 "/client-p12.key -passout pass:s3cret -out " + d + "/MY/client.p12");
    }
    ~TCertificates() {
        // The error_code overload does not throw on a file system error, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }

    fs::path Dir;
    // True once all the commands have succeeded; the fixtures check it in SetUp, before a test
    // uses the files.
    bool Ok = false;

private:
    static bool Run(const std::string& command) {
        return std::system((command + " 2>/dev/null").c_str()) == 0;
    }
    // Makes a key and a request, then has the authority sign it with the extensions from a file
    // written just before. The results are name.key and name.pem directly under Dir, so a
    // certificate enters the MY store only when the constructor copies it there.
    bool Signed(const std::string& name, const std::string& extensions) {
        const std::string d = Dir.string();
        test::WriteWholeFile(Dir / (name + ".ext"), extensions + "\n");
        return Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout " +
                   d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" + name) &&
               Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d +
                   "/ROOT/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 30 -extfile " + d +
                   "/" + name + ".ext -out " + d + "/" + name + ".pem");
    }
};

// Built on the first call and removed at program exit. Initialisation of a local static is
// thread-safe, so server threads may call this too.
TCertificates& Certificates() {
    static TCertificates made;
    return made;
}

// An OpenSSL server over memory BIOs: bytes in, bytes out.
class TMemoryServer {
public:
    explicit TMemoryServer(int version, bool askForClient) {
        const fs::path& d = Certificates().Dir;
        FCtx = SSL_CTX_new(TLS_server_method());
        // Minimum and maximum are set to the same version, so the handshake either uses exactly
        // that one or fails.
        SSL_CTX_set_min_proto_version(FCtx, version);
        SSL_CTX_set_max_proto_version(FCtx, version);
        SSL_CTX_use_certificate_file(FCtx, (d / "server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(FCtx, (d / "server.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_alpn_select_cb(FCtx, SelectH2, nullptr);
        if (askForClient) {
            SSL_CTX_load_verify_locations(FCtx, (d / "ROOT" / "ca.pem").c_str(), nullptr);
            // The list of authority names is what the server sends along with its certificate
            // request; it is separate from the locations loaded above, which serve to verify the
            // answer.
            SSL_CTX_set_client_CA_list(FCtx,
                                       SSL_load_client_CA_file((d / "ROOT" / "ca.pem").c_str()));
            // Without the second flag the server would accept a client that sends no certificate,
            // and the refusal test would see a finished handshake.
            SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        FSsl = SSL_new(FCtx);
        FIn = BIO_new(BIO_s_mem());
        FOut = BIO_new(BIO_s_mem());
        // The session takes ownership of both BIOs here. They are therefore not freed in the
        // destructor, and FIn and FOut are valid only as long as FSsl.
        SSL_set_bio(FSsl, FIn, FOut);
        SSL_set_accept_state(FSsl);
    }
    ~TMemoryServer() {
        SSL_free(FSsl);
        SSL_CTX_free(FCtx);
        // OpenSSL's error queue belongs to the thread, and this server shares its thread with the
        // client under test. Errors left by a failed handshake would otherwise still be queued
        // when the next test runs.
        ERR_clear_error();
    }

    // Advances the handshake by as much as the bytes allow. Once it is finished the bytes just
    // wait in FIn until ReadPlain decrypts them.
    void Receive(const std::string& bytes) {
        BIO_write(FIn, bytes.data(), static_cast<int>(bytes.size()));
        if (!SSL_is_init_finished(FSsl)) SSL_do_handshake(FSsl);
    }
    // Empties the outgoing side: handshake messages, sealed records and alerts alike, in the order
    // OpenSSL wrote them. Returns an empty string if nothing is waiting.
    std::string Take() {
        std::string bytes(static_cast<std::size_t>(BIO_pending(FOut)), '\0');
        if (!bytes.empty()) BIO_read(FOut, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    // Reads until SSL_read has no more to give. A memory BIO that runs dry makes it return a value
    // below 1 instead of blocking, which ends the loop.
    std::string ReadPlain() {
        std::string plain;
        char chunk[4096];
        int count = 0;
        while ((count = SSL_read(FSsl, chunk, sizeof chunk)) > 0)
            plain.append(chunk, static_cast<std::size_t>(count));
        return plain;
    }
    void WritePlain(const std::string& text) {
        SSL_write(FSsl, text.data(), static_cast<int>(text.size()));
    }
    void Shutdown() { SSL_shutdown(FSsl); }
    [[nodiscard]] bool Finished() const { return SSL_is_init_finished(FSsl) == 1; }
    [[nodiscard]] std::string PeerName() const {
        // The get1 call hands out a reference of its own, hence the X509_free below; it returns
        // null if the client sent no certificate.
        X509* peer = SSL_get1_peer_certificate(FSsl);
        if (!peer) return {};
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        return name;
    }

private:
    // Picks "h2" if the client offers it, whatever its place in the client's list. Without a
    // common protocol the extension is left unanswered and the handshake goes on.
    static int SelectH2(SSL*, const unsigned char** out, unsigned char* outSize,
                        const unsigned char* in, unsigned int inSize, void*) {
        // Protocol lists are length-prefixed, so 2 is the length of "h2". The array is static
        // because the chosen pointer handed back to OpenSSL must stay valid after the callback
        // returns.
        static const unsigned char mine[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, outSize, mine, sizeof mine, in, inSize) !=
            OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;
    BIO* FOut = nullptr;
};

// The client side, driven as a session layer drives the package: tokens
// out, server bytes in, extra bytes kept, and the server's bytes handed
// over in small pieces so that incomplete records occur.
class TClient {
public:
    TClient() {
        TSChannelCred cred;
        EXPECT_EQ(AcquireCredentialsHandle(nullptr, UNISP_NAME, SECPKG_CRED_OUTBOUND, &cred,
                                           &Credentials),
                  SEC_E_OK);
    }
    ~TClient() {
        // The context is deleted before the credentials it was made from. A zero dwLower marks a
        // handle that was not filled in, as when a test ends before its handshake starts.
        if (Context.dwLower) DeleteSecurityContext(&Context);
        if (Credentials.dwLower) FreeCredentialsHandle(&Credentials);
    }

    // Runs the whole handshake and returns its final status. The first call has no context and
    // fills in Context; later calls pass that context and the server's bytes. When the package
    // reports missing credentials, onCredentialsWanted may replace Credentials, and the next round
    // uses the new handle. If both sides wait for each other, or the rounds run out, the result is
    // SEC_E_INTERNAL_ERROR.
    SECURITY_STATUS Handshake(TMemoryServer& server, const char* target, const std::string& alpn,
                              const std::function<void()>& onCredentialsWanted = {}) {
        std::vector<std::uint8_t> area(128, 0);
        TSecBuffer alpnBuffer{0, SECBUFFER_APPLICATION_PROTOCOLS, area.data()};
        TSecBufferDesc firstInput{SECBUFFER_VERSION, 0, nullptr};
        if (!alpn.empty()) {
            const std::uint32_t kind = TLS1_ALPN_EXTENSION;
            const auto listSize = static_cast<std::uint16_t>(alpn.size());
            // Layout of the buffer: a 4-byte size of what follows, a 4-byte extension kind, a
            // 2-byte list size, then the list. For the 12-byte list "\x08http/1.1\x02h2" the first
            // field is 4 + 2 + 12 = 18 and cbBuffer is 22. Only the lowest byte of the size is
            // written, and the area of 128 bytes limits the list to 118.
            area[0] = static_cast<std::uint8_t>(alpn.size() + 6);
            std::memcpy(area.data() + 4, &kind, 4);
            std::memcpy(area.data() + 8, &listSize, 2);
            std::memcpy(area.data() + 10, alpn.data(), alpn.size());
            alpnBuffer.cbBuffer = static_cast<std::uint32_t>(alpn.size() + 10);
            firstInput = {SECBUFFER_VERSION, 1, &alpnBuffer};
        }
        TSecBuffer token;
        token.BufferType = SECBUFFER_TOKEN;
        TSecBufferDesc output{SECBUFFER_VERSION, 1, &token};
        SECURITY_STATUS status = InitializeSecurityContext(
            &Credentials, nullptr, target, 0xC11C, 0x10, &firstInput, &Context, &output, nullptr);
        if (status != SEC_I_CONTINUE_NEEDED) return status;
        Send(server, token);
        std::string pending;  // server bytes not yet handed to the client
        std::string received;
        // False only when the last status did not ask for more bytes, so that the next call
        // repeats with what is already at hand.
        bool readDue = true;
        for (int round = 0; round < 10000; ++round) {
            if (readDue) {
                pending += server.Take();
                if (pending.empty()) return SEC_E_INTERNAL_ERROR;  // both sides wait: a fault
                // At most 97 bytes are added per round, so 250 waiting bytes arrive as 97, 97 and
                // 56. A longer record is therefore first offered incomplete, and received grows
                // until the package can use it.
                const std::size_t piece = std::min<std::size_t>(pending.size(), 97);
                received += pending.substr(0, piece);
                pending.erase(0, piece);
            }
            // The second buffer is empty on the way in; the package turns it into SECBUFFER_EXTRA
            // to report how many bytes at the end of the input it did not use.
            TSecBuffer in[2] = {
                {static_cast<std::uint32_t>(received.size()), SECBUFFER_TOKEN, received.data()},
                {0, SECBUFFER_EMPTY, nullptr}};
            TSecBufferDesc input{SECBUFFER_VERSION, 2, in};
            token = {0, SECBUFFER_TOKEN, nullptr};
            status = InitializeSecurityContext(&Credentials, &Context, nullptr, 0xC11C, 0x10,
                                               &input, nullptr, &output, nullptr);
            // Sent before the status is looked at. A failing call may still have produced an alert
            // for the server, and the client's last message must reach the server even though the
            // client itself is already done.
            Send(server, token);
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
                // The unused bytes are the tail of the input: with 97 received and 30 extra, the
                // last 30 are kept for the next call. Without extra bytes, an incomplete message
                // keeps everything and any other status means the input was used up.
                received = received.substr(received.size() - in[1].cbBuffer);
            } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
                received.clear();
            }
            readDue = status == SEC_E_INCOMPLETE_MESSAGE || status == SEC_I_CONTINUE_NEEDED;
            if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
                if (onCredentialsWanted) onCredentialsWanted();
                continue;
            }
            if (status == SEC_E_OK) {
                // Bytes that came after the handshake already belong to the record stream.
                // Dropping them would make Open start in the wrong place.
                Leftover = received + pending;
                return status;
            }
            // Failure codes have the top bit set. SEC_E_INCOMPLETE_MESSAGE has it too, but merely
            // asks for more bytes, so it is excepted.
            if (status & 0x80000000u && status != SEC_E_INCOMPLETE_MESSAGE) return status;
        }
        return SEC_E_INTERNAL_ERROR;
    }

    // Seals one record and returns it ready to send. The text must not be longer than
    // cbMaximumMessage, since the room is sized for that. Records must reach the server in the
    // order they were sealed, as TLS counts them on both sides.
    std::string Seal(const std::string& plain) {
        TSecPkgContextStreamSizes sizes;
        EXPECT_EQ(QueryContextAttributes(&Context, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
        std::vector<char> room(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
        std::memcpy(room.data() + sizes.cbHeader, plain.data(), plain.size());
        // Header, text and trailer lie back to back: for 6 bytes of text the trailer starts at
        // cbHeader + 6. This lets the finished record be taken as one run from the start of room.
        TSecBuffer parts[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, room.data()},
                               {static_cast<std::uint32_t>(plain.size()), SECBUFFER_DATA,
                                room.data() + sizes.cbHeader},
                               {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                                room.data() + sizes.cbHeader + plain.size()},
                               {}};
        TSecBufferDesc message{SECBUFFER_VERSION, 4, parts};
        EXPECT_EQ(EncryptMessage(&Context, 0, &message, 0), SEC_E_OK);
        // The sizes are read again after sealing, because the trailer actually written can be
        // shorter than the room offered for it.
        return std::string(room.data(), parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
    }

    // Opens every whole record of `Leftover` plus `bytes`; the last status.
    SECURITY_STATUS Open(const std::string& bytes, std::string& plain) {
        Leftover += bytes;
        SECURITY_STATUS status = SEC_E_OK;
        while (!Leftover.empty()) {
            TSecBuffer parts[4] = {
                {static_cast<std::uint32_t>(Leftover.size()), SECBUFFER_DATA, Leftover.data()},
                {},
                {},
                {}};
            TSecBufferDesc message{SECBUFFER_VERSION, 4, parts};
            status = DecryptMessage(&Context, &message, 0, nullptr);
            // Leftover stays as it is, so the next call appends to the partial record and tries
            // again from its start.
            if (status == SEC_E_INCOMPLETE_MESSAGE) break;
            // The parts point into Leftover's own storage, so the extra bytes are copied out
            // before Leftover is replaced.
            std::string extra;
            for (const TSecBuffer& part : parts) {
                if (part.BufferType == SECBUFFER_DATA)
                    plain.append(static_cast<char*>(part.pvBuffer), part.cbBuffer);
                if (part.BufferType == SECBUFFER_EXTRA)
                    extra.assign(static_cast<char*>(part.pvBuffer), part.cbBuffer);
            }
            Leftover = extra;
            // The bytes after the current record have been kept by now, so stopping here, for
            // instance at the server's close alert, loses nothing that followed.
            if (status != SEC_E_OK) break;
        }
        return status;
    }

    TSecHandle Credentials;
    TSecHandle Context;
    // Server bytes received but not yet opened; Handshake sets it and Open appends to it and
    // consumes it.
    std::string Leftover;

private:
    // Passes a token to the server, releases the memory the package allocated for it and resets
    // the buffer, so that the same TSecBuffer can serve the next call. An empty token is skipped.
    static void Send(TMemoryServer& server, TSecBuffer& token) {
        if (token.cbBuffer == 0 || !token.pvBuffer) return;
        server.Receive(std::string(static_cast<char*>(token.pvBuffer), token.cbBuffer));
        FreeContextBuffer(token.pvBuffer);
        token = {0, SECBUFFER_TOKEN, nullptr};
    }
};

class TSSPI : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Certificates().Ok) << "the openssl command could not make the certificates";
        // Set anew for each test, because some tests switch to another directory or password and
        // do not switch back.
        SetCertStoreDirectory(Certificates().Dir.string());
        SetCertStorePassword("s3cret");
    }
};

// Takes the server's certificate from the session, builds its chain and checks that against the
// name; 0 means accepted. The chain is built on each call, so a store directory changed in between
// shows in the result for the same session.
std::uint32_t ServerCertificateStatus(TSecHandle& context, const std::string& name) {
    const TCertContext* cert = nullptr;
    EXPECT_EQ(QueryContextAttributes(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert), SEC_E_OK);
    const TCertChainContext* chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(cert, {szOID_PKIX_KP_SERVER_AUTH}, &chain));
    TSSLExtraCertChainPolicyPara para{AUTHTYPE_SERVER, name};
    TCertChainPolicyStatus status;
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status));
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    return status.dwError;
}

TEST_F(TSSPI, HandshakeThenRecordsBothWaysThenCloseAlert) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TMemoryServer server(version, false);
        TClient client;
        // The client names http/1.1 first and the server knows just h2, so the result checked
        // below shows a choice by the server and not the first entry. The explicit length is the
        // 12 bytes of the list.
        ASSERT_EQ(client.Handshake(server, "localhost", std::string("\x08http/1.1\x02h2", 12)),
                  SEC_E_OK);
        ASSERT_TRUE(server.Finished());

        TSecPkgContextApplicationProtocol alpn;
        ASSERT_EQ(QueryContextAttributes(&client.Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn),
                  SEC_E_OK);
        EXPECT_EQ(alpn.ProtoNegoStatus, PROTOCOL_NEGOTIATED);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(alpn.ProtocolId), alpn.ProtocolIdSize), "h2");

        // 16384 bytes is the largest plaintext a TLS record can carry, so this also tests the
        // upper limit of Seal.
        const std::string big = test::SeededBytes(16384, 7);
        std::string sealed = client.Seal("hello ");
        sealed += client.Seal(big);  // records in the order they were sealed
        server.Receive(sealed);
        EXPECT_TRUE(server.ReadPlain() == "hello " + big);

        server.WritePlain("first");
        server.WritePlain(big);
        const std::string sent = server.Take();
        std::string plain;
        // Split mid-record: the first half leaves an incomplete record.
        EXPECT_EQ(client.Open(sent.substr(0, sent.size() / 2), plain), SEC_E_INCOMPLETE_MESSAGE);
        EXPECT_EQ(client.Open(sent.substr(sent.size() / 2), plain), SEC_E_OK);
        EXPECT_TRUE(plain == "first" + big);

        server.Shutdown();
        // The close alert is reported as a status of its own, not as SEC_E_OK with no data, which
        // tells an orderly end from a pause.
        EXPECT_EQ(client.Open(server.Take(), plain), SEC_I_CONTEXT_EXPIRED);
    }
}

TEST_F(TSSPI, ServerCertificateStatusFollowsNameAndRoots) {
    TMemoryServer server(TLS1_3_VERSION, false);
    TClient client;
    ASSERT_EQ(client.Handshake(server, "localhost", ""), SEC_E_OK);
    TSecPkgContextApplicationProtocol alpn;
    ASSERT_EQ(QueryContextAttributes(&client.Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn),
              SEC_E_OK);
    // No protocol was offered, so the server's callback did not run and nothing was negotiated.
    EXPECT_EQ(alpn.ProtoNegoStatus, 0u);

    EXPECT_EQ(ServerCertificateStatus(client.Context, "localhost"), 0u);
    EXPECT_EQ(ServerCertificateStatus(client.Context, "wrong.example"), CERT_E_CN_NO_MATCH);
    // The session and the name are the same as in the first check; just the authority is gone, so
    // the changed result comes from the store.
    SetCertStoreDirectory((Certificates().Dir / "EMPTY").string());
    EXPECT_EQ(ServerCertificateStatus(client.Context, "localhost"), CERT_E_UNTRUSTEDROOT);
}

std::string CommonName(const TCertChainContext* chain) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(chain->End.Cert.get()), NID_commonName, name,
                              sizeof name);
    return name;
}

// Returns the sorted common names of the certificates in MY that are fit for client authentication
// and come from one of the issuers. Sorting makes the result independent of the order in which the
// store yields them.
std::vector<std::string> ClientChains(const std::vector<std::string>& issuers) {
    TCertStore* store = CertOpenSystemStore(0, "MY");
    EXPECT_NE(store, nullptr);
    std::vector<std::string> names;
    const TCertChainFindByIssuerPara para{szOID_PKIX_KP_CLIENT_AUTH, issuers};
    const TCertChainContext* chain = nullptr;
    // Each chain found is handed back as the starting point of the next search, until null ends
    // the loop.
    while ((chain = CertFindChainInStore(store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER,
                                         &para, chain))) {
        names.push_back(CommonName(chain));
    }
    CertCloseStore(store, 0);
    std::sort(names.begin(), names.end());
    return names;
}

// The authority's subject name in DER form, the form in which issuers are named both in a server's
// certificate request and in the search of the store. It is the first entry of ROOT; at() throws
// if that store is empty.
std::string AuthorityName() {
    TCertStore* roots = CertOpenSystemStore(0, "ROOT");
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d allocates the output itself, which is why OPENSSL_free
    // follows.
    const int size = i2d_X509_NAME(X509_get_subject_name(roots->Entries.at(0).Cert.get()), &der);
    std::string name(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    CertCloseStore(roots, 0);
    return name;
}

TEST_F(TSSPI, PersonalStoreYieldsClientCertificatesFromPEMAndPKCS12) {
    const std::string authority = AuthorityName();
    // The store also holds server-only, signed by the same authority; it is missing here because
    // its extended key usage does not allow client authentication.
    EXPECT_EQ(ClientChains({authority}), (std::vector<std::string>{"client-p12", "client-pem"}));
    // An empty issuer list sets no restriction.
    EXPECT_EQ(ClientChains({}), (std::vector<std::string>{"client-p12", "client-pem"}));
    // An empty DER sequence is a well-formed name that issued none of these certificates. The
    // explicit length keeps the zero byte in the string.
    EXPECT_TRUE(ClientChains({std::string("\x30\x00", 2)}).empty());
    SetCertStorePassword("wrong");
    // A PKCS#12 file that cannot be opened is left out without spoiling the rest of the store.
    EXPECT_EQ(ClientChains({authority}), (std::vector<std::string>{"client-pem"}));
}

TEST_F(TSSPI, ServerAskingForACertificateGetsOneFromThePersonalStore) {
    TMemoryServer server(TLS1_2_VERSION, true);
    TClient client;
    std::vector<std::string> named;
    // The callback plays the application's part: read the issuers the server named, find a
    // matching certificate, and swap in credentials that carry it. An ASSERT in it leaves just the
    // callback; the handshake then goes on with the credentials as they are.
    const SECURITY_STATUS status = client.Handshake(server, "localhost", "", [&] {
        TSecPkgContextIssuerListInfoEx issuers;
        ASSERT_EQ(QueryContextAttributes(&client.Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers),
                  SEC_E_OK);
        for (std::uint32_t i = 0; i < issuers.cIssuers; ++i) {
            named.emplace_back(reinterpret_cast<const char*>(issuers.aIssuers[i].pbData),
                               issuers.aIssuers[i].cbData);
        }
        FreeContextBuffer(issuers.aIssuers);
        TCertStore* store = CertOpenSystemStore(0, "MY");
        const TCertChainFindByIssuerPara para{szOID_PKIX_KP_CLIENT_AUTH, named};
        const TCertChainContext* chain = CertFindChainInStore(
            store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
        ASSERT_NE(chain, nullptr);
        const TCertContext* chosen = &chain->End;
        TSChannelCred cred;
        cred.cCreds = 1;
        cred.paCred = &chosen;
        TSecHandle fresh;
        ASSERT_EQ(
            AcquireCredentialsHandle(nullptr, UNISP_NAME, SECPKG_CRED_OUTBOUND, &cred, &fresh),
            SEC_E_OK);
        // The old handle is freed only once the new one exists, and the client's destructor later
        // frees the new one.
        FreeCredentialsHandle(&client.Credentials);
        client.Credentials = fresh;
        // Chain and store are released while the handshake is still under way, so the new
        // credentials must work without them.
        CertFreeCertificateChain(chain);
        CertCloseStore(store, 0);
    });
    ASSERT_EQ(status, SEC_E_OK);
    // Exactly one entry also shows that the callback ran once: a second run would have added the
    // name again.
    EXPECT_EQ(named, std::vector<std::string>{AuthorityName()});
    EXPECT_FALSE(server.PeerName().empty());
    // Either client certificate in MY may be the first one found, so just the common prefix is
    // checked.
    EXPECT_EQ(server.PeerName().rfind("client-", 0), 0u);
}

TEST_F(TSSPI, WithoutAClientCertificateTheServerRefusesTheHandshake) {
    // In TLS 1.2 the server judges the client's certificate before the client's handshake ends, so
    // the refusal shows in the status. In TLS 1.3 the client would be done before it could see the
    // alert.
    TMemoryServer server(TLS1_2_VERSION, true);
    TClient client;
    // Asked twice, the package goes on without a certificate; the server
    // then ends the handshake.
    const SECURITY_STATUS status = client.Handshake(server, "localhost", "", [] {});
    EXPECT_TRUE(status & 0x80000000u) << StatusHex(status);
    EXPECT_FALSE(server.Finished());
}

TEST_F(TSSPI, ServerBytesThatAreNotTLSFailTheHandshake) {
    TSecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    TSecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    TSecBufferDesc none{SECBUFFER_VERSION, 0, nullptr};
    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    for (const TCase& row :
         {TCase{"HTTP text", "HTTP/1.1 400 Bad Request\r\n\r\n"},
          TCase{"record longer than TLS allows", std::string("\x16\x03\x03\xff\xff", 5)}}) {
        SCOPED_TRACE(row.Name);
        TClient fresh;
        // The first call yields the client's hello, which is thrown away; the context then waits
        // for a server answer and gets the row's bytes.
        token = {0, SECBUFFER_TOKEN, nullptr};
        ASSERT_EQ(InitializeSecurityContext(&fresh.Credentials, nullptr, "localhost", 0xC11C, 0x10,
                                            &none, &fresh.Context, &output, nullptr),
                  SEC_I_CONTINUE_NEEDED);
        FreeContextBuffer(token.pvBuffer);
        std::string bytes = row.Bytes;
        TSecBuffer in[2] = {
            {static_cast<std::uint32_t>(bytes.size()), SECBUFFER_TOKEN, bytes.data()}, {}};
        TSecBufferDesc input{SECBUFFER_VERSION, 2, in};
        token = {0, SECBUFFER_TOKEN, nullptr};
        // Both rows must fail at once and not ask for more bytes. The second is just a 5-byte
        // record header announcing 65535 bytes, so waiting for the rest would be the wrong answer.
        EXPECT_EQ(InitializeSecurityContext(&fresh.Credentials, &fresh.Context, nullptr, 0xC11C,
                                            0x10, &input, nullptr, &output, nullptr),
                  SEC_E_ILLEGAL_MESSAGE);
        FreeContextBuffer(token.pvBuffer);
    }
}

}  // namespace
}  // namespace qvt::sspi

namespace qvt {
namespace {

namespace fs = std::filesystem;

/// An OpenSSL server on `fd` in a thread: the handshake, then `serve` with
/// the session; then its close alert, and the descriptor closed. Its plain
/// socket writes may meet a client that already gave up: that must fail the
/// write, not end the test program with SIGPIPE.
class TTcpServer {
public:
    // The thread takes over fd and closes it, so the caller must not. Whatever serve captures by
    // reference has to outlive this object.
    TTcpServer(int fd, std::function<void(SSL*, int)> serve) {
        FThread = std::thread([fd, serve = std::move(serve)] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // The mask applies to this thread alone; with the signal blocked, a write to a closed
            // peer fails with an error code.
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            const fs::path& d = sspi::Certificates().Dir;
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(ctx, (d / "server.pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, (d / "server.key").c_str(), SSL_FILETYPE_PEM);
            SSL* ssl = SSL_new(ctx);
            // SSL_set_fd does not make the session the owner of the descriptor, so it is still
            // open after SSL_free and is closed by hand.
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                serve(ssl, fd);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
    // Waits for the server to finish. It would block for as long as the server waits for a client
    // that neither sends nor closes.
    ~TTcpServer() { FThread.join(); }

private:
    std::thread FThread;
};

// On one end of a socket pair: it answers "ping" with "pong".
class TSocketServer : public TTcpServer {
public:
    explicit TSocketServer(int fd)
        : TTcpServer(fd, [](SSL* ssl, int) {
              char ping[4];
              if (SSL_read(ssl, ping, 4) == 4 && std::string(ping, 4) == "ping") {
                  SSL_write(ssl, "pong", 4);
              }
          }) {}
};

class TSChannelSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sspi::Certificates().Ok);
        sspi::SetCertStoreDirectory(sspi::Certificates().Dir.string());
        // The server's alert to a client that already left must not end
        // the test program.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, FPair), 0);
    }
    void TearDown() override { ::close(FPair[0]); }
    // Index 0 is the client's end, closed in TearDown; index 1 goes to a server thread that closes
    // it. The -1 keeps TearDown from closing a real descriptor if SetUp failed early.
    int FPair[2] = {-1, -1};
};

TEST_F(TSChannelSession, ConnectWriteReadThenCloseAlertEndsReading) {
    TSocketServer server(FPair[1]);
    TSSLInfo* info = SChannelConnect(FPair[0], "localhost", tlsUndefined, nullptr, true);
    ASSERT_NE(info, nullptr) << SChannelLastError();
    EXPECT_EQ(SChannelLastCertStatus(), 0u);
    EXPECT_EQ(SChannelGetALPN(info), "");
    EXPECT_EQ(SChannelWrite(info, "ping", 4), 4);
    char reply[16] = {};
    EXPECT_EQ(SChannelRead(info, reply, sizeof reply), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
    // The server has sent its close alert after "pong", so this read meets the end of the session:
    // -1, with the reason in the error text.
    EXPECT_EQ(SChannelRead(info, reply, sizeof reply), -1);
    EXPECT_EQ(SChannelLastError(), "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
    SChannelFree(info);
}

TEST_F(TSChannelSession, WronglyNamedServerFailsWithItsCertificateStatus) {
    TSocketServer server(FPair[1]);
    // A refused certificate yields no session to free. The shutdown at the end of the test
    // unblocks the server thread, which may still wait in its handshake, before its destructor
    // joins it.
    EXPECT_EQ(SChannelConnect(FPair[0], "wrong.example", tls1_2, nullptr, true), nullptr);
    EXPECT_EQ(SChannelLastCertStatus(), sspi::CERT_E_CN_NO_MATCH);
    EXPECT_EQ(SChannelLastError(), "CertVerifyCertificateChainPolicy.vStatus = 800B010F");
    ::shutdown(FPair[0], SHUT_RDWR);
}

// --- the SChannel handler over TCP ------------------------------------------------

/// A loopback TCP connection with small socket buffers, so that a few MiB
/// fill them: the client end for the handler, the server end's descriptor
/// for an OpenSSL server thread.
struct TTcpPair {
    // Declared before Client, whose initialiser uses it.
    std::shared_ptr<asio::io_context> Io = std::make_shared<asio::io_context>();
    asio::ip::tcp::socket Client{*Io};
    int Server = -1;

    TTcpPair() {
        // Port 0 lets the system pick a free one. The connect below succeeds before accept is
        // called, because the system completes connections for a listening socket by itself.
        asio::ip::tcp::acceptor acceptor(*Io, {asio::ip::make_address("127.0.0.1"), 0});
        Client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted(*Io);
        acceptor.accept(accepted);
        // Gives up ownership without closing, so the descriptor outlives the local socket and can
        // go to a server thread.
        Server = accepted.release();
        for (const int fd : {static_cast<int>(Client.native_handle()), Server}) {
            const int size = 32 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
};

// Moves the client socket out of the pair, so it can be called once per pair. The options are set
// before the tests switch pass-through off.
std::shared_ptr<TqvtIdSSLIOHandlerSocketSChannel> SChannelClient(TTcpPair& pair) {
    auto handler =
        std::make_shared<TqvtIdSSLIOHandlerSocketSChannel>(pair.Io, std::move(pair.Client));
    handler->SetHost("localhost");
    handler->SetTLSVersion(tlsUndefined);
    handler->SetVerifyCertificate(true);
    return handler;
}

// Inherits the store setup and the socket pair, which serves as a second, unrelated connection.
class TSChannelHandler : public TSChannelSession {};

// Both ends send a lot at once, and the server reads only once it has sent
// everything: the handler's writer, waiting for the server to read, must not
// keep its reader out of the session, or neither end ever gets on. Reaching
// the bound means the transfer stalled.
TEST_F(TSChannelHandler, BulkTransferBothWaysAtOnceFinishes) {
    // 4 MiB against socket buffers of about 32 KiB: neither side can finish sending unless the
    // other reads.
    constexpr std::size_t Size = 4 * 1024 * 1024;
    const std::string down = test::SeededBytes(Size, 3);
    const std::string up = test::SeededBytes(Size, 4);
    TTcpPair pair;
    std::atomic<bool> serverGotAll{false};
    // Optional, so that a test can join the thread at a chosen point with reset(). It is declared
    // after the data the thread uses and before the handler, so on an early return the handler
    // goes first.
    std::optional<TTcpServer> server;
    server.emplace(pair.Server, [&](SSL* ssl, int) {
        for (std::size_t sent = 0; sent < Size;) {
            const int piece = static_cast<int>(std::min<std::size_t>(Size - sent, 16384));
            const int count = SSL_write(ssl, down.data() + sent, piece);
            if (count <= 0) return;
            sent += static_cast<std::size_t>(count);
        }
        std::string received;
        std::vector<char> room(65536);
        while (received.size() < Size) {
            const int count = SSL_read(ssl, room.data(), static_cast<int>(room.size()));
            if (count <= 0) return;
            received.append(room.data(), static_cast<std::size_t>(count));
        }
        serverGotAll = received == up;
    });
    auto handler = SChannelClient(pair);
    ASSERT_NO_THROW(handler->SetPassThrough(false));

    // Writer and reader run in threads of their own, so that a stall, even
    // one inside the handler's locks, ends at the bound instead of hanging.
    std::atomic<bool> written{false};
    std::atomic<bool> read{false};
    std::thread writer([&] {
        // An exception leaving a thread's function would end the whole program, so it becomes a
        // test failure here.
        try {
            handler->Write(up);
            written = true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "write: " << e.what();
        }
    });
    std::thread reader([&] {
        try {
            while (handler->InputBuffer().Size() < Size && !handler->IsClosed())
                handler->CheckForDataOnSource(100);
            read = handler->InputBuffer().Size() == Size;
        } catch (const std::exception& e) {
            // After Close an exception is the expected way out of a stalled read and is not
            // counted as a second failure.
            if (!handler->IsClosed()) ADD_FAILURE() << "read: " << e.what();
        }
    });
    const bool finished =
        test::WaitUntil([&] { return written && read; }, std::chrono::seconds(60));
    if (!finished) handler->Close();  // wakes a writer and a reader that stalled
    writer.join();
    reader.join();
    // Checked only after both joins: returning earlier would destroy running threads, and the
    // buffer can now be read without a race.
    ASSERT_TRUE(finished) << "stalled; read " << handler->InputBuffer().Size() << " of " << Size;
    EXPECT_EQ(handler->InputBuffer().AsString(), down);
    handler->Close();
    // Joins the server thread, so serverGotAll has its final value when it is checked.
    server.reset();
    EXPECT_TRUE(serverGotAll.load());
}

// A record that does not decrypt fails the read with this session's own
// text, also when another connection has failed since.
TEST_F(TSChannelHandler, ADecryptFailureReportsItsOwnSessionsText) {
    TTcpPair pair;
    std::optional<TTcpServer> server;
    // Writes past the session straight to the descriptor. The header announces 0x0020 = 32 bytes
    // and exactly 32 follow, so the record is complete and the failure lies in decrypting it.
    server.emplace(pair.Server, [](SSL*, int fd) {
        // An application-data record whose bytes are no encryption at all.
        std::string record("\x17\x03\x03\x00\x20", 5);
        record.append(32, '\x5A');
        (void)::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
        char rest[256];
        // Holds the connection open until the client leaves, so that the client meets the bad
        // record and not a closed socket.
        while (::recv(fd, rest, sizeof rest, 0) > 0) {
        }
    });
    auto handler = SChannelClient(pair);
    ASSERT_NO_THROW(handler->SetPassThrough(false));

    // Another connection fails its handshake meanwhile.
    {
        TSocketServer other(FPair[1]);
        EXPECT_EQ(SChannelConnect(FPair[0], "wrong.example", tls1_2, nullptr, true), nullptr);
        // The last error now holds the other connection's text; the handler must not report this
        // one further down.
        EXPECT_EQ(SChannelLastError(), "CertVerifyCertificateChainPolicy.vStatus = 800B010F");
        ::shutdown(FPair[0], SHUT_RDWR);
    }

    std::string error;
    // Polls until the bad record has arrived and the read throws; the text is kept for comparison
    // after the wait.
    EXPECT_TRUE(test::WaitUntil([&] {
        try {
            handler->CheckForDataOnSource(100);
        } catch (const EqvtNetException& e) {
            error = e.what();
            return true;
        }
        return false;
    }));
    EXPECT_EQ(error, "DecryptMessage returns " + sspi::StatusHex(sspi::SEC_E_DECRYPT_FAILURE));
    // Must come before reset(): the server thread reads until the client closes, and joining it
    // first would hang.
    handler->Close();
    server.reset();
}

}  // namespace
}  // namespace qvt
