/*
 * Binds replaceFileAtomically to the platform's durable write, with owner-only mode 0600 and the
 * temporary beside the target.
 */
#include "sync/durable_file.h"

#include "platform/durable_file.h"

namespace skyfold {

bool replaceFileAtomically(const std::filesystem::path& target, const std::vector<unsigned char>& bytes) {
    return writeFileDurably(target, bytes, {.mode = 0600, .temp = DurableTemp::Beside});
}

}  // namespace skyfold
