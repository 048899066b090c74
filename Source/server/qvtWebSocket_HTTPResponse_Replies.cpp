/*
 * Answers requests for served files from one process-wide cache. FinishedServedFile looks for a
 * kept answer under the mutex, builds a missing one without it, then takes the mutex again to keep
 * the result. A map finds answers by key and a list orders them by use; both must hold the same
 * keys, and Bytes the sum of the reply sizes.
 */
#include "server/qvtWebSocket_HTTPResponse_Replies.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "core/codec/qvtWebSocket_RequestTests.h"
#include "server/qvtWebSocket_HTTPResponse.h"

namespace qvt::detail {

namespace {

using TKey = std::tuple<std::string, std::string, std::int32_t, bool, bool>;

// The stored iterator stays valid while other entries come and go, and when splice moves its own
// node to the front.
struct TKept {
    std::shared_ptr<const std::string> Reply;
    std::list<TKey>::iterator Use;  // its place in TReplies::Uses
};

struct TReplies {
    std::mutex Lock;
    std::map<TKey, TKept> Kept;
    std::list<TKey> Uses;             // most recently used first
    std::size_t Bytes = 0;            // of the kept replies
    std::uint64_t Registrations = 0;  // the registry's count the kept answers were built under

    void Clear() {
        Kept.clear();
        Uses.clear();
        Bytes = 0;
    }
    void DropLeastUsed() {
        // Needs a non-empty Uses. The result of find is used unchecked because each key in the
        // list is also in the map; the size is subtracted before the erase frees the entry.
        const auto last = Kept.find(Uses.back());
        Bytes -= last->second.Reply->size();
        Kept.erase(last);
        Uses.pop_back();
    }
};

TReplies& Replies() {
    static TReplies replies;
    return replies;
}

}  // namespace

std::size_t ServedFileNameCount(std::string_view aFileName) {
    // Empty names count too: "a,,b" gives 3 and an empty text gives 1.
    return static_cast<std::size_t>(std::count(aFileName.begin(), aFileName.end(), ',')) + 1;
}

std::optional<std::string> BoundedResponseMessage(std::string_view aFileName) {
    // No value means refused; an empty string means that no name was found.
    if (ServedFileNameCount(aFileName) > MaxServedFileNames) return std::nullopt;
    return TqvtWSHTTPResponse().GetResponseMessage(aFileName);
}

std::shared_ptr<const std::string> FinishedServedFile(const std::string& aFileName,
                                                      std::string_view aHost, std::int32_t aPort,
                                                      bool aIPv6, bool aTLS) {
    if (ServedFileNameCount(aFileName) > MaxServedFileNames) return nullptr;
    TKey key{aFileName, std::string(aHost), aPort, aIPv6, aTLS};
    TReplies& replies = Replies();
    // A later registration can complete a comma list that was answered in
    // part, so the answers kept before it are dropped.
    const std::uint64_t registrations = ServedFileRegistrations();
    {
        std::lock_guard lock(replies.Lock);
        if (replies.Registrations != registrations) {
            replies.Clear();
            replies.Registrations = registrations;
        }
        if (auto found = replies.Kept.find(key); found != replies.Kept.end()) {
            replies.Uses.splice(replies.Uses.begin(), replies.Uses, found->second.Use);
            return found->second.Reply;
        }
    }
    // Built outside the lock: two first requests may both build it, and
    // the first kept wins.
    const std::string content = TqvtWSHTTPResponse().GetResponseMessage(aFileName);
    // Unknown names are not kept, so asking for them pushes no real answer out.
    if (content.empty()) return nullptr;
    auto reply = std::make_shared<const std::string>(
        ReplaceServedFilePlaceholders(content, aHost, aPort, aIPv6, aTLS));
    const std::size_t size = reply->size();
    std::lock_guard lock(replies.Lock);
    // If another thread has meanwhile moved the cache to a different count, this text may be out
    // of date for it and goes to its caller only.
    if (replies.Registrations != registrations || size > MaxFinishedServedBytes) return reply;
    if (auto found = replies.Kept.find(key); found != replies.Kept.end()) {
        return found->second.Reply;
    }
    // With 8,000,000 bytes kept, a reply of 500,000 would pass the limit of 8,388,608, so old
    // answers go until it fits. Callers still holding a dropped reply keep it alive through their
    // shared pointer.
    while (!replies.Uses.empty() && (replies.Kept.size() >= MaxFinishedServedFiles ||
                                     replies.Bytes + size > MaxFinishedServedBytes)) {
        replies.DropLeastUsed();
    }
    // The list takes its copy of the key first, since the next statement moves the key away and
    // stores the iterator to this new front node.
    replies.Uses.push_front(key);
    const auto kept =
        replies.Kept.emplace(std::move(key), TKept{std::move(reply), replies.Uses.begin()}).first;
    replies.Bytes += size;
    return kept->second.Reply;
}

TFinishedServedFilesUse FinishedServedFilesUse() {
    TReplies& replies = Replies();
    // Both numbers are read under one hold, so they describe the same moment.
    std::lock_guard lock(replies.Lock);
    return {replies.Kept.size(), replies.Bytes};
}

}  // namespace qvt::detail
