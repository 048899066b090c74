/*
 * Sends each HTTP or HTTPS request as one blocking libcurl transfer on a fresh easy handle. The
 * verb methods all lead to DoRequest, which settles the bearer token, the log and the TLS set-up,
 * fills the handle, performs the transfer, stores the response fields and only then decides
 * whether to throw or return the body. libcurl passes the answer to free callbacks that fill a
 * TTransfer on DoRequest's stack. A token may arrive on another thread: FTokenLock and
 * FTokenChanged hand it to the waiting request, and the shared TOwnerLink keeps a late delivery
 * away from a destroyed client.
 */
#include "client/qvtHTTP_Client.h"

#include <curl/curl.h>

#include <chrono>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtHTTP_ClientText.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_Helpers.h"

namespace qvt {

namespace {

// As unique_ptr deleters these free the libcurl objects on each way out of DoRequest, its throws
// included.
struct TCurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct TCurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TCurlEasy = std::unique_ptr<CURL, TCurlEasyDeleter>;
using TCurlList = std::unique_ptr<curl_slist, TCurlListDeleter>;

void CurlGlobalInit() {
    // Once per process, before any easy handle; the magic static makes the
    // first call safe from any thread.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The static keeps the result, so after a failed first call later requests throw here too.
    if (result != CURLE_OK) throw EqvtNetException(curl_easy_strerror(result));
}

// Appends a copy of the line. On failure the old list is untouched and still owned by `list`.
void AppendList(TCurlList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    // For a non-empty list libcurl returns the same head it was given. Without the release above,
    // reset would free the very list it is about to own.
    list.reset(grown);
}

/// Exactly the chosen version, as the options mean it; undefined: libcurl's default.
long CurlTLSVersion(TwsTLSVersions version) {
    switch (version) {
        case tls1_0:
            // The first constant sets only the lowest version, the MAX constant the highest. With
            // the first alone, tls1_2 would also accept TLS 1.3.
            return static_cast<long>(CURL_SSLVERSION_TLSv1_0) |
                   static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_0);
        case tls1_1:
            return static_cast<long>(CURL_SSLVERSION_TLSv1_1) |
                   static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1);
        case tls1_2:
            return static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                   static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
        case tls1_3:
            return static_cast<long>(CURL_SSLVERSION_TLSv1_3) |
                   static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
        case tlsUndefined:
            break;
    }
    return CURL_SSLVERSION_DEFAULT;
}

/// What libcurl's callbacks fill during one request.
struct TTransfer {
    std::string Body;
    // Set by OnWrite so that DoRequest can tell its own refusal from other write errors.
    bool TooLarge = false;
    std::string StatusLine;
    std::vector<std::string> Headers;
};

// Called by libcurl for each piece of the body. Any return value other than the number of bytes
// offered makes libcurl abort the transfer.
std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t bytes = size * count;
    // A hostile server must not make us hold an unbounded answer.
    if (transfer.Body.size() + bytes > TqvtIdHTTP::MaxResponseSize) {
        transfer.TooLarge = true;
        return 0;
    }
    transfer.Body.append(data, bytes);
    return bytes;
}

// Called once per header line, the status line and the closing blank line included. The data has
// no terminating NUL, hence the string built from pointer and length.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // Only the last answer's lines survive: after "HTTP/1.1 100 Continue" and then "HTTP/1.1 200
    // OK", StatusLine holds the second and Headers what followed it.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a 100 Continue, say) starts a new answer.
        transfer.StatusLine = line;
        transfer.Headers.clear();
    } else if (!line.empty()) {
        // The 1001st line of one answer aborts the transfer, which DoRequest reports with
        // libcurl's own error text.
        if (transfer.Headers.size() >= 1000) return 0;  // bounded like the body
        transfer.Headers.push_back(std::move(line));
    }
    return bytes;
}

}  // namespace

// --- traffic log ------------------------------------------------------------

struct TqvtIdHTTP::TLogFile {
    struct TFileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    // Append mode keeps earlier records, and binary mode keeps the bytes from being translated.
    // When the file cannot be opened the throw leaves DoRequest before anything is sent to the
    // URL.
    explicit TLogFile(const std::string& fileName) : File(std::fopen(fileName.c_str(), "ab")) {
        if (!File)
            throw EqvtNetException(detail::FormatText(MsgHTTPLogNotOpened, fileName.c_str()));
    }

