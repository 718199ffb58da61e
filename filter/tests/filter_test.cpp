// The filter on a real FUSE mount, driven by real programs (cat, ls, mv, rm, setfattr) in
// other processes, against the small provider of filter_fixture.h.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "filter/cloud_files.h"
#include "filter/sync_root_item.h"
#include "filter/tests/filter_fixture.h"
#include "platform/text.h"

namespace skyfold::testing {
namespace {

using namespace testsupport;


TEST_F(FilterTest, ReadOfDehydratedFileReturnsExactlyTheTransferredBytesInChunks) {
    // The size is 1 MiB plus 1000 bytes, so the content does not end on a 1 MiB boundary. The seed
    // 7 makes the bytes the same on every run, so a mismatch can be reproduced.
    const std::string content = randomBytes(1048576 + 1000, 7);
    provider_->addItem(L"0", {L"book.pdf", L"file-id-000002", false, content});
    connect();

    RunResult cat = run({"cat", at("book.pdf")});
    ASSERT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_TRUE(cat.out == content) << "content differs; got " << cat.out.size() << " bytes";
    // The whole file is requested by exactly one FETCH_DATA. The loop below then checks that this
    // request covers the full range, from offset 0 to content.size().
    ASSERT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u);
    for (const Event& e : provider_->events()) {
        if (e.type != CF_CALLBACK_TYPE_FETCH_DATA) continue;
        EXPECT_EQ(e.offset, 0);
        EXPECT_EQ(e.length, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(e.identity, L"file-id-000002");
        EXPECT_EQ(e.path, utf8ToWide(at("book.pdf")));
        // The request must carry the pid of the cat process that caused it, not the pid of the
        // test process that serves the callbacks.
        EXPECT_NE(e.processId, static_cast<std::uint32_t>(getpid()));
    }
    EXPECT_TRUE(provider_->completionsOnCallbackThread());
    // After the transfer finishes, progress reads "N/N" with N = 1049576 here, and the status
    // reads 0.
    EXPECT_EQ(xattr(at("book.pdf"), "user.cloud.progress"), std::to_string(content.size()) + "/" + std::to_string(content.size()));
    EXPECT_EQ(xattr(at("book.pdf"), "user.cloud.transfer_status"), "0");
    EXPECT_EQ(xattr(at("book.pdf"), "user.cloud.state"), "placeholder in-sync hydrated");
    // The shell side may set its own transfer properties; they read back as given.
    ASSERT_EQ(setItemTransferProperties(at("book.pdf"), 5, 10, 4), S_OK);
    EXPECT_EQ(xattr(at("book.pdf"), "user.cloud.progress"), "5/10");
    EXPECT_EQ(xattr(at("book.pdf"), "user.cloud.transfer_status"), "4");
    // A path outside any connected sync root has no provider to attach properties to, so the call
    // fails instead of setting anything.
    EXPECT_EQ(setItemTransferProperties(sandbox_->dir() / "elsewhere", 1, 1, 0),
              hresultFromWin32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING));

    RunResult again = run({"cat", at("book.pdf")});
    EXPECT_TRUE(again.out == content);
    // The second cat is served from the hydrated local copy, so the FETCH_DATA count stays at 1.
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u) << "a hydrated file raises no new FETCH_DATA";
}


TEST_F(FilterTest, FailedOrMissingTransferFailsTheReaderWithEio) {
    // Each case is one way a fetch can end without data. failData makes the provider answer with a
    // failure status. silent makes it never answer, so the filter's time-out has to end the read.
    struct Case {
        const char* name;
        const char* file;
        bool failData;
        bool silent;
    };
    const Case cases[] = {
        {"failure status", "failed.bin", true, false},
        {"provider silent until the time-out", "silent.bin", false, true},
    };
    // Every case file gets the same 10000-byte content. This lets the final read check the bytes
    // without knowing which case ran last.
    for (const Case& c : cases) provider_->addItem(L"0", {utf8ToWide(c.file), L"file-id-" + utf8ToWide(c.file), false, std::string(10000, 'x')});
    connect();
    // Listing the root first creates the placeholders. The per-case event counts then only see the
    // fetch caused by cat.
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing events per case keeps the expected count of 1 independent of the previous case.
        provider_->clearEvents();
        provider_->failData = c.failData;
        provider_->silent = c.silent;
        // A 400 ms time-out makes the silent case fail quickly instead of waiting the default
        // period.
        setCallbackTimeout(std::chrono::milliseconds(400));
        RunResult cat = run({"cat", at(c.file)});
        EXPECT_NE(cat.exitCode, 0);
        EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
        EXPECT_EQ(cat.out, "");
        EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u) << "the kernel's retry of the failed read waits no second time";
        // A failed fetch must not mark the file hydrated: it stays an in-sync dehydrated
        // placeholder, so a later read fetches again.
        EXPECT_EQ(xattr(at(c.file), "user.cloud.state"), "placeholder in-sync dehydrated");
        if (c.silent) {
            // Once the time-out expires, the provider must be told to stop. The test waits up to 5
            // s for the CANCEL_FETCH_DATA that follows.
            EXPECT_EQ(provider_->waitFor(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, 1, std::chrono::seconds(5)), 1u);
        }
    }
    // A later read with a working provider succeeds: a failed request leaves nothing behind.
    provider_->failData = false;
    provider_->silent = false;
    // Restoring a long time-out keeps the final successful read from racing the short time-out
    // used above.
    setCallbackTimeout(std::chrono::seconds(20));
    EXPECT_EQ(run({"cat", at("failed.bin")}).out, std::string(10000, 'x'));
}

