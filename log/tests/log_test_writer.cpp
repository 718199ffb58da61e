// Child program of the log tests: writes lines through the process logger as the client
// does, so that tests can run several real processes against one log file.
//
//   log_test_writer process <count> <tag>
//       openProcessLogger(), sinks registered; <count> narrow INF lines, then one VBS line.
//   log_test_writer file <path> <title> <count> <tag> <maxsize> <maxcount> [vbs <length>]
//       log_init with that file, title and rotation; <count> narrow INF lines, or with
//       "vbs" VBS lines of about <length> bytes, which the sink does not flush.
//   log_test_writer hold-and-die <lock name>
//       takes the named log lock and ends without releasing it.
// Lines read "<tag> <n> " followed by filler, so a reader can tell every line apart.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "log/log_statement.h"
#include "log/process_logger.h"

int main(int argc, char** argv) {
    using namespace skyfold;
    const std::string mode = argc > 1 ? argv[1] : "";
    int count = 0;
    std::string tag;
    if (mode == "hold-and-die" && argc == 3) {
        Log_Win32_Process_Mutex lock;
        if (lock.open(argv[2]) != 0 || lock.lock(kLogWaitForever) != 0) return 3;
        ::_exit(0);
    }
    if (mode == "process" && argc == 4) {
        count = std::atoi(argv[2]);
        tag = argv[3];
        openProcessLogger();
    } else if (mode == "file" && (argc == 8 || argc == 10)) {
        ProcessLogCfg cfg;
        cfg.file_ = argv[2];
        cfg.title_ = argv[3];
        count = std::atoi(argv[4]);
        tag = argv[5];
        cfg.maxsize_ = std::strtoull(argv[6], nullptr, 10);
        cfg.maxcount_ = std::atoi(argv[7]);
        cfg.level_ = argc == 10 ? 31 : 15;
        cfg.console_level_ = cfg.level_;
        cfg.cfg_file_ = "no-such-logger.ini";
        if (log_init(&cfg) != 0) return 3;
    } else {
        std::fprintf(stderr, "usage: log_test_writer process <count> <tag> | file <path> <title> <count> <tag> "
                             "<maxsize> <maxcount>\n");
        return 2;
    }
    setLogSinks(WideLogSink, NarrowLogSink);
    const int level = argc == 10 ? VBS : INF;
    const std::size_t length = argc == 10 ? std::strtoul(argv[9], nullptr, 10) : 40 + tag.size() % 7;
    const std::string filler(length, 'x');
    for (int i = 0; i < count; ++i) LogStatementA(level) << tag << ' ' << i << ' ' << filler << std::endl;
    if (mode == "process") {
        LogStatementA(VBS) << tag << " verbose" << std::endl;
        LogStatementA(CRT) << tag << " critical" << std::endl;  // echoed, written nowhere else
        LogStatementA(PRF) << tag << " profile" << std::endl;
        LogStatement(ERR) << L"宽 " << utf8ToWide(tag) << L" 100%s" << std::endl;
        LogStatementA(INF) << tag << " no end";
        // A second opening changes nothing: no second file, the first logger stays.
        ProcessLogCfg other;
        other.file_ = "second/other.log";
        other.title_ = "Second Title";
        if (log_init(&other) != 0) return 4;
        LogStatementA(ERR) << tag << " after second init" << std::endl;
    }
    return 0;
}
