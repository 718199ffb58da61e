// The two item stores behave alike: names, records, content, and what a restart finds. The
// memory store's faults (full store, a failing call, a crash between two steps) are checked
// here too, as the filter's tests rely on them.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "filter/disk_item_store.h"
#include "filter/memory_item_store.h"
#include "platform/text.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;

// A store, and the same store as the next run opens it.
struct StoreUnderTest {
    virtual ~StoreUnderTest() = default;
    // Returns the store of the current run; a reference taken from it must not be kept across
    // restart(), because both implementations replace the object it refers to.
    virtual ItemStore& store() = 0;
    // Replaces the store with the one the next run would open over the same data; tests write,
    // call this, then check what survived.
    virtual void restart() = 0;
};

// A disk store over a fresh temporary folder, with the tree and staging subfolders created before
// the store is first opened.
struct DiskUnderTest : StoreUnderTest {
    fs::path folder;
    std::unique_ptr<DiskItemStore> disk;
    DiskUnderTest() {
        // Other tests of this program point TMPDIR at sandboxes they remove again.
        const char* tmp = std::getenv("TMPDIR");
        std::error_code ec;
        // Falls back to /tmp when TMPDIR is unset or no longer names a folder; the error_code form
        // keeps is_directory from throwing on a path it cannot inspect.
        std::string pattern = (tmp != nullptr && fs::is_directory(tmp, ec) ? std::string(tmp) : std::string("/tmp")) +
                              "/item-store-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so pattern afterwards holds the name of the folder
        // it created.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        fs::create_directories(folder / "tree");
        fs::create_directories(folder / "staging");
        // The first run is opened exactly as every later one is.
        restart();
    }
    ~DiskUnderTest() override {
        std::error_code ec;
        // The error_code form lets a failed removal pass silently instead of throwing out of a
        // destructor.
        fs::remove_all(folder, ec);
    }
    ItemStore& store() override { return *disk; }
    // The new DiskItemStore is built while the previous one is still alive; the old one is
    // destroyed only when the unique_ptr is reassigned.
    void restart() override { disk = std::make_unique<DiskItemStore>((folder / "tree").string(), (folder / "staging").string()); }
};

struct MemoryUnderTest : StoreUnderTest {
    std::unique_ptr<MemoryItemStore> memory = std::make_unique<MemoryItemStore>();
    ItemStore& store() override { return *memory; }
    // The old store hands out the store of the next run, and the assignment then drops the old
    // one.
    void restart() override { memory = memory->restart(); }
};

// Builds a placeholder record; a non-empty id is stored as UTF-16LE plus a two-byte terminator, so
// "f1" becomes the six bytes f,0,1,0,0,0, while an empty id leaves identity at its default.
PlaceholderState record(bool inSync, bool hydrated, PinState pin, const std::string& id, bool population = false) {
    PlaceholderState s;
    s.placeholder = true;
    s.inSync = inSync;
    s.hydrated = hydrated;
    s.pin = pin;
    s.populationEnabled = population;
    if (!id.empty()) s.identity = encodeUtf16le(utf8ToWide(id)) + std::string(2, '\0');
    return s;
}

// PlaceholderState is compared field by field here, local ranges included, so each record read
// back after a restart can be checked whole.
bool sameRecord(const PlaceholderState& a, const PlaceholderState& b) {
    return a.placeholder == b.placeholder && a.inSync == b.inSync && a.hydrated == b.hydrated && a.pin == b.pin &&
           a.populationEnabled == b.populationEnabled && a.identity == b.identity &&
           a.localRanges.ranges() == b.localRanges.ranges();
}

// Each TEST_P below runs once per store, chosen by the parameter "disk" or "memory".
class ItemStoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Any parameter other than "disk" gets the memory store.
        if (GetParam() == "disk") under_ = std::make_unique<DiskUnderTest>(); else under_ = std::make_unique<MemoryUnderTest>();
    }
    // Goes through under_ on each call, so it always reaches the store that restart() put in
    // place.
    ItemStore& store() { return under_->store(); }
    std::unique_ptr<StoreUnderTest> under_;
};

