/*
 * Checks how the logger's configuration is read and how its paths are handled. It covers parsing
 * numbers, level and style words and lists, the INI lookup rules, and how read_source applies a
 * [logger] section over a record. It also covers how sources are resolved, what load_from copies
 * and what the path helpers do. Files are written into a TempFolder.
 */
#include <climits>
#include <filesystem>

#include "log/ini_reader.h"
#include "log/log_cfg.h"
#include "log/log_path.h"
#include "log/process_logger.h"
#include "log/tests/log_test_support.h"

namespace skyfold {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Parsing uses base 0 with clamping: "08" stops after the "0" because 8 is not an octal digit,
// "0x" has no hex digits and gives 0, and values past the int range, such as 0xffffffff, clamp to
// INT_MAX or INT_MIN.
TEST(LogCfgNumbers, ParseLikeStrtolBaseZero) {
    const std::pair<const char*, int> cases[] = {
        {"15", 15},          {"0x3f", 63},       {"0X3F", 63},          {"017", 15},        {"-5", -5},
        {"+7", 7},           {"  42abc", 42},    {"abc", 0},            {"0x", 0},          {"08", 0},
        {"", 0},             {"2147483647", INT_MAX}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
        {"0xffffffff", INT_MAX},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseCfgNumber(text), value) << '"' << text << '"';
}

TEST(LogCfgWords, LevelAndStyleWords) {
    // Words match without regard to case but are not trimmed, so "info " with a trailing space, or
    // a bare number, is not a word.
    const std::pair<const char*, std::optional<int>> levels[] = {
        {"low", 7},    {"Warning", 7}, {"normal", 15}, {"MEDIUM", 15}, {"info", 15}, {"detail", 63},
        {"Debug", 63}, {"all", -1},    {"FULL", -1},   {"none", 0},    {"short", std::nullopt},
        {"info ", std::nullopt},       {"15", std::nullopt},
    };
    for (const auto& [text, value] : levels) EXPECT_EQ(levelFromWord(text), value) << text;
    const std::pair<const char*, std::optional<int>> styles[] = {
        {"short", 61}, {"SIMPLE", 61}, {"long", 126}, {"normal", 126}, {"all", 255},
        {"full", 255}, {"NONE", 256},  {"info", std::nullopt},         {"61", std::nullopt},
    };
    for (const auto& [text, value] : styles) EXPECT_EQ(styleFromWord(text), value) << text;
}

TEST(LogCfgLists, SplitOutsideQuotesAndTrim) {
    using V = std::vector<std::string>;
    // Separators are ";" and "," outside quotes. Pieces are trimmed and empty ones dropped, and an
    // unclosed quote runs to the end as one entry.
    const std::pair<std::string, V> cases[] = {
        {"a; 'b;c' ,,  d", V{"a", "'b;c'", "d"}},
        {"\"x,y\";z", V{"\"x,y\"", "z"}},
        {"\t one two \n", V{"one two"}},
        {" ; , ", V{}},
        {"'open,quote", V{"'open,quote"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(splitCfgList(text), expected) << text;
    // An entry longer than kLogListEntryMax is cut to that length, not dropped or split.
    const auto cut = splitCfgList(std::string(500, 'q'));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), kLogListEntryMax);
}

TEST(IniReader, FollowsProfileStringRules) {
    TempFolder tmp;
    const std::string ini = tmp / "x.ini";
    // The file mixes CRLF and LF endings and pads section and key names. It also holds a key
    // before any section, a repeated key and a second [logger] section.
    writeFile(ini,
              "; comment\n"
              "top=outside\n"
              "[Other]\n"
              "level=1\n"
              "[ Logger ]\r\n"
              "  Level  =  info  \r\n"
              "title=\"  quoted  \"\n"
              "file='a.log'\n"
              "odd=\"half\n"
              "level=second\n"
              "long=" + std::string(1500, 'v') + "\n"
              "[logger]\n"
              "extra=later section\n");
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        std::string expected;
    };
    // Names match without case, and values lose outer spaces and one pair of enclosing quotes
    // while an unmatched quote stays. The first level= wins over level=second, the default is
    // trimmed, and values stop at kIniValueMax.
    const Case cases[] = {
        {"logger", "level", "", "info"},
        {"LOGGER", "LEVEL", "", "info"},
        {"logger", "title", "", "  quoted  "},
        {"logger", "file", "", "a.log"},
        {"logger", "odd", "", "\"half"},
        {"logger", "missing", "fallback  ", "fallback"},
        {"logger", "extra", "", ""},  // only the first matching section counts
        {"other", "level", "", "1"},
        {"logger", "top", "", ""},
        {"logger", "long", "", std::string(kIniValueMax, 'v')},
    };
    for (const Case& c : cases) EXPECT_EQ(readIniString(ini, c.section, c.key, c.def), c.expected) << c.key;
    EXPECT_EQ(readIniString(tmp / "none.ini", "logger", "level", "d"), "d");
}

// The fields that read_source may change, for comparing whole records.
struct Fields {
    int output, subjects, level, console_level, style, maxcount, mode, charset;
    std::uint64_t maxsize;
    bool overwrite, flush, head;
    std::string locale, title, file;
    std::vector<std::string> include, exclude;
    bool operator==(const Fields&) const = default;
};

Fields fieldsOf(const ProcessLogCfg& c) {
    return {c.output_, c.subjects_, c.level_, c.console_level_, c.style_, c.maxcount_, c.mode_, c.charset_,
            c.maxsize_, c.overwrite_, c.flush_, c.head_, c.locale_, c.title_, c.file_, c.include_, c.exclude_};
}

// gtest finds this PrintTo by argument lookup and uses it to show Fields values when an EXPECT_EQ
// fails; lists are shown only by their sizes.
void PrintTo(const Fields& f, std::ostream* os) {
    *os << "output=" << f.output << " subjects=" << f.subjects << " level=" << f.level
        << " console_level=" << f.console_level << " style=" << f.style << " maxcount=" << f.maxcount
        << " mode=" << f.mode << " charset=" << f.charset << " maxsize=" << f.maxsize << " overwrite=" << f.overwrite
        << " flush=" << f.flush << " head=" << f.head << " locale=" << f.locale << " title=" << f.title
        << " file=" << f.file << " include=" << f.include.size() << " exclude=" << f.exclude.size();
}

TEST(LogCfgSource, KeysOverTheRecord) {
    struct Case {
        const char* name;
        std::string body;               // lines of the [logger] section
        void (*expect)(Fields&);        // changes from the starting record
        bool warns = false;
    };
    // Each case gives only its changes from the starting record. Absent overwrite and flush read
    // as false while head keeps its value. A level also sets console_level when that key is
    // absent, and an unknown word gives 0 and one warning. maxsize below 81920 is raised to 81920
    // and -1 means no limit. charset 3 is ignored and leaves 1.
    const Case cases[] = {
        {"empty source: overwrite and flush fall back to false, head stays", "",
         [](Fields& f) { f.overwrite = false; f.flush = false; }},
        {"level word sets both levels", "level=info\n",
         [](Fields& f) { f.level = f.console_level = 15; f.overwrite = f.flush = false; }},
        {"level hexadecimal", "level=0x3f\n",
         [](Fields& f) { f.level = f.console_level = 63; f.overwrite = f.flush = false; }},
        {"level word with capitals", "level=Debug\nconsole_level=none\n",
         [](Fields& f) { f.level = 63; f.console_level = 0; f.overwrite = f.flush = false; }},
        {"warning and no console_level", "level=warning\n",
         [](Fields& f) { f.level = f.console_level = 7; f.overwrite = f.flush = false; }},
        {"unknown level word counts as 0", "level=loud\n",
         [](Fields& f) { f.level = f.console_level = 0; f.overwrite = f.flush = false; }, true},
        {"style word", "style=long\n", [](Fields& f) { f.style = 126; f.overwrite = f.flush = false; }},
        {"style number stays", "style=61\n", [](Fields& f) { f.style = 61; f.overwrite = f.flush = false; }},
        {"style none", "style=NONE\n", [](Fields& f) { f.style = 256; f.overwrite = f.flush = false; }},
        {"unknown style word", "style=fancy\n", [](Fields& f) { f.style = 0; f.overwrite = f.flush = false; }, true},
        {"charset out of range", "charset=3\n", [](Fields& f) { f.overwrite = f.flush = false; }},
        {"charset in range", "charset=2\n", [](Fields& f) { f.charset = 2; f.overwrite = f.flush = false; }},
        {"maxsize floor", "maxsize=1000\n", [](Fields& f) { f.maxsize = 81920; f.overwrite = f.flush = false; }},
        {"negative maxsize never rotates", "maxsize=-1\n",
         [](Fields& f) { f.maxsize = UINT64_MAX; f.overwrite = f.flush = false; }},
        {"flags", "overwrite=1\nflush=0x10\nhead=0\n", [](Fields& f) { f.overwrite = true; f.flush = true; f.head = false; }},
        {"numbers and texts",
         "output=3\nsubjects=0x0f\nmaxcount=5\nmode=1\nlocale=C\ntitle=T 2\nfile=f.log\nmaxsize=200000\n",
         [](Fields& f) {
             f.output = 3; f.subjects = 15; f.maxcount = 5; f.mode = 1; f.locale = "C"; f.title = "T 2";
             f.file = "f.log"; f.maxsize = 200000; f.overwrite = f.flush = false;
         }},
        {"lists append", "include=a; 'b;c' ,,  d\nexclude=x\n",
         [](Fields& f) {
             // include values are appended after the existing "start" entry rather than replacing
             // it.
             f.include = {"start", "a", "'b;c'", "d"}; f.exclude = {"x"}; f.overwrite = f.flush = false;
         }},
    };
    TempFolder tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ini = tmp / "logger.ini";
        // An [other] section with level=1 comes first, so a value read from the wrong section
        // would show up as level 1.
        writeFile(ini, "[other]\nlevel=1\n[logger]\n" + c.body);
        ProcessLogCfg cfg;
        // These starting values let a reset, a kept value and a rejected value each be told apart.
        cfg.overwrite_ = cfg.flush_ = true;
        cfg.maxsize_ = 500000;
        cfg.charset_ = 1;
        cfg.include_ = {"start"};
        Fields expected = fieldsOf(cfg);
        c.expect(expected);
        std::vector<std::string> warnings;
        // read_source returns 0 even when it warns, and it records the file and its modification
        // time, which is nonzero for an existing file.
        EXPECT_EQ(cfg.read_source(ini.c_str(), &warnings), 0);
        EXPECT_EQ(fieldsOf(cfg), expected);
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
        EXPECT_EQ(cfg.cfg_file_, ini);
        EXPECT_EQ(cfg.cfg_mtime_, cfgFileMtime(ini));
        EXPECT_NE(cfg.cfg_mtime_, 0);
    }
}

