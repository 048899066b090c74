// What an idle connection keeps is mostly a few objects made per connection;
// the allocator hands them out in 16-byte steps, so a field added to one of
// them may cost a whole step on every connection. The bounds are the sizes
// these objects have on a 64-bit build; a change that crosses one should do
// so on purpose (and be measured with the idle benchmark).
#include <gtest/gtest.h>

#include <cstddef>

#include "net/qvtNet_TCPServer.h"
#include "server/qvtWebSocket_Server_Handshake.h"

namespace qvt {
namespace {

struct TFootprintRow {
    const char* Name;
    std::size_t Size;
    std::size_t Bound;
};

TEST(IdleFootprint, ObjectsKeptPerConnectionStayWithinTheirSizes) {
    if (sizeof(void*) != 8) GTEST_SKIP() << "the bounds are those of a 64-bit build";
    const TFootprintRow rows[] = {
        {"server connection", sizeof(TqvtWSConnectionServer), 552},
        {"TCP context", sizeof(TqvtTCPContext), 88},
    };
    for (const TFootprintRow& row : rows) {
        EXPECT_LE(row.Size, row.Bound) << row.Name;
    }
}

}  // namespace
}  // namespace qvt
