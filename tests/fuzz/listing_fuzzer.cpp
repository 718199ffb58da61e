// A folder listing turned into placeholders: the input is a listing reply's "data" as the
// service sends it; a provider callback turns each element into a CloudItem and the item into
// a placeholder with the provider's own conversion (PlaceholderBatch) and answers the
// filter's listing request with it (answerListing), on a real mount with a temporary store.
// Names are passed on without the provider's name check, so the filter's own refusals are
// what is exercised. After each listing nothing may exist outside the listed folder and every
// item made in it must read back as one path component with a size that is not negative.
//
// Needs FUSE (root or fusermount3); every input lists a fresh folder through `ls` in a
// child process, as the filter raises no callback for requests of its own process.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_item.h"
#include "filter/cloud_files.h"
#include "filter/tests/filter_fixture.h"
#include "platform/text.h"
#include "provider/placeholder_batch.h"
#include "provider/placeholders.h"
#include "tests/support/programs.h"

using namespace skyfold;

namespace {
namespace fs = std::filesystem;

std::mutex inputMu;
std::string currentInput;  // guarded by inputMu

void onFetchPlaceholders(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS*) {
    skyfold::PlaceholderBatch batch;
    const std::wstring path = info->NormalizedPath ? info->NormalizedPath : L"";
    if (path.size() < 2 || path.compare(path.size() - 2, 2, L"/d") != 0) {
        skyfold::answerListing(*info, batch, STATUS_SUCCESS,
                               CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION);
        return;
    }
    std::string input;
    {
        std::lock_guard lock(inputMu);
        input = currentInput;
    }
    try {
        const nlohmann::json listing = nlohmann::json::parse(input);
        if (!listing.is_object() || !listing.contains("list") || !listing["list"].is_array()) {
            skyfold::answerListing(*info, batch, STATUS_SUCCESS, 0);
            return;
        }
        for (const auto& element : listing["list"]) batch.add(skyfold::CloudItem::fromJson(element));
    } catch (const nlohmann::json::exception&) {
        skyfold::PlaceholderBatch none;
        skyfold::answerListing(*info, none, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    skyfold::answerListing(*info, batch, STATUS_SUCCESS, CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION);
}

// Contents are not what this target is about: every read of a file fails.
void onFetchData(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
    CF_OPERATION_INFO op;
    op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    op.ConnectionKey = info->ConnectionKey;
    op.TransferKey = info->TransferKey;
    CF_OPERATION_PARAMETERS p;
    p.TransferData.CompletionStatus = STATUS_UNSUCCESSFUL;
    p.TransferData.Offset = params->FetchData.RequiredFileOffset;
    p.TransferData.Length = params->FetchData.RequiredLength;
    CfExecute(&op, &p);
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

struct Harness {
    skyfold::testing::Sandbox sandbox;
    CF_CONNECTION_KEY key = 0;
    std::set<std::string> sandboxTop;
    fs::path folder;

    Harness() {
        if (auto reason = skyfold::testsupport::fuseUnavailableReason(); !reason.empty()) {
            std::fprintf(stderr, "listing_fuzzer: %s\n", reason.c_str());
            std::exit(1);
        }
        static const CF_CALLBACK_REGISTRATION table[] = {
            {CF_CALLBACK_TYPE_FETCH_DATA, onFetchData},
            {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, onFetchPlaceholders},
            CF_CALLBACK_REGISTRATION_END,
        };
        const HRESULT hr = CfConnectSyncRoot(skyfold::utf8ToWide(sandbox.root().string()).c_str(), table, nullptr,
                                             CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key);
        if (hr != S_OK) {
            std::fprintf(stderr, "listing_fuzzer: CfConnectSyncRoot failed: 0x%x\n", static_cast<unsigned>(hr));
            std::exit(1);
        }
        folder = sandbox.root() / "d";
        sandboxTop = namesIn(sandbox.dir());
    }
    ~Harness() { CfDisconnectSyncRoot(key); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    {
        std::lock_guard lock(inputMu);
        currentInput.assign(reinterpret_cast<const char*>(data), size);
    }
    // A fresh folder placeholder with on-demand population (this process sees the store).
    std::error_code ec;
    fs::remove_all(h.folder, ec);
    fs::create_directory(h.folder, ec);
    skyfold::ConvertToPlaceholder(skyfold::utf8ToWide(h.folder.string()), L"fuzz-folder-id");

    skyfold::testsupport::run({"ls", "-f", h.folder.string()});

    if (namesIn(h.sandbox.dir()) != h.sandboxTop) std::abort();
    if (namesIn(h.sandbox.root()) != std::set<std::string>{"d"}) std::abort();
    for (fs::directory_iterator it(h.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_size < 0) std::abort();
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) std::abort();
    }
    return 0;
}