TEST_F(FilterTest, AnswerAfterTheTimeOutIsRefused) {
    provider_->addItem(L"0", {L"late.bin", L"file-id-000004", false, "abc"});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    // With the provider silent and a 300 ms time-out, cat fails. The FETCH_DATA request it caused
    // is then expired on the filter's side.
    provider_->silent = true;
    setCallbackTimeout(std::chrono::milliseconds(300));
    EXPECT_NE(run({"cat", at("late.bin")}).exitCode, 0);
    // An unknown key is an invalid request; the key of a request that expired is a time-out.
    CF_OPERATION_INFO op;
    op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    op.ConnectionKey = provider_->key();
    // No request ever has key 0, so this key is unknown rather than expired.
    op.TransferKey = 0;
    CF_OPERATION_PARAMETERS p;
    p.TransferData.Buffer = "abc";
    p.TransferData.Length = 3;
    EXPECT_EQ(CfExecute(&op, &p), hresultFromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST));
    // lastTransferKey returns the key the filter handed to the expired FETCH_DATA. A nonzero key
    // is required, otherwise the next check would repeat the unknown-key case.
    op.TransferKey = provider_->lastTransferKey(CF_CALLBACK_TYPE_FETCH_DATA);
    ASSERT_NE(op.TransferKey, 0);
    EXPECT_EQ(CfExecute(&op, &p), hresultFromWin32(ERROR_CLOUD_FILE_REQUEST_TIMEOUT));
}

TEST_F(FilterTest, DeleteHappensOnlyWhenTheProviderAllowsIt) {
    // refuse sets whether the provider rejects the NOTIFY_DELETE. folder picks rmdir on the folder
    // instead of rm on the file.
    struct Case {
        const char* name;
        bool refuse;
        bool folder;
    };
    const Case cases[] = {
        {"refused file", true, false},
        {"allowed file", false, false},
        {"refused folder", true, true},
        {"allowed folder", false, true},
    };
    provider_->addItem(L"0", {L"keep.txt", L"file-id-000005", false, "content"});
    provider_->addItem(L"0", {L"dir", L"folder-id-0006", true, ""});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    // Reading keep.txt hydrates it. A refused delete must then leave both the content and the
    // placeholder data in place, as the checks in the refused branch show.
    ASSERT_EQ(run({"cat", at("keep.txt")}).out, "content");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->clearEvents();
        provider_->refuseDelete = c.refuse;
        std::string target = at(c.folder ? "dir" : "keep.txt");
        RunResult rm = c.folder ? run({"rmdir", target}) : run({"rm", "-f", target});
        // The delete is asked exactly once per attempt, whether the answer is yes or no.
        ASSERT_EQ(provider_->count(CF_CALLBACK_TYPE_NOTIFY_DELETE), 1u);
        EXPECT_EQ(provider_->events().back().identity, c.folder ? L"folder-id-0006" : L"file-id-000005");
        if (c.refuse) {
            EXPECT_NE(rm.exitCode, 0);
            // A refusal shows up to the deleting program as EACCES, which rm and rmdir print as
            // "Permission denied".
            EXPECT_NE(rm.err.find("Permission denied"), std::string::npos) << rm.err;
            EXPECT_TRUE(std::filesystem::exists(target));
            if (!c.folder) {
                EXPECT_EQ(run({"cat", target}).out, "content");
                EXPECT_EQ(xattr(target, "user.cloud.id"), "file-id-000005");
                EXPECT_EQ(xattr(target, "user.cloud.state"), "placeholder in-sync hydrated");
            }
            // A refused delete never reaches completion, so no NOTIFY_DELETE_COMPLETION is raised.
            EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION), 0u);
        } else {
            EXPECT_EQ(rm.exitCode, 0) << rm.err;
            EXPECT_FALSE(std::filesystem::exists(target));
            // The completion may arrive after rm has exited, so the test waits up to 5 s for it
            // instead of counting at once.
            EXPECT_EQ(provider_->waitFor(CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, 1, std::chrono::seconds(5)), 1u);
        }
    }
}

