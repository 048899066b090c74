/*
 * Keeps session credentials as text lines in a queue ordered by issue time, so both expiry and the
 * size bound remove from the front. Lookups go through one search that first drops expired
 * entries, so a stale identifier is never found. Public methods take the lock once and the private
 * helpers rely on it being held.
 */
#include "server/qvtWebSocket_Server_SessionList.h"

#include <algorithm>
#include <mutex>

#include "core/qvtBase_Classes.h"

namespace qvt {

namespace {

/// "user:password" after the "=" of a session line.
void SplitSessionValue(const std::string& line, std::size_t idSize, std::string& aUser,
                       std::string& aPassword) {
    // Needs a line already matched by FindLocked, which guarantees the "=" skipped here. For
    // "id=ann:a:b" the user is "ann" and the password "a:b".
    const std::string value = line.substr(idSize + 1);
    const std::size_t colon = value.find(':');
    aUser = value.substr(0, colon);
    aPassword = colon == std::string::npos ? std::string() : value.substr(colon + 1);
}

}  // namespace

void TqvtWSSessionList::SetLimits(std::chrono::milliseconds aLifetime, std::size_t aMaxSessions) {
    std::lock_guard guard(FLock);
    FLifetime = aLifetime;
    FMaxSessions = aMaxSessions;
}

std::size_t TqvtWSSessionList::Count() {
    std::lock_guard guard(FLock);
    ExpireLocked();
    return FSessions.size();
}

void TqvtWSSessionList::ExpireLocked() {
    const TClock::time_point now = TClock::now();
    // Stops at the first live entry, since those behind it were issued no earlier.
    while (!FSessions.empty() && now - FSessions.front().Issued >= FLifetime)
        FSessions.pop_front();
}

TqvtWSSessionList::TSessions::iterator TqvtWSSessionList::FindLocked(const std::string& aID) {
    ExpireLocked();
    return std::find_if(FSessions.begin(), FSessions.end(), [&](const TSession& session) {
        const std::string& line = session.Line;
        // The size test keeps the index in range; the "=" test stops "ab" from matching "abc=...".
        return line.size() > aID.size() && line[aID.size()] == '=' && line.starts_with(aID);
    });
}

void TqvtWSSessionList::Add(const std::string& aID, const std::string& aUser,
                            const std::string& aPassword) {
    std::lock_guard guard(FLock);
    // A duplicate keeps its first credentials and issue time.
    if (FindLocked(aID) != FSessions.end()) return;
    // Loops because SetLimits may have lowered the bound: with 5 held and a limit of 3, three go
    // and the new one makes 3. Zero means unbounded.
    while (FMaxSessions > 0 && FSessions.size() >= FMaxSessions)
        FSessions.pop_front();
    FSessions.push_back({aID + "=" + aUser + ":" + aPassword, TClock::now()});
}

bool TqvtWSSessionList::Has(const std::string& aID) {
    std::lock_guard guard(FLock);
    return FindLocked(aID) != FSessions.end();
}

bool TqvtWSSessionList::GetCredentials(const std::string& aID, std::string& aUser,
                                       std::string& aPassword) {
    std::lock_guard guard(FLock);
    const auto found = FindLocked(aID);
    // On a miss both output strings stay untouched.
    if (found == FSessions.end()) return false;
    SplitSessionValue(found->Line, aID.size(), aUser, aPassword);
    return true;
}

void TqvtWSSessionList::Delete(const std::string& aID) {
    std::lock_guard guard(FLock);
    const auto found = FindLocked(aID);
    if (found != FSessions.end()) FSessions.erase(found);
}

bool TqvtWSSessionList::Take(const std::string& aID, std::string& aUser, std::string& aPassword) {
    std::lock_guard guard(FLock);
    const auto found = FindLocked(aID);
    if (found == FSessions.end()) return false;
    SplitSessionValue(found->Line, aID.size(), aUser, aPassword);
    // Erased only after the split, which still reads the line.
    FSessions.erase(found);
    return true;
}

}  // namespace qvt
