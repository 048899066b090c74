#include "server/qvtWebSocket_HTTPResponse_Replies.h"

#include <map>
#include <mutex>
#include <tuple>

#include "core/codec/qvtWebSocket_RequestTests.h"
#include "server/qvtWebSocket_HTTPResponse.h"

namespace qvt::detail {

namespace {

using TKey = std::tuple<std::string, std::string, std::int32_t, bool, bool>;

struct TReplies {
    std::mutex Lock;
    std::map<TKey, std::shared_ptr<const std::string>> Kept;
    std::uint64_t Registrations = 0;  // the registry's count the kept answers were built under
};

TReplies& Replies() {
    static TReplies replies;
    return replies;
}

}  // namespace

std::shared_ptr<const std::string> FinishedServedFile(const std::string& aFileName,
                                                      std::string_view aHost, std::int32_t aPort,
                                                      bool aIPv6, bool aTLS) {
    TKey key{aFileName, std::string(aHost), aPort, aIPv6, aTLS};
    TReplies& replies = Replies();
    // A later registration can complete a comma list that was answered in
    // part, so the answers kept before it are dropped.
    const std::uint64_t registrations = ServedFileRegistrations();
    {
        std::lock_guard lock(replies.Lock);
        if (replies.Registrations != registrations) {
            replies.Kept.clear();
            replies.Registrations = registrations;
        }
        if (auto found = replies.Kept.find(key); found != replies.Kept.end()) return found->second;
    }
    // Built outside the lock: two first requests may both build it, and
    // the first kept wins.
    const std::string content = TqvtWSHTTPResponse().GetResponseMessage(aFileName);
    if (content.empty()) return nullptr;
    auto reply = std::make_shared<const std::string>(
        ReplaceServedFilePlaceholders(content, aHost, aPort, aIPv6, aTLS));
    std::lock_guard lock(replies.Lock);
    if (replies.Registrations != registrations || replies.Kept.size() >= MaxFinishedServedFiles) {
        return reply;
    }
    return replies.Kept.emplace(std::move(key), std::move(reply)).first->second;
}

}  // namespace qvt::detail