    /// One record per piece of traffic, bytes as they are (line breaks kept).
    void Write(const char* direction, const char* data, std::size_t size) {
        const std::string stamp = detail::LocalTimeMillisText("%Y-%m-%d %H:%M:%S", ".");
        // The byte count shows where a record ends, because the data may itself contain line
        // breaks.
        std::fprintf(File.get(), "%s %s (%zu bytes): ", stamp.c_str(), direction, size);
        std::fwrite(data, 1, size, File.get());
        std::fputs("\r\n", File.get());
        // Flushed per record, so what was logged has left the stdio buffer even if the process
        // ends abruptly.
        std::fflush(File.get());
    }

    // Static because libcurl takes a plain function pointer; the log object comes back through
    // `user`. libcurl's info texts and raw TLS records fall to the default branch, so an HTTPS
    // exchange is logged as plain HTTP text.
    static int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
        auto& log = *static_cast<TLogFile*>(user);
        switch (type) {
            case CURLINFO_HEADER_OUT:
            case CURLINFO_DATA_OUT:
                log.Write("Sent", data, size);
                break;
            case CURLINFO_HEADER_IN:
            case CURLINFO_DATA_IN:
                log.Write("Recv", data, size);
                break;
            default:
                break;
        }
        return 0;
    }

    std::unique_ptr<std::FILE, TFileCloser> File;
};

// --- options ----------------------------------------------------------------

void TqvtIdHTTPTLS_Options::Assign(const TqvtTCPTLS_Options& source) {
    // Copied one by one, so a field added to TqvtTCPTLS_Options reaches the HTTP client only when
    // a line is added here.
    CertFile = source.CertFile;
    KeyFile = source.KeyFile;
    Password = source.Password;
    RootCertFile = source.RootCertFile;
    Version = source.Version;
    VerifyCertificate = source.VerifyCertificate;
    IOHandler = source.IOHandler;
    ALPNProtocols = source.ALPNProtocols;
}

// --- client -----------------------------------------------------------------

TqvtIdHTTP::TqvtIdHTTP() : FOwnerLink(std::make_shared<TOwnerLink>()) {
    FRequest.UserAgent = MsgHTTPUserAgent;
    // The raw pointer stays right for the object's whole life because the class can be neither
    // copied nor moved.
    FOwnerLink->Owner = this;
}

TqvtIdHTTP::~TqvtIdHTTP() {
    // Waits for a delivery in progress; later ones find no owner.
    const std::lock_guard lock(FOwnerLink->Lock);
    // A callback that has already locked its weak_ptr keeps the link and its mutex alive, then
    // finds a null Owner and does nothing.
    FOwnerLink->Owner = nullptr;
}

void TqvtIdHTTP::SetLog(bool value) {
    // Turning the log on opens nothing yet; SetUpLog opens the file at the next request.
    FLog = value;
    if (!value) FLogFile.reset();
}

// DoRequest asks for it only when a key file is set. It reads FTLSOptions rather than the copy in
// FTLSHandler, so a changed password counts from the next request.
std::string TqvtIdHTTP::OnGetTLSPassword() {
    return FTLSOptions.Password;
}

void TqvtIdHTTP::OnAuthTokenEvent(const std::string& tokenType, const std::string& token) {
    {
        // Type and token change under one lock, so a request cannot combine the type of one
        // delivery with the token of another.
        const std::lock_guard lock(FTokenLock);
        FTokenType = tokenType;
        FToken = token;
    }
    // Notified after the unlock, so the woken request can take the lock at once.
    FTokenChanged.notify_all();
}

void TqvtIdHTTP::OnAuthTokenErrorEvent(const std::string& error,
                                       const std::string& errorDescription) {
    {
        // Only stores the text. The waiting DoRequestAuthToken throws it in the thread of the
        // caller, who can catch it.
        const std::lock_guard lock(FTokenLock);
        FTokenError =
            detail::FormatText(MsgOAuthTokenError, error.c_str(), errorDescription.c_str());
    }
    FTokenChanged.notify_all();
}