TEST_F(FilterTest, RenameRaisesRenameThenCompletionAndKeepsTheIdentity) {
    provider_->addItem(L"0", {L"old.txt", L"file-id-000007", false, "abc"});
    provider_->addItem(L"0", {L"dir", L"folder-id-0008", true, ""});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    // Listing dir creates its placeholder directory, so the rename target folder exists in the
    // store before mv runs.
    ASSERT_EQ(run({"ls", at("dir")}).exitCode, 0);

    provider_->refuseRename = true;
    // With refuseRename set, mv must fail and leave both paths exactly as they were. Without an
    // accepted rename, no completion is raised.
    RunResult refused = run({"mv", at("old.txt"), at("dir/new.txt")});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(at("old.txt")));
    EXPECT_FALSE(std::filesystem::exists(at("dir/new.txt")));
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION), 0u);

    provider_->clearEvents();
    provider_->refuseRename = false;
    RunResult mv = run({"mv", at("old.txt"), at("dir/new.txt")});
    ASSERT_EQ(mv.exitCode, 0) << mv.err;
    // The completion can come after mv exits, so the test waits for it before reading the event
    // list.
    ASSERT_EQ(provider_->waitFor(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, 1, std::chrono::seconds(5)), 1u);
    // Only the two rename events are kept. Other callbacks, such as a fetch raised by mv, would
    // otherwise shift the indices checked below.
    std::vector<Event> events;
    for (const Event& e : provider_->events()) {
        if (e.type == CF_CALLBACK_TYPE_NOTIFY_RENAME || e.type == CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION) events.push_back(e);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, CF_CALLBACK_TYPE_NOTIFY_RENAME);
    EXPECT_EQ(events[0].path, utf8ToWide(at("old.txt")));
    // NOTIFY_RENAME carries the source as path and the target as otherPath. The completion swaps
    // the two: path is where the item now is, otherPath is where it was.
    EXPECT_EQ(events[0].otherPath, utf8ToWide(at("dir/new.txt")));
    EXPECT_EQ(events[1].type, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION);
    EXPECT_EQ(events[1].path, utf8ToWide(at("dir/new.txt")));
    EXPECT_EQ(events[1].otherPath, utf8ToWide(at("old.txt")));
    EXPECT_EQ(events[1].identity, L"file-id-000007");
    // The identity moves with the item, so the renamed file still reads back its original id and
    // content.
    EXPECT_EQ(xattr(at("dir/new.txt"), "user.cloud.id"), "file-id-000007");
    EXPECT_EQ(run({"cat", at("dir/new.txt")}).out, "abc");
}