TEST(LogCfgSource, RelativeAndMissingSources) {
    ProcessLogCfg cfg;
    cfg.cfg_file_ = "surely-missing-logger.ini";
    // A relative cfg_file_ is resolved against the executable's folder; the missing file leaves
    // mtime 0, level 7 and head on.
    cfg.read_source();
    EXPECT_EQ(cfg.cfg_file_, module_dir(kLogModuleExecutable) + "surely-missing-logger.ini");
    EXPECT_EQ(cfg.cfg_mtime_, 0);
    EXPECT_EQ(cfg.level_, 7);
    EXPECT_TRUE(cfg.head_);

    Log_Cfg_Heap_Reg reg;
    // Without a path there is nothing to open, and a read after a failed open also reports
    // kNotFound.
    EXPECT_EQ(reg.open("logger", nullptr), Log_Cfg_Heap_Reg::kNotFound) << "there is no registry";
    std::string value = "unchanged";
    EXPECT_EQ(reg.read("level", value), Log_Cfg_Heap_Reg::kNotFound);
    // The path is resolved at open: a relative one against the executable's folder, and an
    // absolute one kept as given.
    EXPECT_EQ(reg.open("logger", "rel/x.ini"), 0);
    EXPECT_EQ(reg.path(), module_dir(kLogModuleExecutable) + "rel/x.ini");
    EXPECT_EQ(reg.open("logger", "/abs/x.ini"), 0);
    EXPECT_EQ(reg.path(), "/abs/x.ini");
}

