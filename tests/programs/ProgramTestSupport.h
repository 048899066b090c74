// What the program windows' GUI tests share: scripted dialogs, serving the
// event loop until a condition holds, a scratch folder and the tests' main.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QTime>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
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
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

/// Serves Qt's event loop (and with it the library's main-thread queue)
/// until `done` holds or the bound passes.
inline bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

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