TEST_F(FilterTest, PinHydratesAndUnpinDehydratesThroughTheCallbacks) {
    const std::string content = randomBytes(300000, 11);
    provider_->addItem(L"0", {L"pin.bin", L"file-id-000009", false, content});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);

    // The non-blocking descriptor makes the read below return at once. The IN_ATTRIB event must
    // therefore already be queued by the time setfattr has exited.
    int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotifyFd, 0);
    // The watch is placed on the root directory. Events for pin.bin, which lives in that
    // directory, are reported through it.
    ASSERT_GE(inotify_add_watch(inotifyFd, root().c_str(), IN_ATTRIB), 0);

    // What the sync engine does on the attribute change: pinned -> hydrate.
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", at("pin.bin")}).exitCode, 0);
    char buf[4096];
    ssize_t n = ::read(inotifyFd, buf, sizeof buf);
    ASSERT_GT(n, 0) << "setting user.cloud.pin must be seen as IN_ATTRIB";
    // Only the first event in the buffer is checked, and it must carry IN_ATTRIB.
    EXPECT_EQ(reinterpret_cast<inotify_event*>(buf)->mask & IN_ATTRIB, static_cast<std::uint32_t>(IN_ATTRIB));
    EXPECT_EQ(GetFileAttributesW(at("pin.bin")) & FILE_ATTRIBUTE_PINNED, FILE_ATTRIBUTE_PINNED);
    {
        FileHandle h = FileHandle::open(at("pin.bin"), 0, FILE_SHARE_READ, OPEN_EXISTING, 0);
        ASSERT_TRUE(h.valid());
        // 0x7FFFFFFFFFFFFFFF is the largest signed 64-bit length, so the range starting at 0
        // covers the whole file, whatever its size.
        ASSERT_EQ(CfHydratePlaceholder(h, 0, 0x7FFFFFFFFFFFFFFF, CF_HYDRATE_FLAG_NONE, nullptr), S_OK);
    }
    // Hydrating the whole file takes one FETCH_DATA, just as a first read does.
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u);
    EXPECT_EQ(xattr(at("pin.bin"), "user.cloud.state"), "placeholder in-sync hydrated");

    // unpinned -> dehydrate: the content goes, the next read fetches it again.
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "unpinned", at("pin.bin")}).exitCode, 0);
    EXPECT_EQ(GetFileAttributesW(at("pin.bin")) & FILE_ATTRIBUTE_UNPINNED, FILE_ATTRIBUTE_UNPINNED);
    {
        FileHandle h = FileHandle::open(at("pin.bin"), 0, FILE_SHARE_READ, OPEN_EXISTING, 0);
        // The handle is opened with no access rights (0). Dehydration succeeds on it all the same.
        ASSERT_EQ(CfDehydratePlaceholder(h, 0, 0x7FFFFFFFFFFFFFFF, CF_DEHYDRATE_FLAG_NONE, nullptr), S_OK);
    }
    EXPECT_EQ(xattr(at("pin.bin"), "user.cloud.state"), "placeholder in-sync dehydrated");
    EXPECT_EQ(provider_->waitFor(CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, 1, std::chrono::seconds(5)), 1u);
    // Dehydration drops the content but keeps the logical size, so stat still reports 300000
    // bytes.
    EXPECT_EQ(std::filesystem::file_size(at("pin.bin")), content.size());
    EXPECT_TRUE(run({"cat", at("pin.bin")}).out == content);
    // The read after dehydration fetches again, which makes a second FETCH_DATA in total.
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 2u);
    ::close(inotifyFd);
}

TEST_F(FilterTest, ContentWithoutCloudCopyIsNeverDropped) {
    provider_->addItem(L"0", {L"edit.txt", L"file-id-000010", false, "cloud text"});
    provider_->addItem(L"0", {L"cut.txt", L"file-id-000011", false, "to be cut"});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);

    // Appending to a dehydrated placeholder hydrates it whole first and clears in-sync.
    ASSERT_EQ(run({"sh", "-c", "printf ' local' >> \"$0\"", at("edit.txt")}).exitCode, 0);
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u);
    EXPECT_EQ(run({"cat", at("edit.txt")}).out, "cloud text local");
    // "cloud text" plus " local" gives the new content. The local edit clears in-sync while the
    // file stays a hydrated placeholder.
    EXPECT_EQ(xattr(at("edit.txt"), "user.cloud.state"), "placeholder not-in-sync hydrated");

    // Truncating to zero needs no download but also leaves the file not in sync.
    ASSERT_EQ(run({"truncate", "-s", "0", at("cut.txt")}).exitCode, 0);
    // Truncating to size 0 keeps none of the old bytes, so nothing is fetched and the count stays
    // at 1.
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u);
    EXPECT_EQ(xattr(at("cut.txt"), "user.cloud.state"), "placeholder not-in-sync hydrated");

    // Neither dehydration nor unpinning drops them.
    FileHandle h = FileHandle::open(at("edit.txt"), 0, FILE_SHARE_READ, OPEN_EXISTING, 0);
    // Dehydrating a not-in-sync file would lose the local edit, so it fails with
    // ERROR_CLOUD_FILE_NOT_IN_SYNC and the content stays.
    EXPECT_EQ(CfDehydratePlaceholder(h, 0, 0x7FFFFFFFFFFFFFFF, CF_DEHYDRATE_FLAG_NONE, nullptr),
              hresultFromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC));
    // Unpinning, which leads to dehydration, is refused on the same file.
    EXPECT_NE(run({"setfattr", "-n", "user.cloud.pin", "-v", "unpinned", at("edit.txt")}).exitCode, 0);
    EXPECT_EQ(run({"cat", at("edit.txt")}).out, "cloud text local");

    // An in-sync placeholder without identity is refused too.
    std::ofstream(at("local.txt")) << "only here";
    // The file is created as an ordinary file and then converted with the mark-in-sync flag. The
    // result is in sync, yet its identity is the one shown.
    FileHandle local = FileHandle::open(at("local.txt"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_EQ(CfConvertToPlaceholder(local, "\0\0", 2, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr), S_OK);
    // This dehydrate fails with ERROR_CLOUD_FILE_INVALID_REQUEST rather than the not-in-sync error
    // seen above.
    EXPECT_EQ(CfDehydratePlaceholder(local, 0, 0x7FFFFFFFFFFFFFFF, CF_DEHYDRATE_FLAG_NONE, nullptr),
              hresultFromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST));
    EXPECT_EQ(run({"cat", at("local.txt")}).out, "only here");
}