TEST(LogCfgRecord, LoadFromCopiesGettersOnly) {
    ProcessLogCfg source;
    source.file_ = "other.log";
    source.title_ = "Other";
    source.maxsize_ = 123456;
    source.maxcount_ = 3;
    source.level_ = 63;
    source.console_level_ = 1;
    source.style_ = 61;
    source.head_ = false;
    source.charset_ = 2;
    source.start_time_ = 99;
    source.start_tick_ = 5;
    ProcessLogCfg target;
    target.cfg_file_ = "keep.ini";
    target.cfg_section_ = "keep";
    target.include_ = {"keep"};
    target.precise_start_ = true;
    target.cfg_mtime_ = 77;
    // load_from copies the record fields and the start time and tick. It keeps include_, the
    // source file and section and precise_start_, and resets cfg_mtime_ to 0.
    target.load_from(source);
    EXPECT_EQ(fieldsOf(target), fieldsOf([&] {
                  ProcessLogCfg e = source;
                  e.include_ = {"keep"};
                  return e;
              }()));
    EXPECT_EQ(target.start_time_, 99);
    EXPECT_EQ(target.start_tick_, 5u);
    EXPECT_EQ(target.cfg_file_, "keep.ini");
    EXPECT_EQ(target.cfg_section_, "keep");
    EXPECT_TRUE(target.precise_start_);
    EXPECT_EQ(target.cfg_mtime_, 0);
}

