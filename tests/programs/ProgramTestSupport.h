// What the program windows' GUI tests share: scripted dialogs, serving the
// event loop until a condition holds, a scratch folder and the tests' main.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QTime>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ProgramDialogs.h"
#include "ProgramWakeHook.h"

namespace qvt::test {

constexpr auto WaitBound = std::chrono::seconds(30);  // reached only on a fault

/// Answers the dialogs from a script and keeps the error messages.
class TScriptedDialogs : public TProgramDialogs {
public:
    std::deque<std::optional<QString>> OpenAnswers;
    std::deque<std::optional<QString>> FolderAnswers;
    std::vector<QString> Errors;
    int OpenAsked = 0;
    std::optional<QTime> Time;  // the real clock when empty

    std::optional<QString> OpenFile(QWidget*) override {
        ++OpenAsked;
        return Next(OpenAnswers);
    }
    std::optional<QString> ChooseFolder(QWidget*, const QString&) override {
        return Next(FolderAnswers);
    }
    void ShowError(QWidget*, const QString& aText) override { Errors.push_back(aText); }
    QTime CurrentTime() override { return Time ? *Time : QTime::currentTime(); }

private:
    static std::optional<QString> Next(std::deque<std::optional<QString>>& answers) {
        if (answers.empty() || !answers.front()) {
            if (!answers.empty()) answers.pop_front();
            return std::nullopt;
        }
        QString answer = *answers.front();
        answers.pop_front();
        return answer;
    }
};

/// Serves Qt's event loop (and with it the library's main-thread queue)
/// until `done` holds or the bound passes.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration aBound = WaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + aBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline QByteArray Sha256(const std::string& aContent) {
    return QCryptographicHash::hash(
        QByteArrayView(aContent.data(), static_cast<qsizetype>(aContent.size())),
        QCryptographicHash::Sha256);
}

/// The hash of a file read in pieces, for files too large to hold twice.
inline QByteArray FileSha256(const std::filesystem::path& aPath) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::ifstream in(aPath, std::ios::binary);
    std::string piece(std::size_t{1} << 20, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        hash.addData(QByteArrayView(piece.data(), static_cast<qsizetype>(in.gcount())));
    }
    return hash.result();
}

inline std::string RandomBytes(std::size_t aSize, unsigned aSeed) {
    std::mt19937 generator(aSeed);
    std::string bytes(aSize, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

/// A file of `aSize` bytes that differ from piece to piece (a random
/// mebibyte, each copy stamped with its number), quick to write.
inline void WriteLargeFile(const std::filesystem::path& aPath, std::int64_t aSize) {
    const std::string random = RandomBytes(std::size_t{1} << 20, 7);
    std::ofstream out(aPath, std::ios::binary);
    std::string piece = random;
    for (std::int64_t written = 0, n = 0; written < aSize; written += std::ssize(piece), ++n) {
        const std::string stamp = std::to_string(n);
        piece.replace(0, stamp.size(), stamp);
        const auto count = std::min<std::int64_t>(std::ssize(piece), aSize - written);
        out.write(piece.data(), static_cast<std::streamsize>(count));
    }
}

/// One window and its scripted dialogs, found by object name.
template <class TWindow>
struct TDriven {
    TScriptedDialogs* Dialogs = nullptr;
    std::unique_ptr<TWindow> Window;

    template <class... TArgs>
    explicit TDriven(TArgs&&... aArgs) {
        auto dialogs = std::make_unique<TScriptedDialogs>();
        Dialogs = dialogs.get();
        Window = std::make_unique<TWindow>(std::move(dialogs), std::forward<TArgs>(aArgs)...);
        Window->show();
    }
    template <class T>
    T* Widget(const char* name) {
        T* widget = Window->template findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void Click(const char* name) { Widget<QPushButton>(name)->click(); }
    void Settings(int aQoS, int aFragment) {
        Widget<QComboBox>("cboQoS")->setCurrentIndex(aQoS);
        Widget<QSlider>("trackSize")->setValue(aFragment);
    }
    [[nodiscard]] QString Log() { return Widget<QPlainTextEdit>("memoLog")->toPlainText(); }
    [[nodiscard]] int Count(const QString& text) { return static_cast<int>(Log().count(text)); }
    /// Serves the event loop until the log holds `text` at least `count` times.
    bool WaitForLog(const QString& text, int count = 1) {
        return PumpUntil([&] { return Count(text) >= count; });
    }
    void Send(const std::string& aPath, const char* aButton) {
        Dialogs->OpenAnswers = {QString::fromStdString(aPath)};
        Click(aButton);
    }
};

/// A folder of its own under the system's temporary folder, removed afterwards.
class TScratchDir {
public:
    explicit TScratchDir(const std::string& aPrefix = "program-test") {
        static int counter = 0;
        FPath = std::filesystem::temp_directory_path() /
                (aPrefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(FPath);
    }
    ~TScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& Path() const { return FPath; }
    std::string Write(const std::string& aName, const std::string& aContent) const {
        std::ofstream(FPath / aName, std::ios::binary) << aContent;
        return (FPath / aName).string();
    }
    [[nodiscard]] std::string Read(const std::string& aName) const {
        std::ifstream in(FPath / aName, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path FPath;
};

/// The whole of a GUI test's main: headless unless a platform is chosen, the
/// Qt application with the library's main-thread hook, then every test.
inline int RunGuiTests(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    TProgramWakeHook wakeHook(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace qvt::test