TEST_F(FilterTest, IdentityCannotBeCopiedOrLinked) {
    provider_->addItem(L"0", {L"id.txt", L"file-id-000015", false, "i"});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    std::ofstream(at("plain.txt")) << "p";
    // These names are filter-owned attributes. Setting any of them on a plain file fails, even
    // with a real identity as the value.
    const char* names[] = {"user.cloud.id", "user.cloud.state", "user.cloud.progress", "user.cloud.transfer_status",
                           "user.skyfold.placeholder"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(run({"setfattr", "-n", name, "-v", "file-id-000015", at("plain.txt")}).exitCode, 0);
    }
    EXPECT_EQ(xattr(at("plain.txt"), "user.cloud.state"), "ordinary");
    // A plain file still reports itself as ordinary and has an empty id. The failed writes above
    // left no trace.
    EXPECT_EQ(xattr(at("plain.txt"), "user.cloud.id"), "");
    // Hard-linking a placeholder is refused. This prevents two names from sharing one identity.
    RunResult ln = run({"ln", at("id.txt"), at("hard.txt")});
    EXPECT_NE(ln.exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(at("hard.txt")));
    // A copy inside the sync root is an ordinary file.
    ASSERT_EQ(run({"cp", "-a", at("id.txt"), at("copy.txt")}).out, "");
    EXPECT_EQ(xattr(at("copy.txt"), "user.cloud.state"), "ordinary");
    EXPECT_EQ(run({"cat", at("copy.txt")}).out, "i");
    // Other extended attributes behave as on any file.
    EXPECT_EQ(run({"setfattr", "-n", "user.comment", "-v", "note", at("plain.txt")}).exitCode, 0);
    // Attributes outside the filter's names are passed through as on any file.
    EXPECT_EQ(xattr(at("plain.txt"), "user.comment"), "note");
}

TEST_F(FilterTest, OwnProcessSeesTheStoreAndRaisesNoCallbacks) {
    provider_->addItem(L"0", {L"sub", L"folder-id-0016", true, ""});
    provider_->addItem(L"folder-id-0016", {L"deep.txt", L"file-id-000017", false, "deep"});
    provider_->addItem(L"0", {L"top.txt", L"file-id-000018", false, "top!"});
    connect();
    // Only the root is listed. sub's children, including deep.txt, are never fetched.
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    provider_->clearEvents();
    std::size_t entries = 0;
    // This process reads the store directly. sub therefore shows no entries, and no
    // FETCH_PLACEHOLDERS is raised.
    for (auto it = std::filesystem::directory_iterator(root() / "sub"); it != std::filesystem::directory_iterator(); ++it) {
        ++entries;
    }
    EXPECT_EQ(entries, 0u);
    std::ifstream in(at("top.txt"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the size is checked. It is the placeholder's 4 bytes, read without any fetch.
    EXPECT_EQ(bytes.size(), 4u);
    EXPECT_TRUE(provider_->events().empty());
    // Its cache bypass keeps those unfetched bytes out of what others read.
    EXPECT_EQ(run({"cat", at("top.txt")}).out, "top!");
}

TEST_F(FilterTest, StateSurvivesDisconnectAndReconnect) {
    provider_->addItem(L"0", {L"kept.txt", L"file-id-000019", false, "persisted"});
    provider_->addItem(L"0", {L"cold.txt", L"file-id-000020", false, "still cloud"});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    ASSERT_EQ(run({"cat", at("kept.txt")}).out, "persisted");
    // kept.txt is hydrated and pinned before the disconnect, so both facts must come back after
    // the reconnect.
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", at("kept.txt")}).exitCode, 0);
    ASSERT_EQ(provider_->disconnect(), S_OK);

    // Disconnected, the sync root shows nothing.
    EXPECT_EQ(run({"ls", "-A", root().string()}).out, "");

    provider_->clearEvents();
    connect();
    // ls prints names sorted, one per line. Both entries come from the kept store, without a
    // FETCH_PLACEHOLDERS.
    EXPECT_EQ(run({"ls", root().string()}).out, "cold.txt\nkept.txt\n");
    EXPECT_EQ(run({"cat", at("kept.txt")}).out, "persisted");
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 0u);
    // The hydrated content of kept.txt is served locally, so nothing is fetched until cold.txt is
    // read below.
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 0u);
    EXPECT_EQ(xattr(at("kept.txt"), "user.cloud.pin"), "pinned");
    // cold.txt was never read, so it is still dehydrated and its first cat after the reconnect
    // fetches.
    EXPECT_EQ(xattr(at("cold.txt"), "user.cloud.state"), "placeholder in-sync dehydrated");
    EXPECT_EQ(run({"cat", at("cold.txt")}).out, "still cloud");
}