TEST(LogPaths, NormalizeAndJoin) {
    // The two leading backslashes of a network path survive while later runs collapse, and the
    // returned length equals the new text's length.
    const std::pair<std::string, std::string> normalized[] = {
        {"C:\\a\\\\b/c", "C:/a/b/c"},
        {"\\\\server\\share\\\\x", "\\\\server/share/x"},
        {"a//b///c/", "a/b/c/"},
        {"", ""},
    };
    for (auto [in, out] : normalized) {
        std::string p = in;
        EXPECT_EQ(normalize_path(p), out.size());
        EXPECT_EQ(p, out);
    }
    // A leading "/" on the name is dropped and a missing "/" after the folder is added, so each
    // join has exactly one separator between the parts.
    const std::tuple<std::string, std::string, std::string> joins[] = {
        {"", "log/x.log", "log/x.log"},
        {"/opt/app/", "/log/x.log", "/opt/app/log/x.log"},
        {"/opt/app", "log\\x.log", "/opt/app/log/x.log"},
    };
    for (auto [dir, name, out] : joins) {
        std::string d = dir;
        EXPECT_TRUE(join_path(d, name));
        EXPECT_EQ(d, out);
    }
    std::string dir = "/a/";
    // kLogPathMax bytes of name plus the three of "/a/" exceed the limit, so the join is refused
    // and dir stays as it was.
    EXPECT_FALSE(join_path(dir, std::string(kLogPathMax, 'n')));
    EXPECT_EQ(dir, "/a/");

    const std::string exeDir = module_dir(kLogModuleExecutable);
    // module_dir must equal the folder of the /proc/self/exe target with a trailing "/".
    EXPECT_EQ(exeDir, fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
}

TEST(LogPaths, MakeDirs) {
    TempFolder tmp;
    EXPECT_EQ(make_dirs(""), -1);
    // Doubled separators and a trailing "/" still create a/b/c, and a second call on the existing
    // folder returns 0.
    EXPECT_EQ(make_dirs(tmp / "a/b//c/"), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a/b/c"));
    EXPECT_EQ(make_dirs(tmp / "a/b/c"), 0);
    writeFile(tmp / "file", "x");
    // For the prefix that names a file, mkdir reports EEXIST, which is let through, and the folder
    // check that follows then returns ENOTDIR.
    EXPECT_NE(make_dirs(tmp / "file/sub/"), 0);
    EXPECT_FALSE(fs::exists(tmp.path() / "file/sub"));
}

}  // namespace
}  // namespace skyfold