TEST_P(ItemStoreTest, RestartKeepsIdentityPinAndSyncStateOfEveryKindOfItem) {
    // A dehydrated record whose first 4096 bytes are marked local.
    PlaceholderState partial = record(true, false, PinState::None, "p1");
    partial.localRanges.add(0, 4096);
    struct Case {
        std::string rel;
        bool folder;
        std::int64_t size;
        std::optional<PlaceholderState> state;  // nullopt: an ordinary item
        std::optional<SyncedVersion> synced;
    };
    // A record with only the pin set and every other field at its default; it still counts as a
    // record that was given.
    PlaceholderState pinnedOrdinary;
    pinnedOrdinary.pin = PinState::Pinned;
    // /folder comes first so every later create finds its parent already made.
    const std::vector<Case> cases = {
        {"/folder", true, 0, record(true, false, PinState::None, "f1", true), {}},  // on demand
        {"/folder/populated", true, 0, record(true, false, PinState::Pinned, "f2"), {}},
        {"/folder/hydrated", false, 10, record(true, true, PinState::None, "h1"), {}},
        {"/folder/dehydrated", false, 1 << 20, record(true, false, PinState::Unpinned, "d1"), {}},
        {"/folder/partial", false, 3 << 20, partial, {}},
        {"/folder/edited", false, 5, record(false, true, PinState::Pinned, "e1"), SyncedVersion{7, 1700000000123456789}},
        {"/folder/pending", false, 3, record(false, true, PinState::None, ""), {}},
        {"/folder/ordinary", false, 4, std::nullopt, {}},
        {"/folder/pinned-ordinary", false, 4, pinnedOrdinary, {}},
        {"/folder/long-id", false, 1, record(true, true, PinState::None, std::string(600, 'x') + "\xe4\xb8\xad"), {}},
    };
    for (const Case& c : cases) {
        NewStoreItem item;
        item.folder = c.folder;
        item.size = c.size;
        item.modified = timespec{1600000000, 5000};
        // With no record given the item is ordinary, and readRecord must later report it absent.
        if (c.state) item.record = *c.state;
        ASSERT_EQ(store().create(c.rel, item), 0) << c.rel;
        if (c.synced) {
            ASSERT_EQ(store().rememberSyncedVersion(c.rel, *c.synced), 0) << c.rel;
        }
    }
    // Everything checked below is read from the store of the next run.
    under_->restart();
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(store().status(c.rel, &st), 0) << c.rel;
        EXPECT_EQ(S_ISDIR(st.st_mode), c.folder) << c.rel;
        if (!c.folder) {  // a folder's time moves as entries are made in it
            EXPECT_EQ(st.st_size, c.size) << c.rel;
            EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << c.rel;
        }
        const StateRead read = store().readRecord(c.rel);
        ASSERT_EQ(read.error, 0) << c.rel;
        // present must match whether a record was given at creation.
        ASSERT_EQ(read.present, c.state.has_value()) << c.rel;
        if (c.state) {
            EXPECT_TRUE(sameRecord(read.state, *c.state)) << c.rel;
        }
        const auto synced = store().syncedVersion(c.rel);
        ASSERT_EQ(synced.has_value(), c.synced.has_value()) << c.rel;
        if (c.synced) {
            EXPECT_EQ(synced->size, c.synced->size);
            EXPECT_EQ(synced->modifiedNs, c.synced->modifiedNs);
        }
    }
    std::vector<StoreEntry> entries;
    ASSERT_EQ(store().list("/folder", &entries), 0);
    // All cases but /folder itself are direct entries of /folder, so the listing holds nine
    // entries.
    EXPECT_EQ(entries.size(), cases.size() - 1);
}