// Every kind of item keeps what the store knows of it across a restart of the filter:
// identity, pin, in-sync state, local content, and the version an edit started from.
TEST_F(FilterTest, RestartKeepsIdentityPinAndSyncStateOfEveryKindOfItem) {
    provider_->addItem(L"0", {L"docs", L"fold-id-000001", true, ""});
    provider_->addItem(L"0", {L"later", L"fold-id-000002", true, ""});  // never listed: on demand
    provider_->addItem(L"fold-id-000001", {L"pinned.txt", L"file-id-000031", false, "pinned bytes"});
    provider_->addItem(L"fold-id-000001", {L"cold.txt", L"file-id-000032", false, "cold bytes"});
    provider_->addItem(L"fold-id-000001", {L"edited.txt", L"file-id-000033", false, "first version"});
    provider_->addItem(L"fold-id-000001", {L"unpinned.txt", L"file-id-000034", false, "unpinned bytes"});
    connect();
    ASSERT_EQ(run({"ls", at("docs")}).exitCode, 0);
    // Each item below is put into a distinct state before the restart: pinned and hydrated, cold,
    // edited, hydrated then unpinned, and a new local file that is pinned.
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", at("docs/pinned.txt")}).exitCode, 0);
    ASSERT_EQ(run({"cat", at("docs/pinned.txt")}).out, "pinned bytes");
    ASSERT_EQ(run({"cat", at("docs/edited.txt")}).out, "first version");
    ASSERT_EQ(run({"sh", "-c", "printf 'second' >> \"$0\"", at("docs/edited.txt")}).exitCode, 0);
    ASSERT_EQ(run({"cat", at("docs/unpinned.txt")}).out, "unpinned bytes");
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "unpinned", at("docs/unpinned.txt")}).exitCode, 0);
    // new.txt is made by a program inside the sync root, so it stays ordinary.
    ASSERT_EQ(run({"sh", "-c", "printf 'mine' > \"$0\"", at("docs/new.txt")}).exitCode, 0);
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", at("docs/new.txt")}).exitCode, 0);

    const std::vector<std::string> items = {"docs", "later", "docs/pinned.txt", "docs/cold.txt", "docs/edited.txt",
                                            "docs/unpinned.txt", "docs/new.txt"};
    // before and stateBefore keep, per path, the raw store record and the state text. Every item
    // must match both after the reconnect.
    std::map<std::string, SyncRootItem> before;
    std::map<std::string, std::string> stateBefore;
    for (const std::string& item : items) {
        ASSERT_EQ(readSyncRootItem(at(item), &before[item]), 0) << item;
        stateBefore[item] = xattr(at(item), "user.cloud.state");
    }
    // What the checks below rely on: each kind is there before the restart.
    EXPECT_TRUE(stateBefore["later"].ends_with("on-demand")) << stateBefore["later"];
    EXPECT_TRUE(stateBefore["docs"].ends_with("populated")) << stateBefore["docs"];
    EXPECT_EQ(stateBefore["docs/cold.txt"], "placeholder in-sync dehydrated");
    EXPECT_EQ(stateBefore["docs/pinned.txt"], "placeholder in-sync hydrated");
    EXPECT_EQ(stateBefore["docs/new.txt"], "ordinary");
    EXPECT_FALSE(before["docs/edited.txt"].inSync);
    // syncedSize is 13, the length of "first version", the cloud content the edit started from.
    // The file itself is now longer.
    EXPECT_EQ(before["docs/edited.txt"].syncedSize, std::optional<std::int64_t>(13));

    ASSERT_EQ(provider_->disconnect(), S_OK);
    provider_->clearEvents();
    connect();
    for (const std::string& item : items) {
        SyncRootItem after;
        ASSERT_EQ(readSyncRootItem(at(item), &after), 0) << item;
        const SyncRootItem& was = before[item];
        // The inode number must survive too, so a restart keeps the same files and does not create
        // new ones.
        EXPECT_EQ(after.status.st_ino, was.status.st_ino) << item;
        EXPECT_EQ(after.status.st_size, was.status.st_size) << item;
        EXPECT_EQ(after.placeholder, was.placeholder) << item;
        EXPECT_EQ(after.cloudId, was.cloudId) << item;
        EXPECT_EQ(after.inSync, was.inSync) << item;
        EXPECT_EQ(after.hydrated, was.hydrated) << item;
        EXPECT_EQ(after.pinned, was.pinned) << item;
        EXPECT_EQ(after.syncedSize, was.syncedSize) << item;
        EXPECT_EQ(after.syncedModifiedNs, was.syncedModifiedNs) << item;
        EXPECT_EQ(xattr(at(item), "user.cloud.state"), stateBefore[item]) << item;
        // Only the three items pinned or unpinned above carry a pin value. docs, later, cold.txt
        // and edited.txt read back an empty string.
        EXPECT_EQ(xattr(at(item), "user.cloud.pin"), item == "docs/unpinned.txt" ? "unpinned"
                                                     : (item == "docs/pinned.txt" || item == "docs/new.txt") ? "pinned"
                                                                                                              : "")
            << item;
    }
    // printf 'second' appends with no newline, so the content is the two versions run together. No
    // FETCH_DATA follows, because the local content survived.
    EXPECT_EQ(run({"cat", at("docs/edited.txt")}).out, "first versionsecond");
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 0u);
}

