// Time to move one file from Pellumo to Vornask through their windows: both
// windows in this process, driven through their widgets as a person would
// (port, level and buffer size set in the boxes, Start, Send File with the
// file chosen), the clock running from the Send File click to the server's
// "has been received successfully." log line. Next to it, a plain loopback
// TCP copy of the same file (bench/raw_tcp_copy) in the same process.
//
//   programs_transfer_bench [--size BYTES] [--dir DIR] [--runs N] [--buffer BYTES]
//
// 500 MiB in the folder given (the system's temporary folder by default) at
// each level with the window's default buffer size (10000000 bytes), three
// runs each; every received copy is compared with the source byte for byte.
// Runs offscreen unless QT_QPA_PLATFORM says otherwise (under Xvfb the
// windows show). The raw copy and the three levels take turns, run by run;
// each row gives the fastest and the median run, and the fastest's ratio of
// the raw copy's throughput.
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProgramDialogs.h"
#include "ProgramWakeHook.h"
#include "fPellumo.h"
#include "fVornask.h"
#include "raw_tcp_copy.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// The file dialog answers with the file to send; nothing else is asked.
class TBenchDialogs : public qvt::TProgramDialogs {
public:
    QString File;
    std::optional<QString> OpenFile(QWidget*) override { return File; }
    std::optional<QString> ChooseFolder(QWidget*, const QString&) override { return {}; }
    void ShowError(QWidget*, const QString& aText) override {
        std::fprintf(stderr, "error shown: %s\n", aText.toUtf8().constData());
    }
    QTime CurrentTime() override { return QTime::currentTime(); }
};

bool PumpUntil(const std::function<bool()>& aDone, std::chrono::seconds aBound) {
    const auto deadline = Clock::now() + aBound;
    while (!aDone()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::string p(std::size_t{1} << 20, '\0');
    std::string q(p.size(), '\0');
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
            return false;
        }
    }
}

void WriteSource(const fs::path& aPath, std::int64_t aSize) {
    std::mt19937_64 generator(42);
    std::vector<std::uint64_t> block((std::size_t{1} << 20) / 8);
    std::ofstream out(aPath, std::ios::binary);
    for (std::int64_t written = 0; written < aSize;) {
        for (auto& word : block)
            word = generator();
        const auto count = std::min<std::int64_t>(std::ssize(block) * 8, aSize - written);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        written += count;
    }
}

template <class TWindow>
QString Log(TWindow& aWindow) {
    return aWindow.template findChild<QPlainTextEdit*>("memoLog")->toPlainText();
}

struct TStats {
    double Fastest = 0;
    double Median = 0;
};

TStats Summarise(std::vector<double> aTimes) {
    std::sort(aTimes.begin(), aTimes.end());
    return {aTimes.front(), aTimes[aTimes.size() / 2]};
}

double RawCopy(const fs::path& aSource, const fs::path& aTarget, std::size_t aBuffer) {
    const std::uint16_t port = qvt::bench::FreePort();
    static std::atomic<bool> ready{false};
    ready = false;
    std::int64_t stored = 0;
    std::thread receiver([&] {
        stored = qvt::bench::RawTcpReceive(port, aTarget.string(), aBuffer, [] { ready = true; });
    });
    while (!ready)
        std::this_thread::yield();
    const auto start = Clock::now();
    qvt::bench::RawTcpSend(port, aSource.string(), aBuffer, [] {});
    receiver.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (stored != static_cast<std::int64_t>(fs::file_size(aSource)) ||
        !SameBytes(aSource, aTarget)) {
        throw std::runtime_error("the raw copy differs from its source");
    }
    fs::remove(aTarget);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size = std::int64_t{500} << 20;
    fs::path dir = fs::temp_directory_path();
    int runs = 3;
    int buffer = 10000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--size")
            size = std::atoll(argv[i + 1]);
        else if (option == "--dir")
            dir = argv[i + 1];
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--buffer")
            buffer = std::atoi(argv[i + 1]);
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    qvt::TProgramWakeHook wakeHook(application);

    const fs::path work = dir / ("programs-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "in");
    const fs::path source = work / "source.bin";
    WriteSource(source, size);
    std::printf("file: %lld bytes in %s, buffer size %d, %d runs each\n",
                static_cast<long long>(size), dir.c_str(), buffer, runs);

    int failures = 0;
    try {
        auto serverDialogs = std::make_unique<TBenchDialogs>();
        auto clientDialogs = std::make_unique<TBenchDialogs>();
        clientDialogs->File = QString::fromStdString(source.string());
        qvt::TForm6 server(std::move(serverDialogs));
        qvt::TFRMPellumo client(std::move(clientDialogs));
        server.show();
        client.show();
        const QString port = QString::number(qvt::bench::FreePort());
        server.findChild<QLineEdit*>("txtPort")->setText(port);
        server.findChild<QLineEdit*>("txtSaveDirectory")
            ->setText(QString::fromStdString((work / "in").string() + "/"));
        server.findChild<QPushButton*>("btnStart")->click();
        client.findChild<QLineEdit*>("txtPort")->setText(port);
        client.findChild<QSlider*>("trackSize")->setValue(buffer);
        client.findChild<QPushButton*>("btnStart")->click();
        if (!PumpUntil([&] { return Log(client).contains("Connected: "); },
                       std::chrono::seconds(30))) {
            throw std::runtime_error("the client did not connect");
        }
        // The raw copy and the three levels take turns, so that a change in
        // the machine's load falls on every row alike instead of on one.
        std::vector<double> raw;
        std::vector<std::vector<double>> times(3);
        int sent = 0;
        for (int run = 0; run < runs; ++run) {
            ::sync();
            raw.push_back(RawCopy(source, work / "raw.bin", static_cast<std::size_t>(buffer)));
            for (int level = 0; level <= 2; ++level) {
                client.findChild<QComboBox*>("cboQoS")->setCurrentIndex(level);
                fs::remove(work / "in" / "source.bin");
                ::sync();
                const QString done = "File source.bin has been received successfully.";
                const auto start = Clock::now();
                client.findChild<QPushButton*>("btnSend")->click();
                ++sent;
                if (!PumpUntil([&] { return Log(server).count(done) >= sent; },
                               std::chrono::seconds(600))) {
                    throw std::runtime_error("the file did not arrive");
                }
                times[level].push_back(std::chrono::duration<double>(Clock::now() - start).count());
                if (!SameBytes(source, work / "in" / "source.bin")) {
                    std::printf("level %d run %d: the received copy differs\n", level, run);
                    ++failures;
                }
            }
        }
        const TStats rawStats = Summarise(raw);
        std::printf("%-22s fastest %7.3f s  median %7.3f s  %8.1f MiB/s\n", "raw TCP copy",
                    rawStats.Fastest, rawStats.Median,
                    static_cast<double>(size) / (1 << 20) / rawStats.Fastest);
        for (int level = 0; level <= 2; ++level) {
            const TStats stats = Summarise(times[level]);
            char name[32];
            std::snprintf(name, sizeof name, "windows qosLevel%d", level);
            std::printf("%-22s fastest %7.3f s  median %7.3f s  %8.1f MiB/s  %.2fx raw\n", name,
                        stats.Fastest, stats.Median,
                        static_cast<double>(size) / (1 << 20) / stats.Fastest,
                        rawStats.Fastest / stats.Fastest);
        }
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        ++failures;
    }
    fs::remove_all(work);
    return failures == 0 ? 0 : 1;
}
