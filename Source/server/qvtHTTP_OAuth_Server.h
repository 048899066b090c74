// The registry of the applications that an OAuth authorization server
// serves, and the plain component base of the library's HTTP server
// components. Requests, tokens and the endpoints are in qvtHTTP_OAuth2_Server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/qvtWebSocket_Component.h"
#include "core/qvtWebSocket_Queues.h"

namespace qvt {

/// Base of the HTTP server components: a plain component that owns no
/// socket; it answers requests that a server connection has already read.
class TqvtHTTPComponentServer_Base : public TqvtComponent_Base {
public:
    TqvtHTTPComponentServer_Base() = default;
    ~TqvtHTTPComponentServer_Base() override = default;
};

/**
 * One registered application. Its key (`ID`) is its client identifier. The
 * fields may be read and changed from any thread; requests of the
 * application hold it (`std::shared_ptr`), so it stays valid for them after
 * it has been unregistered.
 */
class TqvtHTTPOAuthApp : public TqvtQueueItemBase {
public:
    /// Default token life in seconds.
    static constexpr std::int32_t DefaultExpiresIn = 3600;

    [[nodiscard]] const std::string& ClientId() const { return ID(); }
    [[nodiscard]] std::string AppName() const;
    void SetAppName(std::string value);
    [[nodiscard]] std::string ClientSecret() const;
    void SetClientSecret(std::string value);
    /// The only address an authorization may redirect to; empty: any.
    [[nodiscard]] std::string RedirectURI() const;
    void SetRedirectURI(std::string value);
    /// Seconds of a token's life.
    [[nodiscard]] std::int32_t ExpiresIn() const { return FExpiresIn.load(); }
    void SetExpiresIn(std::int32_t value) { FExpiresIn.store(value); }
    /// Token replies carry a refresh token.
    [[nodiscard]] bool RefreshToken() const { return FRefreshToken.load(); }
    void SetRefreshToken(bool value) { FRefreshToken.store(value); }

private:
    mutable std::mutex FLock;  // guards the texts below
    std::string FAppName;
    std::string FClientSecret;
    std::string FRedirectURI;
    std::atomic<std::int32_t> FExpiresIn{DefaultExpiresIn};
    std::atomic<bool> FRefreshToken{true};
};

/// The locked keyed list of applications; keys are client identifiers.
class TqvtHTTPOAuthApps : public TqvtQueue {
public:
    /// Creates an application with these values and appends it; returns it.
    std::shared_ptr<TqvtHTTPOAuthApp> AddApp(const std::string& aName,
                                             const std::string& aRedirectURI,
                                             const std::string& aClientId,
                                             const std::string& aClientSecret,
                                             std::int32_t aExpiresIn, bool aRefreshToken);
    /// Removes the first application whose key equals `aName` exactly.
    bool RemoveApp(const std::string& aName);
    /// The first application whose key equals `aClientId` exactly, or null.
    [[nodiscard]] std::shared_ptr<TqvtHTTPOAuthApp> GetApp(const std::string& aClientId) const;
};

/**
 * The application registry of an OAuth server component. Any thread may
 * call; registering checks and adds under the list's lock.
 */
class TqvtHTTPComponentServer_OAuth : public TqvtHTTPComponentServer_Base {
public:
    TqvtHTTPComponentServer_OAuth() = default;
    ~TqvtHTTPComponentServer_OAuth() override;

    /// The applications; created on first use, freed with the component.
    [[nodiscard]] TqvtHTTPOAuthApps& Apps();

    /**
     * Registers the application `aName` with new client identifier and
     * secret (`NewGuidText`), a token life of 3600 seconds and refresh
     * tokens. False, and nothing registered, when an application already
     * carries that name or has it as its key: names are unique, so that a
     * sign-in page never shows two applications under one name.
     */
    bool RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                     std::string& ClientId, std::string& ClientSecret);
    /// Removes the application whose client identifier is `aName`. Requests
    /// that refer to it keep it alive until they go.
    bool UnRegisterApp(const std::string& aName);
    /// The application whose client identifier is `aName`, or null.
    [[nodiscard]] std::shared_ptr<TqvtHTTPOAuthApp> GetApp(const std::string& aName);

private:
    std::mutex FAppsLock;  // guards the creation of FApps
    std::unique_ptr<TqvtHTTPOAuthApps> FApps;
};

}  // namespace qvt