TEST_F(FilterTest, SeveralReadersShareOneTransfer) {
    // The file is 2 MiB with a fixed seed, large enough to still be transferring when the other
    // readers open it.
    const std::string content = randomBytes(2 * 1048576, 3);
    provider_->addItem(L"0", {L"shared.bin", L"file-id-000021", false, content});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    // Delaying the data by 200 ms keeps the transfer running, so all four cats, launched without
    // waiting, overlap with it.
    provider_->dataDelayMs = 200;
    std::vector<Started> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(start({"cat", at("shared.bin")}));
    for (const Started& reader : readers) {
        RunResult r = wait(reader);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.out == content) << "reader got " << r.out.size() << " bytes";
    }
    // All four readers are served by one FETCH_DATA.
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u);
}

TEST_F(FilterTest, DisconnectDoesNotWaitForProgramsHoldingFilesOpen) {
    provider_->addItem(L"0", {L"open.txt", L"file-id-000025", false, "held"});
    connect();
    ASSERT_EQ(run({"cat", at("open.txt")}).out, "held");
    // The shell holds the file open on descriptor 3, prints "ready", and then becomes sleep, which
    // keeps that descriptor.
    Started holder = start({"sh", "-c", "exec 3< \"$0\"; echo ready; exec sleep 30", at("open.txt")});
    char ready[6] = {};
    // "ready\n" is 6 bytes. Reading it means the file is already open before disconnect starts.
    ASSERT_EQ(::read(holder.out, ready, sizeof ready), 6);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(provider_->disconnect(), S_OK);
    // Ten seconds is a bound well under the holder's 30 s sleep. The disconnect must therefore
    // finish without waiting for that process to exit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    ::kill(holder.pid, SIGKILL);
    wait(holder);
    // Items put into the folder while disconnected stay and show after the next connect.
    std::ofstream(at("offline.txt")) << "made offline";
    connect();
    EXPECT_EQ(run({"cat", at("offline.txt")}).out, "made offline");
    EXPECT_EQ(xattr(at("offline.txt"), "user.cloud.state"), "ordinary");
    EXPECT_EQ(run({"cat", at("open.txt")}).out, "held");
}

TEST_F(FilterTest, ConnectRefusesUnregisteredAndDoubleConnections) {
    std::filesystem::path other = sandbox_->dir() / "NotRegistered";
    std::filesystem::create_directories(other);
    // The second provider uses its own staging directory, so its failures come from the filter's
    // checks and not from a shared directory.
    TestProvider second(sandbox_->dir() / "staging2");
    // A folder that was never registered cannot be connected.
    EXPECT_EQ(second.connect(other), hresultFromWin32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
    connect();
    // Once the fixture's provider is connected, a second connection to the same root is refused.
    EXPECT_EQ(second.connect(root()), hresultFromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED));
}