void TqvtIdHTTP::DoRequestAuthToken() {
    const std::shared_ptr<TqvtHTTPComponentClient_OAuth> oauth = FAuthentication.Token.OAuth;
    if (!oauth) return;

    std::unique_lock lock(FTokenLock);
    // A token already held is reused without starting a new exchange.
    if (FToken.empty()) {
        // The lock must be free while the component is called: Start may deliver on this same
        // thread, and OnAuthTokenEvent takes FTokenLock, which is not recursive.
        lock.unlock();
        // The component keeps these handlers, possibly longer than this client lives. A weak_ptr
        // lets them detect that.
        const std::weak_ptr<TOwnerLink> link = FOwnerLink;
        oauth->SetAuthTokenEvents(
            [link](TqvtHTTPComponentClient_OAuth*, const std::string& tokenType,
                   const std::string& token, const std::string&) {
                if (const auto held = link.lock()) {
                    const std::lock_guard ownerLock(held->Lock);
                    if (held->Owner) held->Owner->OnAuthTokenEvent(tokenType, token);
                }
            },
            [link](TqvtHTTPComponentClient_OAuth*, const std::string& error,
                   const std::string& errorDescription, const std::string&) {
                if (const auto held = link.lock()) {
                    const std::lock_guard ownerLock(held->Lock);
                    if (held->Owner) held->Owner->OnAuthTokenErrorEvent(error, errorDescription);
                }
            });
        lock.lock();
        // An error left from an earlier exchange must not fail this one. Clearing it after Start
        // instead could wipe out an error that Start has just reported.
        FTokenError.clear();
        lock.unlock();
        oauth->Start();
        lock.lock();
        // No token in time: the request goes out without the line.
        FTokenChanged.wait_for(lock, std::chrono::milliseconds(FAuthentication.Token.ReadTimeout),
                               [this] { return !FToken.empty() || !FTokenError.empty(); });
        // An error is tested before the token, so it wins if both have arrived. It is cleared
        // before the throw, so the next request begins a new attempt.
        if (!FTokenError.empty()) {
            const std::string error = std::move(FTokenError);
            FTokenError.clear();
            throw TqvtWSException(error);
        }
        if (FToken.empty()) return;
    }

    // Built while the lock is held, since another thread may replace both strings; the header list
    // below is touched only by the requesting thread.
    const std::string line = detail::AuthorizationLine(FTokenType, FToken);
    lock.unlock();
    if (line.empty()) return;
    std::vector<std::string>& headers = FRequest.CustomHeaders;
    // The line from an earlier request, or the same line set by the caller, is not added twice.
    for (const std::string& existing : headers) {
        if (existing == line) return;
    }
    // A renewed token replaces the line this client added before, so that
    // one request never carries two credentials.
    if (!FAddedAuthLine.empty()) std::erase(headers, FAddedAuthLine);
    headers.push_back(line);
    FAddedAuthLine = line;
}

void TqvtIdHTTP::SetUpLog() {
    if (FLog) {
        // An open file is kept across requests, so a new FileName takes effect only after the log
        // has been turned off and on again.
        if (!FLogFile) FLogFile = std::make_unique<TLogFile>(FLogOptions.FileName);
    } else {
        FLogFile.reset();
    }
}

void TqvtIdHTTP::SetUpTLS(const std::string& url) {
    if (detail::IsHTTPSURL(url)) {
        // The options are copied only when no copy is held. Changes to FTLSOptions other than the
        // password therefore wait until a request to a non-HTTPS URL has dropped the copy.
        if (!FTLSHandler) FTLSHandler = FTLSOptions;
    } else {
        FTLSHandler.reset();
    }
}

std::string TqvtIdHTTP::Get(const std::string& url) {
    // A null pointer means no body at all, while Post and Put pass a pointer even for an empty
    // string, which sends a body of length 0.
    return DoRequest("GET", url, nullptr);
}

std::string TqvtIdHTTP::Post(const std::string& url, const std::string& body) {
    return DoRequest("POST", url, &body);
}

std::string TqvtIdHTTP::Put(const std::string& url, const std::string& body) {
    return DoRequest("PUT", url, &body);
}

std::string TqvtIdHTTP::Delete(const std::string& url) {
    return DoRequest("DELETE", url, nullptr);
}

void TqvtIdHTTP::Head(const std::string& url) {
    (void)DoRequest("HEAD", url, nullptr);
}

