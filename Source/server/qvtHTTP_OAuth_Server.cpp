/*
 * Keeps the applications of an OAuth server in a list keyed by client identifier. RegisterApp
 * makes the identifier and secret and passes them to AddApp, which builds the object; later
 * lookups and removals go by that identifier. The list has its own lock, and each application has
 * another for its texts.
 */
#include "server/qvtHTTP_OAuth_Server.h"

#include <utility>

#include "core/codec/qvtBase_Helpers.h"

namespace qvt {

std::string TqvtHTTPOAuthApp::AppName() const {
    // The copy is made under the lock and returned by value, so a caller holds no reference to
    // text that a setter may be replacing.
    std::lock_guard guard(FLock);
    return FAppName;
}

void TqvtHTTPOAuthApp::SetAppName(std::string value) {
    std::lock_guard guard(FLock);
    FAppName = std::move(value);
}

std::string TqvtHTTPOAuthApp::ClientSecret() const {
    std::lock_guard guard(FLock);
    return FClientSecret;
}

void TqvtHTTPOAuthApp::SetClientSecret(std::string value) {
    std::lock_guard guard(FLock);
    FClientSecret = std::move(value);
}

std::string TqvtHTTPOAuthApp::RedirectURI() const {
    std::lock_guard guard(FLock);
    return FRedirectURI;
}

void TqvtHTTPOAuthApp::SetRedirectURI(std::string value) {
    std::lock_guard guard(FLock);
    FRedirectURI = std::move(value);
}

// ---------------------------------------------------------------------------

std::shared_ptr<TqvtHTTPOAuthApp> TqvtHTTPOAuthApps::AddApp(
    const std::string& aName, const std::string& aRedirectURI, const std::string& aClientId,
    const std::string& aClientSecret, std::int32_t aExpiresIn, bool aRefreshToken) {
    auto app = std::make_shared<TqvtHTTPOAuthApp>();
    app->SetID(aClientId);
    app->SetAppName(aName);
    app->SetRedirectURI(aRedirectURI);
    app->SetClientSecret(aClientSecret);
    app->SetExpiresIn(aExpiresIn);
    app->SetRefreshToken(aRefreshToken);
    // Added last, when the fields are set: a thread that finds the application in the list sees it
    // complete.
    AddItem(app);
    return app;
}

bool TqvtHTTPOAuthApps::RemoveApp(const std::string& aName) {
    return DeleteItem(aName);
}

std::shared_ptr<TqvtHTTPOAuthApp> TqvtHTTPOAuthApps::GetApp(const std::string& aClientId) const {
    return std::dynamic_pointer_cast<TqvtHTTPOAuthApp>(GetItem(aClientId));
}

// ---------------------------------------------------------------------------

TqvtHTTPComponentServer_OAuth::~TqvtHTTPComponentServer_OAuth() {
    BeginDestroy();
}

TqvtHTTPOAuthApps& TqvtHTTPComponentServer_OAuth::Apps() {
    std::lock_guard guard(FAppsLock);
    // Tested under the lock, so that two first callers get the same list. FApps is not replaced
    // afterwards, so the reference outlives the lock.
    if (!FApps) {
        FApps = std::make_unique<TqvtHTTPOAuthApps>();
        FApps->SetOwnObjects(true);
    }
    return *FApps;
}

bool TqvtHTTPComponentServer_OAuth::RegisterApp(const std::string& aName,
                                                const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
    TqvtHTTPOAuthApps& apps = Apps();
    // The test and the addition in one hold of the lock, so that two threads
    // cannot register one name twice.
    TqvtHTTPOAuthApps::TLocked items(apps);
    for (const auto& item : *items) {
        const auto* app = dynamic_cast<const TqvtHTTPOAuthApp*>(item.get());
        // AppName takes the application's own lock while the list's is held; code that needs both
        // must keep this order. On a refusal ClientId and ClientSecret stay as the caller passed
        // them.
        if (item->ID() == aName || (app != nullptr && app->AppName() == aName)) return false;
    }
    ClientId = NewGuidText();
    ClientSecret = NewGuidText();
    apps.AddApp(aName, aRedirectURI, ClientId, ClientSecret, TqvtHTTPOAuthApp::DefaultExpiresIn,
                true);
    return true;
}

bool TqvtHTTPComponentServer_OAuth::UnRegisterApp(const std::string& aName) {
    // The key is the ClientId that RegisterApp gave out; application names are not compared here.
    return Apps().RemoveApp(aName);
}

std::shared_ptr<TqvtHTTPOAuthApp> TqvtHTTPComponentServer_OAuth::GetApp(const std::string& aName) {
    return Apps().GetApp(aName);
}

}  // namespace qvt
