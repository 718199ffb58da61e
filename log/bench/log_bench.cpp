// Lines per second written to a log file: the process logger (the path the narrow sink
// takes for INF lines: write, then flush under the cross-process lock) against spdlog
// writing the same lines with a flush on every line, both rotating at 10 MiB with 20 copies.
//
//   log_bench [lines]     (default 300000; three rounds, best round of each counts)
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log_statement.h"
#include "log/process_logger.h"
#include "platform/console.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::vector<std::string> makeLines(int n) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        lines.push_back("进入路径: /home/user/BrivonDrive/我的书架/book-" + std::to_string(i) +
                        ".pdf cloudId=" + std::to_string(100000 + i) + " size=" + std::to_string(i * 37) + "\n");
    }
    return lines;
}

double runProcessLogger(const std::vector<std::string>& lines) {
    const auto t0 = Clock::now();
    for (const std::string& line : lines) skyfold::writeProcessLog(skyfold::INF, line);
    return static_cast<double>(lines.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double runSpdlog(const std::vector<std::string>& lines, const fs::path& file, int round) {
    auto logger = spdlog::rotating_logger_mt("bench" + std::to_string(round), file.string(), 10 * 1024 * 1024, 20);
    logger->set_pattern("[%y/%m/%d-%H:%M:%S %e][%l][Px%P][Tx%t] %v");
    logger->flush_on(spdlog::level::info);
    const auto t0 = Clock::now();
    // The statement texts end in "\n"; spdlog adds its own line end, so hand it the text without.
    for (const std::string& line : lines) logger->info(std::string_view(line.data(), line.size() - 1));
    const double rate = static_cast<double>(lines.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
    spdlog::drop(logger->name());
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 300000;
    std::string tmpl = (fs::temp_directory_path() / "skyfold-log-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    skyfold::ProcessLogCfg cfg;
    cfg.file_ = (dir / "log" / "sky_fold.log").string();
    cfg.title_ = "Pemvale Logging File!";
    cfg.level_ = 15;
    cfg.console_level_ = 15;
    cfg.cfg_file_.clear();
    cfg.cfg_section_.clear();
    if (skyfold::log_init(&cfg) != 0) return 1;

    const auto lines = makeLines(n);
    double best[2] = {0, 0};
    for (int round = 0; round < 3; ++round) {
        best[0] = std::max(best[0], runProcessLogger(lines));
        best[1] = std::max(best[1], runSpdlog(lines, dir / "spd" / "spd.log", round));
    }
    skyfold::consolePrintf(L"lines per round:        %d (%zu bytes of text each on average)\n", n,
                           [&] { std::size_t s = 0; for (auto& l : lines) s += l.size(); return s / lines.size(); }());
    skyfold::consolePrintf(L"process logger (sink):  %.0f lines/s\n", best[0]);
    skyfold::consolePrintf(L"spdlog, flush each line: %.0f lines/s\n", best[1]);
    skyfold::consolePrintf(L"ratio logger/spdlog:    %.2fx\n", best[0] / best[1]);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