TEST_P(ItemStoreTest, NamesAreTakenOnceAndRenamesCarryTheRecord) {
    NewStoreItem file;
    file.size = 3;
    file.record = record(true, false, PinState::Pinned, "a");
    ASSERT_EQ(store().create("/a", file), 0);
    // A second create on a taken name fails with EEXIST, whatever the new item is.
    EXPECT_EQ(store().create("/a", NewStoreItem{}), EEXIST);
    // The parent folder must already exist.
    EXPECT_EQ(store().create("/missing/b", NewStoreItem{}), ENOENT);
    // Rejected as EINVAL: an empty path, a relative path, a '..' or '.' component, and a doubled
    // slash.
    for (const std::string bad : {"", "a", "/a/../b", "/a//b", "/."}) EXPECT_EQ(store().create(bad, NewStoreItem{}), EINVAL) << bad;

    NewStoreItem folder;
    folder.folder = true;
    ASSERT_EQ(store().create("/d", folder), 0);
    // A file cannot be renamed over a folder.
    EXPECT_EQ(store().rename("/a", "/d", 0), EISDIR);
    // A folder cannot be moved inside itself.
    EXPECT_EQ(store().rename("/d", "/d/inner", 0), EINVAL);
    ASSERT_EQ(store().rename("/a", "/d/a", RENAME_NOREPLACE), 0);
    // After the move the old name is gone entirely, so reading its record fails with ENOENT rather
    // than reporting it absent.
    EXPECT_EQ(store().readRecord("/a").error, ENOENT);
    const StateRead moved = store().readRecord("/d/a");
    ASSERT_TRUE(moved.present);
    EXPECT_EQ(moved.state.pin, PinState::Pinned);
    // /d still holds the moved file.
    EXPECT_EQ(store().remove("/d"), ENOTEMPTY);

    // A file saved over another replaces it; NOREPLACE refuses.
    ASSERT_EQ(store().create("/d/b", NewStoreItem{}), 0);
    EXPECT_EQ(store().rename("/d/b", "/d/a", RENAME_NOREPLACE), EEXIST);
    // Without the flag the rename replaces /d/a, which then carries b's state, and b was created
    // with no record.
    ASSERT_EQ(store().rename("/d/b", "/d/a", 0), 0);
    EXPECT_FALSE(store().readRecord("/d/a").present);
    ASSERT_EQ(store().remove("/d/a"), 0);
    EXPECT_EQ(store().remove("/d"), 0);
    std::vector<StoreEntry> entries;
    ASSERT_EQ(store().list("/", &entries), 0);
    // The root lists empty once both removes have gone through.
    EXPECT_TRUE(entries.empty());
}