std::string TqvtIdHTTP::DoRequest(const std::string& method, const std::string& url,
                                  const std::string* body) {
    // Comes before the header list is built, because it edits FRequest.CustomHeaders. If one of
    // these three steps throws, the response fields still describe the previous request.
    DoRequestAuthToken();
    SetUpLog();
    SetUpTLS(url);

    CurlGlobalInit();
    const TCurlEasy easy(curl_easy_init());
    if (!easy) throw EqvtNetException("libcurl: no easy handle");
    CURL* const h = easy.get();
    // Zeroed, because an empty first character later means that libcurl gave no detailed text.
    char errorText[CURL_ERROR_SIZE] = {};
    TTransfer transfer;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer is returned like a success; its Location line can be read from ResponseHeaders.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (!FRequest.UserAgent.empty()) {
        curl_easy_setopt(h, CURLOPT_USERAGENT, FRequest.UserAgent.c_str());
    }

    TCurlList headers;
    for (const std::string& line : FRequest.CustomHeaders)
        AppendList(headers, line);
    if (body != nullptr && !FRequest.ContentType.empty()) {
        AppendList(headers, "Content-Type: " + FRequest.ContentType);
    }
    // A name with nothing after the colon makes libcurl leave out the header it would add itself.
    AppendList(headers, "Expect:");  // send the body at once, no 100-continue round
    // libcurl keeps the pointer and does not copy the list, so `headers` must live until the
    // transfer is done.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // With only the verb changed to HEAD, libcurl would wait for a body that does not come.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Replaces just the verb word; whether a body is sent depends on the options below.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body != nullptr) {
        // The explicit size lets the body contain NUL bytes. libcurl does not copy the data, so
        // the caller's string must stay unchanged during the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }

    if (FReadTimeout > 0) {
        // Fails a transfer that receives less than a byte a second over the
        // time-out, a silent server included.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl counts whole seconds, so the value is rounded up: 1500 ms gives 2499 / 1000 = 2,
        // and 1 ms gives 1 rather than 0, which would switch the limit off.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((FReadTimeout + 999) / 1000));
    }
    std::string proxy;
    if (!FProxyParams.ProxyServer.empty()) {
        proxy = "http://" + FProxyParams.ProxyServer + ":" + std::to_string(FProxyParams.ProxyPort);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (!FProxyParams.ProxyUsername.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, FProxyParams.ProxyUsername.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, FProxyParams.ProxyPassword.c_str());
        }
    }

    if (FLogFile) {
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &TLogFile::OnDebug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, FLogFile.get());
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    std::string password;
    if (FTLSHandler) {
        const TqvtIdHTTPTLS_Options& tls = *FTLSHandler;
        curl_easy_setopt(h, CURLOPT_SSLVERSION, CurlTLSVersion(tls.Version));
        // An empty file name leaves libcurl's default in place, here its own choice of root
        // certificates.
        if (!tls.RootCertFile.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, tls.RootCertFile.c_str());
        if (!tls.CertFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, tls.CertFile.c_str());
        if (!tls.KeyFile.empty()) {
            curl_easy_setopt(h, CURLOPT_SSLKEY, tls.KeyFile.c_str());
            password = OnGetTLSPassword();
            curl_easy_setopt(h, CURLOPT_KEYPASSWD, password.c_str());
        }
        // Peer verification exactly when asked for.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls.VerifyCertificate ? 1L : 0L);
        // The peer check covers only the certificate chain. The value 2 also requires the
        // certificate to name the host in the URL.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls.VerifyCertificate ? 2L : 0L);
    }

    const CURLcode result = curl_easy_perform(h);
    long status = 0;
    // Stored before any throw, so a caller that catches the exception can still read them. The
    // status stays 0 when no answer arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    FResponseCode = static_cast<std::int32_t>(status);
    FResponseText = transfer.StatusLine;
    FResponseHeaders = transfer.Headers;

    // Tested before `result`, because OnWrite's refusal also ends the transfer with an error whose
    // general text would hide the reason.
    if (transfer.TooLarge) {
        throw EqvtNetException(detail::FormatText(MsgHTTPResponseTooLarge, MaxResponseSize));
    }
    if (result != CURLE_OK) {
        throw EqvtNetException(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    }
    if (FResponseCode >= 400) {
        throw EqvtHTTPProtocolException(FResponseCode, FResponseText, std::move(transfer.Body));
    }
    // The move is needed: Body is a member of a local, so a plain return would copy up to 16 MiB.
    return std::move(transfer.Body);
}

}  // namespace qvt
