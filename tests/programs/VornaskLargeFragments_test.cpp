// The Vornask window, offscreen, receiving from an independent Python Files
// client (peers/files_large_sender.py) fragments of 99,000,000 bytes, the
// size the other program's slider reaches: one file in one such fragment,
// then a 200 MiB file in such fragments. Both arrive byte for byte. The
// files are written and compared in pieces, so the test holds no copy.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

// GCC 12 at -O3 takes the moved std::optional<QString> in the scripted
// dialogs for uninitialised once inlined here (a false report).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ProgramTestSupport.h"
#pragma GCC diagnostic pop
#include "ProgramWakeHook.h"
#include "fVornask.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TPeerCommand;
using test::TPeerLauncher;
using test::TScratchDir;
using test::TScriptedDialogs;

constexpr char Python[] = "/usr/bin/python3";
constexpr std::int32_t Fragment = 99000000;
// Reached only on a fault (a slow sanitizer build moves 300 MB in well under it).
constexpr std::chrono::seconds Bound{900};

/// Writes `size` pseudo-random bytes in pieces of 1 MiB.
void WriteSeeded(const fs::path& path, std::int64_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint32_t> block(1 << 18);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t left = size; left > 0;) {
        for (auto& word : block)
            word = generator();
        const auto count = std::min<std::int64_t>(left, 1 << 20);
        out.write(reinterpret_cast<const char*>(block.data()), count);
        left -= count;
    }
}

/// SHA-256 of a file, read in pieces; empty when it cannot be read.
std::string Digest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(context, piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

TEST(TVornaskLargeFragments, PythonClientFragmentsOf99MillionBytesArriveWhole) {
    if (!fs::exists(Python)) GTEST_SKIP() << Python << " is needed for this test";
    TScratchDir save("large-save");
    TScratchDir source("large-source");
    auto dialogsOwner = std::make_unique<TScriptedDialogs>();
    TScriptedDialogs* dialogs = dialogsOwner.get();
    auto window = std::make_unique<TForm6>(std::move(dialogsOwner));
    window->show();
    const std::uint16_t port = TPeerLauncher::FreePort();
    window->findChild<QLineEdit*>("txtPort")->setText(QString::number(port));
    window->findChild<QLineEdit*>("txtSaveDirectory")
        ->setText(QString::fromStdString(save.Path().string() + "/"));
    dialogs->Errors.clear();  // 8750 at window creation may be taken
    window->findChild<QPushButton*>("btnStart")->click();
    ASSERT_TRUE(dialogs->Errors.empty());

    const std::vector<std::pair<std::string, std::int64_t>> files = {
        {"one-fragment.bin", Fragment}, {"two-hundred-mib.bin", std::int64_t{200} << 20}};
    std::vector<std::string> command = {
        Python, (fs::path(QVT_INTEROP_PEERS) / "files_large_sender.py").string(),
        std::to_string(port), std::to_string(Fragment)};
    std::uint32_t seed = 1;
    for (const auto& [name, size] : files) {
        WriteSeeded(source.Path() / name, size, seed++);
        command.push_back((source.Path() / name).string());
    }
    TPeerLauncher peer(TPeerCommand{command, {}, {}});
    for (const auto& [name, size] : files) {
        const std::string expected = "sent " + name + " ok";
        bool seen = false;
        // The window's thread keeps serving while the peer sends.
        const auto deadline = std::chrono::steady_clock::now() + Bound;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            seen = peer.WaitForLine(expected, std::chrono::milliseconds(20)).has_value();
            if (peer.WaitForLine("fault:", std::chrono::milliseconds(0))) break;
        }
        ASSERT_TRUE(seen) << peer.Transcript();
        EXPECT_EQ(Digest(save.Path() / name), Digest(source.Path() / name)) << name;
        EXPECT_EQ(fs::file_size(save.Path() / name), static_cast<std::uintmax_t>(size));
    }
    EXPECT_EQ(peer.WaitForExit(std::chrono::milliseconds(60000)), 0) << peer.Transcript();
    const QString log = window->findChild<QPlainTextEdit*>("memoLog")->toPlainText();
    EXPECT_FALSE(log.contains("Error")) << log.toStdString();
    window.reset();
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
    return qvt::test::RunGuiTests(argc, argv);
}