TEST_P(ItemStoreTest, ContentIsARealDescriptorAndRecordsFollowIt) {
    NewStoreItem file;
    file.size = 8192;
    file.record = record(true, false, PinState::None, "c");
    ASSERT_EQ(store().create("/c", file), 0);
    int error = -1;
    UniqueFd fd = store().open("/c", O_RDWR, &error);
    ASSERT_TRUE(fd.valid()) << error;
    // Writes at offset 4096 inside a file created with size 8192.
    ASSERT_EQ(store().write(fd.get(), "hello", 5, 4096), 5);
    ASSERT_EQ(store().flush(fd.get()), 0);
    char back[5] = {};
    ASSERT_EQ(::pread(fd.get(), back, 5, 4096), 5);
    EXPECT_EQ(std::string(back, 5), "hello");

    // The record is read, changed and written through the descriptor, and the change is then seen
    // by name as well.
    PlaceholderState state = store().readRecord(fd.get()).state;
    state.localRanges.add(4096, 8192);
    ASSERT_EQ(store().writeRecord(fd.get(), state), 0);
    EXPECT_TRUE(store().readRecord("/c").state.localRanges.covers(4096, 8192));

    UniqueFd reader = store().open("/c", O_RDONLY, &error);
    ASSERT_TRUE(reader.valid());
    EXPECT_LT(::pwrite(reader.get(), "x", 1, 0), 0);  // its own access mode
    // O_DIRECTORY on a file yields no descriptor and sets error to ENOTDIR.
    EXPECT_FALSE(store().open("/c", O_RDONLY | O_DIRECTORY, &error).valid());
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_FALSE(store().open("/nothing", O_RDONLY, &error).valid());
    EXPECT_EQ(error, ENOENT);

    struct stat st {};
    ASSERT_EQ(store().setModified("/c", timespec{1234567890, 42}), 0);
    ASSERT_EQ(store().status("/c", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    struct stat viaFd {};
    ASSERT_EQ(::fstat(fd.get(), &viaFd), 0);
    EXPECT_EQ(viaFd.st_ino, st.st_ino);  // the same item by name and by descriptor
}

// The name generator turns the parameter into the test name suffix, as in
// BothStores/ItemStoreTest.NamesAreTakenOnceAndRenamesCarryTheRecord/disk.
INSTANTIATE_TEST_SUITE_P(BothStores, ItemStoreTest, ::testing::Values("disk", "memory"),
                         [](const auto& info) { return info.param; });

// ---- faults of the memory store ----

TEST(MemoryItemStoreFaults, AFullStoreRefusesContentAndKeepsWhatItHas) {
    MemoryItemStore store;
    NewStoreItem file;
    file.size = 1 << 20;  // not local: takes nothing
    ASSERT_EQ(store.create("/f", file), 0);
    // With a capacity of 8192 bytes the first 4096-byte write fits, but 8192 more at offset 4096
    // would bring the content to 12288 bytes and is refused.
    store.setCapacity(8192);
    int error = 0;
    UniqueFd fd = store.open("/f", O_RDWR, &error);
    const std::string block(4096, 'a');
    ASSERT_EQ(store.write(fd.get(), block.data(), block.size(), 0), 4096);
    // A refused write reports like write(2): it returns -1 and sets errno.
    EXPECT_EQ(store.write(fd.get(), std::string(8192, 'b').data(), 8192, 4096), -1);
    EXPECT_EQ(errno, ENOSPC);
    char first = 0;
    ASSERT_EQ(::pread(fd.get(), &first, 1, 0), 1);
    // The refused write left the bytes already stored as they were.
    EXPECT_EQ(first, 'a');
}

TEST(MemoryItemStoreFaults, AFailingCallChangesNothingAndTheNextOneGoesThrough) {
    struct Case {
        MemoryItemStore::Call call;
        std::function<int(MemoryItemStore&)> run;
        std::function<void(MemoryItemStore&)> unchanged;
    };
    // Each case names the call to fail, runs it, and checks that the failed attempt left the store
    // as it was.
    const std::vector<Case> cases = {
        {MemoryItemStore::Call::Rename, [](MemoryItemStore& s) { return s.rename("/x", "/y", 0); },
         [](MemoryItemStore& s) {
             struct stat st {};
             EXPECT_EQ(s.status("/x", &st), 0);
             EXPECT_EQ(s.status("/y", &st), ENOENT);
         }},
        {MemoryItemStore::Call::WriteRecord,
         [](MemoryItemStore& s) { return s.writeRecord("/x", record(false, true, PinState::None, "x")); },
         [](MemoryItemStore& s) { EXPECT_TRUE(s.readRecord("/x").state.inSync); }},
        {MemoryItemStore::Call::Remove, [](MemoryItemStore& s) { return s.remove("/x"); },
         [](MemoryItemStore& s) {
             struct stat st {};
             EXPECT_EQ(s.status("/x", &st), 0);
         }},
        {MemoryItemStore::Call::Create, [](MemoryItemStore& s) { return s.create("/z", NewStoreItem{}); },
         [](MemoryItemStore& s) {
             struct stat st {};
             EXPECT_EQ(s.status("/z", &st), ENOENT);
         }},
    };
    // Each case starts from a fresh store holding /x with an in-sync record, so a successful
    // remove or rename in one case cannot affect the next.
    for (const Case& c : cases) {
        MemoryItemStore store;
        NewStoreItem item;
        item.record = record(true, true, PinState::None, "x");
        ASSERT_EQ(store.create("/x", item), 0);
        // failNext arms a single failure of that call, so running the same call a second time is
        // expected to succeed.
        store.failNext(c.call, EROFS);
        EXPECT_EQ(c.run(store), EROFS);
        c.unchanged(store);
        EXPECT_EQ(c.run(store), 0);
    }
}

TEST(MemoryItemStoreFaults, ACrashBetweenTwoStepsKeepsTheFirstAndLosesTheSecond) {
    MemoryItemStore store;
    NewStoreItem item;
    item.size = 4096;
    item.record = record(true, false, PinState::None, "k");
    ASSERT_EQ(store.create("/k", item), 0);
    int error = 0;
    UniqueFd fd = store.open("/k", O_RDWR, &error);
    // Content first, then the record that says it is local: the crash falls in between.
    store.crashAfter(1);
    const std::string bytes(4096, 'k');
    // The one step allowed through: the content write.
    ASSERT_EQ(store.write(fd.get(), bytes.data(), bytes.size(), 0), 4096);
    PlaceholderState hydrated = item.record;
    hydrated.hydrated = true;
    EXPECT_EQ(store.writeRecord(fd.get(), hydrated), EIO);
    // After the crash any kind of change fails, not only the interrupted one.
    EXPECT_EQ(store.create("/later", NewStoreItem{}), EIO);

    // restart() yields the store as the crash left it.
    std::unique_ptr<MemoryItemStore> next = store.restart();
    const StateRead read = next->readRecord("/k");
    ASSERT_TRUE(read.present);
    EXPECT_FALSE(read.state.hydrated);  // the record never said more than was there
    struct stat st {};
    EXPECT_EQ(next->status("/later", &st), ENOENT);
    EXPECT_EQ(next->create("/later", NewStoreItem{}), 0);  // a new run changes again
    UniqueFd again = next->open("/k", O_RDONLY, &error);
    char c = 0;
    ASSERT_EQ(::pread(again.get(), &c, 1, 0), 1);
    // The content written before the crash survived.
    EXPECT_EQ(c, 'k');
}

}  // namespace
}  // namespace skyfold
