// The served base page ("Teslowen.html") in headless Chromium, as the
// interop tests that need a browser run it: tests/interop/browser/load_page.js
// with the page's log reader and the driver of its Connect and Subscribe
// buttons. Only for tests built with QVT_INTEROP_PEERS.
#pragma once

#include <filesystem>
#include <string>

#include "support/PeerLauncher.h"

namespace qvt::test {

/// The page loader of `aUrl` in `aChromium` (run by `aNode`), trusting any
/// certificate; its first report is the page's subscription and the first
/// broadcast to it, and it gives up after 60 seconds.
inline TPeerCommand BasePageBrowser(const std::string& aNode, const std::string& aChromium,
                                    const std::string& aUrl) {
    const auto dir = std::filesystem::path(QVT_INTEROP_PEERS).parent_path() / "browser";
    return {{aNode, (dir / "load_page.js").string(), aUrl, "--chromium", aChromium, "--timeout-ms",
             "60000", "--chromium-arg", "--ignore-certificate-errors", "--eval",
             (dir / "page_log.js").string(), "--eval", (dir / "drive_base_page.js").string()},
            {},
            {}};
}

}  // namespace qvt::test