TEST_F(FilterTest, StaleMountOfACrashedProcessIsCleanedAtConnect) {
    provider_->addItem(L"0", {L"after.txt", L"file-id-000022", false, "ok"});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child connects its own provider to the root and reports success through the pipe. pause
    // keeps it alive until SIGKILL, which leaves its mount with no process serving it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TestProvider crashing(sandbox_->dir() / "staging-child");
        char byte = crashing.connect(root()) == S_OK ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // A byte of 1 means the child's connect returned S_OK. Without that, the kill would not leave
    // a mount behind.
    ASSERT_EQ(byte, 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(::open(root().c_str(), O_RDONLY | O_DIRECTORY), -1);
    // A FUSE mount whose server is gone fails opens with ENOTCONN. This confirms the stale mount
    // before connect has to clear it.
    ASSERT_EQ(errno, ENOTCONN);
    connect();
    // Connecting over the stale mount succeeds, and the new provider serves the read.
    EXPECT_EQ(run({"cat", at("after.txt")}).out, "ok");
}

TEST_F(FilterTest, PlaceholderInfoFillsTheFixedPartEvenWhenTheBufferIsTooSmall) {
    connect();
    struct Case {
        const char* name;
        std::wstring id;      // "" with convert=false: an ordinary file
        bool convert;
        std::uint32_t buffer;
        HRESULT result;
        std::uint32_t reportedLength;  // FileIdentityLength read from the buffer
    };
    const std::wstring id49(49, L'a'), id50(50, L'b');
    // The expected lengths are 2 bytes per character plus 2: "12345" gives 12, and "0" gives 4.
    // With the identity starting at byte 28, 49 characters need 28+100=128 bytes and fit, but 50
    // need 130. "abcdef" needs 28+14=42 of 32 bytes. A 16-byte buffer is below the 28-byte fixed
    // part, so no length is written.
    const Case cases[] = {
        {"five characters", L"12345", true, 128, S_OK, 12},
        {"49 characters fit 128 bytes", id49, true, 128, S_OK, 100},
        {"50 characters do not", id50, true, 128, hresultFromWin32(ERROR_MORE_DATA), 102},
        {"identity 0 fits 32 bytes", L"0", true, 32, S_OK, 4},
        {"longer identity fails 32 bytes", L"abcdef", true, 32, hresultFromWin32(ERROR_MORE_DATA), 14},
        {"empty identity", L"", true, 32, S_OK, 2},
        {"ordinary file", L"", false, 32, hresultFromWin32(ERROR_NOT_A_CLOUD_FILE), 0},
        {"too small for the fixed part", L"1", true, 16, hresultFromWin32(ERROR_INSUFFICIENT_BUFFER), 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own file, so a conversion from an earlier case cannot affect a later
        // one.
        std::string path = at("info" + std::to_string(n++) + ".txt");
        std::ofstream(path) << "data";
        FileHandle h = FileHandle::open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0);
        ASSERT_TRUE(h.valid());
        std::string identity = identityBytes(c.id);
        if (c.convert) {
            ASSERT_EQ(CfConvertToPlaceholder(h, identity.data(), static_cast<std::uint32_t>(identity.size()),
                                             CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr),
                      S_OK);
        }
        // The buffer is zero-filled. A case that writes nothing, such as the ordinary file,
        // therefore leaves the length field reading 0.
        std::vector<std::uint8_t> buffer(c.buffer, 0);
        EXPECT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, buffer.data(), c.buffer, nullptr), c.result);
        std::uint32_t length = 0;
        // FileIdentityLength sits at byte offset 24. It is read only when the buffer reaches byte
        // 28, otherwise the expected value is the 0 set above.
        if (c.buffer >= 28) std::memcpy(&length, buffer.data() + 24, 4);
        EXPECT_EQ(length, c.reportedLength);
        if (c.result == S_OK) {
            // Only a successful call guarantees the whole identity after byte 28, so its text and
            // the in-sync state are checked just then.
            EXPECT_EQ(identityText(buffer.data() + 28, length), c.id);
            EXPECT_EQ(reinterpret_cast<CF_PLACEHOLDER_BASIC_INFO*>(buffer.data())->InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
        }
    }
}

}  // namespace
}  // namespace skyfold::testing
