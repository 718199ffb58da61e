/*
 * Builds and registers the sync root record for a folder, and removes it again. The id joins a
 * fixed provider part, the effective user id and a fixed account part with "!". The record adds
 * the executable path as the icon resource, fixed policies, a product page address that an
 * environment variable may override, and three custom state definitions. RegisterSyncRoot checks
 * the folder, registers the record and then waits a second. Both entry points catch failures and
 * print an HRESULT to the console instead of throwing.
 */
#include "shell/sync_root_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/text.h"

namespace skyfold {
namespace {

constexpr const wchar_t* ProviderPart = L"TestStorageProvider";
constexpr const wchar_t* AccountPart = L"TestAccount1";
constexpr const wchar_t* DefaultProductPage = L"https://www.brivon.com/#/product_detail_kmz";
// Pause taken after a successful registration, before RegisterSyncRoot returns.
constexpr auto RegistrationSettleTime = std::chrono::milliseconds(1000);

// A failure of one registration step, with the HRESULT the message shows.
class RegistrationError : public std::runtime_error {
public:
    // what() is fixed text; only the carried HRESULT reaches the printed message.
    explicit RegistrationError(HRESULT hr) : std::runtime_error("registration step failed"), hr_(hr) {}
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

std::wstring executablePath() {
    std::error_code ec;
    // Resolves the running binary through procfs; an error code becomes an errno-based HRESULT.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw RegistrationError(hresultFromErrno(ec.value()));
    return utf8ToWide(exe.string());
}

// The folder lookup: the sync root must be an existing folder.
void requireFolder(const std::wstring& path) {
    // stat follows symlinks, so a link to a directory passes. A missing path reports its errno,
    // and anything that is not a directory reports ERROR_DIRECTORY.
    struct stat st {};
    if (::stat(wideToUtf8(path).c_str(), &st) != 0) throw RegistrationError(hresultFromErrno(errno));
    if (!S_ISDIR(st.st_mode)) throw RegistrationError(hresultFromWin32(ERROR_DIRECTORY));
}

}  // namespace

// The effective uid stands in for the user id. Example: uid 1000 gives
// "TestStorageProvider!1000!TestAccount1".
unsigned ReadUserSid() { return static_cast<unsigned>(::geteuid()); }

std::wstring MakeSyncRootId() {
    return std::wstring(ProviderPart) + L"!" + std::to_wstring(ReadUserSid()) + L"!" + AccountPart;
}

void DeclareCustomState(std::vector<SyncRootItemPropertyDefinition>& definitions, const std::wstring& displayName,
                        int id) {
    // Appends to the caller's vector; duplicate ids are not checked.
    SyncRootItemPropertyDefinition definition;
    definition.displayNameResource = displayName;
    definition.id = id;
    definitions.push_back(std::move(definition));
}

std::wstring productPageAddress() {
    const char* configured = std::getenv("SKYFOLD_PRODUCT_URL");
    // An empty variable counts as unset and falls back to the default.
    if (configured != nullptr && *configured != '\0') return utf8ToWide(configured);
    return DefaultProductPage;
}

SyncRootRecord makeSyncRootRecord(const std::wstring& syncRoot) {
    SyncRootRecord record;
    record.id = MakeSyncRootId();
    record.path = std::filesystem::path(wideToUtf8(syncRoot));
    record.displayNameResource = L"Lumo云同步盘";
    // ",0" appends icon index 0 to the path; executablePath may throw, and RegisterSyncRoot
    // catches that.
    record.iconResource = executablePath() + L",0";
    record.hydrationPolicy = SyncRootPolicy::HydrationFull;
    record.hydrationPolicyModifier = SyncRootPolicy::HydrationModifierNone;
    record.populationPolicy = SyncRootPolicy::PopulationFull;
    record.inSyncPolicy = SyncRootPolicy::InSyncFileCreationTime | SyncRootPolicy::InSyncDirectoryCreationTime;
    record.version = L"1.0.0";
    record.showSiblingsAsGroup = false;
    record.hardlinkPolicy = SyncRootPolicy::HardlinkNone;
    record.recycleBinUri = productPageAddress();
    record.context = "BrivonSkyfold->" + wideToUtf8(syncRoot);
    DeclareCustomState(record.storageProviderItemPropertyDefinitions, L"CustomStateName1", 1);
    DeclareCustomState(record.storageProviderItemPropertyDefinitions, L"CustomStateName2", 2);
    DeclareCustomState(record.storageProviderItemPropertyDefinitions, L"CustomStateName3", 3);
    return record;
}

void RegisterSyncRoot(const std::wstring& root) {
    try {
        requireFolder(root);
        SyncRootRecord record = makeSyncRootRecord(root);
        // On a false return, the registry's last error becomes the reported HRESULT.
        if (!registerSyncRoot(record)) throw RegistrationError(lastRegistryError());
        std::this_thread::sleep_for(RegistrationSettleTime);
    } catch (const RegistrationError& e) {
        consolePrintf(L"Could not register the sync root, hr %08x\n", static_cast<unsigned>(e.hr()));
    } catch (const std::exception&) {
        consolePrintf(L"Could not register the sync root, hr %08x\n", static_cast<unsigned>(E_FAIL));
    }
}

void UnregisterSyncRoot() {
    try {
        // The id is computed again, so only a root registered under the same effective uid
        // matches.
        if (!unregisterSyncRoot(MakeSyncRootId())) throw RegistrationError(lastRegistryError());
    } catch (const RegistrationError& e) {
        consolePrintf(L"Could not unregister the sync root, hr %08x\n", static_cast<unsigned>(e.hr()));
    } catch (const std::exception&) {
        consolePrintf(L"Could not unregister the sync root, hr %08x\n", static_cast<unsigned>(E_FAIL));
    }
}

}  // namespace skyfold
